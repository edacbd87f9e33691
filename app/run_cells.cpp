/*
 * Turns the records of step runs into the texts, tooltips, numbers and better or worse verdicts of
 * a table of runs. runRows decides which rows there are; runCell and runCellToolTip then serve a
 * single run, groupCell and groupCellToolTip the summary row of a repeated test, which borrows the
 * single-run texts where a median makes no sense. A value that is not available travels as NaN and
 * is recognised in finished texts as Missing. rowNoiseVerdict judges a difference from the repeats
 * and then checks it against the text on show. Nothing is kept between calls: the results follow
 * from the records, the history and the servo rate.
 */
#include "app/run_cells.h"

#include "analysis/noise.h"
#include "serial/convert.h"
#include "session/gain_vocabulary.h"
#include "session/number_text.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace velmor {

namespace {

// Stands for "no value". A difference with it is NaN again, and comparing with == would always
// fail, so the code tests with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An en dash for a value that is not available, as distinct from the em dash that means "none" in
// the gains column. Finished texts are compared with it, so it has to stay equal to what the
// number formatting returns for NaN.
const QString Missing = QStringLiteral("\u2013");

// True for "0" and "0.0", and for an empty text too, because all_of holds for an empty range. A
// sign makes it false, so "-0.0" has to lose its sign before the test.
bool isZeroText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c == QLatin1Char('0') || c == QLatin1Char('.'); });
}

// An encoder mode that is not recognised is shown as it was stored, so that an odd value stays
// visible; an empty one becomes the dash.
QString paramText(SettingKey key, const QString &text)
{
    if (key == SettingKey::EncoderMode) {
        const auto mode = encoderModeOfText(text);
        return mode ? encoderModeName(*mode) : (text.isEmpty() ? Missing : text);
    }
    return gainText(text);
}

// The parameters after the gains as the parameter boxes name them, in the order of SettingKey.
const char *const LimitCaptions[] = {"Deadband",          "Max output",      "Max encoder fault",
                                     "PC cmd multiplier", "Ticks per servo", "Encoder mode"};
// A new parameter without a caption stops the build here, before paramCaption could read past the
// end of the list.
static_assert(GainCount + std::size(LimitCaptions) == size_t(ParamCount));
// paramCaption relies on the gains taking the keys from 0 to GainCount - 1; this checks both ends
// of that range.
static_assert(GainKeys[0] == SettingKey::P && GainKeys[GainCount - 1] == SettingKey::FF1 &&
              int(SettingKey::FF1) == GainCount - 1);

QString paramCaption(SettingKey key)
{
    const int k = int(key);
    // The first key after the gains has the value GainCount and so takes entry 0, "Deadband".
    return k < GainCount ? gainName(k) : QLatin1String(LimitCaptions[k - GainCount]);
}

// The position ties a key to its RunColumn, so the order must follow the enum. The assertion below
// checks the number of entries, not their order.
const char *const ColumnKeys[] = {"number",   "overshoot", "overshoot_final", "rise",  "settling",
                                  "sserror",  "itae",      "limitcycle", "doversh", "dsettling",
                                  "ditae",    "gains",     "marks", "time",
                                  "step",     "prediv"};
static_assert(std::size(ColumnKeys) == size_t(RunColumn::Count));

// Metrics that are not valid have no values, whatever the fields hold.
double metric(const RunRecord &record, double StepMetrics::*field)
{
    return record.metrics.valid ? record.metrics.*field : kNaN;
}

double infoMetric(const RunRecord &record, double StepInfo::*field)
{
    // Reads the figures measured against the last sample. overshootPastCommand reads those
    // measured against the command, so the two overshoot columns can differ for the same run.
    return record.metrics.valid ? record.metrics.byLastSample.*field : kNaN;
}

// Overshoot as a person reads it: past the command, in % of the step.
double overshootPastCommand(const RunRecord &record)
{
    return record.metrics.valid ? record.metrics.byCommand.overshootPct : kNaN;
}

double timeInRowUnits(double cycles, double hz)
{
    // Has to switch between cycles and ms on the same condition as the unit in runColumnTitle, or
    // the numbers would not match their header.
    return cyclesInMs(cycles, hz);
}

double itaeInRowUnits(double itaeCycles, double hz)
{
    return itaeInSeconds(itaeCycles, hz);
}


QString oneDecimal(double v)
{
    return readableNumber(v, 1);
}

QString compact(double v)
{
    return readableNumber(v, -1);
}

// A time already in row units: whole cycles, or ms with one decimal.
QString timeText(double rowTime, double hz)
{
    return readableNumber(rowTime, servoRateKnown(hz) ? 1 : 0);
}

// Differences carry their sign; one that rounds to zero has none.
QString signedText(const QString &text)
{
    // "1.2" becomes "+1.2", while "-1.2", "0.0" and an empty text stay as they are. The ASCII
    // signs matter: the verdicts further down read the direction from the first character.
    if (text == Missing || text.startsWith(QLatin1Char('-')) || isZeroText(text))
        return text;
    return QLatin1Char('+') + text;
}


} // namespace



// The unit is part of the title, so titles have to be fetched again when the servo rate changes
// from unknown to known or back. The switch has no default, which lets a compiler warn about a new
// column that has no title.
QString runColumnTitle(RunColumn column, double servoRateHz)
{
    const bool ms = servoRateKnown(servoRateHz);
    const QString unit = ms ? QStringLiteral("ms") : QStringLiteral("cycles");
    // The error is weighted with time and then summed over time, hence the time unit squared.
    const QString itaeUnit =
        ms ? QStringLiteral("counts\u00b7s\u00b2") : QStringLiteral("counts\u00b7cycles\u00b2");
    switch (column) {
    case RunColumn::Number:
        return QStringLiteral("Run");
    case RunColumn::Time:
        return QStringLiteral("Time");
    case RunColumn::Step:
        return QStringLiteral("Step");
    case RunColumn::Prediv:
        return QStringLiteral("Prediv");
    case RunColumn::Gains:
        return QStringLiteral("Gains");
    case RunColumn::Overshoot:
        return QStringLiteral("Overshoot %");
    case RunColumn::OvershootOfFinal:
        return QStringLiteral("Overshoot of final %");
    case RunColumn::Rise:
        return QStringLiteral("Rise (%1)").arg(unit);
    case RunColumn::Settling:
        return QStringLiteral("Settling (%1)").arg(unit);
    case RunColumn::SteadyStateError:
        return QStringLiteral("SS error (counts)");
    case RunColumn::ItaeDeadband:
        return QStringLiteral("ITAE (%1)").arg(itaeUnit);
    case RunColumn::Mark:
        return QStringLiteral("Marks");
    case RunColumn::LimitCycle:
        return QStringLiteral("Limit cycle");
    case RunColumn::DeltaOvershoot:
        return QStringLiteral("\u0394 Overshoot %");
    case RunColumn::DeltaSettling:
        return QStringLiteral("\u0394 Settling (%1)").arg(unit);
    case RunColumn::DeltaItae:
        return QStringLiteral("\u0394 ITAE (%1)").arg(itaeUnit);
    case RunColumn::Count:
        break;
    }
    return QString();
}

QString runColumnDescription(RunColumn column, double servoRateHz)
{
    const bool ms = servoRateKnown(servoRateHz);
    const QString unit = ms ? QStringLiteral("ms") : QStringLiteral("cycles");
    const QString itae = ms ? QStringLiteral("counts\u00b7s\u00b2")
                            : QStringLiteral("counts\u00b7cycles\u00b2, or counts\u00b7s\u00b2 "
                                             "with a servo rate");
    // Describes in words what rowNoiseVerdict decides; a change of that rule needs a change here
    // as well.
    const QString tint = QStringLiteral(
        "; green is better, red worse, tinted only where the difference exceeds what repeats "
        "show: both gains repeated (a repeated test, or runs of the same gains) and every run "
        "of one better than every run of the other. Otherwise untinted, the tooltip saying "
        "\"within noise\" or that a repeat is needed");
    const QString baseline = QStringLiteral(" minus the baseline's") + tint;
    // What the overshoot, settling and ITAE cells carry beside the value.
    const QString inCell = QStringLiteral(". With a baseline pinned, the difference to it "
                                          "follows in parentheses") + tint;
    const QString groups = QStringLiteral(". A repeated test's row shows the median of its runs "
                                          "with their least and greatest in the tooltip");
    const QString predicted = QStringLiteral("; \"pred.\" is what the model predicted for "
                                             "suggested gains");
    switch (column) {
    case RunColumn::Number:
        return QStringLiteral("Run: its number in this session; the baseline is bold and "
                              "marked \"baseline\". A repeated test is one row (\u25b8), "
                              "its runs shown below it when expanded");
    case RunColumn::Overshoot:
        return QStringLiteral("Overshoot %: how far the axis went past the command, in % of "
                              "the commanded step; \"overshoot of final\" (past the last "
                              "sample) is in the header's menu") +
               inCell + predicted + groups;
    case RunColumn::OvershootOfFinal:
        return QStringLiteral("Overshoot of final %: how far the axis went past its final "
                              "position (the last sample), in % of the travel to it") +
               predicted + groups;
    case RunColumn::Rise:
        return QStringLiteral("Rise (%1): time from 10 % to 90 % of the final position").arg(unit);
    // arg() is applied to the first text before the other pieces are added, so it replaces the %1
    // of that text alone.
    case RunColumn::Settling:
        return QStringLiteral("Settling (%1): first time after which the axis stays within the "
                              "deadband plus one count (or 2 %) of the command")
                   .arg(unit) +
               inCell + predicted + groups + QStringLiteral(". ") + noiseRuleText();
    case RunColumn::SteadyStateError:
        return QStringLiteral("Steady-state error (counts): commanded step minus the mean of the "
                              "last 10 % of the run");
    case RunColumn::ItaeDeadband:
        return QStringLiteral("ITAE beyond deadband (%1): time-weighted absolute error, errors "
                              "within the deadband counted as zero")
                   .arg(itae) +
               inCell + groups + QStringLiteral(". ") + noiseRuleText();
    case RunColumn::LimitCycle:
        return QStringLiteral("Limit cycle: the hunt left in the settled tail, \u00b1 its "
                              "amplitude in counts @ its frequency (with a servo rate) or / its "
                              "period in servo cycles; \u2014 for none. It is measured apart "
                              "from the response and decides much of the ITAE's spread between "
                              "repeats. ") +
               noiseRuleText();
    case RunColumn::DeltaOvershoot:
        return QStringLiteral("\u0394 Overshoot %: this run's overshoot past the command") +
               baseline;
    case RunColumn::DeltaSettling:
        return QStringLiteral("\u0394 Settling (%1): this run's settling time").arg(unit) +
               baseline;
    case RunColumn::DeltaItae:
        return QStringLiteral("\u0394 ITAE (%1): this run's ITAE beyond deadband").arg(itae) +
               baseline;
    case RunColumn::Gains:
        return QStringLiteral("Gains: those changed from the previous run (\u2014 for none); "
                              "all eleven parameters in the cell's tooltip");
    case RunColumn::Mark:
        return QStringLiteral("Marks: \"baseline\" for the run the others are compared with, "
                              "the run's tag, \"predicted\" when it ran suggested gains, "
                              "\"repeat i/n\" within a repeated test, and what went wrong (not "
                              "written, boxes differ, fault, early end)");
    case RunColumn::Time:
        return QStringLiteral("Time: when the run started (local time)");
    case RunColumn::Step:
        return QStringLiteral("Step (counts): the commanded step as sent");
    case RunColumn::Prediv:
        return QStringLiteral("Prediv: servo cycles between two samples");
    case RunColumn::Count:
        break;
    }
    return QString();
}

// Count and numbers outside the enum give a null string instead of reading beyond ColumnKeys.
QString runColumnKey(RunColumn column)
{
    const int k = int(column);
    return k >= 0 && k < int(RunColumn::Count) ? QLatin1String(ColumnKeys[k]) : QString();
}

// The reverse of runColumnKey. The match is exact, including case, and an unknown key gives
// nullopt so that the caller can ignore it.
std::optional<RunColumn> runColumnByKey(const QString &key)
{
    for (int k = 0; k < int(RunColumn::Count); ++k)
        if (key == QLatin1String(ColumnKeys[k]))
            return RunColumn(k);
    return std::nullopt;
}

bool isDeltaColumn(RunColumn column)
{
    return column == RunColumn::DeltaOvershoot || column == RunColumn::DeltaSettling ||
           column == RunColumn::DeltaItae;
}

namespace {

// Compares by value, so "0" and "0.00" both count, and so does an empty text. Text that is not a
// number does not, and therefore stays visible in the gains column.
bool isZeroGain(const QString &text)
{
    const auto number = parseDecimal(trimControl(text.toStdString()));
    return text.isEmpty() || (number && number->value == 0);
}

// With a previous run it lists the gains that differ from it, a gain set back to zero included;
// without one, those that are not zero. If the first two gains are 10 and 0 in the first run, only
// the first is listed; if the next run has 10 and 2, only the second.
QStringList gainItems(const StepRun &run, const RunRecord *previous)
{
    QStringList shown;
    for (int k = 0; k < GainCount; ++k) {
        const QString &now = run.params.value(GainKeys[size_t(k)]);
        const bool show =
            previous ? !sameGainText(now, previous->run.params.value(GainKeys[size_t(k)]))
                     : !isZeroGain(now);
        if (show)
            shown << QStringLiteral("%1 %2").arg(gainName(k), gainText(now));
    }
    return shown;
}

QString gainsCell(const StepRun &run, const RunRecord *previous)
{
    const QStringList shown = gainItems(run, previous);
    return shown.isEmpty() ? QStringLiteral("\u2014") : shown.join(QStringLiteral(", "));
}

// The Δ column that holds a metric column's difference, if it has one.
std::optional<RunColumn> deltaColumnOf(RunColumn column)
{
    // Overshoot of final has no Δ column, so its cell shows no difference even with a baseline
    // pinned. comparedColumn maps the other way and must name the same pairs.
    switch (column) {
    case RunColumn::Overshoot:
        return RunColumn::DeltaOvershoot;
    case RunColumn::Settling:
        return RunColumn::DeltaSettling;
    case RunColumn::ItaeDeadband:
        return RunColumn::DeltaItae;
    default:
        return std::nullopt;
    }
}

// In a cell beside the value the difference reads better in parentheses and with a true
// minus sign; the Δ columns keep their ASCII '-'.
QString inCellDifference(const QString &difference)
{
    // The difference is empty without a baseline and for the baseline itself; the cell then shows
    // its value alone.
    if (difference.isEmpty() || difference == Missing)
        return QString();
    QString text = difference;
    // "-1.5" becomes " (−1.5)". This is done for display at the very end, since the verdicts look
    // for the ASCII sign.
    if (text.startsWith(QLatin1Char('-')))
        text[0] = QChar(0x2212);
    return QStringLiteral(" (%1)").arg(text);
}


} // namespace

// The bare value, without difference or prediction. runCell calls this for four columns, and the
// default here calls runCell for the rest. Each of those four therefore needs its own case here;
// without it the two functions would call each other without end.
QString runMetricValue(const RunRecord &record, RunColumn column, double servoRateHz)
{
    switch (column) {
    case RunColumn::Overshoot:
        return oneDecimal(overshootPastCommand(record));
    case RunColumn::OvershootOfFinal:
        return oneDecimal(infoMetric(record, &StepInfo::overshootPct));
    case RunColumn::Settling:
        return timeText(
            timeInRowUnits(infoMetric(record, &StepInfo::settlingTimeDeadband), servoRateHz),
            servoRateHz);
    case RunColumn::ItaeDeadband:
        return compact(itaeInRowUnits(metric(record, &StepMetrics::itaeDeadband), servoRateHz));
    default:
        return runCell(record, column, servoRateHz, nullptr);
    }
}

// Empty when the run has no prediction or the column is not one of the three predicted ones; ITAE,
// for example, has none. Callers take an empty text as "add no second line".
QString runPredictionText(const RunRecord &record, RunColumn column, double servoRateHz)
{
    const std::optional<RunPrediction> &prediction = record.run.prediction;
    if (!prediction)
        return QString();
    // Of the same kind as the figure beside it; a file that kept none shows none.
    if (column == RunColumn::Overshoot)
        return std::isnan(prediction->overshootVsCommandPct)
                   ? QString()
                   : QStringLiteral("pred. ") + oneDecimal(prediction->overshootVsCommandPct);
    if (column == RunColumn::OvershootOfFinal)
        return QStringLiteral("pred. ") + oneDecimal(prediction->overshootPct);
    if (column == RunColumn::Settling)
        return QStringLiteral("pred. ") +
               timeText(timeInRowUnits(prediction->settlingCycles, servoRateHz), servoRateHz);
    return QString();
}

QStringList runGainItems(const RunRecord &record, const RunRecord *previous)
{
    return gainItems(record.run, previous);
}

// Drops whole items from the end until the rest fits, so that no gain is cut in the middle of its
// number. Three items A, B, C shrink to "A, B, …", then "A, …", then "…". That last form is
// returned even if it is wider than the width.
QString elideItems(const QStringList &items, int width,
                   const std::function<int(const QString &)> &advance)
{
    const QString separator = QStringLiteral(", ");
    const QString more = QStringLiteral("\u2026");
    const QString whole = items.join(separator);
    if (advance(whole) <= width)
        return whole;
    // Whole items from the front while the rest still fits behind ", …".
    for (qsizetype kept = items.size() - 1; kept > 0; --kept) {
        const QString text = QStringList(items.mid(0, kept)).join(separator) + separator + more;
        if (advance(text) <= width)
            return text;
    }
    return more;
}

// Both pointers may be null. The baseline affects the marks and the differences, the previous run
// the gains column alone.
QString runCell(const RunRecord &record, RunColumn column, double servoRateHz,
                const RunRecord *baseline, const RunRecord *previous)
{
    const StepRun &run = record.run;
    switch (column) {
    case RunColumn::Number:
        return QString::number(record.number);
    case RunColumn::Time:
        return run.startedAt.isValid() ? run.startedAt.toLocalTime().toString(u"HH:mm:ss")
                                       : Missing;
    case RunColumn::Step:
        return QString::number(run.step);
    case RunColumn::Prediv:
        return QString::number(run.prediv);
    case RunColumn::Gains:
        return gainsCell(run, previous);
    case RunColumn::Overshoot:
    case RunColumn::OvershootOfFinal:
    case RunColumn::Settling:
    case RunColumn::ItaeDeadband: {
        QString text = runMetricValue(record, column, servoRateHz);
        // Calls runCell again for the matching Δ column, whose case does not return here, so the
        // recursion is one level deep. An overshoot of 12.3 against a baseline of 10.8 reads "12.3
        // (+1.5)".
        if (const auto delta = deltaColumnOf(column); delta && text != Missing)
            text += inCellDifference(runCell(record, *delta, servoRateHz, baseline));
        const QString predicted = runPredictionText(record, column, servoRateHz);
        // The prediction goes on a second line of the same cell, so a row with one needs room for
        // two lines.
        if (!predicted.isEmpty())
            text += QLatin1Char('\n') + predicted;
        return text;
    }
    case RunColumn::Rise:
        return timeText(timeInRowUnits(infoMetric(record, &StepInfo::riseTime), servoRateHz),
                        servoRateHz);
    case RunColumn::LimitCycle:
        return record.metrics.valid ? limitCycleText(record.metrics.noise, servoRateHz) : Missing;
    case RunColumn::SteadyStateError:
        return oneDecimal(metric(record, &StepMetrics::steadyStateError));
    case RunColumn::Mark: {
        // groupCell takes this text apart again at ", " and drops the pieces that begin with
        // "repeat ". The separator and that word have to stay the same in both places.
        QStringList marks;
        // Compared by run number, not by address, so a copy of the baseline record is recognised
        // as well.
        if (baseline && baseline->number == record.number)
            marks << QStringLiteral("baseline");
        if (run.repeatGroup > 0 && run.repeatIndex > 0)
            marks << QStringLiteral("repeat %1/%2").arg(run.repeatIndex).arg(run.repeatCount);
        if (!run.tag.isEmpty())
            marks << run.tag;
        if (run.prediction)
            marks << QStringLiteral("predicted");
        if (!run.paramsWritten)
            marks << QStringLiteral("not written");
        if (run.boxParams)
            marks << QStringLiteral("boxes differ");
        if (record.metrics.fault)
            marks << QStringLiteral("fault");
        if (run.ended != RunEnd::End)
            marks << runEndName(run.ended);
        return marks.join(QStringLiteral(", "));
    }
    case RunColumn::DeltaOvershoot:
    case RunColumn::DeltaSettling:
    case RunColumn::DeltaItae: {
        // An empty text, not the dash: there is nothing to compare with, which is different from a
        // comparison whose value is missing.
        if (!baseline || baseline->number == record.number)
            return QString();
        // The difference is taken before rounding, so it can deviate from the figures on show by
        // one in the last digit: 12.34 and 10.46 show as 12.3 and 10.5, their difference 1.88 as
        // 1.9.
        const BaselineDelta delta = baselineDelta(record, *baseline, servoRateHz);
        if (column == RunColumn::DeltaOvershoot)
            return signedText(oneDecimal(delta.overshootPct));
        if (column == RunColumn::DeltaItae)
            return signedText(compact(delta.itae));
        return signedText(timeText(delta.settling, servoRateHz));
    }
    case RunColumn::Count:
        break;
    }
    return QString();
}

QString runCellToolTip(const RunRecord &record, RunColumn column, double servoRateHz,
                       const RunRecord *previous)
{
    const StepRun &run = record.run;
    // Begins with a space because it is placed directly behind a number in the texts below.
    const QString unit =
        servoRateKnown(servoRateHz) ? QStringLiteral(" ms") : QStringLiteral(" cycles");
    switch (column) {
    case RunColumn::Overshoot:
    case RunColumn::OvershootOfFinal: {
        // NaN covers two cases at once: a run without a prediction, and one whose prediction lacks
        // this kind of overshoot. Neither gets a tooltip.
        const double predicted = column == RunColumn::Overshoot
                                     ? (run.prediction ? run.prediction->overshootVsCommandPct
                                                       : kNaN)
                                     : (run.prediction ? run.prediction->overshootPct : kNaN);
        if (std::isnan(predicted))
            return QString();
        return QStringLiteral("predicted %1 %, measured %2 %")
            .arg(oneDecimal(predicted), runMetricValue(record, column, servoRateHz));
    }
    case RunColumn::Settling:
        if (!run.prediction)
            return QString();
        // %3 occurs twice, so the unit follows both the predicted and the measured time.
        return QStringLiteral("predicted %1%3, measured %2%3")
            .arg(timeText(timeInRowUnits(run.prediction->settlingCycles, servoRateHz),
                          servoRateHz),
                 runMetricValue(record, column, servoRateHz), unit);
    case RunColumn::Gains: {
        QStringList lines;
        for (int k = 0; k < ParamCount; ++k) {
            // The parameters are numbered from 0 without gaps, so the counter can be turned into a
            // key directly.
            const auto key = SettingKey(k);
            QString line = QStringLiteral("%1: %2").arg(paramCaption(key),
                                                        paramText(key, run.params.value(key)));
            // The conditional may yield a temporary string; binding it to the reference keeps it
            // alive until the end of this pass. Its content is used only if there is a previous
            // run.
            const QString &was = previous ? previous->run.params.value(key) : QString();
            if (previous && !sameParamText(key, run.params.value(key), was))
                line += QStringLiteral("  (run %1: %2)")
                            .arg(previous->number)
                            .arg(paramText(key, was));
            lines << line;
        }
        return lines.join(QLatin1Char('\n'));
    }
    case RunColumn::Mark: {
        // The whole text: the column may be too narrow for it.
        QStringList lines;
        // Passing no baseline leaves the "baseline" mark out of the tooltip; the other marks
        // appear in full.
        const QString marks = runCell(record, column, servoRateHz, nullptr);
        if (!marks.isEmpty())
            lines << marks;
        if (run.prediction)
            lines << QStringLiteral("Predicted for the suggested gains: overshoot %1 % (measured "
                                    "%2 %), settling %3%5 (measured %4%5)")
                         .arg(oneDecimal(run.prediction->overshootVsCommandPct),
                              runMetricValue(record, RunColumn::Overshoot, servoRateHz),
                              timeText(timeInRowUnits(run.prediction->settlingCycles,
                                                      servoRateHz),
                                       servoRateHz),
                              runMetricValue(record, RunColumn::Settling, servoRateHz), unit);
        // Without box texts that differed from what ran, the tooltip ends here; past this line
        // boxParams can be dereferenced.
        if (!run.boxParams)
            return lines.join(QLatin1Char('\n'));
        lines << QStringLiteral("The boxes differed from what ran:");
        for (int k = 0; k < ParamCount; ++k) {
            const auto key = SettingKey(k);
            const QString &box = run.boxParams->value(key);
            // Lists only the parameters that differ, each with both texts, so that the operator
            // can see which value the run really used.
            if (!sameParamText(key, box, run.params.value(key)))
                lines << QStringLiteral("%1: %2 in the box, %3 ran")
                             .arg(paramCaption(key), paramText(key, box),
                                  paramText(key, run.params.value(key)));
        }
        return lines.join(QLatin1Char('\n'));
    }
    default:
        return QString();
    }
}

DeltaVerdict runDeltaVerdict(const RunRecord &record, RunColumn column, double servoRateHz,
                             const RunRecord *baseline)
{
    // A metric cell is judged by its Δ column, so both get the same verdict. Columns that have no
    // difference end as Same just below.
    if (const auto delta = deltaColumnOf(column))
        column = *delta;
    if (!isDeltaColumn(column))
        return DeltaVerdict::Same;
    // The shown text decides: a difference that shows as zero is no better and no worse.
    const QString text = runCell(record, column, servoRateHz, baseline);
    if (text.isEmpty() || text == Missing || isZeroText(text))
        return DeltaVerdict::Same;
    // For overshoot, settling time and ITAE less is better, so "-3.2" is Better and "+3.2" is
    // Worse. A new Δ column where more is better would need its own rule.
    return text.startsWith(QLatin1Char('-')) ? DeltaVerdict::Better : DeltaVerdict::Worse;
}

// Run minus baseline, in the units of the table: a positive number means the run has the larger
// value. If one side is not valid, its NaN carries over to the difference.
BaselineDelta baselineDelta(const RunRecord &record, const RunRecord &baseline, double servoRateHz)
{
    BaselineDelta d;
    d.overshootPct = overshootPastCommand(record) - overshootPastCommand(baseline);
    d.settling = timeInRowUnits(infoMetric(record, &StepInfo::settlingTimeDeadband), servoRateHz) -
                 timeInRowUnits(infoMetric(baseline, &StepInfo::settlingTimeDeadband), servoRateHz);
    d.itae = itaeInRowUnits(metric(record, &StepMetrics::itaeDeadband), servoRateHz) -
             itaeInRowUnits(metric(baseline, &StepMetrics::itaeDeadband), servoRateHz);
    return d;
}

// Unlike gainItems it names the old value too: a gain now 12 that was 10 in the reference "run 3"
// gives "12 (run 3: 10)" behind its name. The result is empty when no gain differs.
QString changedGains(const StepRun &run, const StepRun &reference, const QString &referenceName)
{
    QStringList changes;
    for (int k = 0; k < GainCount; ++k) {
        const QString &was = reference.params.value(GainKeys[size_t(k)]);
        const QString &now = run.params.value(GainKeys[size_t(k)]);
        if (!sameGainText(now, was))
            changes << QStringLiteral("%1 %2 (%3 %4)")
                           .arg(gainName(k), gainText(now), referenceName + QLatin1Char(':'),
                                gainText(was));
    }
    return changes.join(QStringLiteral(", "));
}

} // namespace velmor

namespace velmor {


// A repeated test yields a summary row with its members, followed by one row per member whose own
// member list is empty. It stands where its first run stood: with runs 1 to 4, where 2 and 4 form
// a group, the rows are 1, the summary of 2 and 4, then 2, 4 and 3.
QList<RunRow> runRows(const RunHistory &history)
{
    // How many runs each group holds here: a group of one is a run of its own.
    QMap<int, QList<int>> groups;
    // The groups are collected in a pass of their own because the first run of a group must
    // already know whether others follow.
    for (const RunRecord &r : history.runs())
        if (r.run.repeatGroup > 0)
            groups[r.run.repeatGroup] << r.number;
    QList<RunRow> rows;
    QSet<int> placed;
    for (const RunRecord &r : history.runs()) {
        const int group = r.run.repeatGroup;
        const QList<int> members = group > 0 ? groups.value(group) : QList<int>();
        if (members.size() < 2) {
            // Group 0 marks a plain row, also for a run whose group has no second member in this
            // history.
            rows.append(RunRow{r.number, 0, {}});
            continue;
        }
        // The first member has already added the rows of the whole group, so later members add
        // nothing.
        if (placed.contains(group))
            continue;
        placed.insert(group);
        rows.append(RunRow{members.first(), group, members});
        for (int number : members)
            rows.append(RunRow{number, group, {}});
    }
    return rows;
}

// The unrounded number behind a cell, in the units of the table. A Δ column gives the metric
// itself, not the difference, which lets callers build medians and spreads for either column.
// Columns without a number give NaN.
double runMetric(const RunRecord &record, RunColumn column, double servoRateHz)
{
    switch (column) {
    case RunColumn::Overshoot:
    case RunColumn::DeltaOvershoot:
        return overshootPastCommand(record);
    case RunColumn::OvershootOfFinal:
        return infoMetric(record, &StepInfo::overshootPct);
    case RunColumn::Rise:
        return timeInRowUnits(infoMetric(record, &StepInfo::riseTime), servoRateHz);
    case RunColumn::Settling:
    case RunColumn::DeltaSettling:
        return timeInRowUnits(infoMetric(record, &StepInfo::settlingTimeDeadband), servoRateHz);
    case RunColumn::SteadyStateError:
        return metric(record, &StepMetrics::steadyStateError);
    case RunColumn::ItaeDeadband:
    case RunColumn::DeltaItae:
        return itaeInRowUnits(metric(record, &StepMetrics::itaeDeadband), servoRateHz);
    default:
        return kNaN;
    }
}



QString noiseVerdictText(NoiseVerdict verdict, const ValueSpread &runs,
                         const ValueSpread &baseline, int decimals)
{
    // Three runs between 10.2 and 11.4 read "3 runs, 10.2–11.4". With fewer than two there is no
    // range to show.
    const auto range = [decimals](const ValueSpread &s) {
        return s.count < 2 ? QStringLiteral("one run")
                           : QStringLiteral("%1 runs, %2\u2013%3")
                                 .arg(s.count)
                                 .arg(readableNumber(s.min, decimals),
                                      readableNumber(s.max, decimals));
    };
    switch (verdict) {
    case NoiseVerdict::WithinNoise:
        return QStringLiteral("within noise: the repeats of these gains (%1) and of the "
                              "baseline's (%2) overlap")
            .arg(range(runs), range(baseline));
    case NoiseVerdict::NeedsRepeat: {
        QString which;
        // The last branch takes it that the baseline is the side with too few runs, so NeedsRepeat
        // must come with at least one side below two.
        if (runs.count < 2 && baseline.count < 2)
            which = QStringLiteral("these gains and the baseline's ran once each");
        else if (runs.count < 2)
            which = QStringLiteral("these gains ran once (the baseline's: %1)").arg(range(baseline));
        else
            which = QStringLiteral("the baseline's gains ran once (these: %1)").arg(range(runs));
        return QStringLiteral("not judged: %1; a repeat is needed to tell a difference from "
                              "noise").arg(which);
    }
    // Better, Worse and None need no explanation in words.
    default:
        return QString();
    }
}

} // namespace velmor

namespace velmor {

namespace {

// Has to agree with the decimals that runCell uses for single runs, or a summary row would show
// its median with other digits than the runs below it. -1 is what compact passes for the ITAE.
int decimalsOf(RunColumn column, double hz)
{
    switch (column) {
    case RunColumn::Overshoot:
    case RunColumn::OvershootOfFinal:
    case RunColumn::DeltaOvershoot:
    case RunColumn::SteadyStateError:
        return 1;
    case RunColumn::Rise:
    case RunColumn::Settling:
    case RunColumn::DeltaSettling:
        return servoRateKnown(hz) ? 1 : 0;
    default:
        return -1;
    }
}

// The metric column a Δ column or a metric cell compares; nullopt for the others.
std::optional<RunColumn> comparedColumn(RunColumn column)
{
    // Rise time, steady-state error and overshoot of final are shown but not judged; nullopt keeps
    // them without verdict and without tint.
    switch (column) {
    case RunColumn::Overshoot:
    case RunColumn::DeltaOvershoot:
        return RunColumn::Overshoot;
    case RunColumn::Settling:
    case RunColumn::DeltaSettling:
        return RunColumn::Settling;
    case RunColumn::ItaeDeadband:
    case RunColumn::DeltaItae:
        return RunColumn::ItaeDeadband;
    default:
        return std::nullopt;
    }
}

// A group is represented by its first member, whose gains stand for the whole test. The result is
// null when the history no longer holds that run.
const RunRecord *rowRecord(const RunHistory &history, const RunRow &row)
{
    return history.find(row.isGroup() ? row.members.first() : row.number);
}

// Members that the history does not find are skipped, so the list can be shorter than the group. A
// run that is not valid still adds its NaN.
QList<double> memberValues(const RunHistory &history, const RunRow &row, RunColumn column)
{
    QList<double> values;
    for (int number : row.members)
        if (const RunRecord *r = history.find(number))
            values << runMetric(*r, column, history.servoRateHz());
    return values;
}

// The summary row counts as holding the baseline when one of its members is the baseline. Such a
// row gets no difference and no verdict, since it would partly be compared with itself.
bool holdsBaseline(const RunHistory &history, const RunRow &row)
{
    const std::optional<int> base = history.baseline();
    return base && (row.number == *base || row.members.contains(*base));
}

} // namespace

// Looks through the whole history, not just one repeated test, so separate runs with the same
// gains serve as repeats of each other.
QList<double> sameGainsValues(const RunHistory &history, const RunRecord &record,
                              RunColumn column)
{
    QList<double> values;
    for (const RunRecord *r : sameGainsRuns(history, record))
        values << runMetric(*r, column, history.servoRateHz());
    return values;
}

// Judges a row in two steps: first whether the runs of both sets of gains stand apart, then
// whether the difference on show points the same way. None means there is nothing to judge: no
// baseline, a column that is not compared, or the baseline's own row.
NoiseVerdict rowNoiseVerdict(const RunHistory &history, const RunRow &row, RunColumn column)
{
    const std::optional<RunColumn> compared = comparedColumn(column);
    const RunRecord *base = history.baseline() ? history.find(*history.baseline()) : nullptr;
    const RunRecord *record = rowRecord(history, row);
    if (!compared || !base || !record || holdsBaseline(history, row))
        return NoiseVerdict::None;
    const double hz = history.servoRateHz();
    // A single run without a value ends here. For a group the first member is not tested, because
    // its other members may still have values.
    if (std::isnan(runMetric(*base, *compared, hz)) ||
        (!row.isGroup() && std::isnan(runMetric(*record, *compared, hz))))
        return NoiseVerdict::None;
    const NoiseVerdict verdict =
        compareWithinNoise(sameGainsValues(history, *record, *compared),
                           sameGainsValues(history, *base, *compared));
    // WithinNoise and NeedsRepeat claim no direction, so there is nothing to check against the
    // shown text.
    if (verdict != NoiseVerdict::Better && verdict != NoiseVerdict::Worse)
        return verdict;
    // The difference as shown must point the way the verdict does.
    const DeltaVerdict shown =
        row.isGroup()
            ? [&] {
                  // compared is one of the three columns that have a Δ column, so the optional
                  // holds a value. groupCell returns the signed text, and the same reading of the
                  // sign applies as in runDeltaVerdict.
                  const QString text = groupCell(history, row, *deltaColumnOf(*compared), nullptr);
                  // The first character is removed before the test so that "-0.0" counts as zero.
                  // A plain "0" becomes empty, which isZeroText accepts as well.
                  if (text.isEmpty() || text == Missing || isZeroText(text.mid(1)))
                      return DeltaVerdict::Same;
                  return text.startsWith(QLatin1Char('-')) ? DeltaVerdict::Better
                                                           : DeltaVerdict::Worse;
              }()
            : runDeltaVerdict(*record, *compared, hz, base);
    const DeltaVerdict wanted =
        verdict == NoiseVerdict::Better ? DeltaVerdict::Better : DeltaVerdict::Worse;
    // Keeps the tint from contradicting the figure beside it: a Better whose difference is shown
    // as "0.0" or "+0.3" is reported as within noise.
    return shown == wanted ? verdict : NoiseVerdict::WithinNoise;
}

QString rowNoiseToolTip(const RunHistory &history, const RunRow &row, RunColumn column)
{
    const NoiseVerdict verdict = rowNoiseVerdict(history, row, column);
    if (verdict != NoiseVerdict::WithinNoise && verdict != NoiseVerdict::NeedsRepeat)
        return QString();
    // Both optionals dereferenced here hold a value: rowNoiseVerdict returns None before its
    // comparison when there is no compared column or no baseline.
    const RunColumn compared = *comparedColumn(column);
    const RunRecord *base = history.find(*history.baseline());
    const RunRecord *record = rowRecord(history, row);
    return noiseVerdictText(verdict, valueSpread(sameGainsValues(history, *record, compared)),
                            valueSpread(sameGainsValues(history, *base, compared)),
                            decimalsOf(compared, history.servoRateHz()));
}

QString groupCell(const RunHistory &history, const RunRow &row, RunColumn column,
                  const RunRecord *previous)
{
    const RunRecord *first = rowRecord(history, row);
    if (!first)
        return QString();
    const double hz = history.servoRateHz();
    const RunRecord *base = history.baseline() ? history.find(*history.baseline()) : nullptr;
    // Medians are used so that one outlier among the repeats does not shift the summary: 9, 10 and
    // 14 give 10, where the mean would be 11.
    const auto median = [&](RunColumn c) { return valueSpread(memberValues(history, row, c)); };
    const auto difference = [&](RunColumn c) {
        if (!base || holdsBaseline(history, row))
            return QString();
        // The reference is the median over the runs with the baseline's gains, not the baseline
        // run alone as in runCell. Members 9, 10, 14 against 12, 13, 17 give 10 - 13, that is -3.
        const ValueSpread against = valueSpread(sameGainsValues(history, *base, c));
        const int decimals = decimalsOf(c, hz);
        return signedText(readableNumber(median(c).median - against.median, decimals));
    };
    switch (column) {
    case RunColumn::Number:
        // The range runs from the first to the last member; other runs may lie between them.
        return QStringLiteral("%1\u2013%2").arg(row.members.first()).arg(row.members.last());
    case RunColumn::Step: {
        // Steps of 500 and -500 show as "±500". If the members agree with the first run, its step
        // is shown with its own sign.
        bool both = false;
        for (int number : row.members)
            if (const RunRecord *r = history.find(number))
                both = both || (r->run.step != first->run.step);
        return both ? QStringLiteral("\u00b1%1").arg(std::llabs(first->run.step))
                    : QString::number(first->run.step);
    }
    case RunColumn::Mark: {
        QStringList marks;
        if (holdsBaseline(history, row))
            marks << QStringLiteral("baseline");
        // When fewer runs are present than were asked for, the mark says so: two out of three read
        // "2 of 3 repeats".
        const int asked = first->run.repeatCount;
        marks << (asked > int(row.members.size())
                      ? QStringLiteral("%1 of %2 repeats").arg(row.members.size()).arg(asked)
                      : QStringLiteral("%1 repeats").arg(row.members.size()));
        // The remaining marks are those of the first member. Its "repeat i/n" is dropped because
        // the count above replaces it, and no baseline is passed so that this mark does not appear
        // twice.
        const QString own = runCell(*first, column, hz, nullptr);
        for (const QString &mark : own.split(QStringLiteral(", "), Qt::SkipEmptyParts))
            if (!mark.startsWith(QStringLiteral("repeat ")))
                marks << mark;
        return marks.join(QStringLiteral(", "));
    }
    case RunColumn::Overshoot:
    case RunColumn::OvershootOfFinal:
    case RunColumn::Rise:
    case RunColumn::Settling:
    case RunColumn::SteadyStateError:
    case RunColumn::ItaeDeadband: {
        QString text = readableNumber(median(column).median, decimalsOf(column, hz));
        // Only overshoot, settling and ITAE carry a difference in the cell; the other three
        // columns show the median alone.
        if (comparedColumn(column) && text != Missing)
            text += inCellDifference(difference(column));
        return text;
    }
    case RunColumn::DeltaOvershoot:
    case RunColumn::DeltaSettling:
    case RunColumn::DeltaItae:
        return difference(*comparedColumn(column));
    case RunColumn::LimitCycle: {
        // The hunt of the runs that have one, as medians; "—" when half or more have none.
        QList<double> amplitudes, periods;
        for (int number : row.members)
            if (const RunRecord *r = history.find(number))
                if (r->metrics.valid && r->metrics.noise.limitCycle) {
                    amplitudes << r->metrics.noise.limitCycleAmplitude;
                    periods << r->metrics.noise.limitCyclePeriod;
                }
        NoiseFigures hunt;
        // Needs more than half of the members: 2 of 3 count as hunting (4 > 3), 2 of 4 do not (4 >
        // 4 fails). Members without valid metrics count as having none.
        hunt.limitCycle = 2 * amplitudes.size() > row.members.size();
        // Amplitude and period each get their own median, so the pair on show need not come from
        // one and the same run.
        hunt.limitCycleAmplitude = valueSpread(amplitudes).median;
        hunt.limitCyclePeriod = valueSpread(periods).median;
        return limitCycleText(hunt, hz);
    }
    default:
        // Time, prediv and gains are taken from the first member, which stands for the test as a
        // whole.
        return runCell(*first, column, hz, nullptr, previous);
    }
}

QString groupCellToolTip(const RunHistory &history, const RunRow &row, RunColumn column,
                         const RunRecord *previous)
{
    const RunRecord *first = rowRecord(history, row);
    if (!first)
        return QString();
    const double hz = history.servoRateHz();
    // The parameters are text and have no median; the first member's list is shown, with its
    // changes from the previous run.
    if (column == RunColumn::Gains)
        return runCellToolTip(*first, column, hz, previous);
    // For a Δ column this is the spread of the metric itself, since runMetric maps it to that: 9,
    // 10 and 14 read "median 10 of 3 runs, least 9, greatest 14", with the decimals of the column.
    const ValueSpread s = valueSpread(memberValues(history, row, column));
    if (s.count == 0)
        return QString();
    const int decimals = decimalsOf(column, hz);
    return QStringLiteral("median %1 of %2 runs, least %3, greatest %4")
        .arg(readableNumber(s.median, decimals))
        .arg(s.count)
        .arg(readableNumber(s.min, decimals), readableNumber(s.max, decimals));
}

} // namespace velmor
