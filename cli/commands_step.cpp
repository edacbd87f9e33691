#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "cli/run_report.h"

#include "session/run_suggestion.h"
#include "session/run_export.h"
#include "session/suggest_json.h"
#include "session/tuning_document.h"

#include <QBuffer>
#include <QList>
#include <QTextStream>
#include <cmath>
#include <optional>

namespace velmor::cli {

namespace {

// The run in the one CSV layout of runs, the window's export.
QByteArray stepCsv(const StepRun &run, const StepMetrics &m, double servoRateHz)
{
    RunRecord record;
    record.number = 1;
    record.run = run;
    record.metrics = m;
    QByteArray text;
    QBuffer buffer(&text);
    buffer.open(QIODevice::WriteOnly);
    writeRunsCsv(buffer, {&record}, servoRateHz);
    return text;
}

// Notes each limit the run does not meet; true when all are met.
bool limitsMet(const Context &ctx, const StepMetrics &m, double servoRateHz)
{
    bool met = true;
    for (const Threshold &t : stepThresholds()) {
        if (!ctx.isSet(t.option))
            continue;
        const double limit = ctx.numberValue(t.option);
        const double value = std::abs(metricValue(m, t.metric, servoRateHz));
        // A metric without a value cannot be shown to meet its limit.
        if (value <= limit)
            continue;
        met = false;
        const QString metric = metricName(t.metric);
        const QString option = QLatin1String(t.option);
        ctx.note(std::isnan(value)
                     ? QStringLiteral("threshold failed: %1 has no value (--%2 %3)")
                           .arg(metric, option, numberText(limit))
                     : QStringLiteral("threshold failed: %1 %2 > %3 (--%4)")
                           .arg(metric, numberText(value), numberText(limit), option));
    }
    return met;
}

// Writes the files the command line named; false when one was not written.
bool writeOutputs(const Context &ctx, const StepRun &run, const StepMetrics &m,
                  double servoRateHz)
{
    bool written = true;
    if (ctx.isSet("csv")) {
        const QString path = ctx.value("csv");
        const QString reason = writeWholeFile(path, stepCsv(run, m, servoRateHz));
        if (!reason.isEmpty()) {
            ctx.note(QStringLiteral("cannot write %1: %2").arg(path, reason));
            written = false;
        }
    }
    // Whatever the limits said, the run is kept: it is what happened.
    if (ctx.isSet("save")) {
        TuningDocument document;
        document.setServoRateHz(servoRateHz);
        const QString reason = document.appendRun(ctx.value("save"), document.addRun(run));
        if (!reason.isEmpty()) {
            ctx.note(QStringLiteral("run not saved: %1").arg(reason));
            written = false;
        }
    }
    return written;
}

} // namespace

int stepCommand(const Context &ctx)
{
    Controller controller;
    if (const int status = openPort(controller, ctx))
        return status;
    ServoParams params;
    if (const int status = readListing(controller, ctx, params))
        return status;
    if (!missingNames(params).isEmpty())
        ctx.note(QStringLiteral("incomplete listing: %1 missing")
                     .arg(missingNames(params).join(QLatin1Char(' '))));

    StepRequest request;
    request.prediv = ctx.intValue("prediv");
    request.step = ctx.intValue("step");
    request.autoFwRw = false;
    request.params = params;
    const StepRun run = controller.runStepTest(request);
    const bool noSample = run.error.empty() && run.output.empty();
    if (noSample && run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (noSample && run.ended != RunEnd::End)
        return ctx.fail(ExitError, QStringLiteral("no reply: no sample of the step test "
                                                  "within the deadline"));

    const double hz = ctx.isSet("cycle-hz") ? ctx.numberValue("cycle-hz") : 0;
    const StepMetrics m = computeStepMetrics(run);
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
    const bool met = limitsMet(ctx, m, hz);
    // A test cut off by the port is not written anywhere: the files hold finished tests.
    if (run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (!writeOutputs(ctx, run, m, hz))
        return ExitError;
    if (suggestion && !suggestion->ok) {
        ctx.note(QStringLiteral("no suggestion: %1").arg(suggestion->reason));
        return ExitFailed;
    }
    return met ? ExitOk : ExitFailed;
}

} // namespace velmor::cli
