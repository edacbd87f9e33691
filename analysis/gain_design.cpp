#include "analysis/gain_design.h"

#include "analysis/noise.h"

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace velmor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A violated goal costs more than any ITAE difference on the log scale.
constexpr double kViolationWeight = 20;
constexpr int kMarginPoints = 200;
const std::vector<double> kStarts = {0.1, 0.3, 0.5, 0.7, 0.9};
const std::vector<double> kMiddle = {0.5};
const std::vector<double> kEverywhere = {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875};
// A candidate may be this much worse than the current gains on a figure and still count as
// no worse: the predictions are not finer than that.
constexpr double kNoWorse = 1.01;
// What hunting costs a candidate (on the log ITAE scale): settings that stop it win over
// slightly better ITAE.
constexpr double kHuntingCost = 0.1;
// Every step keeps its overshoot bound also with K and tau off by this share: where the bound
// is a few counts, a count is within the model's own error.
constexpr double kNear = 0.04;
// A candidate this close to the goals is a start for the local search.
constexpr double kNearlyMet = 1.5;
// Friction the gains must overcome beyond the estimate, as a share of it.
constexpr double kFrictionMargin = 0.1;
// Where the local search of the gains stops: log gains this close, costs (log ITAE) this close.
constexpr double kGainStep = 0.01;
constexpr double kCostStep = 1e-3;
// Models that fit about as well, at most, that every candidate is checked on.
constexpr size_t kMaxAlikeInDesign = 8;
// A conservative move offered without a recommendation stays this close to the run's gains.
constexpr double kRefusedFactor = 1.5;
// The step a refusal suggests running: the one the suggestions are measured at on the
// simulated drives (bench/suggest_quality.cpp), where a step's tenth is well past the deadband.
constexpr double kDesignStep = 200;

// Models this close predict the same step tests within what the predictions can tell
// (kNoWorse): a percent in K and tau, half an output unit of friction or load, half a count
// of play.
bool alikeEnough(const DriveModel &a, const DriveModel &b)
{
    const auto ratio = [](double x, double y) {
        return x == y || (x > 0 && y > 0 && std::abs(std::log(x / y)) < 0.01);
    };
    return a.delayCycles == b.delayCycles && a.twoMass() == b.twoMass() && ratio(a.k, b.k) &&
           ratio(a.tauCycles, b.tauCycles) && std::abs(a.friction - b.friction) < 0.5 &&
           std::abs(a.load - b.load) < 0.5 && std::abs(a.backlash - b.backlash) < 0.5 &&
           std::abs(a.motorShare - b.motorShare) < 0.01 &&
           ratio(a.couplingRadPerCycle, b.couplingRadPerCycle) &&
           std::abs(a.couplingDamping - b.couplingDamping) < 0.01;
}

// The models that fit about as well, without those the identified one or an earlier one
// already stands for, at most kMaxAlikeInDesign.
std::vector<DriveModel> distinctModels(const DriveModel &drive,
                                       const std::vector<DriveModel> &alike)
{
    std::vector<DriveModel> out;
    for (const DriveModel &m : alike) {
        if (out.size() == kMaxAlikeInDesign)
            break;
        const auto near = [&](const DriveModel &o) { return alikeEnough(m, o); };
        if (near(drive) || std::any_of(out.begin(), out.end(), near))
            continue;
        out.push_back(m);
    }
    return out;
}

bool sameScale(double a, double b)
{
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

// The sane range around the run's gains.
struct Box {
    double pLo = 0, pHi = 0, dLo = 0, dHi = 0, iLo = 0, iHi = 0;
    bool integralAllowed = true; ///< the run had none: I from 0 up to P / integral cycles
    bool runHadIntegral = false;
    double swing = kInf; ///< P + I + D at most
};

Box boxAround(const ControllerGains &current, const DesignGoals &goals)
{
    Box b;
    const double f = std::max(goals.maxGainFactor, 1.0);
    b.swing = goals.maxCountSwing * std::abs(current.maxOutput);
    if (!(b.swing > 0) || !std::isfinite(b.swing))
        b.swing = kInf;
    const double cap = std::isfinite(b.swing) ? b.swing : 1e6;
    const auto range = [&](double g, double &lo, double &hi) {
        if (g > 0 && std::isfinite(g)) {
            lo = g / f;
            hi = g * f;
        } else {
            // Nothing to stay near: anything the swing limit allows.
            lo = cap * 1e-5;
            hi = cap;
        }
    };
    range(current.p, b.pLo, b.pHi);
    range(current.d, b.dLo, b.dHi);
    b.runHadIntegral = current.i > 0 && std::isfinite(current.i);
    if (b.runHadIntegral) {
        b.iLo = current.i / f;
        b.iHi = current.i * f;
    } else {
        b.iLo = b.pLo / std::max(goals.minIntegralCycles, 1.0) * 1e-3;
        b.iHi = b.pHi / std::max(goals.minIntegralCycles, 1.0);
    }
    return b;
}

struct ScaleResult {
    int32_t step = 0;
    double itae = kNaN;   // mean over the starts
    double over = 0;      // worst overshoot over the starts, counts against the command
    bool fault = false;
    bool hunting = false;
    double standing = 0;  // |steady-state error| from the middle start
    bool valid = false;   // from the middle of the count
    double steadyStateError = kNaN;
};

struct Evaluation {
    double cost = kInf;
    double violation = kInf;
    double itae = kInf; // at the run's step, the mean over the starts
    bool hunting = false;
    bool valid = false;  // at the run's step, from the middle of the count
    double steadyStateError = kNaN;
    LoopMargins margins;
    std::vector<ScaleResult> scales;
};

class Designer {
public:
    Designer(const DriveModel &drive, const ControllerGains &current, int32_t step, int32_t prediv,
             int32_t cycles, const DesignGoals &goals, const DesignProgress &progress,
             const std::vector<DriveModel> &alike, double startSpeed)
        : drive_(drive), current_(current), step_(step), prediv_(prediv),
          cycles_(std::min(cycles, std::max(goals.scoringCycles, 3 * prediv))), fullCycles_(cycles),
          goals_(goals), progress_(progress), startSpeed_(startSpeed),
          box_(boxAround(current, goals))
    {
        distinct_ = distinctModels(drive, alike);
        const double s = goals.modelSpread;
        for (double kf : {1 - s, 1 + s}) {
            DriveModel m = drive;
            m.k *= kf;
            perturbed_.push_back(m);
        }
        for (double tf : {1 - s, 1 + s}) {
            DriveModel m = drive;
            m.tauCycles *= tf;
            perturbed_.push_back(m);
        }
        DriveModel late = drive;
        late.delayCycles = std::min(late.delayCycles + goals.extraDelay, DriveModel::MaxDelay);
        perturbed_.push_back(late);
        for (double kf : {1 - kNear, 1 + kNear})
            for (double tf : {1 - kNear, 1 + kNear}) {
                DriveModel m = drive;
                m.k *= kf;
                m.tauCycles *= tf;
                near_.push_back(m);
            }
        // A step beyond the fault limit faults on its first cycle whatever the gains: such a
        // scale says nothing about them.
        for (double scale : goals.stepScales)
            if (std::abs(double(scaledStep(scale))) <= std::abs(current.maxFault) &&
                !sameScale(scale, 1))
                scales_.push_back(scale);
        scales_.push_back(1.0);
        std::sort(scales_.begin(), scales_.end());
        currentScales_ = respondAll(drive_, current_);
        for (size_t k = 0; k < scales_.size(); ++k)
            holdReachable(scales_[k], currentScales_[k]);
        currentMeets_ = responseViolation(currentScales_, current_, false) == 0;
    }

    // Whether `g` keeps the overshoot bound without fault at every scale but `scale`.
    bool keepsOthers(const ControllerGains &g, double scale) const
    {
        for (double other : scales_) {
            if (sameScale(other, scale))
                continue;
            const ScaleResult r = respond(drive_, g, other);
            if (r.fault || r.over > overshootBound(r.step, g))
                return false;
        }
        return true;
    }

    // A step a few counts beyond the deadband ends in a coast through it: the axis enters
    // it at whatever speed the few counts before left it, with no output to brake it there.
    // Where the current gains overshoot such a step past its bound and no gains of the
    // range's grid keep within it while keeping the other steps' bounds (on the simulated
    // drives, no P and D of the range hold a 5-count step within 3 counts at a deadband of 2
    // and also a 50-count one; 4 is the least), the bound there is the least overshoot those
    // gains reach: what the deadband leaves, not the gains.
    void holdReachable(double scale, ScaleResult &atCurrent)
    {
        bool small = false;
        const double bound = overshootBound(atCurrent.step, current_, &small);
        if (!small || (!atCurrent.fault && atCurrent.over <= bound))
            return;
        double least = atCurrent.fault ? kInf : atCurrent.over;
        const int n = std::max(goals_.gridPoints / 2, 3);
        for (int a = 0; a < n && least > bound; ++a) {
            const double p = box_.pLo * std::pow(box_.pHi / box_.pLo, double(a) / (n - 1));
            for (int c = 0; c < n && least > bound; ++c) {
                const double d = box_.dLo * std::pow(box_.dHi / box_.dLo, double(c) / (n - 1));
                if (p + d + current_.i > box_.swing * (1 + 1e-9))
                    continue;
                const ControllerGains g = with(p, d, current_.i);
                const ScaleResult r = respond(drive_, g, scale);
                if (!r.fault && r.over < least && keepsOthers(g, scale))
                    least = r.over;
            }
        }
        if (std::isfinite(least) && least > bound) {
            held_.push_back({atCurrent.step, least});
            atCurrent = respond(drive_, current_, scale);
        }
    }

    const Box &box() const { return box_; }

    ControllerGains with(double p, double d, double i) const
    {
        ControllerGains g = current_;
        g.p = p;
        g.d = d;
        g.i = i;
        return g;
    }

    // The gains held to the sane range; `limits` says which bounds hold them.
    ControllerGains clip(ControllerGains g, QStringList *limits = nullptr) const
    {
        const double f = goals_.maxGainFactor;
        const auto hold = [&](double &v, double lo, double hi, const char *name, bool fromRun) {
            const double was = v;
            v = std::clamp(v, lo, hi);
            if (limits && (was > hi * (1 - 1e-3) || was < lo * (1 + 1e-3)) && fromRun)
                *limits << QStringLiteral("%1 held to %2: %3 the run's")
                               .arg(QLatin1String(name))
                               .arg(v, 0, 'g', 4)
                               .arg(was >= hi * (1 - 1e-3) ? QStringLiteral("%1 \u00d7").arg(f)
                                                           : QStringLiteral("1/%1 of").arg(f));
        };
        hold(g.p, box_.pLo, box_.pHi, "P", current_.p > 0);
        hold(g.d, box_.dLo, box_.dHi, "D", current_.d > 0);
        if (g.i != 0) {
            const double iHi =
                box_.runHadIntegral ? box_.iHi : g.p / std::max(goals_.minIntegralCycles, 1.0);
            const double was = g.i;
            g.i = std::clamp(g.i, box_.iLo, iHi);
            if (limits && was >= iHi * (1 - 1e-3)) {
                *limits << (box_.runHadIntegral
                                ? QStringLiteral("I held to %1: %2 \u00d7 the run's")
                                      .arg(g.i, 0, 'g', 4)
                                      .arg(f)
                                : QStringLiteral("I held to %1: an integral time of at least "
                                                 "%2 cycles")
                                      .arg(g.i, 0, 'g', 4)
                                      .arg(goals_.minIntegralCycles));
            } else if (limits && was <= box_.iLo * (1 + 1e-3) && box_.runHadIntegral) {
                *limits << QStringLiteral("I held to %1: 1/%2 of the run's")
                               .arg(g.i, 0, 'g', 4)
                               .arg(f);
            }
        }
        // A one-count change of the error swings the output by P + I + D at most.
        const double room = box_.swing - g.p - g.i;
        if (g.d >= room * (1 - 1e-3)) {
            g.d = std::max(room, 0.0);
            if (limits)
                *limits << QStringLiteral("D held to %1: a one-count change of the error may "
                                          "swing the output by at most %2 % of max output")
                               .arg(g.d, 0, 'g', 4)
                               .arg(100 * goals_.maxCountSwing, 0, 'g', 3);
        }
        return g;
    }

    int32_t scaledStep(double scale) const
    {
        const double s = std::round(scale * double(step_));
        const double clamped = std::clamp(s, -2e9, 2e9);
        return clamped == 0 ? (step_ > 0 ? 1 : -1) : int32_t(clamped);
    }

    double overshootBound(int32_t s, const ControllerGains &g, bool *small = nullptr) const
    {
        double bound = allowedOvershoot(goals_, s, g.deadband);
        for (const auto &[heldStep, least] : held_)
            if (heldStep == s)
                bound = std::max(bound, least);
        // Where the bound is a few counts, where in its count the shaft starts matters: a
        // small step must keep within it from anywhere in the count.
        const bool isSmall = goals_.maxOvershootPct / 100 * std::abs(double(s)) < bound;
        if (small)
            *small = isSmall;
        return bound;
    }

    // `around`: one of the models around the identified one, where the start in the count is
    // not varied as well (the worst of both together is far beyond what a run can be).
    ScaleResult respond(const DriveModel &model, const ControllerGains &g, double scale,
                        bool around = false) const
    {
        ScaleResult out;
        out.step = scaledStep(scale);
        bool small = false;
        overshootBound(out.step, g, &small);
        const bool atRun = sameScale(scale, 1);
        // At the run's step the ITAE too depends on the start: whether the shaft comes to
        // rest just inside the deadband or just outside changes the tail.
        const std::vector<double> &starts = atRun      ? kStarts
                                            : around   ? kMiddle
                                            : small    ? kEverywhere
                                                       : kMiddle;
        // A small step on a slow drive can creep past its command late: the whole horizon.
        const int32_t horizon = cycles_;
        double itae = 0;
        std::vector<double> overs;
        for (double start : starts) {
            const StepScore m =
                predictStepScore(model, g, out.step, prediv_, horizon, start, startSpeed_);
            itae += m.itaeDeadband / double(starts.size());
            if (start == 0.5 || starts.size() == 1) {
                out.valid = m.valid;
                out.steadyStateError = m.steadyStateError;
                // Hunting counts on the identified model at the run's step (the cost's
                // term); the models around judge the goals only.
                out.hunting = m.valid && atRun && &model == &drive_ &&
                              loopHunts(predictStep(model, g, out.step, prediv_, horizon, start,
                                                    startSpeed_));
                out.standing = std::abs(m.steadyStateError);
            }
            if (m.fault || !m.valid) {
                out.fault = true;
                continue;
            }
            overs.push_back(m.overshootPct / 100 * std::abs(double(out.step)));
        }
        std::sort(overs.begin(), overs.end(), std::greater<>());
        if (!overs.empty())
            out.over = overs.front();
        // Where the bound is a few counts, one start of the count may take one count more:
        // the model does not place a count's edge that exactly.
        if (small && &starts == &kEverywhere && overs.size() > 1 &&
            overs[0] <= overshootBound(out.step, g) + 1 + 1e-9)
            out.over = overs[1];
        out.itae = itae;
        return out;
    }

    std::vector<ScaleResult> respondAll(const DriveModel &model, const ControllerGains &g,
                                        bool around = false) const
    {
        std::vector<ScaleResult> out;
        for (double scale : scales_)
            out.push_back(respond(model, g, scale, around));
        return out;
    }

    // How far the responses miss the overshoot, fault and standing-error goals, and (when
    // `noWorse`) how far they fall behind the current gains.
    double responseViolation(const std::vector<ScaleResult> &results, const ControllerGains &g,
                             bool noWorse) const
    {
        double v = 0;
        for (size_t k = 0; k < results.size(); ++k) {
            const ScaleResult &r = results[k];
            if (r.fault) {
                v += 2;
                continue;
            }
            const double bound = overshootBound(r.step, g);
            if (r.over > bound)
                v += (r.over - bound) / bound;
            if (sameScale(scales_[k], 1)) {
                // The axis must end within the deadband and a count of its command.
                const double allowed = std::max(g.deadband, 0.0) + 1;
                if (r.standing > allowed)
                    v += (r.standing - allowed) / allowed;
            }
            // Where the current gains keep every goal, nothing may be worse than they are.
            if (noWorse && currentMeets_) {
                const ScaleResult &c = currentScales_[k];
                if (!c.fault && std::isfinite(c.itae) && c.itae > 0 && r.itae > kNoWorse * c.itae)
                    v += std::min(r.itae / c.itae - kNoWorse, 1.0);
            }
        }
        return v;
    }

    double marginViolation(const LoopMargins &m, double gmGoal, double pmGoal, double msGoal) const
    {
        if (!m.stable)
            return 4;
        double v = 0;
        if (m.gainMargin < gmGoal)
            v += (gmGoal - m.gainMargin) / gmGoal;
        if (m.phaseMarginDeg < pmGoal)
            v += (pmGoal - m.phaseMarginDeg) / pmGoal;
        if (m.ms > msGoal)
            v += (m.ms - msGoal) / msGoal;
        return v;
    }

    // Nominal goals, plus linear stability with some margin on the perturbed models; in the
    // strict (conservative) form the goals on every model around, scored by the worst.
    Evaluation evaluate(const ControllerGains &g, bool strict)
    {
        ++evaluations_;
        Evaluation e;
        e.scales = respondAll(drive_, g);
        double v = responseViolation(e.scales, g, true);
        double itae = kInf;
        for (size_t k = 0; k < scales_.size(); ++k)
            if (sameScale(scales_[k], 1)) {
                e.valid = e.scales[k].valid;
                e.steadyStateError = e.scales[k].steadyStateError;
                itae = e.scales[k].itae;
                e.hunting = e.scales[k].hunting;
            }
        if (g.i != 0) {
            // The integral must not wind up on a step ten times larger (within the fault limit).
            const double big = std::min(10.0, 0.9 * std::abs(g.maxFault / double(step_)));
            if (big > 1) {
                const ScaleResult r = respond(drive_, g, big);
                if (r.fault)
                    v += 2;
                else if (r.over > overshootBound(r.step, g))
                    v += (r.over - overshootBound(r.step, g)) / overshootBound(r.step, g);
            }
        }
        e.margins = loopMargins(drive_, g, kMarginPoints);
        v += marginViolation(e.margins, goals_.minGainMargin, goals_.minPhaseMarginDeg,
                             goals_.maxMs);
        // A shaft that stopped a count beyond where the goals let it stand must break away
        // again, with some margin on the friction; otherwise it stalls there.
        if (drive_.friction > 0 && g.i == 0) {
            const double needed = (1 + kFrictionMargin) * drive_.friction;
            const double push = std::abs(g.p) * (std::max(g.deadband, 0.0) + 2);
            if (push < needed)
                v += (needed - push) / needed;
        }
        // The models around this one matter only once it meets the goals itself.
        if (v > 0)
            v += 1;
        double robust = 0;
        for (size_t k = 0; k < perturbed_.size() && v == 0; ++k) {
            const DriveModel &m = perturbed_[k];
            const LoopMargins lm = loopMargins(m, g, kMarginPoints);
            robust += strict ? marginViolation(lm, 0.8 * goals_.minGainMargin,
                                               0.8 * goals_.minPhaseMarginDeg, 1.25 * goals_.maxMs)
                             : marginViolation(lm, 1.5, 25, 3.0);
            if (strict) {
                // The conservative design answers for the worst of the models around.
                const ScaleResult r = respond(m, g, 1.0);
                if (r.fault)
                    robust += 2;
                else if (r.over > overshootBound(r.step, g))
                    robust += (r.over - overshootBound(r.step, g)) / overshootBound(r.step, g);
                if (std::isfinite(r.itae))
                    itae = std::max(itae, r.itae);
            }
        }
        for (size_t k = 0; k < near_.size() && v == 0; ++k) {
            for (double scale : scales_) {
                const double bound = overshootBound(scaledStep(scale), g);
                const ScaleResult r = respond(near_[k], g, scale, true);
                if (r.fault)
                    robust += 2;
                else if (r.over > bound)
                    robust += (r.over - bound) / bound;
            }
        }
        // Every model that fits about as well keeps the overshoot, fault and standing-error
        // goals: the run cannot tell them apart. The recommendation is scored by the ITAE
        // expected over them (a tail that hunts at the deadband's edge makes one model's
        // figure a matter of luck), the conservative design by the worst of them.
        double sum = itae;
        int count = 1;
        for (size_t k = 0; k < distinct_.size() && v == 0; ++k) {
            const std::vector<ScaleResult> results = respondAll(distinct_[k], g, true);
            robust += responseViolation(results, g, false);
            for (size_t s = 0; s < results.size(); ++s)
                if (sameScale(scales_[s], 1) && std::isfinite(results[s].itae)) {
                    if (strict)
                        itae = std::max(itae, results[s].itae);
                    sum += results[s].itae;
                    ++count;
                }
        }
        if (!strict)
            itae = sum / count;
        v += robust;
        e.violation = v;
        if (!e.valid)
            itae = kInf;
        e.itae = itae;
        e.cost = std::log(std::max(itae, 1e-9)) + kViolationWeight * v +
                 (e.hunting ? kHuntingCost : 0.0);
        if (!std::isfinite(e.cost))
            e.cost = 1e9;
        return e;
    }

    bool report(double done)
    {
        if (progress_ && !cancelled_ && !progress_(std::clamp(done, 0.0, 1.0)))
            cancelled_ = true;
        return !cancelled_;
    }
    bool cancelled() const { return cancelled_; }

    struct Candidate {
        double p, d, i;
        Evaluation eval;
    };

    // Points the search asks for beyond the sane range come back as the same clipped gains:
    // each set of gains is predicted once.
    Candidate candidate(const ControllerGains &raw, bool strict)
    {
        const ControllerGains g = clip(raw);
        for (const Candidate &c : seen_[strict])
            if (c.p == g.p && c.d == g.d && c.i == g.i)
                return c;
        Candidate c{g.p, g.d, g.i, evaluate(g, strict)};
        seen_[strict].push_back(c);
        return c;
    }

    // A log grid over the sane range, then a local refinement from the best few points.
    Candidate optimize(bool withIntegral, const Candidate *from, bool strict, double progressAt,
                       double progressSpan)
    {
        std::vector<Candidate> starts;
        if (from) {
            starts.push_back(*from);
        } else {
            const int n = std::max(goals_.gridPoints / 2, 3);
            const double i0 = withIntegral ? integralStart() : 0.0;
            // With an integral, three levels of it up to where it starts: a load winds a large
            // one up on every step.
            std::vector<double> integrals = {i0};
            if (withIntegral && box_.iLo < i0)
                integrals = {box_.iLo, std::sqrt(box_.iLo * i0), i0};
            for (int a = 0; a < n && !cancelled_; ++a) {
                const double p = box_.pLo * std::pow(box_.pHi / box_.pLo, double(a) / (n - 1));
                for (int c = 0; c < n; ++c) {
                    const double d = box_.dLo * std::pow(box_.dHi / box_.dLo, double(c) / (n - 1));
                    for (double i : integrals) {
                        if (p + d + i > box_.swing * (1 + 1e-9))
                            continue;
                        starts.push_back(candidate(with(p, d, i), strict));
                    }
                }
                report(progressAt + progressSpan * 0.5 * (a + 1) / n);
            }
            starts.push_back(candidate(simcPd(drive_, with(0, 0, i0)), strict));
            starts.back().i = starts.back().i == 0 ? i0 : starts.back().i;
            starts.push_back(candidate(with(current_.p, current_.d, withIntegral ? i0 : 0.0),
                                       strict));
            std::sort(starts.begin(), starts.end(), [](const Candidate &x, const Candidate &y) {
                return x.eval.cost < y.eval.cost;
            });
            // Also from the best ITAE that only just misses a goal: the optimum often lies at
            // the edge of the goals, between grid points.
            const Candidate *edge = nullptr;
            for (const Candidate &c : starts)
                if (c.eval.violation > 0 && c.eval.violation <= kNearlyMet &&
                    std::isfinite(c.eval.itae) && (!edge || c.eval.itae < edge->eval.itae))
                    edge = &c;
            const std::optional<Candidate> nearly =
                edge ? std::optional<Candidate>(*edge) : std::nullopt;
            starts.resize(std::min<size_t>(starts.size(), 2));
            if (nearly)
                starts.push_back(*nearly);
        }
        Candidate best = starts.front();
        for (size_t s = 0; s < starts.size() && !cancelled_; ++s) {
            Candidate c = refine(starts[s], withIntegral, strict);
            if (c.eval.cost < best.eval.cost)
                best = c;
            report(progressAt + progressSpan * (0.5 + 0.5 * double(s + 1) / double(starts.size())));
        }
        return best;
    }

    // Where the integral search starts: the run's, or a slow one.
    double integralStart() const
    {
        if (box_.runHadIntegral)
            return current_.i;
        return std::sqrt(box_.pLo * box_.pHi) / std::max(goals_.minIntegralCycles, 1.0) / 4;
    }

    Candidate refine(const Candidate &start, bool withIntegral, bool strict)
    {
        const unsigned dims = withIntegral ? 3 : 2;
        std::vector<double> lo = {std::log(box_.pLo), std::log(box_.dLo)};
        std::vector<double> hi = {std::log(box_.pHi), std::log(box_.dHi)};
        std::vector<double> x = {std::log(std::max(start.p, 1e-12)),
                                 std::log(std::max(start.d, 1e-12))};
        if (withIntegral) {
            lo.push_back(std::log(box_.iLo));
            hi.push_back(std::log(box_.iHi));
            x.push_back(std::log(start.i > 0 ? start.i : integralStart()));
        }
        for (unsigned k = 0; k < dims; ++k)
            x[k] = std::clamp(x[k], lo[k], hi[k]);
        struct Data {
            Designer *self;
            bool withIntegral, strict;
            Candidate best;
        } data{this, withIntegral, strict, start};
        const auto f = [](const std::vector<double> &x, std::vector<double> &, void *raw) {
            auto &dt = *static_cast<Data *>(raw);
            if (dt.self->cancelled_)
                throw nlopt::forced_stop();
            const double p = std::exp(x[0]), d = std::exp(x[1]);
            const double i = dt.withIntegral ? std::exp(x[2]) : 0.0;
            Candidate c = dt.self->candidate(dt.self->with(p, d, i), dt.strict);
            if (c.eval.cost < dt.best.eval.cost)
                dt.best = c;
            return c.eval.cost;
        };
        nlopt::opt opt(nlopt::LN_SBPLX, dims);
        opt.set_lower_bounds(lo);
        opt.set_upper_bounds(hi);
        opt.set_initial_step(std::vector<double>(dims, strict ? 0.1 : 0.25));
        opt.set_min_objective(f, &data);
        // Gains a percent apart, or costs a thousandth apart, predict the same test within
        // what the model can tell.
        opt.set_xtol_rel(1e-3);
        opt.set_xtol_abs(kGainStep);
        opt.set_ftol_abs(kCostStep);
        // The conservative search starts next to its answer and costs many models a point.
        const int budget = strict ? goals_.refineEvaluations / 3 : goals_.refineEvaluations;
        opt.set_maxeval(std::max(budget, 1));
        double value = 0;
        try {
            opt.optimize(x, value);
        } catch (const std::exception &) {
            // Cancelled or stuck: the best point seen so far stands.
        }
        return data.best;
    }

    // The step tests of `g` at every scale, on the model and with their spread over the
    // models that fit about as well and the starts within the count.
    Suggestion suggestion(SuggestionRole role, const ControllerGains &g, const Evaluation &e) const
    {
        Suggestion s;
        s.role = role;
        s.gains = s.applied = g;
        s.predicted = computeStepMetrics(
            predictStep(drive_, g, step_, prediv_, fullCycles_, 0.5, startSpeed_));
        s.margins = e.margins;
        s.meetsGoals = e.violation == 0;
        if (role != SuggestionRole::Current) {
            clip(g, &s.limits);
            for (const auto &[heldStep, least] : held_)
                s.limits << QStringLiteral("overshoot of a %1-count step held to %2 counts: no "
                                           "gains within the range keep it within %3 (the axis "
                                           "coasts through the deadband)")
                                .arg(std::abs(heldStep))
                                .arg(least, 0, 'g', 3)
                                .arg(allowedOvershoot(goals_, heldStep, g.deadband), 0, 'g', 3);
        }
        // Models a percent apart widen a band by less than its figures' resolution.
        std::vector<DriveModel> models = {drive_};
        models.insert(models.end(), distinct_.begin(), distinct_.end());
        for (double scale : scales_) {
            ScalePrediction p;
            p.scale = scale;
            p.step = scaledStep(scale);
            p.boundCounts = overshootBound(p.step, g);
            const bool atRun = sameScale(scale, 1);
            const int32_t horizon = atRun ? fullCycles_ : cycles_;
            const auto widen = [](Band &b, double v, bool nominal) {
                if (!std::isfinite(v))
                    return;
                if (nominal)
                    b.nominal = v;
                b.lo = std::isnan(b.lo) ? v : std::min(b.lo, v);
                b.hi = std::isnan(b.hi) ? v : std::max(b.hi, v);
            };
            for (size_t k = 0; k < models.size(); ++k) {
                // From anywhere in the count, the middle the nominal figure.
                for (double start : kEverywhere) {
                    const StepResponse r =
                        predictStep(models[k], g, p.step, prediv_, horizon, start, startSpeed_);
                    const StepMetrics m = computeStepMetrics(r);
                    const bool nominal = k == 0 && start == 0.5;
                    if (m.fault || !m.valid) {
                        p.fault = true;
                        continue;
                    }
                    if (nominal)
                        p.hunts = loopHunts(r);
                    widen(p.overshootPct, m.byCommand.overshootPct, nominal);
                    widen(p.itaeDeadband, m.itaeDeadband, nominal);
                    widen(p.settlingCycles, m.byCommand.settlingTimeDeadband, nominal);
                }
            }
            s.scales.push_back(p);
        }
        return s;
    }

    const std::vector<ScaleResult> &currentScales() const { return currentScales_; }
    const std::vector<double> &scales() const { return scales_; }

private:
    DriveModel drive_;
    ControllerGains current_;
    int32_t step_, prediv_, cycles_, fullCycles_;
    DesignGoals goals_;
    const DesignProgress &progress_;
    /// Of the models that fit about as well, those the design checks and bands run over.
    std::vector<DriveModel> distinct_;
    double startSpeed_;
    Box box_;
    std::vector<DriveModel> perturbed_;
    std::vector<DriveModel> near_;
    std::vector<double> scales_;
    std::vector<ScaleResult> currentScales_;
    bool currentMeets_ = false;
    /// Small steps whose overshoot bound no gains of the range keep, with the least the grid
    /// reaches (holdReachable).
    std::vector<std::pair<int32_t, double>> held_;
    int evaluations_ = 0;
    bool cancelled_ = false;
    std::vector<Candidate> seen_[2]; ///< evaluated, nominal and strict
};

// What to do when the model leaves more than noise and the run shows nothing by itself.
QString refusedRunAdvice(const StepResponse &run, const ControllerGains &gains)
{
    const double step = std::abs(double(run.step));
    if (run.prediv > 1)
        return QStringLiteral("repeat the step at prediv 1");
    if (step < kDesignStep && kDesignStep <= std::abs(gains.maxFault))
        return QStringLiteral("run a step of %1 counts").arg(kDesignStep, 0, 'f', 0);
    return QStringLiteral("repeat the run: if the model still leaves the same, the drive has an "
                          "effect it does not know");
}

// Why a recommendation predicted worse than the current gains at the run's step is still the
// recommendation: the first step the current gains break a bound at.
QString tradeOffText(const Suggestion &rec, const Suggestion &current)
{
    const ScalePrediction *r = rec.atScale(1), *c = current.atScale(1);
    if (!r || !c || !(r->itaeDeadband.nominal > c->itaeDeadband.nominal))
        return {};
    const double more = 100 * (r->itaeDeadband.nominal / c->itaeDeadband.nominal - 1);
    for (const ScalePrediction &p : current.scales) {
        const double step = std::abs(double(p.step));
        const double bound = p.boundCounts;
        const ScalePrediction *mine = rec.atScale(p.scale);
        if (!mine)
            continue;
        if (p.fault)
            return QStringLiteral("current faults on a %1-count step; recommended does not, at "
                                  "%2 % more ITAE at %3")
                .arg(step, 0, 'f', 0)
                .arg(more, 0, 'f', 0)
                .arg(std::abs(r->step));
        const double over = p.overshootPct.nominal / 100 * step;
        if (over > bound + 1e-9)
            return QStringLiteral("current overshoots a %1-count step by %2 % (bound %3 counts); "
                                  "recommended keeps it within %4 counts at %5 % more ITAE at %6")
                .arg(step, 0, 'f', 0)
                .arg(p.overshootPct.nominal, 0, 'f', 0)
                .arg(bound, 0, 'g', 3)
                .arg(mine->overshootPct.nominal / 100 * step, 0, 'g', 2)
                .arg(more, 0, 'f', 0)
                .arg(std::abs(r->step));
    }
    return {};
}

// What the findings say to do, strongest first.
QString adviceOf(const std::vector<Finding> &findings)
{
    QStringList advice;
    for (const Finding &f : findings)
        if (!f.action.isEmpty() && !advice.contains(f.action))
            advice << f.action;
    return advice.join(QLatin1String("; "));
}

// What to do when no gains of the range meet the goals on a model that explains the run and
// the run shows nothing by itself.
QString refusedDesignAdvice(const StepResponse &run, const ControllerGains &gains,
                            bool conservative)
{
    if (std::abs(double(run.step)) < kDesignStep && kDesignStep <= std::abs(gains.maxFault))
        return QStringLiteral("run a step of %1 counts").arg(kDesignStep, 0, 'f', 0);
    if (conservative)
        return QStringLiteral("write the conservative gains and repeat the step");
    return QStringLiteral("lower P by a third and repeat the step");
}

} // namespace

QString suggestionRoleName(SuggestionRole role)
{
    switch (role) {
    case SuggestionRole::Recommended:
        return QStringLiteral("recommended");
    case SuggestionRole::Conservative:
        return QStringLiteral("conservative");
    case SuggestionRole::Current:
        return QStringLiteral("current");
    }
    return {};
}

const ScalePrediction *Suggestion::atScale(double scale) const
{
    for (const ScalePrediction &p : scales)
        if (sameScale(p.scale, scale))
            return &p;
    return nullptr;
}

QString spreadText(const Suggestion &s)
{
    QStringList scales, values;
    for (const ScalePrediction &p : s.scales) {
        const Band &b = p.overshootPct;
        scales << QStringLiteral("%1x").arg(p.scale, 0, 'g', 3);
        QString v = QString::number(b.nominal, 'f', 1);
        if (b.hi - b.lo > 0)
            v += QStringLiteral(" (%1\u2013%2)").arg(b.lo, 0, 'f', 1).arg(b.hi, 0, 'f', 1);
        if (p.fault)
            v += QStringLiteral(" fault");
        values << v;
    }
    if (scales.isEmpty())
        return {};
    return QStringLiteral("overshoot at %1 the step %2 % of the command")
        .arg(scales.join(QLatin1String(", ")), values.join(QLatin1String(", ")));
}

const Suggestion *GainSuggestion::find(SuggestionRole role) const
{
    for (const Suggestion &s : suggestions)
        if (s.role == role)
            return &s;
    return nullptr;
}

double allowedOvershoot(const DesignGoals &goals, double step, double deadband)
{
    const double db = std::isfinite(deadband) && deadband > 0 ? deadband : 0;
    return std::max(goals.maxOvershootPct / 100 * std::abs(step), db + 1);
}

ControllerGains simcPd(const DriveModel &drive, const ControllerGains &base, double tauC)
{
    ControllerGains g = base;
    const double theta = drive.delayCycles + 1.0;
    if (!(tauC > 0))
        tauC = std::max(theta, 4.0);
    const double tau = drive.tauCycles;
    const double k = drive.k;
    if (tau > 4 * (tauC + theta)) {
        // A lag much longer than the loop: the drive is a double integrator k / tau.
        const double k2 = k / tau;
        g.p = 1.0 / (4 * k2 * (tauC + theta) * (tauC + theta));
        g.d = g.p * 4 * (tauC + theta);
    } else {
        g.p = 1.0 / (k * (tauC + theta));
        g.d = g.p * tau;
    }
    g.i = 0;
    return g;
}

DesignResult designGains(const DriveModel &drive, const ControllerGains &current, int32_t step,
                         int32_t prediv, int32_t cycles, const DesignGoals &goals,
                         const DesignProgress &progress, const std::vector<DriveModel> &alike,
                         double startSpeed)
{
    DesignResult result;
    if (!drive.valid()) {
        result.reason = QStringLiteral("no usable drive model");
        return result;
    }
    if (step == 0) {
        result.reason = QStringLiteral("zero step");
        return result;
    }
    prediv = std::max(prediv, 1);
    cycles = std::max(cycles, 3 * prediv);
    Designer designer(drive, current, step, prediv, cycles, goals, progress, alike, startSpeed);

    using Candidate = decltype(designer.optimize(false, nullptr, false, 0, 0));
    const double deadband = std::max(current.deadband, 0.0);
    // With an integral in the run it stays (within its range); without one it comes in where
    // P and D leave the axis short of its command (a load, friction).
    const bool integralFirst = designer.box().runHadIntegral;
    Candidate best = designer.optimize(integralFirst, nullptr, false, 0.0, 0.6);
    if (!integralFirst && !designer.cancelled() && best.eval.valid &&
        (std::abs(best.eval.steadyStateError) > deadband + 1 || drive.load != 0 ||
         best.eval.violation > 0)) {
        Candidate withI = designer.optimize(true, &best, false, 0.6, 0.1);
        if (withI.i == 0)
            withI.i = designer.integralStart();
        if (withI.eval.cost < best.eval.cost)
            best = withI;
        else {
            // From a grid of its own: a load moves the optimum.
            Candidate fresh = designer.optimize(true, nullptr, false, 0.6, 0.1);
            if (fresh.eval.cost < best.eval.cost)
                best = fresh;
        }
    }
    // Conservative: from the recommendation, the best worst case over the models around
    // (K and tau off by the spread, a longer delay) and those that fit about as well, each
    // within the goals.
    Candidate safe = best;
    safe.eval = designer.evaluate(designer.with(best.p, best.d, best.i), true);
    if (!designer.cancelled())
        safe = designer.optimize(best.i != 0, &safe, true, 0.7, 0.3);
    if (designer.cancelled()) {
        result.cancelled = true;
        result.reason = QStringLiteral("cancelled");
        return result;
    }
    designer.report(1.0);
    result.suggestions.push_back(designer.suggestion(
        SuggestionRole::Recommended, designer.with(best.p, best.d, best.i), best.eval));
    result.suggestions.push_back(designer.suggestion(
        SuggestionRole::Conservative, designer.with(safe.p, safe.d, safe.i), safe.eval));
    result.suggestions.push_back(designer.suggestion(SuggestionRole::Current, current,
                                                     designer.evaluate(current, false)));
    result.ok = true;
    return result;
}

GainSuggestion suggestGains(const StepResponse &run, const ControllerGains &written,
                            const DesignGoals &goals, const DesignProgress &progress,
                            const IdentifyOptions &identifyOptions)
{
    GainSuggestion out;
    // What the run shows by itself: reported as it is, and the effects it points to are
    // tried with a lower bar.
    out.findings = diagnoseRun(run, written);
    // Gains that are not numbers give nothing to design around (a damaged file, say).
    for (double v : {written.p, written.i, written.d, written.ff0, written.ff1, written.deadband,
                     written.maxOutput, written.maxFault}) {
        if (!std::isfinite(v)) {
            out.reason = QStringLiteral("the run's gains are not all numbers");
            out.advice = adviceOf(out.findings);
            return out;
        }
    }
    IdentifyOptions options = identifyOptions;
    for (const Finding &f : out.findings)
        options.hints.push_back(f.kind);
    out.identification = identifyDrive(run, written, options);
    if (!out.identification.ok) {
        out.reason = out.identification.reason;
        out.advice = adviceOf(out.findings);
        return out;
    }
    const Identification &id = out.identification;
    const bool fits = id.residuals.explained || !goals.requireExplained;
    if (fits) {
        out.law = checkLaw(run, written);
    } else {
        out.law.reason = QStringLiteral("cannot check the gains: the model does not explain the "
                                        "run down to its noise");
    }
    const ControllerGains applied = out.law.checked ? out.law.applied(written) : written;
    if (progress && !progress(0.05)) {
        out.cancelled = true;
        out.reason = QStringLiteral("cancelled");
        return out;
    }
    const int32_t cycles =
        int32_t(std::min<size_t>(run.error.size() * size_t(run.prediv), 1u << 30));
    const DesignProgress scaled = [&](double done) {
        return !progress || progress(0.05 + 0.95 * done);
    };
    // Without a model that fits, only a small move that is safe on every model that fits
    // about as well is offered.
    DesignGoals used = goals;
    if (!fits)
        used.maxGainFactor = std::min(goals.maxGainFactor, kRefusedFactor);
    DesignResult design = designGains(id.model, applied, run.step, run.prediv, cycles, used,
                                      scaled, id.alike, id.startSpeed);
    if (design.cancelled) {
        out.cancelled = true;
        out.reason = design.reason;
        return out;
    }
    if (!design.ok) {
        out.reason = design.reason;
        return out;
    }
    for (Suggestion &s : design.suggestions) {
        // What the controller should be told so that it applies the designed gains.
        s.gains = s.role == SuggestionRole::Current ? written : out.law.toWritten(s.applied);
        out.suggestions.push_back(s);
    }
    const auto drop = [&](SuggestionRole role) {
        out.suggestions.erase(std::remove_if(out.suggestions.begin(), out.suggestions.end(),
                                             [&](const Suggestion &s) { return s.role == role; }),
                              out.suggestions.end());
    };
    // Two rows with the same gains are one: a conservative set equal to the current or the
    // recommended one is not shown again.
    const auto sameGains = [](const ControllerGains &a, const ControllerGains &b) {
        return a.p == b.p && a.d == b.d && a.i == b.i;
    };
    const Suggestion *safe = out.find(SuggestionRole::Conservative);
    const Suggestion *recommended = out.find(SuggestionRole::Recommended);
    if (safe && (!safe->meetsGoals || sameGains(safe->applied, applied) ||
                 (fits && recommended && recommended->meetsGoals &&
                  sameGains(safe->applied, recommended->applied))))
        drop(SuggestionRole::Conservative);
    if (!fits) {
        out.reason = QStringLiteral("the model does not explain the run down to its noise: "
                                    "left in the residuals %1")
                         .arg(id.residuals.left);
        out.advice = adviceOf(out.findings);
        if (out.advice.isEmpty())
            out.advice = refusedRunAdvice(run, written);
        drop(SuggestionRole::Recommended);
        return out;
    }
    const Suggestion *rec = out.find(SuggestionRole::Recommended);
    if (!rec || !rec->meetsGoals) {
        out.reason = QStringLiteral("no gains within the sane range meet the goals on the model");
        out.advice = adviceOf(out.findings);
        if (out.advice.isEmpty())
            out.advice =
                refusedDesignAdvice(run, written, out.find(SuggestionRole::Conservative));
        drop(SuggestionRole::Recommended);
        return out;
    }
    out.ok = true;
    out.tradeOff = tradeOffText(*rec, *out.find(SuggestionRole::Current));
    return out;
}

} // namespace velmor
