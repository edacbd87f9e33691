#pragma once

#include "session/run_history.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What a row of the runs panel shows: its columns, each cell's text, tooltip and tint, and
// a repeated test's group as one row. Pure functions of the run history; no widgets.

namespace velmor {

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
