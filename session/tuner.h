#pragma once

#include "analysis/diagnosis.h"
#include "analysis/gain_design.h"
#include "session/controller.h"
#include "session/gain_vocabulary.h"
#include "session/step_run.h"

#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

// Automatic tuning on the controller itself: step tests with gains chosen from the identified
// drive, then small moves around the best gains measured. Every run is checked before its gains
// can be kept, and whatever happens the controller ends with gains the operator accepted: the
// best found (keep) or those it held at the start (restore).
//
// One run is one draw: the same gains move the deadband-aware ITAE by 20-60 % from run to run
// on a drive whose tail hunts at the deadband. So the starting gains are run `repeats` times,
// and a trial replaces the best only when every one of its `repeats` runs at the step is
// better than the best run of the best's: their ranges do not overlap. For gains no better
// than the best that happens in 1 of 20 cases with three runs each (the chance that the three
// lowest of six draws are the trial's). Its first run decides most trials alone: one that
// does not beat the best's best run cannot meet the rule.

namespace velmor {

class TuningDocument;

/// The range a gain may take; a side left out is open.
struct GainBounds {
    std::optional<double> min, max;
};

struct TunerSettings {
    int32_t step = 200;
    int32_t prediv = 1;
    /// Step tests at most, every repeat and small-step check included: the start costs
    /// repeats + 1, a trial that wins repeats + 1, one that loses 1.
    int budget = 20;
    /// Runs at the step of the starting gains, and of a trial before it may become the best.
    int repeats = 3;
    /// Past the command, in % of the step, or holdDistance() counts, whichever is more.
    double maxOvershootPct = 5;
    double maxClampShare = 0.3;   ///< of the output samples at the clamp
    double maxChange = 0.3;       ///< per gain, from one run to the next, as a share
    /// A run that beats the best at the step is run again at this share of the step (at
    /// least 2 counts) and kept only when it holds the overshoot bound there too: a
    /// resonance or play can make small steps overshoot where the step does not.
    double confirmScale = 0.1;
    /// In GainKeys order.
    std::array<GainBounds, GainCount> bounds;
};

/// Why a tuning ended.
enum class TuneEnd {
    Running,
    Budget,         ///< every run of the budget was made
    Converged,      ///< no move around the best run is left to try
    TwoRejected,    ///< two runs in a row were rejected
    Stopped,        ///< stop() was called
    DeviceLost,     ///< the port went away
    Closed,         ///< the controller was shut down (window closed)
    NoStart,        ///< the starting gains could not be read or are not numbers
    /// The starting gains break a bound and the model of the drive finds no gains within the
    /// sane range that keep the bounds.
    NoGainsOnModel,
};
/// "budget used", "converged", "two rejected runs in a row", "stopped", "device lost",
/// "closed", "no starting gains", "no gains within the sane range meet the bounds on the
/// model".
QString tuneEndName(TuneEnd end);

/// "tune 3/12": where a tuning's run belongs, its tag in the document.
QString tuneTag(int index, int budget);
/// The run as the runs panel names it, "run 15, tune 3/12"; the tag alone without a number.
QString tuneRunName(int number, int index, int budget);

/// One step test of the tuning.
struct TuneRun {
    int index = 0;          ///< 1 for the run with the starting gains
    ControllerGains gains;  ///< as written (texts in params)
    int32_t step = 0;       ///< as sent
    /// The 0.1x run of the gains of the run before, which beat the best at the step.
    bool confirmation = false;
    int trial = 0;          ///< TuneTrial::number of the gains it ran; 1 for the start
    int repeat = 0;         ///< 1..repeats among its trial's runs at the step; 0 at 0.1x
    ServoParams params;
    StepMetrics metrics;
    RunEnd ended = RunEnd::End;
    bool accepted = false;
    QString rejection;      ///< why not accepted; empty when accepted
    /// "start", "model", "search", "damp" (a start that breaks a bound: more D, less P),
    /// "calm" or "confirm"
    QString source;
    int writes = 0;         ///< parameter commands sent before this run
    double fitPct = std::numeric_limits<double>::quiet_NaN(); ///< of the model made from it
    /// The model identified from it ("K .. tau .. delay .. friction .."), or why there is none;
    /// empty when none was made.
    QString model;
    int documentNumber = 0; ///< its number in the document, 0 when none
};

/// One set of gains the tuning tried: its runs at the step and what was decided of them.
struct TuneTrial {
    int number = 0;         ///< 1 for the starting gains
    QString source;         ///< of its first run
    ControllerGains gains;
    ServoParams params;
    std::vector<int> runs;  ///< TuneRun::index of its runs at the step
    std::vector<double> itae; ///< their deadband-aware ITAE, in the same order
    int smallRun = 0;       ///< TuneRun::index of its check at 0.1x; 0 when none
    bool accepted = false;  ///< every run of it held the bounds, its 0.1x check included
    bool best = false;      ///< it became the best (and stayed until a better one)
    /// What was decided and why ("kept: its worst of 3 runs is 12 % below the best's best",
    /// "within the best's spread: 4 % above its best run", "at 20 counts: overshoot 3 counts
    /// within deadband + 1 (3)").
    QString decision;

    double median() const;
    double min() const;
    double max() const;
    /// "3 runs, median 90.7k (83.6k-102.5k)" with ITAE by `itae`.
    QString spreadText(const std::function<QString(double)> &itae) const;
};

struct TuneResult {
    TuneEnd end = TuneEnd::Running;
    QString reason;         ///< how it ended, for the operator
    ServoParams start;      ///< what the controller held at the start
    std::optional<TuneRun> startRun;
    std::optional<TuneRun> best; ///< the first run of the best trial (maybe the starting one)
    std::vector<TuneRun> runs;
    std::vector<TuneTrial> trials; ///< in order; the first is the start's
    int startTrial = 0; ///< TuneTrial::number of the start, 0 before it ran
    int bestTrial = 0;  ///< TuneTrial::number of the best, 0 when none held the bounds
    /// The decision rule, in words, for the result's text.
    QString rule;
    int writes = 0; ///< parameter commands sent in all (each costs a write of the memory)
    /// The best trial is another than the start's and every one of its runs at the step beat
    /// the start's best run (deadband-aware ITAE): their ranges do not overlap. A trial kept
    /// because the start broke a bound it holds is no improvement by that alone.
    bool improved = false;
    /// Why the starting gains stay the best found, in words ("no trial beat the start at both
    /// step sizes; ..."); empty when another run is better or no run was made.
    QString startKept;
    /// What the starting run showed by itself (diagnoseRun), strongest first.
    std::vector<Finding> startFindings;
    /// The starting gains were written back (or never left the controller) at the end.
    bool restored = false;
    /// finish() was called.
    bool finished = false;
    bool finishFailed = false; ///< finish() could not write (port gone)
};

/// TuneResult::improved for these trials: best is accepted and another than the start, and its
/// worst run at the step is better (lower deadband-aware ITAE) than the start's best, whether
/// or not the start held the bounds.
bool beatsStart(const TuneTrial *start, const TuneTrial *best);
/// Why TuneResult::improved is what it is, with ITAE by `itae`: "trial 6's 3 runs
/// (95.4k-105.1k) all beat the start's best run (82.7k)", or which spread the best trial could
/// not beat and what it was kept for ("...; kept for the bound the starting gains broke: ...");
/// empty when the start is the best or nothing ran.
QString improvementText(const TuneResult &result, const std::function<QString(double)> &itae);
/// The trial of that number in the result, or nullptr.
const TuneTrial *trialOf(const TuneResult &result, int number);

/// Tuning driven one step test at a time: next() makes one run and returns whether another
/// follows, so a window can call it from its event loop (the controller's waits process
/// events meanwhile). run() loops next(). A tuning that ends by itself on a fault of the
/// procedure (two rejections, lost device, stop, close) writes the starting gains back;
/// otherwise finish(keep) decides. Nothing else writes to the controller.
///
/// A window that closes while a tuning runs calls stop() and closes once next() has returned
/// false (the starting gains are back by then): after Controller::shutdown nothing can be
/// sent, so a tuning cut off by the shutdown itself ends as Closed with restored false.
class Tuner {
public:
    /// Called after each run with the run as the tuning judged it.
    using RunObserver = std::function<void(const TuneRun &)>;
    /// Reopens the port after the device went away; true when it is open again.
    using Reconnect = std::function<bool(Controller &)>;

    Tuner(Controller &controller, TuningDocument *document = nullptr, TunerSettings settings = {});

    void setRunObserver(RunObserver observer) { observer_ = std::move(observer); }
    void setReconnect(Reconnect reconnect) { reconnect_ = std::move(reconnect); }
    void setSampleObserver(std::function<void(const Sample &)> observer)
    {
        onSample_ = std::move(observer);
    }

    /// One step test (the first reads the starting gains and runs them). False once the
    /// tuning has ended; result().end then says why.
    bool next();
    /// next() until the tuning ends.
    const TuneResult &run();
    /// Ends the tuning after the test or design that runs now; the starting gains go back.
    void stop() { stopRequested_ = true; }
    /// stop() for a signal that also ended the controller's wait: a step test it cut short
    /// is no run.
    void interrupt() { stopRequested_ = interrupted_ = true; }
    bool interrupted() const { return interrupted_; }
    /// Asked at every point where the tuning may end and while a design is computed: true
    /// acts as interrupt(). For signals noticed outside the controller's waits.
    void setInterruptCheck(std::function<bool()> check) { interruptCheck_ = std::move(check); }
    bool running() const { return result_.end == TuneEnd::Running; }

    /// Writes the best accepted gains (keep) or the starting ones and ends the tuning (also
    /// one still running). A tuning that ended by itself has already put the starting gains
    /// back; keep still writes the best accepted run's gains then. Only the first call writes.
    const TuneResult &finish(bool keep);
    const TuneResult &result() const { return result_; }
    const TunerSettings &settings() const { return settings_; }

    /// Why a run cannot be kept (empty when it can): fault, overshoot, clamp share, an
    /// oscillating tail, an early end.
    static QString rejectionOf(const StepRun &run, const StepMetrics &metrics,
                               const TunerSettings &settings);

private:
    bool begin();
    bool measure(const ControllerGains &gains, const QString &source);
    bool confirm();
    void judge(TuneRun &t, const StepRun &run);
    void settleTrial(TuneTrial &trial, bool accepted, const QString &decision);
    void accept(const TuneRun &t);
    QString startKeptReason() const;
    const TuneRun *lastStepRun() const;
    void redesign(const StepRun &run, TuneRun &t);
    std::optional<std::pair<ControllerGains, QString>> nextCandidate();
    std::optional<std::pair<ControllerGains, QString>> dampCandidate();
    /// The next step towards the model's target, while there is one.
    std::optional<ControllerGains> modelStep() const;
    ControllerGains limited(const ControllerGains &target, const ControllerGains &from) const;
    ServoParams paramsFor(const ControllerGains &gains) const;
    bool tried(const ServoParams &params) const;
    bool end(TuneEnd why);
    bool writeBack(const ServoParams &params);
    bool checkAbort();
    bool pollInterrupt();

    Controller &controller_;
    TuningDocument *document_;
    TunerSettings settings_;
    RunObserver observer_;
    Reconnect reconnect_;
    std::function<void(const Sample &)> onSample_;
    std::function<bool()> interruptCheck_;
    TuneResult result_;
    ControllerGains startGains_;
    ControllerGains current_;           ///< on the controller now
    std::optional<ControllerGains> target_; ///< the models' recommendation
    std::optional<TuneRun> pending_; ///< beat the best at the step; awaits its 0.1x run
    /// The trial whose runs at the step go on (repeats), with its first run.
    std::optional<TuneRun> repeating_;
    /// On the model's way: the run that beat the best by most, not yet run again.
    std::optional<TuneRun> provisional_;
    /// While nothing holds the bounds: the step run that overshot least, the centre of the
    /// search for damping, its overshoot in counts, the next direction and its size.
    std::optional<TuneRun> dampCentre_;
    double dampOvershoot_ = 0;
    int dampProbe_ = 0;
    std::optional<int> dampPreferred_;
    int lastDamp_ = 0;
    double dampStep_ = 0;
    bool modelSaysNone_ = false; ///< the start's model finds no gains within the bounds
    /// Held the bounds at the step, not at 0.1x, by the least there: the search's centre
    /// while no run holds both.
    std::optional<TuneRun> nearest_;
    double nearestOvershoot_ = 0;
    bool calmPaid_ = false; ///< the last calming move helped: the next one goes on from it
    bool integralSearch_ = false; ///< I is moved too: the start had I, or a load or error shows
    double integralSeed_ = 0;     ///< I tried first where the best has none
    QString startUnexplained_; ///< what the starting run's model left in its residuals
    int failedSmall_ = 0;         ///< runs that beat the best at the step, not at 0.1x
    int huntingWithIntegral_ = 0; ///< runs with I whose tail hunted (a limit cycle)
    std::vector<ControllerGains> designs_;  ///< recommended by the model of each run
    int rejectedInRow_ = 0;
    bool modelStage_ = true; ///< still following the model's design
    int probe_ = 0;        ///< next direction tried around the best
    int lastDirection_ = 0;
    std::optional<int> preferred_;
    double probeStep_ = 0; ///< relative size of the moves around the best
    bool stopRequested_ = false;
    bool interrupted_ = false;
    bool begun_ = false;
    bool finishCalled_ = false;
};

} // namespace velmor
