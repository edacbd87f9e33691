/*
 * Loads a session file and prints its runs in the order the history holds them, as text blocks or
 * as one JSON object. Text goes out run by run inside the loop, while the JSON form gathers the
 * runs first and is printed once after it, together with the servo rate and the baseline. The
 * metrics are taken from the loaded records and not computed here.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "cli/run_report.h"

#include "session/session_file.h"

#include <QJsonArray>

namespace velmor::cli {

namespace {

// An invalid time becomes a JSON null, which printRun turns into "-". A valid one is converted to
// UTC, so the output does not depend on the time zone of the machine.
QJsonValue startedAt(const StepRun &run)
{
    return run.startedAt.isValid() ? QJsonValue(run.startedAt.toUTC().toString(Qt::ISODateWithMs))
                                   : QJsonValue(QJsonValue::Null);
}

void printRun(const Context &ctx, const RunRecord &record, const StepMetrics &m, double hz)
{
    const StepRun &run = record.run;
    ctx.out << "run " << record.number << '\n';
    const QJsonValue started = startedAt(run);
    ctx.out << "  started_at " << (started.isNull() ? QStringLiteral("-") : started.toString())
            << '\n';
    ctx.out << "  step " << run.step << '\n' << "  prediv " << run.prediv << '\n';
    ctx.out << "  ended " << runEndName(run.ended) << '\n';
    ctx.out << "  samples " << m.samples << '\n';
    // Keys for which hasSeen is false are left out, with no placeholder in their place.
    for (int k = 0; k < ParamCount; ++k)
        if (run.params.hasSeen(SettingKey(k)))
            ctx.out << "  " << paramName(SettingKey(k)) << ' '
                    << listedText(run.params, SettingKey(k)) << '\n';
    printMetrics(ctx.out, m, hz, "  ");
}

} // namespace

int runsCommand(const Context &ctx)
{
    const QString path = ctx.arguments.first();
    auto loaded = loadSession(path);
    // The message has to be looked for first: std::get throws when the variant holds the other
    // alternative.
    if (const QString *message = std::get_if<QString>(&loaded))
        return ctx.fail(ExitError, *message);
    const RunHistory history = std::get<RunHistory>(std::move(loaded));
    // The metrics as step printed them: with a known servo rate, as with --cycle-hz.
    const double hz = history.servoRateHz();

    QJsonArray runs;
    for (const RunRecord &record : history.runs()) {
        const StepMetrics &m = record.metrics;
        if (!ctx.isSet("json")) {
            printRun(ctx, record, m, hz);
            continue;
        }
        QJsonObject json = runJson(record.run, m, hz);
        json.insert(QStringLiteral("number"), record.number);
        json.insert(QStringLiteral("started_at"), startedAt(record.run));
        json.insert(QStringLiteral("parameters_written"), record.run.paramsWritten);
        // The keys tag and repeat are absent when a run has none, unlike started_at, which is then
        // null.
        if (!record.run.tag.isEmpty())
            json.insert(QStringLiteral("tag"), record.run.tag);
        // As the session file holds it.
        if (record.run.repeatGroup > 0)
            json.insert(QStringLiteral("repeat"),
                        QJsonObject{{QStringLiteral("group"), record.run.repeatGroup},
                                    {QStringLiteral("index"), record.run.repeatIndex},
                                    {QStringLiteral("count"), record.run.repeatCount}});
        runs.append(json);
    }
    if (ctx.isSet("json")) {
        QJsonObject json;
        // An unknown rate and an absent baseline are written as null, so both keys are there
        // either way.
        json.insert(QStringLiteral("servo_rate_hz"),
                    servoRateKnown(hz) ? QJsonValue(hz) : QJsonValue());
        json.insert(QStringLiteral("baseline"),
                    history.baseline() ? QJsonValue(*history.baseline()) : QJsonValue());
        json.insert(QStringLiteral("runs"), runs);
        printJson(ctx.out, json);
    }
    return ExitOk;
}

} // namespace velmor::cli
