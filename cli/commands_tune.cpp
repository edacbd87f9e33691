/*
 * Tunes the servo gains from the command line and reports the outcome as text lines or as one JSON
 * document. tuneCommand opens the port, hangs its callbacks on the controller and the tuner, lets
 * run() do the tuning and then calls finish(), which leaves either the best or the starting gains
 * in place. While the tuning goes on, the run observer saves and prints runs and notes their
 * numbers by index; the final report looks the numbers up there. The signal watch is shared by the
 * callbacks and the code after run(), so a signal ends the search, decides what finish() does and
 * sets the exit status.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/signal_watch.h"

#include "session/metrics_json.h"
#include "session/session_file.h"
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

// The gains are printed as the texts that params holds, without going through a number, so no
// digits are lost or added.
QString gainsText(const ServoParams &params)
{
    QStringList parts;
    for (int k = 0; k < GainCount; ++k)
        parts << gainJsonName(k) + QLatin1Char(' ') + params.value(GainKeys[size_t(k)]);
    return parts.join(QLatin1Char(' '));
}

// What the tuning judges a run by; the overshoot is against the command, as the limit is.
QString metricsText(const StepMetrics &m)
{
    QStringList parts;
    for (Metric metric : {Metric::ItaeDeadband, Metric::OvershootVsCommandPct,
                          Metric::SettlingTimeDeadband, Metric::ClampShare})
        parts << metricName(metric) + QLatin1Char(' ') + numberText(metricValue(m, metric));
    return parts.join(QLatin1Char(' '));
}

// number: the run's in the session file it went to, else in the tuning's runs.
QString runLine(const TuneRun &t, int number, int budget)
{
    // A confirmation run names its step as well: source S with step 500 reads "S step 500 trial
    // 4", any other run "S trial 4".
    QString source = t.confirmation ? QStringLiteral("%1 step %2").arg(t.source).arg(t.step)
                                    : t.source;
    source += QStringLiteral(" trial %1").arg(t.trial);
    if (t.repeat > 0)
        source += QStringLiteral(" repeat %1").arg(t.repeat);
    // The four texts go in with a single arg() call, so a percent sign followed by a digit inside
    // one of them is not taken for a place to fill.
    QString line = QStringLiteral("%1 %2: %3 | %4")
                       .arg(tuneRunName(number, t.index, budget), source, gainsText(t.params),
                            metricsText(t.metrics));
    // A fit that is NaN or infinite is left out of the line.
    if (std::isfinite(t.fitPct))
        line += QStringLiteral(" fit_pct %1").arg(t.fitPct, 0, 'f', 1);
    line += t.accepted ? QStringLiteral(" | accepted")
                       : QStringLiteral(" | rejected: %1").arg(t.rejection);
    return line;
}

// A number of 0 or less becomes null while its key stays, so every run object has the same keys.
QJsonObject runObject(const TuneRun &t, int number, int budget)
{
    QJsonObject o;
    // Under the names runs --json gives them.
    o.insert(QStringLiteral("number"), number > 0 ? QJsonValue(number) : QJsonValue());
    o.insert(QStringLiteral("tag"), tuneTag(t.index, budget));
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
    o.insert(QStringLiteral("trial"), t.trial);
    o.insert(QStringLiteral("repeat"), t.repeat);
    return o;
}

// Also handed to spreadText and improvementText as their number formatter, so that the values in
// those sentences look like the ones in trialLine.
QString itaeText(double v)
{
    return numberText(v);
}

// "trial 3 search: runs 5 6 7 | itae_deadband median 812 range 790-830 | kept: ..."
QString trialLine(const TuneTrial &trial)
{
    QStringList runs;
    for (int index : trial.runs)
        runs << QString::number(index);
    // The first arg() fills %1, then the call with two texts fills the lowest places left, %2 and
    // %3.
    QString line = QStringLiteral("trial %1 %2: runs %3")
                       .arg(trial.number)
                       .arg(trial.source, runs.join(QLatin1Char(' ')));
    // Run indices that count start at 1, so 0 means that the trial had no small step run.
    if (trial.smallRun > 0)
        line += QStringLiteral(", small step run %1").arg(trial.smallRun);
    line += QStringLiteral(" | %1 median %2 range %3-%4 | %5")
                .arg(metricName(Metric::ItaeDeadband), itaeText(trial.median()),
                     itaeText(trial.min()), itaeText(trial.max()),
                     trial.decision.isEmpty() ? QStringLiteral("undecided") : trial.decision);
    return line;
}

QJsonObject trialObject(const TuneTrial &trial)
{
    QJsonObject o;
    o.insert(QStringLiteral("number"), trial.number);
    o.insert(QStringLiteral("source"), trial.source);
    o.insert(QStringLiteral("params"), paramsToJson(trial.params));
    QJsonArray runs, itae;
    for (int index : trial.runs)
        runs.append(index);
    for (double v : trial.itae)
        itae.append(jsonMetric(v));
    // Indices into the tuning's runs, as each run's "index".
    o.insert(QStringLiteral("runs"), runs);
    o.insert(QStringLiteral("itae_deadband"), itae);
    o.insert(QStringLiteral("itae_deadband_median"), jsonMetric(trial.median()));
    o.insert(QStringLiteral("itae_deadband_range"),
             QJsonArray{jsonMetric(trial.min()), jsonMetric(trial.max())});
    // Null rather than 0 when there was none, so that a reader does not take 0 for an index.
    o.insert(QStringLiteral("small_step_run"),
             trial.smallRun > 0 ? QJsonValue(trial.smallRun) : QJsonValue());
    o.insert(QStringLiteral("accepted"), trial.accepted);
    o.insert(QStringLiteral("best"), trial.best);
    o.insert(QStringLiteral("decision"), trial.decision);
    return o;
}

} // namespace

// Takes whole numbers from 2 to 100: "2" and "100" pass, while "1", "101" and text that is no
// 32-bit integer are refused.
bool isTuneBudget(const QString &text)
{
    const auto n = intOf(text);
    return n && *n >= 2 && *n <= 100;
}

int tuneCommand(const Context &ctx)
{
    // Refused before the port is opened. Below, only --restore is looked at; --keep spells out
    // what happens without it.
    if (ctx.isSet("keep") && ctx.isSet("restore"))
        return ctx.usage(QStringLiteral("--keep and --restore exclude each other"));
    // From here a signal ends the tuning with the starting gains written back.
    SignalWatch watch;
    // Declared after watch, so it is destroyed first and its pointer to the port waiter stays
    // valid for its whole life.
    Controller controller;
    controller.setPortWaiter(&watch);
    if (const int status = openPort(controller, ctx))
        return status;

    TunerSettings settings;
    settings.step = ctx.intValue("step");
    settings.prediv = ctx.intValue("prediv");
    settings.budget = ctx.intValue("budget");
    settings.maxOvershootPct = ctx.numberValue("max-overshoot");

    // The tuner gets the address of the document, which therefore has to be declared first and
    // outlive it.
    TuningDocument document;
    Tuner tuner(controller, &document, settings);
    // Captured by reference in cancelWait; clearing it after run() is what keeps a signal from
    // cutting short the final write.
    bool tuning = true;
    Controller::Hooks hooks;
    // The first signal ends the wait that runs; the write back that follows goes to its end,
    // and so does the final write once the tuning is over.
    hooks.cancelWait = [&] {
        // first() is 0 until a signal has come. A wait is also left alone once the tuner is
        // interrupted, or else the write back would be cancelled by the same signal.
        if (!tuning || tuner.interrupted() || watch.first() == 0)
            return false;
        // Marked before the wait is given up, so the tuner already counts as interrupted when the
        // wait returns.
        tuner.interrupt();
        return true;
    };
    controller.setHooks(std::move(hooks));
    // Lets the tuner ask for itself whether a signal has come, besides the waits that cancelWait
    // ends.
    tuner.setInterruptCheck([&] { return watch.first() != 0; });
    tuner.setReconnect([&ctx](Controller &c) {
        // The pause follows each failed open, the last one included: 20 times 250 ms makes at
        // least 5 s before giving up, plus the time the opens take.
        for (int k = 0; k < ReconnectTries; ++k) {
            if (c.open(ctx.port, ctx.line) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(ReconnectPauseMs));
        }
        return false;
    });
    const bool json = ctx.isSet("json");
    // Turns false at the first run that cannot be saved, and only that failure is noted. Later
    // runs are still tried, but the command ends with ExitError at best.
    bool saved = true;
    // Each run's number as the runs panel shows it: in the file it was saved to, else in the
    // tuning's own runs. By TuneRun::index.
    std::vector<int> numbers(size_t(settings.budget) + 1, 0);
    // Slot 0 is spare, so a budget of 30 covers the indices 1 to 30. An index outside the table
    // gives 0, which runObject prints as null.
    const auto numberOf = [&numbers](const TuneRun &t) {
        return t.index > 0 && size_t(t.index) < numbers.size() ? numbers[size_t(t.index)] : 0;
    };
    tuner.setRunObserver([&](const TuneRun &t) {
        int number = t.documentNumber;
        const RunRecord *record = document.find(t.documentNumber);
        if (ctx.isSet("save") && record) {
            // Yields the run's number in the file, or a text with the reason for the failure.
            // After a failure the number stays the one in the tuning document.
            auto appended = appendRun(ctx.value("save"), record->run, document.servoRateHz());
            if (const int *n = std::get_if<int>(&appended)) {
                number = *n;
            } else if (saved) {
                ctx.note(QStringLiteral("run not saved: %1").arg(std::get<QString>(appended)));
                saved = false;
            }
        }
        if (t.index > 0 && size_t(t.index) < numbers.size())
            numbers[size_t(t.index)] = number;
        // With --json the lines are held back so that the output is one document. Otherwise endl
        // flushes, and each run shows as soon as it is reported.
        if (!json)
            ctx.out << runLine(t, number, settings.budget) << Qt::endl;
    });

    tuner.run();
    // Has to come before finish(), whose waits would otherwise still be open to cancelling.
    tuning = false;
    // Read once, before finish(), and kept: the choice of gains, the notes and the status below
    // must agree on it. A signal that arrives during finish() is picked up separately at the end.
    const int signal = watch.first();
    // After a signal the starting gains go back whatever was asked.
    const TuneResult &r = tuner.finish(signal == 0 && !ctx.isSet("restore"));
    const auto runObjectOf = [&](const TuneRun &t) {
        return runObject(t, numberOf(t), settings.budget);
    };

    if (json) {
        QJsonObject o;
        QJsonArray runs;
        for (const TuneRun &t : r.runs)
            runs.append(runObjectOf(t));
        o.insert(QStringLiteral("runs"), runs);
        QJsonArray trials;
        for (const TuneTrial &trial : r.trials)
            trials.append(trialObject(trial));
        o.insert(QStringLiteral("trials"), trials);
        o.insert(QStringLiteral("repeats"), settings.repeats);
        o.insert(QStringLiteral("rule"), r.rule);
        o.insert(QStringLiteral("start_trial"), r.startTrial > 0 ? QJsonValue(r.startTrial) : QJsonValue());
        o.insert(QStringLiteral("best_trial"), r.bestTrial > 0 ? QJsonValue(r.bestTrial) : QJsonValue());
        o.insert(QStringLiteral("end"), tuneEndName(r.end));
        o.insert(QStringLiteral("reason"), r.reason);
        o.insert(QStringLiteral("start_kept_because"), r.startKept);
        // Without a start or best run the value is an empty object, not null.
        o.insert(QStringLiteral("start"), r.startRun ? runObjectOf(*r.startRun) : QJsonObject());
        o.insert(QStringLiteral("best"), r.best ? runObjectOf(*r.best) : QJsonObject());
        o.insert(QStringLiteral("writes"), r.writes);
        o.insert(QStringLiteral("improved"), r.improved);
        o.insert(QStringLiteral("improved_because"), improvementText(r, itaeText));
        o.insert(QStringLiteral("restored"), r.restored);
        // True only if there is a best run, the starting gains were not put back and the final
        // write did not fail.
        o.insert(QStringLiteral("kept"), r.best && !r.restored && !r.finishFailed);
        printJson(ctx.out, o);
    } else {
        for (const TuneTrial &trial : r.trials)
            ctx.out << trialLine(trial) << Qt::endl;
        ctx.out << "rule: " << r.rule << Qt::endl;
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
            ctx.out << "best: " << tuneRunName(numberOf(*r.best), r.best->index, settings.budget)
                    << ": " << gainsText(r.best->params)
                    << " | " << metricsText(r.best->metrics) << Qt::endl;
        else
            ctx.out << "best: none accepted" << Qt::endl;
        // trialOf gives null when there is no best trial, and the line is then left out.
        if (const TuneTrial *best = trialOf(r, r.bestTrial))
            ctx.out << "best trial " << best->number << ": " << best->spreadText(itaeText)
                    << Qt::endl;
        const QString because = improvementText(r, itaeText);
        ctx.out << "improved: " << (r.improved ? "yes" : "no")
                << (because.isEmpty() ? QString() : QStringLiteral(": ") + because) << Qt::endl;
        ctx.out << "runs " << r.runs.size() << " writes " << r.writes << Qt::endl;
        // The failure is tested first, so that neither of the other two lines can claim gains that
        // were not written. With no failure, no restoring and no best run, nothing is printed
        // here.
        if (r.finishFailed)
            ctx.out << "the gains could not be written at the end" << Qt::endl;
        else if (r.restored)
            ctx.out << "starting gains restored" << Qt::endl;
        else if (r.best)
            ctx.out << "kept the gains of "
                    << tuneRunName(numberOf(*r.best), r.best->index, settings.budget)
                    << Qt::endl;
    }
    // Pushes the whole report out before the notes and the exit status follow.
    ctx.out.flush();

    // With no writes the controller still has its starting gains, so there is nothing to put back.
    // Otherwise the note depends on whether finish() restored them without failing.
    if (signal != 0) {
        if (r.writes == 0)
            ctx.note(QStringLiteral("interrupted: no gains were written"));
        else if (r.restored && !r.finishFailed)
            ctx.note(QStringLiteral("interrupted: the starting gains were written back"));
        else
            ctx.note(QStringLiteral("interrupted: the starting gains could not be written back"));
        if (watch.count() > 1)
            ctx.note(QStringLiteral("a further signal came meanwhile: the write back was "
                                    "finished first"));
        return signalExitStatus(signal);
    }
    // The search had ended by itself when this signal came, so the gains were chosen as the
    // options asked; only the exit status tells of the signal.
    if (const int late = watch.first()) {
        ctx.note(QStringLiteral("interrupted while the final gains were written: the write "
                                "was finished"));
        return signalExitStatus(late);
    }

    // These ends fail with the tuner's reason whatever else was found. The others go on to the
    // checks below.
    switch (r.end) {
    case TuneEnd::NoStart:
        return ctx.fail(ExitError, r.reason);
    case TuneEnd::DeviceLost:
    case TuneEnd::Closed:
        return ctx.fail(ExitError, r.reason);
    default:
        break;
    }
    // Comes before the check for a best run: a failed final write or an unsaved run gives
    // ExitError even when good gains were found.
    if (r.finishFailed || !saved)
        return ExitError;
    // The tuning ran through but accepted no run. A best run that is no improvement on the start
    // still counts as ExitOk.
    if (!r.best)
        return ExitFailed;
    return ExitOk;
}

} // namespace velmor::cli
