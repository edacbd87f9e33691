#include "session/tuner.h"

#include "session/number_text.h"
#include "session/run_history.h"
#include "session/tuning_document.h"

#include "analysis/noise.h"

#include <algorithm>
#include <cmath>

namespace velmor {

namespace {

const char *const EndNames[] = {"running",  "budget used", "converged",   "two rejected runs in a row",
                                "stopped",  "device lost", "closed",      "no starting gains",
                                "no gains within the sane range meet the bounds on the model"};

// Moves around the best run in (P, D, I), as factors of the step size; the fifth and sixth
// keep the ratio D / P and with it roughly the damping. The last three move I only where the
// search includes it: up or down, and off, as play or friction with an integral hunts.
const int Directions[][3] = {{1, 0, 0},  {0, 1, 0},  {-1, 0, 0}, {0, -1, 0}, {1, 1, 0},
                             {-1, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, 0, 0}};
constexpr int PlainDirections = 6;
constexpr int AllDirections = 9;
constexpr int IntegralOff = 8;
const int Opposite[AllDirections] = {2, 3, 0, 1, 5, 4, 7, 6, 6};
// Ways out of a start that breaks a bound, as powers of (1 + step) for P and D: more D, more D
// for less P (the ratio D / P up twice as far), less P, and last both down.
const int DampDirections[][2] = {{0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
constexpr int DampCount = 4;
// A damping move that lowers the overshoot by this share (and at least a count) becomes the
// centre of the next ones.
constexpr double MinDampProgress = 0.05;
// Where a load or a standing error shows and the best has no I, it starts at P over this
// many cycles: an integral time slow against the step's settling.
constexpr double IntegralSeedCycles = 50;
// Moves around the best start at this share and end below the last.
constexpr double FirstProbe = 0.15;
constexpr double LastProbe = 0.04;
// The model's target counts as reached when no gain is further from it than this.
constexpr double TargetReached = 0.03;
// A rejected run before any was accepted must lower the ITAE by this share to count as a step
// towards gains that work.
constexpr double MinProgress = 0.03;
// ... or its overshoot by this share.
constexpr double MinOvershootProgress = 0.2;

double relativeGap(double a, double b)
{
    if (a == b)
        return 0;
    return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

// Counts overshoot past the command: positions are step - e.
double overshootCounts(const StepRun &run)
{
    double worst = 0;
    const double sign = run.step < 0 ? -1 : 1;
    for (int32_t e : run.error)
        worst = std::max(worst, -double(e) * sign);
    return worst;
}


// A start that breaks one of these bounds may be left by adding damping.
bool dampable(const QString &rejection)
{
    return rejection.contains(QLatin1String("overshoot")) ||
           rejection.contains(QLatin1String("still oscillating"));
}

QString itaeFigure(double v)
{
    return readableNumber(v, 0);
}

QString percentOf(double a, double b)
{
    return QString::number(std::abs(100 * (a / b - 1)), 'f', 0);
}

} // namespace

double TuneTrial::median() const
{
    std::vector<double> v = itae;
    if (v.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double TuneTrial::min() const
{
    return itae.empty() ? std::numeric_limits<double>::quiet_NaN()
                        : *std::min_element(itae.begin(), itae.end());
}

double TuneTrial::max() const
{
    return itae.empty() ? std::numeric_limits<double>::quiet_NaN()
                        : *std::max_element(itae.begin(), itae.end());
}

QString TuneTrial::spreadText(const std::function<QString(double)> &f) const
{
    if (itae.size() == 1)
        return QStringLiteral("1 run, %1").arg(f(itae.front()));
    return QStringLiteral("%1 runs, median %2 (%3–%4)")
        .arg(itae.size())
        .arg(f(median()), f(min()), f(max()));
}

const TuneTrial *trialOf(const TuneResult &result, int number)
{
    return number >= 1 && size_t(number) <= result.trials.size()
               ? &result.trials[size_t(number - 1)]
               : nullptr;
}

QString tuneEndName(TuneEnd end)
{
    return QLatin1String(EndNames[int(end)]);
}

QString tuneTag(int index, int budget)
{
    return QStringLiteral("tune %1/%2").arg(index).arg(budget);
}

QString tuneRunName(int number, int index, int budget)
{
    const QString tag = tuneTag(index, budget);
    return number > 0 ? QStringLiteral("run %1, %2").arg(number).arg(tag) : tag;
}

Tuner::Tuner(Controller &controller, TuningDocument *document, TunerSettings settings)
    : controller_(controller), document_(document), settings_(std::move(settings))
{
    settings_.budget = std::max(settings_.budget, 1);
    settings_.maxChange = std::clamp(settings_.maxChange, 0.01, 1.0);
    settings_.repeats = std::clamp(settings_.repeats, 1, 20);
    probeStep_ = std::min(FirstProbe, settings_.maxChange);
}

bool beatsStart(const TuneTrial *start, const TuneTrial *best)
{
    if (!best || !best->accepted || best->itae.empty() || (start && best->number == start->number))
        return false;
    // A start that broke a bound is still measured: only its ITAE says what "better" is.
    return !start || start->itae.empty() || best->max() < start->min();
}

QString improvementText(const TuneResult &result, const std::function<QString(double)> &itae)
{
    const TuneTrial *start = trialOf(result, result.startTrial);
    const TuneTrial *best = trialOf(result, result.bestTrial);
    if (!best || best->itae.empty() || (start && best->number == start->number))
        return {};
    const QString runs = QStringLiteral("trial %1's %2 run(s) (%3-%4)")
                             .arg(best->number)
                             .arg(best->itae.size())
                             .arg(itae(best->min()), itae(best->max()));
    if (!start || start->itae.empty())
        return runs + QStringLiteral(" held the bounds; the start has no run to compare with");
    const QString startBest = QStringLiteral("the start's best run (%1)").arg(itae(start->min()));
    if (beatsStart(start, best))
        return runs + QStringLiteral(" all beat ") + startBest;
    QString text = runs + QStringLiteral(" do not all beat ") + startBest;
    if (!start->accepted) {
        const QString broke = !start->decision.isEmpty() ? start->decision
                              : result.startRun         ? result.startRun->rejection
                                                        : QString();
        text += QStringLiteral("; kept for the bound the starting gains broke");
        if (!broke.isEmpty())
            text += QStringLiteral(": ") + broke;
    }
    return text;
}

QString Tuner::rejectionOf(const StepRun &run, const StepMetrics &m, const TunerSettings &s)
{
    if (m.fault)
        return QStringLiteral("fault");
    if (run.ended != RunEnd::End)
        return QStringLiteral("ended early (%1)").arg(runEndName(run.ended));
    if (!m.valid)
        return QStringLiteral("no metrics: %1").arg(m.reason);
    const double deadband = stepResponse(run).deadband;
    DesignGoals goals;
    goals.maxOvershootPct = s.maxOvershootPct;
    const double allowed = allowedOvershoot(goals, std::abs(double(run.step)), deadband);
    const double over = overshootCounts(run);
    if (over > allowed)
        return QStringLiteral("overshoot %1 counts > %2").arg(over).arg(allowed, 0, 'g', 3);
    if (m.clampShare > s.maxClampShare)
        return QStringLiteral("clamped %1 % of the run > %2 %")
            .arg(100 * m.clampShare, 0, 'f', 0)
            .arg(100 * s.maxClampShare, 0, 'g', 3);
    // The controller cannot hold the axis closer than its hold distance: hunting within that
    // is no swing (loopHunts, the one detector runs are judged by).
    if (loopHunts(m.noise, deadband))
        return QStringLiteral("still oscillating (a limit cycle of %1 at the end)")
            .arg(limitCycleText(m.noise));
    return {};
}

ServoParams Tuner::paramsFor(const ControllerGains &gains) const
{
    ServoParams params = result_.start;
    for (int k = 0; k < GainCount; ++k) {
        const double value = gainField(gains, k);
        // A gain the tuning left alone keeps the text the controller listed.
        if (value != gainField(startGains_, k))
            params.set(GainKeys[size_t(k)], gainText(value, GainDigits::Tuning));
    }
    return params;
}

bool Tuner::tried(const ServoParams &params) const
{
    const QString group = controller_.groupSeparator();
    const QStringList commands = paramCommands(params, group);
    return std::any_of(result_.runs.begin(), result_.runs.end(), [&](const TuneRun &r) {
        return paramCommands(r.params, group) == commands;
    });
}

ControllerGains Tuner::limited(const ControllerGains &target, const ControllerGains &from) const
{
    // A little inside the limit, so that rounding to three digits cannot cross it.
    const double c = settings_.maxChange * 0.96;
    ControllerGains out = from;
    for (int k = 0; k < GainCount; ++k) {
        const GainBounds &b = settings_.bounds[size_t(k)];
        double t = gainField(target, k);
        if (b.min)
            t = std::max(t, *b.min);
        if (b.max)
            t = std::min(t, *b.max);
        const double f = gainField(from, k);
        const double lo = std::min(f * (1 - c), f * (1 + c));
        const double hi = std::max(f * (1 - c), f * (1 + c));
        // A gain at zero has no scale for a share: it stays where it is. The integral is
        // switched on or off whole: there is no share of nothing.
        if (k == 1 && (f == 0 || t == 0))
            gainField(out, k) = t;
        else
            gainField(out, k) = std::clamp(t, lo, hi);
    }
    // What is written is the rounded text: keep the numbers the controller will run.
    return gainsFromParams(paramsFor(out)).value_or(out);
}

bool Tuner::pollInterrupt()
{
    if (!interrupted_ && interruptCheck_ && interruptCheck_())
        interrupt();
    return interrupted_;
}

bool Tuner::checkAbort()
{
    if (controller_.isShutDown())
        end(TuneEnd::Closed);
    else if (pollInterrupt() || stopRequested_)
        end(TuneEnd::Stopped);
    else if (!controller_.isOpen() || controller_.checkPortAlive())
        end(TuneEnd::DeviceLost);
    return !running();
}

bool Tuner::begin()
{
    begun_ = true;
    if (controller_.isShutDown()) {
        result_.end = TuneEnd::Closed;
        result_.reason = QStringLiteral("closed before the tuning began");
        return false;
    }
    // What the controller was last listed or fully acknowledged is known; a text the write
    // sent as 0 (not a number) is not what it holds: the listing says that.
    std::optional<ServoParams> start = controller_.runningParams();
    const auto known = [this](const ServoParams &p) {
        return gainsFromParams(p) &&
               defaultedParameters(p.inputs(), controller_.groupSeparator()).isEmpty();
    };
    bool complete = start && known(*start);
    if (!complete && controller_.isOpen()) {
        start = controller_.readSettings();
        complete = std::all_of(start->seen.begin(), start->seen.end(), [](bool s) { return s; });
    }
    if (pollInterrupt())
        return end(TuneEnd::Stopped);
    const auto gains = start ? gainsFromParams(*start) : std::nullopt;
    if (!complete || !gains) {
        result_.end = TuneEnd::NoStart;
        result_.reason = controller_.isOpen()
                             ? QStringLiteral("the controller did not list all its settings")
                             : QStringLiteral("the port is not open");
        return false;
    }
    result_.start = *start;
    startGains_ = *gains;
    current_ = *gains;
    result_.restored = true; // nothing has left the starting gains yet
    result_.rule = QStringLiteral("a trial replaces the best only when each of its %1 runs at "
                                  "the step has a lower ITAE than the best's best run, and it "
                                  "holds the overshoot bound at %2 counts")
                       .arg(settings_.repeats)
                       .arg(std::max(2.0, std::round(settings_.confirmScale *
                                                     std::abs(double(settings_.step)))));
    return measure(startGains_, QStringLiteral("start"));
}

const TuneRun *Tuner::lastStepRun() const
{
    for (auto it = result_.runs.rbegin(); it != result_.runs.rend(); ++it)
        if (!it->confirmation)
            return &*it;
    return nullptr;
}

void Tuner::accept(const TuneRun &t)
{
    result_.best = t;
    probe_ = 0;
}

bool Tuner::confirm()
{
    const ControllerGains gains = pending_->gains;
    return measure(gains, QStringLiteral("confirm"));
}

bool Tuner::measure(const ControllerGains &gains, const QString &source)
{
    if (checkAbort())
        return false;
    TuneRun t;
    t.index = int(result_.runs.size()) + 1;
    t.gains = gains;
    t.confirmation = source == QLatin1String("confirm");
    t.step = settings_.step;
    if (t.confirmation) {
        const double small = std::max(2.0, std::round(settings_.confirmScale *
                                                      std::abs(double(settings_.step))));
        t.step = int32_t(std::min(small, std::abs(double(settings_.step)))) *
                 (settings_.step < 0 ? -1 : 1);
        t.trial = pending_->trial;
    } else if (repeating_) {
        t.trial = repeating_->trial;
        t.repeat = int(result_.trials[size_t(t.trial - 1)].runs.size()) + 1;
    } else {
        t.trial = int(result_.trials.size()) + 1;
        t.repeat = 1;
    }
    t.params = t.index == 1 ? result_.start : paramsFor(gains);
    t.source = source;

    const WriteReport report = controller_.writeChanged(t.params);
    t.writes = int(report.results.size());
    result_.writes += t.writes;
    const bool acknowledged =
        std::all_of(report.results.begin(), report.results.end(),
                    [](const CommandResult &r) { return r.acknowledged; });
    if (t.writes > 0)
        result_.restored = false;
    current_ = gains;
    if (checkAbort())
        return false;
    if (!report.sent || !acknowledged)
        return end(TuneEnd::DeviceLost);

    StepRequest request;
    request.prediv = settings_.prediv;
    request.step = t.step;
    request.params = t.params;
    StepRun run = controller_.runStepTest(request, onSample_);
    run.tag = tuneTag(t.index, settings_.budget);
    t.ended = run.ended;
    if (run.ended == RunEnd::WindowClosed || controller_.isShutDown())
        return end(TuneEnd::Closed);
    if (run.ended == RunEnd::PortLost)
        return end(TuneEnd::DeviceLost);
    // A test a signal cut short measured nothing.
    if (interrupted_ && run.ended != RunEnd::End)
        return end(TuneEnd::Stopped);

    if (t.repeat == 1) {
        TuneTrial trial;
        trial.number = t.trial;
        trial.source = source;
        trial.gains = gains;
        trial.params = t.params;
        result_.trials.push_back(trial);
        if (t.trial == 1)
            result_.startTrial = 1;
    }
    judge(t, run);
    result_.runs.push_back(t);
    if (observer_)
        observer_(t);

    if (rejectedInRow_ >= 2)
        return end(TuneEnd::TwoRejected);
    if (int(result_.runs.size()) >= settings_.budget)
        return end(TuneEnd::Budget);
    return true;
}

void Tuner::settleTrial(TuneTrial &trial, bool accepted, const QString &decision)
{
    trial.accepted = accepted;
    trial.decision = decision;
    if (accepted)
        return;
    // Its runs share the verdict: none of them stands for gains that may be kept.
    for (int index : trial.runs) {
        // The run being judged is not among them yet: it has its own verdict.
        if (index < 1 || size_t(index) > result_.runs.size())
            continue;
        TuneRun &r = result_.runs[size_t(index - 1)];
        if (r.accepted) {
            r.accepted = false;
            r.rejection = decision;
        }
    }
    if (trial.number == 1 && !result_.runs.empty())
        result_.startRun = result_.runs.front();
}

void Tuner::judge(TuneRun &t, const StepRun &run)
{
    t.metrics = computeStepMetrics(run);
    t.rejection = rejectionOf(run, t.metrics, settings_);
    const StepResponse response = stepResponse(run);
    if (t.rejection.isEmpty() && !t.confirmation && t.trial > 1 && result_.startRun) {
        // The axis is held no worse than the starting gains hold it (the integral is frozen
        // within the deadband: closer than the deadband and a count nothing holds it).
        // A count more than at the start is where dry friction happens to stick the axis.
        const double allowed = std::max(
            response.deadband + 1, std::abs(result_.startRun->metrics.steadyStateError) + 1);
        const double standing = std::abs(t.metrics.steadyStateError);
        if (standing > allowed)
            t.rejection = QStringLiteral("standing error %1 counts > %2")
                              .arg(standing, 0, 'f', 1)
                              .arg(allowed, 0, 'f', 1);
    }
    if (t.confirmation && !t.rejection.isEmpty())
        t.rejection = QStringLiteral("at %1 counts: %2").arg(t.step).arg(t.rejection);
    t.accepted = t.rejection.isEmpty();
    if (document_)
        t.documentNumber = document_->addRun(run);

    const std::vector<Finding> findings =
        run.ended == RunEnd::End ? diagnoseRun(response, t.gains) : std::vector<Finding>{};
    if (t.gains.i != 0 && std::any_of(findings.begin(), findings.end(), [](const Finding &f) {
            return f.kind == FindingKind::LimitCycle;
        }))
        ++huntingWithIntegral_;
    if (t.index == 1) {
        result_.startRun = t;
        result_.startFindings = findings;
        integralSearch_ =
            t.gains.i != 0 || std::any_of(findings.begin(), findings.end(), [](const Finding &f) {
                return f.kind == FindingKind::StandingError || f.kind == FindingKind::LoadTorque;
            });
        integralSeed_ = t.gains.p / IntegralSeedCycles;
    }

    TuneTrial &trial = result_.trials[size_t(t.trial - 1)];
    const TuneTrial *best = trialOf(result_, result_.bestTrial);
    const bool isStart = t.trial == 1;
    const double over = t.metrics.valid && !t.metrics.fault
                            ? overshootCounts(run)
                            : std::numeric_limits<double>::infinity();
    // The step's first run beat the best's best run: the way the search went paid so far.
    bool screened = false;
    if (t.confirmation) {
        if (t.accepted) {
            DesignGoals goals;
            goals.maxOvershootPct = settings_.maxOvershootPct;
            const double allowed =
                allowedOvershoot(goals, std::abs(double(t.step)), response.deadband);
            const QString small =
                QStringLiteral("at %1 counts the overshoot of %2 counts is within %3 (%4 % of "
                               "the step or deadband + 1)")
                    .arg(t.step)
                    .arg(over, 0, 'f', 0)
                    .arg(allowed, 0, 'g', 3)
                    .arg(settings_.maxOvershootPct, 0, 'g', 3);
            trial.smallRun = t.index;
            trial.best = true;
            if (best)
                result_.trials[size_t(best->number - 1)].best = false;
            const QString why =
                isStart ? QStringLiteral("kept as the start: %1").arg(small)
                : best  ? QStringLiteral("kept: each of its %1 runs beat the best's best run "
                                         "(worst %2 % below it); %3")
                             .arg(trial.itae.size())
                             .arg(percentOf(trial.max(), best->min()))
                             .arg(small)
                        : QStringLiteral("kept: the first gains to hold the bounds in all %1 "
                                         "runs; %2")
                             .arg(trial.itae.size())
                             .arg(small);
            settleTrial(trial, true, why);
            result_.bestTrial = trial.number;
            accept(*pending_);
        } else {
            // The step's winner overshoots small steps: it may not be kept, but it is where
            // the search goes on from while nothing holds both.
            if (!nearest_ || over < nearestOvershoot_) {
                nearest_ = *pending_;
                nearestOvershoot_ = over;
                probe_ = 0;
            }
            if (pending_->trial > 1)
                ++failedSmall_;
            trial.smallRun = t.index;
            const QString why = QStringLiteral("run %1: %2").arg(t.index).arg(t.rejection);
            settleTrial(trial, false, why);
            if (pending_->source == QLatin1String("search"))
                preferred_ = Opposite[lastDirection_];
        }
        pending_.reset();
    } else {
        trial.runs.push_back(t.index);
        trial.itae.push_back(t.metrics.itaeDeadband);
        const bool more = int(trial.runs.size()) < settings_.repeats;
        if (!t.accepted) {
            const bool firstRejection = trial.decision.isEmpty();
            if (firstRejection)
                settleTrial(trial, false,
                            t.repeat == 1 ? t.rejection
                                          : QStringLiteral("run %1: %2").arg(t.index).arg(t.rejection));
            // The start is measured in full, unless it faults: every trial is judged
            // against its spread.
            const bool again = isStart && more && !t.metrics.fault && t.ended == RunEnd::End;
            if (again)
                repeating_ = t.repeat == 1 ? t : *repeating_;
            else
                repeating_.reset();
        } else if (!trial.decision.isEmpty()) {
            // A start already rejected by an earlier run: measured for its spread only.
            t.accepted = false;
            t.rejection = trial.decision;
            if (more)
                repeating_ = *repeating_;
            else
                repeating_.reset();
        } else if (t.repeat == 1 && t.source == QLatin1String("model") && modelStage_ &&
                   (!best || t.metrics.itaeDeadband < best->min())) {
            // On the model's way a run that beats the best is walked on from; the best point
            // of the way is run again once it ends.
            const double bar = provisional_ ? provisional_->metrics.itaeDeadband
                                            : std::numeric_limits<double>::infinity();
            if (t.metrics.itaeDeadband < bar) {
                if (provisional_)
                    settleTrial(result_.trials[size_t(provisional_->trial - 1)], true,
                                QStringLiteral("passed: trial %1 further on the model's way ran "
                                               "better")
                                    .arg(t.trial));
                provisional_ = t;
                screened = true;
            } else {
                settleTrial(trial, true,
                            QStringLiteral("passed: trial %1 before it on the model's way ran "
                                           "better")
                                .arg(provisional_->trial));
            }
        } else if (!isStart && best && !(t.metrics.itaeDeadband < best->min())) {
            settleTrial(trial, true,
                        QStringLiteral("within the best's spread: run %1's ITAE is %2 % %3 the "
                                       "best's best run (%4)")
                            .arg(t.index)
                            .arg(percentOf(t.metrics.itaeDeadband, best->min()))
                            .arg(t.metrics.itaeDeadband >= best->min() ? QStringLiteral("above")
                                                                       : QStringLiteral("below"))
                            .arg(itaeFigure(best->min())));
            repeating_.reset();
        } else if (more) {
            screened = t.repeat == 1;
            if (t.repeat == 1)
                repeating_ = t;
        } else {
            screened = t.repeat == 1;
            // Every run at the step held: the check at the small step decides.
            pending_ = t.repeat == 1 ? t : *repeating_;
            repeating_.reset();
        }
    }

    // The starting gains are the operator's: only the tuning's own choices count here. Until
    // a run is accepted the tuning walks away from rejected starting gains, and a rejected
    // step counts only when it faulted or did not improve on the run before.
    const TuneRun *before = lastStepRun();
    // Less overshoot is a step towards gains that work as well: a wound-up integral may
    // cost ITAE on the way.
    const bool progress =
        !result_.best && !t.metrics.fault && before &&
        (t.metrics.itaeDeadband < (1 - MinProgress) * before->metrics.itaeDeadband ||
         t.metrics.byCommand.overshootPct < (1 - MinOvershootProgress) *
                                                before->metrics.byCommand.overshootPct);
    if (t.source == QLatin1String("calm"))
        calmPaid_ = progress || t.accepted;
    // While nothing holds the bounds, the step run that overshot least is where damping is
    // added from.
    if (!t.confirmation && !result_.best && !t.metrics.fault) {
        if (!dampCentre_ ||
            over < dampOvershoot_ - std::max(1.0, MinDampProgress * dampOvershoot_)) {
            if (dampCentre_ && t.source == QLatin1String("damp"))
                dampPreferred_ = lastDamp_;
            dampCentre_ = t;
            dampOvershoot_ = over;
            dampProbe_ = 0;
        }
    }
    if (t.confirmation || t.repeat > 1) {
        // Judged with its trial.
        if (!t.accepted && t.trial > 1 && t.repeat > 1)
            ++rejectedInRow_;
    } else if (t.accepted) {
        rejectedInRow_ = 0;
    } else if (t.trial > 1 && !progress && t.source != QLatin1String("damp")) {
        // The search for damping ends by itself, when no move lowers the overshoot.
        ++rejectedInRow_;
    }

    // The model is refined from each run until its target is reached; a faulted run says
    // too little about the drive.
    if (modelStage_ && !t.confirmation && t.repeat == 1 && !t.metrics.fault &&
        run.ended == RunEnd::End)
        redesign(run, t);
    // A rejected step after an accepted run, or one that did not help, ends the model's say.
    if (!t.confirmation && !t.accepted && t.trial > 1 && (result_.best || !progress))
        modelStage_ = false;
    if (t.source == QLatin1String("search") && t.repeat == 1) {
        // Keep going the way that paid; after a rejection try the other way first.
        if (screened)
            preferred_ = lastDirection_;
        else if (!t.accepted)
            preferred_ = Opposite[lastDirection_];
    }
}

void Tuner::redesign(const StepRun &run, TuneRun &t)
{
    DesignGoals goals;
    goals.maxOvershootPct = settings_.maxOvershootPct;
    const GainSuggestion s =
        suggestGains(stepResponse(run), t.gains, goals,
                     [this](double) { return !pollInterrupt() && !stopRequested_; });
    t.fitPct = s.identification.fitPct;
    if (s.identification.ok) {
        const DriveModel &m = s.identification.model;
        t.model = QStringLiteral("K %1 tau %2 delay %3 friction %4")
                      .arg(m.k, 0, 'g', 3)
                      .arg(m.tauCycles, 0, 'g', 3)
                      .arg(m.delayCycles)
                      .arg(m.friction, 0, 'g', 3);
    }
    if (!s.ok)
        t.model += (t.model.isEmpty() ? QString() : QStringLiteral("; ")) + s.reason;
    const Suggestion *recommended = s.find(SuggestionRole::Recommended);
    if (t.trial == 1)
        modelSaysNone_ = s.identification.ok && !s.ok && !s.cancelled && !s.suggestions.empty() &&
                         s.reason.startsWith(QLatin1String("no gains within the sane range"));
    if (t.index == 1 && s.identification.ok && !s.identification.residuals.explained)
        startUnexplained_ = s.identification.residuals.left;
    // The residual gate alone decides whether a model is followed: the fit's percentage
    // falls with the step against the encoder's count (79-80 % on 3- to 5-count steps of the
    // noisy simulated drives whose models explain them down to their noise).
    if (!s.ok || !recommended) {
        // No model worth following: the search goes on from the runs measured alone.
        if (t.index == 1)
            modelStage_ = false;
        return;
    }
    // One run's model wanders with the noise (K by a fifth, the delay by a cycle): the target
    // is the median of the designs from every run so far.
    designs_.push_back(recommended->gains);
    const auto median = [this](double ControllerGains::*gain) {
        std::vector<double> v;
        for (const ControllerGains &g : designs_)
            v.push_back(g.*gain);
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : std::sqrt(v[n / 2 - 1] * v[n / 2]);
    };
    ControllerGains target = t.gains;
    target.p = median(&ControllerGains::p);
    target.d = median(&ControllerGains::d);
    target.i = median(&ControllerGains::i);
    target_ = target;
}

std::optional<ControllerGains> Tuner::modelStep() const
{
    if (!modelStage_ || !target_)
        return std::nullopt;
    // Towards the target from the gains last run, the way the model points.
    const ControllerGains from = current_;
    const ControllerGains c = limited(*target_, from);
    const bool reached = relativeGap(target_->p, from.p) < TargetReached &&
                         relativeGap(target_->d, from.d) < TargetReached;
    if (reached || tried(paramsFor(c)))
        return std::nullopt;
    return c;
}

std::optional<std::pair<ControllerGains, QString>> Tuner::nextCandidate()
{
    const ServoParams currentParams = paramsFor(current_);
    if (const auto step = modelStep())
        return std::make_pair(*step, QStringLiteral("model"));
    if (modelStage_) {
        modelStage_ = false;
    }
    // While nothing holds the bounds and the start broke one that damping fixes, the search
    // adds damping first (more D, less P, their ratio), wherever the nearest run was.
    if (!result_.best && nearest_ && !calmPaid_ && dampCentre_ && result_.startRun &&
        dampable(result_.startRun->rejection) &&
        !(result_.startRun->metrics.clampShare > settings_.maxClampShare)) {
        if (const auto damp = dampCandidate())
            return damp;
    }
    if (!result_.best && (!nearest_ || calmPaid_)) {
        // Nothing accepted and no model to follow: less loop gain, P and D together, as far
        // as a run may move. An integral holding a load winds up on the way and overshoots:
        // there less I and a stiffer, better damped loop.
        ControllerGains g = current_;
        const TuneRun *last = lastStepRun();
        const bool windup = integralSearch_ && current_.i != 0 && last && !last->metrics.fault &&
                            last->metrics.byCommand.overshootPct > 0;
        // Overshoot or a swing with no integral to blame: more damping, less P, or both.
        const TuneRun *startRun = result_.startRun ? &*result_.startRun : nullptr;
        // A loop at the clamp most of the run has too much gain for its delay: calmer gains.
        if (!windup && dampCentre_ && startRun && dampable(startRun->rejection) &&
            !(startRun->metrics.clampShare > settings_.maxClampShare))
            return dampCandidate();
        const double move = windup ? 1 + settings_.maxChange : 1 - settings_.maxChange;
        g.p *= move;
        // Small steps that overshoot where the step does not want more damping: D stays.
        const bool smallOnly =
            !windup && last && last->rejection.startsWith(QLatin1String("run "));
        if (!smallOnly)
            g.d *= move;
        if (windup)
            g.i *= 1 - settings_.maxChange;
        const ControllerGains c = limited(g, current_);
        if (!tried(paramsFor(c)))
            return std::make_pair(c, QStringLiteral("calm"));
        return std::nullopt;
    }
    // Around the best accepted run, or while there is none, the one that came nearest.
    const ControllerGains centre = result_.best ? result_.best->gains : nearest_->gains;
    const int count = integralSearch_ ? AllDirections : PlainDirections;
    while (probeStep_ >= LastProbe) {
        while (probe_ < count) {
            int dir = probe_++;
            if (preferred_ && *preferred_ < count) {
                dir = *preferred_;
                --probe_;
            }
            preferred_.reset();
            ControllerGains g = centre;
            g.p *= std::pow(1 + probeStep_, Directions[dir][0]);
            g.d *= std::pow(1 + probeStep_, Directions[dir][1]);
            // The integral moves twice as far: its effect on a step is slower to show.
            if (dir == IntegralOff)
                g.i = 0;
            else if (Directions[dir][2] != 0)
                g.i = centre.i != 0 ? centre.i * std::pow(1 + 2 * probeStep_, Directions[dir][2])
                      : Directions[dir][2] > 0 ? std::max(integralSeed_, target_ ? target_->i : 0)
                                               : 0;
            const ControllerGains c = limited(limited(g, centre), current_);
            const ServoParams params = paramsFor(c);
            if (!tried(params) && params != currentParams) {
                lastDirection_ = dir;
                return std::make_pair(c, QStringLiteral("search"));
            }
        }
        probeStep_ /= 2;
        probe_ = 0;
    }
    return std::nullopt;
}

std::optional<std::pair<ControllerGains, QString>> Tuner::dampCandidate()
{
    if (dampStep_ == 0)
        dampStep_ = settings_.maxChange;
    const ControllerGains centre = dampCentre_->gains;
    while (dampStep_ >= LastProbe) {
        while (dampProbe_ < DampCount) {
            int dir = dampProbe_++;
            if (dampPreferred_) {
                dir = *dampPreferred_;
                --dampProbe_;
            }
            dampPreferred_.reset();
            ControllerGains g = centre;
            g.p *= std::pow(1 + dampStep_, DampDirections[dir][0]);
            g.d *= std::pow(1 + dampStep_, DampDirections[dir][1]);
            const ControllerGains c = limited(limited(g, centre), current_);
            if (!tried(paramsFor(c))) {
                lastDamp_ = dir;
                return std::make_pair(c, QStringLiteral("damp"));
            }
        }
        dampStep_ /= 2;
        dampProbe_ = 0;
    }
    return std::nullopt;
}

bool Tuner::next()
{
    if (!running())
        return false;
    if (!begun_)
        return begin();
    if (checkAbort())
        return false;
    if (repeating_)
        return measure(repeating_->gains, repeating_->source);
    if (pending_)
        return confirm();
    // The start breaks a bound and no gains the model finds keep them: nothing to search for.
    if (!result_.best && modelSaysNone_ && !target_)
        return end(TuneEnd::NoGainsOnModel);
    // A trial that wins needs its repeats and a run at the small step before it may be kept.
    const int runs = int(result_.runs.size());
    const bool room = runs + settings_.repeats + 1 <= settings_.budget;
    if (provisional_ && (!room || !modelStep())) {
        // The model's way has ended: the best point on it is run again before it may be kept.
        const TuneRun walked = *provisional_;
        provisional_.reset();
        if (runs + settings_.repeats <= settings_.budget) {
            repeating_ = walked;
            return measure(walked.gains, walked.source);
        }
    }
    if (!room)
        return end(TuneEnd::Budget);
    const auto candidate = nextCandidate();
    if (!candidate)
        return end(TuneEnd::Converged);
    return measure(candidate->first, candidate->second);
}

const TuneResult &Tuner::run()
{
    while (next()) {
    }
    return result_;
}

bool Tuner::writeBack(const ServoParams &params)
{
    if (controller_.isShutDown())
        return false;
    if (!controller_.isOpen() || controller_.checkPortAlive()) {
        if (!reconnect_ || !reconnect_(controller_) || !controller_.isOpen())
            return false;
        // The device may have restarted: learn what it holds before writing the difference.
        controller_.readSettings();
    }
    const WriteReport report = controller_.writeChanged(params);
    result_.writes += int(report.results.size());
    return report.sent && controller_.paramsInSync(params);
}

QString Tuner::startKeptReason() const
{
    if (result_.runs.empty() || (result_.best && result_.best->index != 1))
        return {};
    QStringList why;
    const int trials = int(std::count_if(result_.runs.begin(), result_.runs.end(),
                                         [](const TuneRun &t) {
                                             return t.index > 1 && !t.confirmation;
                                         }));
    if (trials == 0)
        why << QStringLiteral("no trial was made");
    else if (!result_.best)
        why << QStringLiteral("no run held the bounds, the starting one included");
    else if (failedSmall_ > 0)
        why << QStringLiteral("no trial beat the start at both step sizes (%1 beat it at the "
                              "step but overshot at %2 counts)")
                   .arg(failedSmall_)
                   .arg(std::max(2.0, std::round(settings_.confirmScale *
                                                 std::abs(double(settings_.step)))));
    else
        why << QStringLiteral("no trial beat the start at the step");
    // The spread a trial had to beat, and how near the nearest came.
    if (const TuneTrial *start = trialOf(result_, result_.startTrial);
        result_.best && start && start->accepted && !start->itae.empty()) {
        QString spread = QStringLiteral("each run of a trial had to beat the start's best run, "
                                        "ITAE %1 (its %2)")
                             .arg(itaeFigure(start->min()))
                             .arg(start->spreadText(itaeFigure));
        const TuneTrial *closest = nullptr;
        for (const TuneTrial &trial : result_.trials)
            if (trial.number != start->number && trial.accepted && !trial.itae.empty() &&
                (!closest || trial.max() < closest->max()))
                closest = &trial;
        if (closest)
            spread += QStringLiteral("; the closest, trial %1 (%2), had its worst run %3 % %4 it")
                          .arg(closest->number)
                          .arg(closest->spreadText(itaeFigure))
                          .arg(percentOf(closest->max(), start->min()))
                          .arg(closest->max() < start->min() ? QStringLiteral("below")
                                                             : QStringLiteral("above"));
        why << spread;
    }
    if (!startUnexplained_.isEmpty())
        why << QStringLiteral("the model does not explain the starting run down to its noise "
                              "(left in the residuals %1): the search went on from the runs alone")
                   .arg(startUnexplained_);
    if (huntingWithIntegral_ > 0)
        why << QStringLiteral("with I the axis hunted in %1 run(s): play or friction with an "
                              "integral hunts")
                   .arg(huntingWithIntegral_);
    // What the starting run showed by itself, where it explains the rest.
    for (size_t k = 0; k < std::min<size_t>(result_.startFindings.size(), 2); ++k)
        why << findingText(result_.startFindings[k]);
    return why.join(QLatin1String("; "));
}

bool Tuner::end(TuneEnd why)
{
    result_.end = why;
    pending_.reset();
    repeating_.reset();
    provisional_.reset();
    result_.improved =
        beatsStart(trialOf(result_, result_.startTrial), trialOf(result_, result_.bestTrial));
    result_.startKept = startKeptReason();
    const bool restore = why == TuneEnd::TwoRejected || why == TuneEnd::Stopped ||
                         why == TuneEnd::NoGainsOnModel ||
                         why == TuneEnd::DeviceLost || why == TuneEnd::Closed;
    QString reason = tuneEndName(why);
    if (restore && begun_ && !result_.runs.empty()) {
        result_.restored = writeBack(result_.start);
        reason += result_.restored ? QStringLiteral(": the starting gains were written back")
                                   : QStringLiteral(": the starting gains could not be written "
                                                    "back");
    }
    result_.reason = reason;
    return false;
}

const TuneResult &Tuner::finish(bool keep)
{
    if (running()) {
        result_.end = TuneEnd::Stopped;
        result_.reason = QStringLiteral("finished by the operator");
        repeating_.reset();
        pending_.reset();
        provisional_.reset();
        result_.improved =
            beatsStart(trialOf(result_, result_.startTrial), trialOf(result_, result_.bestTrial));
        result_.startKept = startKeptReason();
    }
    if (finishCalled_ || result_.runs.empty())
        return result_;
    finishCalled_ = true;
    result_.finished = true;
    // After a restore of its own the tuning still offers the best accepted run.
    if (!keep && result_.restored && !result_.finishFailed)
        return result_;
    if (keep && result_.best) {
        const bool written = writeBack(result_.best->params);
        result_.finishFailed = !written;
        result_.restored = written && result_.best->index == 1;
    } else {
        result_.restored = writeBack(result_.start);
        result_.finishFailed = !result_.restored;
    }
    return result_;
}

} // namespace velmor
