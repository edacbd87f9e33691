#pragma once

#include "session/step_run.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <limits>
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

    /// A number for the next repeated test's group: one above every group held.
    int nextRepeatGroup() const;

private:
    QList<RunRecord> runs_;
    std::optional<int> baseline_;
    double servoRateHz_ = 0;
    int lastNumber_ = 0;
};

// ---- what a row of the runs panel shows ----

/// The panel's columns, in the order it shows them by default.
enum class RunColumn {
    Number,
    Overshoot,
    OvershootOfFinal,
    Rise,
    Settling,
    SteadyStateError,
    ItaeDeadband,
    LimitCycle,
    DeltaOvershoot,
    DeltaSettling,
    DeltaItae,
    Gains,
    Mark,
    Time,
    Step,
    Prediv,
    Count
};

/// Column captions; times carry their unit ("Rise (cycles)" or "Rise (ms)"), and so does ITAE
/// ("ITAE (counts·cycles²)" or "ITAE (counts·s²)").
QString runColumnTitle(RunColumn column, double servoRateHz);
/// What a column means, with its unit: the header's tooltip.
QString runColumnDescription(RunColumn column, double servoRateHz);
/// A name that stays the same whatever the captions say ("number", "overshoot", ...), for
/// remembering the layout; nullopt for a name no column has.
QString runColumnKey(RunColumn column);
std::optional<RunColumn> runColumnByKey(const QString &key);
bool isDeltaColumn(RunColumn column);

/// A number as the panel shows it, never with an exponent. Below 10 000 in magnitude it has
/// `decimals` decimals, or with negative `decimals` four significant digits without trailing
/// zeros ("0.0032", "800"). From 10 000 on it has four significant digits and an SI prefix
/// k, M, G, T, P or E ("12.35k", "-4.558M"); beyond that it is "> 999E" or "< -999E". NaN or
/// infinity is "–"; a value that rounds to zero has no sign.
QString readableNumber(double value, int decimals);

/// The text of one cell. Overshoot, rise and settling are those against the last sample
/// (byLastSample). Times are whole cycles, or ms with one decimal when servoRateHz > 0
/// (ms = cycles * 1000 / hz); overshoot and steady-state error have one decimal; ITAE four
/// significant digits; all through readableNumber. The stored ITAE was summed with t and dt
/// in cycles, so with a servo rate it is divided by hz² to give counts·s², the same as
/// computing it with cycleSeconds = 1 / hz. A value that does not exist, or a run without
/// valid metrics, is "–". Gains: the gains in which the run differs from previous ("P 2.5,
/// D 32"), "—" when none does; without a previous run the gains that are set and not zero.
/// Gains that are numbers show in their shortest form ("1" for "1.00000"), others as they
/// stand. Mark: the tag, "predicted" when the run carries a prediction, "not written" when
/// the gains had not been written before the run, "boxes differ", "fault", "deadline",
/// "port lost" or "window closed" for an early end, joined by ", ". The Δ columns are empty
/// without a baseline and for the baseline itself; otherwise they carry a sign, '+' or an
/// ASCII '-' (kept apart from the "–" of a missing value), and none when the difference
/// rounds to zero. Overshoot, settling and ITAE carry their Δ text in the cell as well, in
/// parentheses with a true minus ("12.2 (+8.2)", "4.4 (−8.2)"), and a run with a
/// prediction adds it to overshoot and settling on a second line: "12.2\npred. 10.0".
QString runCell(const RunRecord &record, RunColumn column, double servoRateHz,
                const RunRecord *baseline, const RunRecord *previous = nullptr);

/// The measured value alone of a metric column, as runCell shows it without a baseline or a
/// prediction; other columns as runCell without a baseline.
QString runMetricValue(const RunRecord &record, RunColumn column, double servoRateHz);
/// What was predicted for a column of a run made with suggested gains, in the row's units:
/// "pred. 10.0" (overshoot) or "pred. 12" (settling); empty for other columns or runs.
QString runPredictionText(const RunRecord &record, RunColumn column, double servoRateHz);
/// The items of the Gains cell ("P 2.5", "D 32"); empty when none changed.
QStringList runGainItems(const RunRecord &record, const RunRecord *previous);
/// items joined by ", " when that fits in width (as advance measures it); otherwise as many
/// whole items from the front as fit before ", …", or "…" alone. Never cuts an item.
QString elideItems(const QStringList &items, int width,
                   const std::function<int(const QString &)> &advance);

/// The tooltip of one cell, empty for none. Overshoot and settling of a run with a
/// prediction: "predicted X, measured Y" with units. Gains: all eleven parameters, the changed
/// ones with the previous run's value. Mark: the marks, then what was predicted beside what was
/// measured, then the boxes' values that differed from what ran.
QString runCellToolTip(const RunRecord &record, RunColumn column, double servoRateHz,
                       const RunRecord *previous = nullptr);

/// How a Δ cell, or the overshoot, settling or ITAE cell with its difference, compares with
/// the baseline: lower is better. Same when the shown difference rounds to zero, is missing,
/// or the column has no difference.
enum class DeltaVerdict { Same, Better, Worse };
DeltaVerdict runDeltaVerdict(const RunRecord &record, RunColumn column, double servoRateHz,
                             const RunRecord *baseline);

/// Differences against the baseline run (this minus baseline), in the units of the row.
struct BaselineDelta {
    double overshootPct = 0;
    double settling = 0; ///< cycles, or ms with a servo rate; NaN when either has none
    double itae = 0;     ///< deadband-aware ITAE
};
BaselineDelta baselineDelta(const RunRecord &record, const RunRecord &baseline, double servoRateHz);

/// "P 1.5 (baseline: 1.2), D 6 (baseline: 4)": the gains (P, I, D, FF0, FF1) in which run
/// differs from reference, each with the reference's value under referenceName, for a legend. Texts that both are numbers compare as numbers ("1.5" equals
/// "1.50000"), others as texts; an empty text shows as "–". Empty when they are the same.
QString changedGains(const StepRun &run, const StepRun &reference, const QString &referenceName);

// ---- repeats: groups as rows, spreads, comparisons judged against the noise ----

/// The spread of one figure over repeats of the same gains: the median and the least and
/// greatest of the finite values (NaN and count 0 without any).
struct ValueSpread {
    double median = std::numeric_limits<double>::quiet_NaN();
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    int count = 0;
};
ValueSpread valueSpread(QList<double> values);

/// A row of the runs panel: a run, or a repeated test's group shown as one row. A group's
/// runs follow its row as rows of their own (shown while it is expanded), with `group` set.
/// A group row needs two of its runs in the history; one alone is a run of its own.
struct RunRow {
    int number = 0;     ///< the run's; a group row's is its first run's
    int group = 0;      ///< the repeat group the row belongs to; 0 for a run of its own
    QList<int> members; ///< a group row's runs, oldest first; empty for a run's row
    bool isGroup() const { return !members.isEmpty(); }
};
/// The rows in history order, each group's row where its first run is; a group's runs placed
/// elsewhere join it there.
QList<RunRow> runRows(const RunHistory &history);

/// A metric column's figure of one run in the row's units (Overshoot past the command,
/// OvershootOfFinal, Rise, Settling, SteadyStateError, ItaeDeadband); NaN for other columns,
/// a missing value or a run without valid metrics.
double runMetric(const RunRecord &record, RunColumn column, double servoRateHz);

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
/// The figures of a row's side in a comparison, in row units: a group row's or a run's
/// sameGainsRuns (the runs of a group are repeats of the same gains).
QList<double> sameGainsValues(const RunHistory &history, const RunRecord &record,
                              RunColumn column);
/// How a row's metric cell (or Δ cell) compares with the history's baseline, judged by
/// compareWithinNoise on both sides' sameGainsValues. A run's row is Better or Worse only when
/// its own shown difference points the same way; a difference that shows as zero is
/// WithinNoise. None without a baseline, for the baseline's own row (or its group's) and for
/// columns without a difference.
NoiseVerdict rowNoiseVerdict(const RunHistory &history, const RunRow &row, RunColumn column);
/// What the verdict rests on, for the cell's tooltip: "within noise: ..." or "not judged:
/// ..."; empty where the cell is tinted or not compared.
QString rowNoiseToolTip(const RunHistory &history, const RunRow &row, RunColumn column);

/// The text of a group row's cell. Number: "4–8"; metrics: the median of its runs, with the
/// difference of the medians from the baseline's side in parentheses; Step: "±200" when the
/// direction alternated; Gains as for its first run; Marks: "3 of 5 repeats" or "5 repeats"
/// and its first run's other marks; other columns as its first run shows them.
QString groupCell(const RunHistory &history, const RunRow &row, RunColumn column,
                  const RunRecord *previous);
/// A group row's metric tooltip: "median 12.2 of 5 runs, least 10.1, greatest 14.0"; the
/// Gains tooltip as its first run's.
QString groupCellToolTip(const RunHistory &history, const RunRow &row, RunColumn column,
                         const RunRecord *previous);

/// What a verdict rests on, for a cell's tooltip ("within noise: the repeats of these gains
/// (3 runs, 83.6k–102.5k) and of the baseline's (...) overlap"); empty for Better, Worse or
/// None.
QString noiseVerdictText(NoiseVerdict verdict, const ValueSpread &runs,
                         const ValueSpread &baseline, int decimals);

} // namespace velmor
