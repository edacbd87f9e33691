#include "analysis/gain_design.h"

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>

namespace velmor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A violated goal costs more than any ITAE difference on the log scale.
constexpr double kViolationWeight = 20;
constexpr int kMarginPoints = 200;
const std::vector<double> kStarts = {0.05, 0.5, 0.95};
const std::vector<double> kMiddle = {0.5};
const std::vector<double> kEverywhere = {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875};
constexpr int32_t kSmallHorizon = 400;
// Share of the overshoot bound the model may use, for its own error.
constexpr double kOvershootReserve = 0.8;

struct Evaluation {
    double cost = kInf;
    double violation = kInf;
    StepMetrics metrics; // at the run's step
    LoopMargins margins;
};

class Designer {
public:
    Designer(const DriveModel &drive, const ControllerGains &current, int32_t step, int32_t prediv,
             int32_t cycles, const DesignGoals &goals, const DesignProgress &progress)
        : drive_(drive), current_(current), step_(step), prediv_(prediv),
          cycles_(std::min(cycles, std::max(goals.scoringCycles, 3 * prediv))), fullCycles_(cycles),
          goals_(goals), progress_(progress)
    {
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
    }

    ControllerGains with(double p, double d, double i) const
    {
        ControllerGains g = current_;
        g.p = p;
        g.d = d;
        g.i = i;
        return g;
    }

    int32_t scaledStep(double scale) const
    {
        const double s = std::round(scale * double(step_));
        const double clamped = std::clamp(s, -2e9, 2e9);
        return clamped == 0 ? (step_ > 0 ? 1 : -1) : int32_t(clamped);
    }

    // How far the step responses on `model` miss the overshoot and fault goals.
    double responseViolation(const DriveModel &model, const ControllerGains &g,
                             const std::vector<double> &scales, StepMetrics *atRunStep,
                             double *meanItae = nullptr) const
    {
        double v = 0;
        for (double scale : scales) {
            const int32_t s = scaledStep(scale);
            double bound = allowedOvershoot(goals_, s, g.deadband);
            // Where the bound is a few counts, where in its count the shaft starts matters: a
            // small step must keep within it from anywhere in the count.
            const bool small = goals_.maxOvershootPct / 100 * std::abs(double(s)) < bound;
            // On a larger step a fifth of the bound stays in reserve for the model's error.
            if (!small)
                bound *= kOvershootReserve;
            // At the run's step the ITAE too depends on the start: whether the shaft comes to
            // rest just inside the deadband or just outside changes the tail.
            const bool atRun = scale == 1 && atRunStep;
            double itae = 0;
            const std::vector<double> &starts = atRun ? kStarts : small ? kEverywhere : kMiddle;
            // A small step peaks early; checking its overshoot needs no long tail.
            const int32_t horizon = atRun   ? cycles_
                                    : small ? std::min(cycles_, kSmallHorizon)
                                            : cycles_;
            for (double start : starts) {
                const StepMetrics m =
                    computeStepMetrics(predictStep(model, g, s, prediv_, horizon, start));
                if (atRun) {
                    itae += m.itaeDeadband / double(kStarts.size());
                    if (start == 0.5)
                        *atRunStep = m;
                }
                if (m.fault || !m.valid) {
                    v += 2;
                    continue;
                }
                const double over = m.byCommand.overshootPct / 100 * std::abs(double(s));
                if (over > bound)
                    v += (over - bound) / bound;
            }
            if (atRun)
                *meanItae = itae;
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

    // Nominal goals, plus linear stability with some margin on the perturbed models.
    Evaluation evaluate(const ControllerGains &g, bool strict)
    {
        ++evaluations_;
        Evaluation e;
        std::vector<double> scales = goals_.stepScales;
        if (std::find(scales.begin(), scales.end(), 1.0) == scales.end())
            scales.push_back(1.0);
        if (g.i != 0) {
            // The integral must not wind up on a step ten times larger (within the fault limit).
            scales.push_back(std::min(10.0, 0.9 * std::abs(g.maxFault / double(step_))));
        }
        double itae = kInf;
        double v = responseViolation(drive_, g, scales, &e.metrics, &itae);
        e.margins = loopMargins(drive_, g, kMarginPoints);
        v += marginViolation(e.margins, goals_.minGainMargin, goals_.minPhaseMarginDeg,
                             goals_.maxMs);
        // A shaft that stopped one count outside the deadband must break away again, with
        // friction as uncertain as the rest of the model; otherwise it stalls there.
        if (drive_.friction > 0 && g.i == 0) {
            const double needed = (1 + goals_.modelSpread) * drive_.friction;
            const double push = std::abs(g.p) * (std::max(g.deadband, 0.0) + 1);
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
                             : marginViolation(lm, 1.5, 25, 2.5);
            if (strict) {
                // The conservative design answers for the worst of the models around.
                StepMetrics metrics;
                double worst = kInf;
                robust += responseViolation(m, g, {1.0}, &metrics, &worst);
                if (std::isfinite(worst))
                    itae = std::max(itae, worst);
            }
        }
        v += robust;
        e.violation = v;
        if (!e.metrics.valid)
            itae = kInf;
        e.cost = std::log(std::max(itae, 1e-9)) + kViolationWeight * v;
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

    // Coarse grid over log P x log D, then a local refinement from the best few points.
    Candidate optimize(bool withIntegral, const Candidate *from, bool strict, double progressAt,
                       double progressSpan)
    {
        const double b = drive_.acceleration();
        // Loop crossovers from 0.003 to 0.6 rad per cycle bound the search: P ~ w^2 / b and
        // D ~ w / b on the drive's acceleration.
        const double wLo = 0.003, wHi = 0.6;
        lo_ = {std::log(wLo * wLo / b / 3), std::log(wLo / b / 3), std::log(1e-6)};
        hi_ = {std::log(wHi * wHi / b * 3), std::log(wHi / b * 3), std::log(1.0)};
        std::vector<Candidate> starts;
        if (from) {
            starts.push_back(*from);
        } else {
            // The drive is close to a double integrator b / (z - 1)^2 at the loop's frequencies:
            // P = w^2 / b and D = 2 zeta w / b place the loop at frequency w with damping zeta,
            // so the grid covers the sensible gains only.
            const int n = std::max(goals_.gridPoints, 2);
            for (int a = 0; a < n && !cancelled_; ++a) {
                const double w = wLo * std::pow(wHi / wLo, double(a) / (n - 1));
                for (double zeta : {0.6, 0.8, 1.0, 1.3, 1.8}) {
                    const double p = w * w / b;
                    const double d = 2 * zeta * w / b;
                    starts.push_back({p, d, 0.0, evaluate(with(p, d, 0.0), strict)});
                }
                report(progressAt + progressSpan * 0.5 * (a + 1) / n);
            }
            const ControllerGains simc = simcPd(drive_, current_);
            starts.push_back({simc.p, simc.d, 0.0, evaluate(simc, strict)});
            if (current_.p > 0 && current_.d >= 0 && current_.i == 0)
                starts.push_back({current_.p, current_.d, 0.0, evaluate(current_, strict)});
            std::sort(starts.begin(), starts.end(), [](const Candidate &x, const Candidate &y) {
                return x.eval.cost < y.eval.cost;
            });
            starts.resize(std::min<size_t>(starts.size(), 2));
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

    Candidate refine(const Candidate &start, bool withIntegral, bool strict)
    {
        const unsigned dims = withIntegral ? 3 : 2;
        std::vector<double> x = {std::log(std::max(start.p, 1e-12)),
                                 std::log(std::max(start.d, 1e-12))};
        std::vector<double> lo = {lo_[0] - 2, lo_[1] - 2}, hi = {hi_[0] + 2, hi_[1] + 2};
        if (withIntegral) {
            // The integral relative to P, per cycle.
            const double ratio = start.i > 0 ? start.i / start.p : 1e-3;
            x.push_back(std::log(ratio));
            lo.push_back(lo_[2]);
            hi.push_back(hi_[2]);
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
            const double i = dt.withIntegral ? p * std::exp(x[2]) : 0.0;
            Candidate c{p, d, i, dt.self->evaluate(dt.self->with(p, d, i), dt.strict)};
            if (c.eval.cost < dt.best.eval.cost)
                dt.best = c;
            return c.eval.cost;
        };
        nlopt::opt opt(nlopt::LN_SBPLX, dims);
        opt.set_lower_bounds(lo);
        opt.set_upper_bounds(hi);
        opt.set_initial_step(std::vector<double>(dims, strict ? 0.1 : 0.25));
        opt.set_min_objective(f, &data);
        opt.set_xtol_rel(1e-3);
        // The conservative search starts next to its answer and costs six models a point.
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

    Suggestion suggestion(const QString &name, const ControllerGains &g, const Evaluation &e) const
    {
        Suggestion s;
        s.name = name;
        s.gains = s.applied = g;
        s.predicted = cycles_ == fullCycles_
                          ? e.metrics
                          : predictStepMetrics(drive_, g, step_, prediv_, fullCycles_);
        s.margins = e.margins;
        s.meetsGoals = e.violation == 0;
        return s;
    }

    int evaluations() const { return evaluations_; }

private:
    DriveModel drive_;
    ControllerGains current_;
    int32_t step_, prediv_, cycles_, fullCycles_;
    DesignGoals goals_;
    const DesignProgress &progress_;
    std::vector<DriveModel> perturbed_;
    std::vector<double> lo_, hi_;
    int evaluations_ = 0;
    bool cancelled_ = false;
};

} // namespace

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
                         const DesignProgress &progress)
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
    Designer designer(drive, current, step, prediv, cycles, goals, progress);

    using Candidate = decltype(designer.optimize(false, nullptr, false, 0, 0));
    Candidate best = designer.optimize(false, nullptr, false, 0.0, 0.6);
    const double deadband = std::max(current.deadband, 0.0);
    if (!designer.cancelled() && best.eval.metrics.valid &&
        std::abs(best.eval.metrics.steadyStateError) > deadband + 1) {
        // P and D leave the drive short of its command (friction): add the integral.
        Candidate withI = designer.optimize(true, &best, false, 0.6, 0.1);
        if (withI.eval.cost < best.eval.cost)
            best = withI;
    }
    // Conservative: from the recommendation, the best worst case over the models around
    // (K and tau off by the spread, a longer delay), each within the goals.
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
        QStringLiteral("recommended"), designer.with(best.p, best.d, best.i), best.eval));
    result.suggestions.push_back(designer.suggestion(
        QStringLiteral("conservative"), designer.with(safe.p, safe.d, safe.i), safe.eval));
    result.suggestions.push_back(
        designer.suggestion(QStringLiteral("current"), current, designer.evaluate(current, false)));
    result.ok = true;
    return result;
}

GainSuggestion suggestGains(const StepResponse &run, const ControllerGains &written,
                            const DesignGoals &goals, const DesignProgress &progress,
                            const IdentifyOptions &identifyOptions)
{
    GainSuggestion out;
    out.law = checkLaw(run, written);
    const ControllerGains applied = out.law.applied(written);
    out.identification = identifyDrive(run, applied, identifyOptions);
    if (!out.identification.ok) {
        out.reason = out.identification.reason;
        return out;
    }
    if (progress && !progress(0.05)) {
        out.reason = QStringLiteral("cancelled");
        return out;
    }
    const int32_t cycles =
        int32_t(std::min<size_t>(run.error.size() * size_t(run.prediv), 1u << 30));
    const DesignProgress scaled = [&](double done) {
        return !progress || progress(0.05 + 0.95 * done);
    };
    DesignResult design =
        designGains(out.identification.model, applied, run.step, run.prediv, cycles, goals, scaled);
    if (!design.ok) {
        out.reason = design.reason;
        return out;
    }
    for (Suggestion &s : design.suggestions) {
        // What the controller should be told so that it applies the designed gains.
        s.gains = s.name == QLatin1String("current") ? written : out.law.toWritten(s.applied);
        out.suggestions.push_back(s);
    }
    out.ok = true;
    return out;
}

} // namespace velmor
