/*
 * Runs a step test on the controller, once or repeated with the same gains, and turns the samples
 * into metrics that are printed, checked against the limits of the command line and written to the
 * files it names. stepCommand opens the port and reads the parameters first, because the request
 * carries them, then hands over to repeatedStep or handles the single run itself. Both paths call
 * limitsMet before writeOutputs and act on its result after, so a run that misses a limit is still
 * written. A failed write gives ExitError, ahead of the ExitFailed of a missed limit.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "cli/run_report.h"

#include "session/repeat_summary.h"
#include "session/run_suggestion.h"
#include "session/session_file.h"
#include "session/run_export.h"
#include "session/suggest_json.h"
#include "session/tuning_document.h"

#include <QBuffer>
#include <QJsonArray>
#include <QList>
#include <QTextStream>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace velmor::cli {

namespace {

// The runs, numbered from 1, in the one CSV layout of runs, the window's export.
QByteArray stepCsv(const QList<StepRun> &runs, const QList<StepMetrics> &metrics,
                   double servoRateHz)
{
    // metrics[k] belongs to runs[k], so metrics needs an entry for each run.
    QList<RunRecord> records;
    for (qsizetype k = 0; k < runs.size(); ++k) {
        RunRecord record;
        record.number = int(k + 1);
        record.run = runs[k];
        record.metrics = metrics[k];
        records << record;
    }
    // The pointers are taken in a second pass, once records has its final size: appending can move
    // the elements and would leave earlier pointers dangling.
    QList<const RunRecord *> pointers;
    for (const RunRecord &record : records)
        pointers << &record;
    QByteArray text;
    QBuffer buffer(&text);
    buffer.open(QIODevice::WriteOnly);
    writeRunsCsv(buffer, pointers, servoRateHz);
    return text;
}

// Notes each limit a value does not meet; true when all are met. `what` names the value
// ("median " for repeats).
bool limitsMet(const Context &ctx, const std::function<double(Metric)> &valueOf,
               const QString &what = QString())
{
    // The loop goes on after a failed limit, so that each miss gets its own note. With no limit
    // option set the result is true.
    bool met = true;
    for (const Threshold &t : stepThresholds()) {
        if (!ctx.isSet(t.option))
            continue;
        const double limit = ctx.numberValue(t.option);
        // The sign is dropped: at a limit of 5 a value of -7 fails and is noted as 7. NaN stays
        // NaN, and since an ordered comparison with it is false, the test below has to be <=;
        // turned round to > it would let a missing value pass.
        const double value = std::abs(valueOf(t.metric));
        // A metric without a value cannot be shown to meet its limit.
        if (value <= limit)
            continue;
        met = false;
        const QString metric = what + metricName(t.metric);
        const QString option = QLatin1String(t.option);
        ctx.note(std::isnan(value)
                     ? QStringLiteral("threshold failed: %1 has no value (--%2 %3)")
                           .arg(metric, option, numberText(limit))
                     : QStringLiteral("threshold failed: %1 %2 > %3 (--%4)")
                           .arg(metric, numberText(value), numberText(limit), option));
    }
    return met;
}

bool limitsMet(const Context &ctx, const StepMetrics &m, double servoRateHz)
{
    return limitsMet(ctx, [&](Metric metric) { return metricValue(m, metric, servoRateHz); });
}

// Writes the files the command line named; false when one was not written. Runs of a group
// go into the session file one by one, named after the first one's number there.
bool writeOutputs(const Context &ctx, QList<StepRun> runs, const QList<StepMetrics> &metrics,
                  double servoRateHz)
{
    // A CSV that cannot be written is noted and the save still goes ahead, whereas a failed append
    // returns at once without trying the remaining runs.
    bool written = true;
    if (ctx.isSet("csv")) {
        const QString path = ctx.value("csv");
        const QString reason = writeWholeFile(path, stepCsv(runs, metrics, servoRateHz));
        if (!reason.isEmpty()) {
            ctx.note(QStringLiteral("cannot write %1: %2").arg(path, reason));
            written = false;
        }
    }
    // Whatever the limits said, the runs are kept: they are what happened.
    if (ctx.isSet("save")) {
        // One run with a repeatCount is a group too, which is what a repeat of 1 yields. The list
        // must not be empty, as first() needs an element.
        const bool group = runs.size() > 1 || runs.first().repeatCount > 0;
        for (qsizetype k = 0; k < runs.size(); ++k) {
            StepRun &run = runs[k];
            // The group's number is not known until its first run is in the file, so that run goes
            // in with this marker instead.
            if (group && k == 0)
                run.repeatGroup = RepeatGroupOwnNumber;
            const auto added = appendRun(ctx.value("save"), run, servoRateHz);
            if (const QString *reason = std::get_if<QString>(&added)) {
                ctx.note(QStringLiteral("run not saved: %1").arg(*reason));
                return false;
            }
            // From here the number given to the first run names the group: if it was saved as run
            // 7, the others are appended with repeatGroup 7. This must happen before the second
            // append. The list is this function's own copy, so the caller's runs keep their
            // values.
            if (group && k == 0) {
                for (StepRun &other : runs)
                    other.repeatGroup = std::get<int>(added);
            }
        }
    }
    return written;
}

// " (min 25, max 26)", with how many runs had a value when not all did.
QString rangeText(const MetricSpread &s, qsizetype runs)
{
    // Without a value in any run there is no range to show, and the line ends after the median.
    if (s.runs == 0)
        return QString();
    QString text = QStringLiteral(" (min %1, max %2").arg(numberText(s.min), numberText(s.max));
    // When 3 of 5 runs had a value, the text reads " (min 25, max 26; 3 of 5 runs)".
    if (s.runs < runs)
        text += QStringLiteral("; %1 of %2 runs").arg(s.runs).arg(runs);
    return text + QLatin1Char(')');
}

// The same step test `repeats` times with the same gains: the medians and ranges, every run
// kept.
int repeatedStep(const Context &ctx, Controller &controller, const StepRequest &request,
                 int repeats)
{
    // Without the option the rate is 0, and that 0 is passed on to the summary, the JSON and the
    // files.
    const double hz = ctx.isSet("cycle-hz") ? ctx.numberValue("cycle-hz") : 0;
    QList<StepRun> runs;
    QList<StepMetrics> metrics;
    for (int k = 1; k <= repeats; ++k) {
        StepRun run = controller.runStepTest(request);
        const bool noSample = run.error.empty() && run.output.empty();
        const QString which = QStringLiteral("run %1 of %2: ").arg(k).arg(repeats);
        // A lost port ends the whole series, even if this run has samples: no medians are printed
        // and no files written. The single run in stepCommand differs, as it still prints the
        // metrics of what arrived.
        if (run.ended == RunEnd::PortLost)
            return ctx.fail(ExitError, which + QStringLiteral("port lost during the step test"));
        // A run without samples is an error only if its end was not reported either; otherwise it
        // stays in the series.
        if (noSample && run.ended != RunEnd::End)
            return ctx.fail(ExitError, which + QStringLiteral("no reply: no sample of the step "
                                                              "test within the deadline"));
        // writeOutputs tells a group from a single run by repeatCount, so these are set before the
        // run is copied into the list.
        run.repeatIndex = k;
        run.repeatCount = repeats;
        const StepMetrics m = computeStepMetrics(run);
        if (!m.valid)
            ctx.note(which + QStringLiteral("no metrics: %1").arg(m.reason));
        if (run.ended == RunEnd::Deadline)
            ctx.note(which + QStringLiteral("the controller did not report the end of the test "
                                            "within the deadline: metrics of %1 samples")
                                 .arg(m.samples));
        if (m.fault)
            ctx.note(which + QStringLiteral("the error exceeded max-fault"));
        runs << run;
        metrics << m;
    }

    const QList<MetricSpread> summary = repeatSummary(metrics, hz);
    if (ctx.isSet("json")) {
        QJsonObject json;
        json.insert(QStringLiteral("repeats"), repeats);
        json.insert(QStringLiteral("step"), request.step);
        json.insert(QStringLiteral("prediv"), request.prediv);
        // The first run's parameters stand for the series, since each run is made from the same
        // request. This relies on repeats being at least 1.
        json.insert(QStringLiteral("parameters"), listedJson(runs.first().params));
        json.insert(QStringLiteral("metrics"), repeatMediansJson(summary));
        json.insert(QStringLiteral("metrics_range"), repeatRangesJson(summary));
        QJsonArray each;
        bool fault = false, cutShort = false;
        for (qsizetype k = 0; k < runs.size(); ++k) {
            each.append(runJson(runs[k], metrics[k], hz));
            fault = fault || metrics[k].fault;
            cutShort = cutShort || metrics[k].cutShort;
        }
        json.insert(QStringLiteral("runs"), each);
        json.insert(QStringLiteral("fault"), fault);
        json.insert(QStringLiteral("cut_short"), cutShort);
        printJson(ctx.out, json);
    } else {
        ctx.out << "repeats " << repeats << '\n';
        for (const MetricSpread &s : summary)
            ctx.out << s.name << ' '
                    << (std::isnan(s.median) ? QStringLiteral("-") : numberText(s.median))
                    << rangeText(s, runs.size()) << '\n';
    }
    // The results go out before the limits are judged and the files written, so they are there
    // whatever the exit status.
    ctx.out.flush();

    // The summary is keyed by name, so a limit finds its median through metricName. A metric that
    // is not in the summary yields NaN, which limitsMet counts as a miss.
    const bool met = limitsMet(
        ctx,
        [&](Metric metric) {
            for (const MetricSpread &s : summary) {
                if (s.name == metricName(metric))
                    return s.median;
            }
            return std::numeric_limits<double>::quiet_NaN();
        },
        QStringLiteral("median "));
    if (!writeOutputs(ctx, runs, metrics, hz))
        return ExitError;
    return met ? ExitOk : ExitFailed;
}

} // namespace

int stepCommand(const Context &ctx)
{
    // Checked before the port is opened, so a rejected command line starts no test.
    if (ctx.isSet("repeat") && ctx.isSet("suggest"))
        return ctx.usage(QStringLiteral("--suggest takes one run: it excludes --repeat"));
    Controller controller;
    if (const int status = openPort(controller, ctx))
        return status;
    ServoParams params;
    if (const int status = readListing(controller, ctx, params))
        return status;
    // Missing names are noted but do not stop the test: the request goes out with the parameters
    // that were read.
    if (!missingNames(params).isEmpty())
        ctx.note(QStringLiteral("incomplete listing: %1 missing")
                     .arg(missingNames(params).join(QLatin1Char(' '))));

    StepRequest request;
    request.prediv = ctx.intValue("prediv");
    request.step = ctx.intValue("step");
    request.autoFwRw = false;
    request.params = params;
    if (ctx.isSet("repeat"))
        return repeatedStep(ctx, controller, request, ctx.intValue("repeat"));
    const StepRun run = controller.runStepTest(request);
    const bool noSample = run.error.empty() && run.output.empty();
    // A lost port is an immediate error only when nothing was sampled. With samples the run goes
    // on to the metrics and the limits, and the error is returned just before the files would be
    // written.
    if (noSample && run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (noSample && run.ended != RunEnd::End)
        return ctx.fail(ExitError, QStringLiteral("no reply: no sample of the step test "
                                                  "within the deadline"));

    const double hz = ctx.isSet("cycle-hz") ? ctx.numberValue("cycle-hz") : 0;
    const StepMetrics m = computeStepMetrics(run);
    // Stays empty without --suggest and for a run cut off by the port, so each use below tests it
    // first.
    std::optional<GainSuggestion> suggestion;
    if (ctx.isSet("suggest") && run.ended != RunEnd::PortLost)
        suggestion = suggestForRun(run);
    if (ctx.isSet("json")) {
        QJsonObject json = runJson(run, m, hz);
        if (suggestion)
            json.insert(QStringLiteral("suggestion"), suggestionJson(*suggestion));
        printJson(ctx.out, json);
    } else {
        printMetrics(ctx.out, m, hz);
        // Text output shows the suggestion only if a model was identified; otherwise the note near
        // the end gives the reason. The JSON above holds the suggestion in both cases.
        if (suggestion && suggestion->identification.ok) {
            ctx.out << '\n';
            printSuggestion(ctx.out, *suggestion);
        }
    }
    ctx.out.flush();

    if (!m.valid)
        ctx.note(QStringLiteral("no metrics: %1").arg(m.reason));
    if (run.ended == RunEnd::Deadline)
        ctx.note(QStringLiteral("the controller did not report the end of the test "
                                "within the deadline: metrics of %1 samples")
                     .arg(m.samples));
    if (m.fault)
        ctx.note(QStringLiteral("the error exceeded max-fault"));
    // Judged ahead of the exits below, so a missed limit is noted even when the port was lost or a
    // file cannot be written.
    const bool met = limitsMet(ctx, m, hz);
    // A test cut off by the port is not written anywhere: the files hold finished tests.
    if (run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (!writeOutputs(ctx, {run}, {m}, hz))
        return ExitError;
    // Comes after the files are written, so the run is kept even though no gains could be
    // suggested. The status is then ExitFailed, also when the limits were met.
    if (suggestion && !suggestion->ok) {
        ctx.note(QStringLiteral("no suggestion: %1").arg(suggestion->reason));
        return ExitFailed;
    }
    return met ? ExitOk : ExitFailed;
}

} // namespace velmor::cli
