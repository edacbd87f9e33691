#pragma once

#include "session/step_run.h"

#include <QList>
#include <limits>
#include <optional>

// The step runs of a tuning session with their metrics, and how repeats of the same gains
// compare: what the runs panel and a session file are made from. No widgets, no texts.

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

    /// A number for the next repeated test's group: one above every group held.
    int nextRepeatGroup() const;

private:
    QList<RunRecord> runs_;
    std::optional<int> baseline_;
    double servoRateHz_ = 0;
    int lastNumber_ = 0;
};

// ---- repeats: spreads and comparisons judged against the noise ----

/// The spread of one figure over repeats of the same gains: the median and the least and
/// greatest of the finite values (NaN and count 0 without any).
struct ValueSpread {
    double median = std::numeric_limits<double>::quiet_NaN();
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    int count = 0;
};
ValueSpread valueSpread(QList<double> values);

/// The runs that repeat record's test: the same parameters, step size (either direction) and
/// prediv, with valid metrics; record among them when its metrics are valid.
QList<const RunRecord *> sameGainsRuns(const RunHistory &history, const RunRecord &record);

/// How a figure of some runs compares with the baseline's runs, lower being better, judged
/// against what repeats of the same gains show.
enum class NoiseVerdict {
    Better,
    Worse,
    WithinNoise, ///< the difference is inside the repeats' spread
    NeedsRepeat, ///< neither side was repeated: one draw against one draw says nothing
    None         ///< a figure is missing
};
/// The rule: both sides repeated (two runs or more each), and every run of one side better
/// than every run of the other (their ranges apart); WithinNoise where the ranges overlap,
/// NeedsRepeat where a side ran once. On the simulated default drive (bench/noise_tints.cpp)
/// it tints 4 of 100 pairs of identical gains falsely at 3 repeats each and 1 of 100 at 5,
/// and finds 95 and 90 of 100 pairs of P 2.5 D 30 against P 1 D 16 by ITAE. A lone run
/// against repeats, judged by the same ranges, is tinted falsely 48 times in 100.
NoiseVerdict compareWithinNoise(const QList<double> &runs, const QList<double> &baseline);

} // namespace velmor
