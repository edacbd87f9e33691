#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/options.h"
#include "cli/output.h"

#include "session/tuner.h"
#include "session/tuning_document.h"

#include <QJsonArray>
#include <chrono>
#include <thread>

namespace velmor::cli {

namespace {

// A device that went away is looked for again this long, to put its starting gains back.
constexpr int ReconnectTries = 20;
constexpr int ReconnectPauseMs = 250;

QString gainsText(const ServoParams &params)
{
    QStringList parts;
    for (SettingKey key : GainKeys)
        parts << paramName(key) + QLatin1Char(' ') + params.value(key);
    return parts.join(QLatin1Char(' '));
}

QString metricsText(const StepMetrics &m)
{
    return QStringLiteral("itae_deadband %1 overshoot_pct %2 settling_time_deadband %3 "
                          "clamp_share %4")
        .arg(numberText(m.itaeDeadband), numberText(m.byCommand.overshootPct),
             numberText(m.byCommand.settlingTimeDeadband), numberText(m.clampShare));
}

QString runLine(const TuneRun &t, int budget)
{
    const QString source = t.confirmation
                               ? QStringLiteral("%1 step %2").arg(t.source).arg(t.step)
                               : t.source;
    QString line = QStringLiteral("run %1/%2 %3: %4 | %5")
                       .arg(t.index)
                       .arg(budget)
                       .arg(source, gainsText(t.params), metricsText(t.metrics));
    if (std::isfinite(t.fitPct))
        line += QStringLiteral(" fit_pct %1").arg(t.fitPct, 0, 'f', 1);
    line += t.accepted ? QStringLiteral(" | accepted")
                       : QStringLiteral(" | rejected: %1").arg(t.rejection);
    return line;
}

QJsonObject runObject(const TuneRun &t)
{
    QJsonObject o;
    o.insert(QStringLiteral("index"), t.index);
    o.insert(QStringLiteral("source"), t.source);
    o.insert(QStringLiteral("step"), t.step);
    o.insert(QStringLiteral("confirmation"), t.confirmation);
    o.insert(QStringLiteral("params"), paramsToJson(t.params));
    o.insert(QStringLiteral("metrics"), namedMetricsJson(t.metrics));
    o.insert(QStringLiteral("accepted"), t.accepted);
    o.insert(QStringLiteral("rejection"), t.rejection);
    o.insert(QStringLiteral("writes"), t.writes);
    o.insert(QStringLiteral("fit_pct"), jsonMetric(t.fitPct));
    return o;
}

} // namespace

bool isTuneBudget(const QString &text)
{
    const auto n = intOf(text);
    return n && *n >= 2 && *n <= 100;
}

int tuneCommand(const Context &ctx)
{
    if (ctx.isSet("keep") && ctx.isSet("restore"))
        return ctx.usage(QStringLiteral("--keep and --restore exclude each other"));
    Controller controller;
    if (const int status = openPort(controller, ctx))
        return status;

    TunerSettings settings;
    settings.step = ctx.intValue("step");
    settings.prediv = ctx.intValue("prediv");
    settings.budget = ctx.intValue("budget");
    settings.maxOvershootPct = ctx.numberValue("max-overshoot");

    TuningDocument document;
    Tuner tuner(controller, &document, settings);
    tuner.setReconnect([&ctx](Controller &c) {
        for (int k = 0; k < ReconnectTries; ++k) {
            if (c.open(ctx.port, ctx.line) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(ReconnectPauseMs));
        }
        return false;
    });
    const bool json = ctx.isSet("json");
    bool saved = true;
    tuner.setRunObserver([&](const TuneRun &t) {
        if (!json) {
            ctx.out << runLine(t, settings.budget) << Qt::endl;
        }
        if (ctx.isSet("save") && t.documentNumber > 0) {
            const QString reason = document.appendRun(ctx.value("save"), t.documentNumber);
            if (!reason.isEmpty() && saved) {
                ctx.note(QStringLiteral("run not saved: %1").arg(reason));
                saved = false;
            }
        }
    });

    tuner.run();
    const TuneResult &r = tuner.finish(!ctx.isSet("restore"));

    if (json) {
        QJsonObject o;
        QJsonArray runs;
        for (const TuneRun &t : r.runs)
            runs.append(runObject(t));
        o.insert(QStringLiteral("runs"), runs);
        o.insert(QStringLiteral("end"), tuneEndName(r.end));
        o.insert(QStringLiteral("reason"), r.reason);
        o.insert(QStringLiteral("improved"), r.improved);
        o.insert(QStringLiteral("start_kept_because"), r.startKept);
        o.insert(QStringLiteral("start"), r.startRun ? runObject(*r.startRun) : QJsonObject());
        o.insert(QStringLiteral("best"), r.best ? runObject(*r.best) : QJsonObject());
        o.insert(QStringLiteral("writes"), r.writes);
        o.insert(QStringLiteral("restored"), r.restored);
        o.insert(QStringLiteral("kept"), r.best && !r.restored && !r.finishFailed);
        printJson(ctx.out, o);
    } else {
        ctx.out << "result: " << r.reason << Qt::endl;
        if (!r.startKept.isEmpty())
            ctx.out << "starting gains are the best found: " << r.startKept << Qt::endl;
        if (r.startRun)
            ctx.out << "start: " << gainsText(r.startRun->params) << " | "
                    << metricsText(r.startRun->metrics)
                    << (r.startRun->accepted ? QString()
                                             : QStringLiteral(" | rejected: %1")
                                                   .arg(r.startRun->rejection))
                    << Qt::endl;
        if (r.best)
            ctx.out << "best: run " << r.best->index << ": " << gainsText(r.best->params)
                    << " | " << metricsText(r.best->metrics) << Qt::endl;
        else
            ctx.out << "best: none accepted" << Qt::endl;
        ctx.out << "runs " << r.runs.size() << " writes " << r.writes << Qt::endl;
        if (r.finishFailed)
            ctx.out << "the gains could not be written at the end" << Qt::endl;
        else if (r.restored)
            ctx.out << "starting gains restored" << Qt::endl;
        else if (r.best)
            ctx.out << "kept the gains of run " << r.best->index << Qt::endl;
    }
    ctx.out.flush();

    switch (r.end) {
    case TuneEnd::NoStart:
        return ctx.fail(ExitError, r.reason);
    case TuneEnd::DeviceLost:
    case TuneEnd::Closed:
        return ctx.fail(ExitError, r.reason);
    default:
        break;
    }
    if (r.finishFailed || !saved)
        return ExitError;
    if (!r.best)
        return ExitFailed;
    return ExitOk;
}

} // namespace velmor::cli
