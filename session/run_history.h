#pragma once

#include "session/step_run.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The step runs of a tuning session with their metrics: what the runs panel shows, what a
// session file holds. No widgets.

namespace velmor {

/// One run as kept: its number within the session, the run and its metrics.
struct RunRecord {
    int number = 0;
    StepRun run;
    StepMetrics metrics; ///< computed in servo cycles (times) from run
};

/// The runs of one session, oldest first, with an optional baseline and the servo rate
/// that turns cycles into time. At most MaxRuns are kept: adding one more drops the oldest.
class RunHistory {
public:
    static constexpr int MaxRuns = 500;

    /// Computes the metrics and appends; returns the new run's number (one more than the
    /// highest so far).
    int add(StepRun run);
    /// Appends a record as it is (for loading); its number must be unused.
    void addRecord(RunRecord record);
    bool remove(int number);
    void clear();

    const QList<RunRecord> &runs() const { return runs_; }
    const RunRecord *find(int number) const;
    int size() const { return int(runs_.size()); }

    /// The run every other row is compared with; nullopt for none. Removing it clears it.
    std::optional<int> baseline() const { return baseline_; }
    void setBaseline(std::optional<int> number);

    /// Servo cycles per second; 0 when unknown (times shown in cycles).
    double servoRateHz() const { return servoRateHz_; }
    void setServoRateHz(double hz);

private:
    QList<RunRecord> runs_;
    std::optional<int> baseline_;
    double servoRateHz_ = 0;
    int lastNumber_ = 0;
};

// ---- what a row of the runs panel shows ----

enum class RunColumn {
    Number,
    Time,
    Step,
    Prediv,
    P,
    I,
    D,
    FF0,
    FF1,
    Overshoot,
    Rise,
    Settling,
    SteadyStateError,
    ItaeDeadband,
    Mark,
    DeltaOvershoot,
    DeltaSettling,
    DeltaItae,
    Count
};

/// Column captions; times carry their unit ("Rise (cycles)" or "Rise (ms)").
QString runColumnTitle(RunColumn column, double servoRateHz);

/// The text of one cell. Times in cycles, or in ms when servoRateHz > 0; a value that does
/// not exist is "–". Mark: "not written" when the gains had not been written before the
/// run, "fault", "deadline", "port lost" or "window closed" for an early end, joined by ", ".
/// The Δ columns are empty without a baseline and for the baseline itself.
QString runCell(const RunRecord &record, RunColumn column, double servoRateHz,
                const RunRecord *baseline);

/// Differences against the baseline run (this minus baseline), in the units of the row.
struct BaselineDelta {
    double overshootPct = 0;
    double settling = 0; ///< cycles, or ms with a servo rate; NaN when either has none
    double itae = 0;     ///< deadband-aware ITAE
};
BaselineDelta baselineDelta(const RunRecord &record, const RunRecord &baseline,
                            double servoRateHz);

/// "P 1.2→1.5, D 4→6": the gains (P, I, D, FF0, FF1) in which run differs from reference,
/// for a legend. Empty when they are the same.
QString changedGains(const StepRun &run, const StepRun &reference);

} // namespace velmor
