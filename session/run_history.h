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
/// that turns cycles into time. Every run given is kept.
class RunHistory {
public:
    /// Computes the metrics and appends; returns the new run's number (one more than the
    /// highest so far), or 0 when the numbers are used up and nothing was added.
    int add(StepRun run);
    /// Appends a record as it is (for loading); its number must be unused. A record with a
    /// number below 1 or already in use is not added.
    void addRecord(RunRecord record);
    bool remove(int number);
    /// Removes every run; numbers continue from where they were.
    void clear();

    const QList<RunRecord> &runs() const { return runs_; }
    const RunRecord *find(int number) const;
    int size() const { return int(runs_.size()); }

    /// The run every other row is compared with; nullopt for none. Removing it clears it, and
    /// so does setting a number the history does not hold.
    std::optional<int> baseline() const { return baseline_; }
    void setBaseline(std::optional<int> number);

    /// Servo cycles per second; 0 when unknown (times shown in cycles). Setting 0, a negative,
    /// NaN or infinite rate makes it unknown.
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

/// The text of one cell. Overshoot, rise and settling are those against the last sample
/// (byLastSample). Times are whole cycles, or ms with one decimal when servoRateHz > 0
/// (ms = cycles * 1000 / hz); overshoot and steady-state error have one decimal; ITAE four
/// significant digits. The stored ITAE was summed with t and dt in cycles, so with a servo
/// rate it is divided by hz² to give counts·s², the same as computing it with
/// cycleSeconds = 1 / hz. A value that does not exist, or a run without valid metrics, is
/// "–"; so is an empty gain text. Gains that are numbers show in their shortest form ("1" for
/// "1.00000"), others as they stand. Mark: "not written" when the gains had not been written
/// before the run, "fault", "deadline", "port lost" or "window closed" for an early end,
/// joined by ", ". The Δ columns are empty without a baseline and for the baseline itself;
/// otherwise they carry a sign, '+' or an ASCII '-' (kept apart from the "–" of a missing
/// value), and none when the difference rounds to zero.
QString runCell(const RunRecord &record, RunColumn column, double servoRateHz,
                const RunRecord *baseline);

/// Differences against the baseline run (this minus baseline), in the units of the row.
struct BaselineDelta {
    double overshootPct = 0;
    double settling = 0; ///< cycles, or ms with a servo rate; NaN when either has none
    double itae = 0;     ///< deadband-aware ITAE
};
BaselineDelta baselineDelta(const RunRecord &record, const RunRecord &baseline, double servoRateHz);

/// "P 1.2→1.5, D 4→6": the gains (P, I, D, FF0, FF1) in which run differs from reference
/// (reference→run), for a legend. Texts that both are numbers compare as numbers ("1.5" equals
/// "1.50000"), others as texts; an empty text shows as "–". Empty when they are the same.
QString changedGains(const StepRun &run, const StepRun &reference);

} // namespace velmor
