/*
 * Holds the table that drives parsing, checking and help for the commands. The table is built
 * once, on the first call of commands(), partly from literals and partly from helpers that put
 * metric names, ranges and column lists into the texts. The rows of stepThresholds() become
 * options of step through limit(), so a limit's name and metric stand in one place. Entries are
 * filled by position and must follow the field order of their structs. The lists are static, and
 * findCommand hands out pointers into them.
 */
#include "cli/command.h"
#include "cli/options.h"
#include "session/run_export.h"

namespace velmor::cli {

namespace {

// Serves the commands whose JSON needs no further account, read and step; write, tune, runs and
// suggest describe their keys instead.
const char JsonHelp[] = "Prints one JSON object, numbers as numbers.";

// A limit fails the run when the metric is above it or has no value.
OptionSpec limit(const Threshold &t)
{
    // The bars tell the reader that the size of the error counts, not its sign: with a limit of 2,
    // an error of -3 fails as 3 does. The addition to the overshoot keeps it apart from the
    // overshoot against the command, which has a metric of its own.
    QString metric = metricName(t.metric);
    if (t.metric == Metric::SteadyStateError)
        metric = QLatin1Char('|') + metric + QLatin1Char('|');
    else if (t.metric == Metric::OvershootPct)
        metric += QStringLiteral(" (past the final value)");
    const QString description =
        QStringLiteral("Fails the run when %1 is above %2.").arg(metric, QLatin1String(t.value));
    // The default stays nullptr and required stays false, so a limit that is not given has no
    // value at all. Code that applies the limits has to ask isSet first.
    return {t.option, t.value, description, QStringLiteral("a number of at least 0"), isLimit};
}

OptionSpec predivOption()
{
    // Defaults are text because Context::value returns them in place of a typed value, and the
    // number is read from either in the same way. Without --prediv the result is 1.
    return {"prediv", "N", QStringLiteral("Servo cycles per sample."),
            QStringLiteral("an integer from %1").arg(predivRangeText()), isPrediv, "1"};
}

// Shared by step and tune, each with its own description. The nullptr fills the default's place to
// reach required: there is no step size to fall back on. The range is only the text shown in help
// and refusals, while isStep decides, so the two have to change together. The lowest 32-bit value,
// -2147483648, is left out of the range; its positive counterpart does not fit in 32 bits.
OptionSpec stepOption(const char *description)
{
    return {"step", "N", QLatin1String(description),
            QStringLiteral("an integer from -2147483647 to -2 or from 2 to 2147483647"), isStep,
            nullptr, true};
}

// "a, b and c"
QString listed(const QStringList &names)
{
    // No names give an empty string and one name comes back alone, which also keeps last() off an
    // empty list. With two names mid() leaves one, so the result is "a and b" without a comma.
    if (names.size() < 2)
        return names.join(QString());
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) +
           QStringLiteral(" and ") + names.last();
}

QString secondsMetrics()
{
    QStringList names;
    // Metric::Count serves as the end mark, so the metrics must be numbered from 0 without gaps
    // and stand before it. A new metric in seconds then appears in the help of --cycle-hz by
    // itself.
    for (int k = 0; k < int(Metric::Count); ++k)
        if (isSecondsMetric(Metric(k)))
            names << metricName(Metric(k));
    return listed(names);
}

QString stepSummary()
{
    // Both names go into a single arg() call, which replaces %1 and %2 in one pass. With two
    // chained calls, a percent sign and digit in the first name could be taken for a place marker.
    return QStringLiteral(
               "One step test of N counts, sampled every prediv servo cycles. Prints one "
               "\"name value\" line per metric. Positions are the commanded step minus the "
               "error, in counts; times are in servo cycles. %1 and the other figures of the "
               "response are measured against its final value (the last sample); %2 against "
               "the commanded step, as are all figures under \"metrics_vs_command\" in JSON. "
               "A metric without a value prints \"-\" (null in JSON). A test whose end is not "
               "reported within 8 s counts as no reply when no sample came; otherwise the "
               "metrics of the samples received are printed and the limits apply. Files named "
               "by --csv and --save are checked before the port is opened and written after "
               "the test, unless the port cut it short; one that cannot be written makes the "
               "status 2 after the metrics are printed.")
        .arg(metricName(Metric::OvershootPct), metricName(Metric::OvershootVsCommandPct));
}

QList<OptionSpec> stepOptions()
{
    // The order matters beyond help: checkTargets goes through the options in this order, so --csv
    // is checked before --save, and a clash between them is reported when --save is reached. Flags
    // have nullptr as value and no accepts, so checkOptions has no text to judge for them.
    QList<OptionSpec> options = {
        stepOption("Step size in counts; a negative N steps backwards."),
        predivOption(),
        {"cycle-hz", "F",
         QStringLiteral("Servo cycles per second: adds %1 and takes the integrals over "
                        "seconds.")
             .arg(secondsMetrics()),
         QStringLiteral("a positive number"), isCycleRate},
        {"csv", "FILE",
         QStringLiteral("Writes %1 per sample (ms with --cycle-hz).")
             .arg(QLatin1String(RunsCsvColumns)),
         QStringLiteral("a file name"), isNonEmpty, nullptr, false, Target::Csv},
        {"json", nullptr, QLatin1String(JsonHelp), {}},
        {"repeat", "N",
         QStringLiteral("Runs the step test N times with the same gains and prints each "
                        "metric's median with its min and max; JSON: {\"repeats\": N, "
                        "\"metrics\" (the medians), \"metrics_range\" (each metric's "
                        "[min, max]), \"runs\" (each run as one step prints it), ...}. The "
                        "limits judge the medians; --csv and --save keep every run, --save as "
                        "one repeat group. A single run's figure is one draw: compare gains by "
                        "their medians and say \"within noise\" where the ranges overlap."),
         QStringLiteral("an integer from 1 to 100"), isRepeatCount},
    };
    // Each row of stepThresholds() becomes one option here, so a new limit needs a row there and
    // no edit in this list.
    for (const Threshold &t : stepThresholds())
        options << limit(t);
    // The nullptr and false stand for no default and not required, and are there to reach the
    // target field. Target::Session sends the path to checkSessionTarget, while --csv goes to
    // checkCsvTarget. An option that writes a file but leaves target at None would skip both the
    // check for a writable file and the one for two equal names.
    options << OptionSpec{"save", "SESSION.json",
                          QStringLiteral("Appends the run (samples, parameters, how it ended) to "
                                         "a Velmor session file, created when missing."),
                          QStringLiteral("a file name"), isNonEmpty, nullptr, false,
                          Target::Session}
            << OptionSpec{"suggest", nullptr,
                          QStringLiteral("Also suggests gains from the run, as suggest does "
                                         "(under \"suggestion\" in JSON); status 1 when the run "
                                         "cannot be identified."),
                          {}};
    return options;
}

} // namespace

// limit() copies the option and value pointers into OptionSpec without copying the text, so they
// have to point to strings that last, as these literals do.
const QList<Threshold> &stepThresholds()
{
    // Each limit compares the metric of that name, as step prints it.
    static const QList<Threshold> thresholds = {
        {"max-overshoot", "PCT", Metric::OvershootPct},
        {"max-settling", "CYCLES", Metric::SettlingTime},
        {"max-sse", "COUNTS", Metric::SteadyStateError},
        {"max-itae", "X", Metric::Itae},
    };
    return thresholds;
}

// --port is the one required entry and the others have defaults, so each has a value once
// checkOptions has passed: with --port alone the line is 115200, 8, N, 1. run reads these options
// by name to fill the Context, so renaming one here means changing it there too.
const QList<OptionSpec> &portOptions()
{
    static const QList<OptionSpec> options = {
        {"port", "PATH", "The controller's serial device.", "a device path", isNonEmpty, nullptr,
         true},
        {"baud", "BAUD", "Line speed.", "a positive integer", isPositiveInt, "115200"},
        {"data", "BITS", "Data bits.", "a positive integer", isPositiveInt, "8"},
        {"parity", "N|E|O", "Parity.", "N, E or O", isParity, "N"},
        {"stop", "1|2", "Stop bits.", "1 or 2", isStopBits, "1"},
    };
    return options;
}

const QList<Command> &commands()
{
    // The two numbers after the synopsis are the fewest and most arguments: write has 1 and -1, so
    // one NAME=VALUE or more, and runs has 1 and 1, so exactly one FILE. Two commands may give the
    // same option different defaults, because the parser is told none and Context::value looks in
    // the command's own row: --max-overshoot is 5 for tune when not given and has no value for
    // step. Context keeps a reference to a row, so the table has to outlive the handler's run,
    // which static ensures.
    static const QList<Command> table = {
        {"read", "", 0, 0,
         "The controller's settings, one \"name value\" line each: p i d ff0 ff1 deadband "
         "max-output max-fault multiplier ticks encoder (x2 or x4).",
         true,
         {{"json", nullptr, JsonHelp, {}}},
         readCommand},
        {"write", "NAME=VALUE ...", 1, -1,
         "Reads the settings, changes the named ones, writes all eleven, reads them back and "
         "prints what was read back. Values are checked before the port is opened: decimals "
         "with '.', integers for multiplier and ticks, x2 or x4 for encoder. The listing must "
         "hold all eleven, each usable as listed or named here; otherwise nothing is written.",
         true,
         {{"json", nullptr,
           "Prints {\"written\", \"read_back\", \"mismatches\", \"unacknowledged\"}.", {}}},
         writeCommand},
        {"poll", "", 0, 0,
         "N live samples, one every MS milliseconds: \"k error output\" with k from 1, \"-\" "
         "for a value the reply lacked.",
         true,
         {{"interval", "MS", "Milliseconds from one poll to the next.",
           "an integer from 5 to 2147483647", isPollInterval, "250"},
          {"count", "N", "Number of polls.", "an integer from 1 to 2147483647", isPollCount,
           "10"},
          {"csv", "FILE",
           QStringLiteral("Also writes %1 per poll, seconds counted from the first poll. FILE "
                          "is replaced once every poll is done.")
               .arg(QLatin1String(PollCsvColumns)),
           "a file name", isNonEmpty, nullptr, false, Target::Csv}},
         pollCommand},
        {"step", "", 0, 0, stepSummary(), true, stepOptions(), stepCommand},
        {"tune", "", 0, 0,
         QStringLiteral(
             "Tunes P and D on the controller with step tests: a run with the current gains, "
             "gains designed on the drive identified from it, then small moves around the "
             "best run. No gain changes by more than 30 % from one run to the next and only "
             "changed gains are written. A run is rejected on a fault, an overshoot past the "
             "command beyond the limit (or deadband + 1 count), a third of its outputs at the "
             "clamp, or an error still swinging in its last third. Prints each run as it goes "
             "(its overshoot as %1) and the result last. Two rejected runs in a row or a lost "
             "device end the tuning with the starting gains written back, and so do SIGINT (Ctrl-C), "
             "SIGTERM and SIGHUP, which exit with 128 + the signal's number (130, 143, 129). "
             "Runs are named as the runs panel names them (\"run 15, tune 11/12\", the number "
             "in the --save file). Exit status 0 when "
             "gains at least as good as the starting ones were found (and kept, or restored "
             "with --restore), 1 when none were (starting gains restored), 2 for usage, port "
             "or device errors.")
             .arg(metricName(Metric::OvershootVsCommandPct)),
         true,
         {stepOption("Step size in counts of every test."),
          predivOption(),
          {"budget", "N",
           "Step tests at most, every repeat included: the starting gains are run 3 times and "
           "checked at a tenth of the step, and so is a trial before it may be kept.",
           "an integer from 2 to 100", isTuneBudget, "20"},
          {"max-overshoot", "PCT",
           QStringLiteral("Overshoot allowed past the command (%1), in percent of the step.")
               .arg(metricName(Metric::OvershootVsCommandPct)),
           "a number of at least 0", isLimit, "5"},
          {"keep", nullptr, "Leaves the best gains found on the controller (the default).", {}},
          {"restore", nullptr, "Writes the starting gains back at the end.", {}},
          {"json", nullptr,
           "Prints one object: {\"runs\", \"end\", \"reason\", \"start\", \"best\", "
           "\"writes\", \"improved\" (every run of the best trial beat the start's best run), "
           "\"improved_because\" (that, or which spread it could not beat), \"restored\", "
           "\"kept\"}; each run's metrics under the names step prints, its \"number\" and "
           "\"tag\" as runs --json gives them.",
           {}},
          {"save", "SESSION.json",
           "Appends every run to a Velmor session file, created when missing.", "a file name",
           isNonEmpty, nullptr, false, Target::Session}},
         tuneCommand},
        {"runs", "FILE", 1, 1,
         "Lists the runs of a Velmor session file with their parameters and metrics, under "
         "the names step prints; times in seconds as well when the file has a servo rate. "
         "Needs no port.",
         false,
         {{"json", nullptr, "Prints one object: {\"servo_rate_hz\", \"baseline\", \"runs\"}.",
           {}}},
         runsCommand},
        {"suggest", "", 0, 0,
         "Identifies the drive from one run of a Velmor session file (with a load, play or a "
         "compliant coupling where the run shows one) and suggests gains: recommended, "
         "conservative and the run's own, each with the step test predicted on the model (the "
         "names step prints), its spread over the models that fit about as well, the loop's "
         "margins and the limits that hold the gains; and what the run shows by itself. Where "
         "the model does not explain the run well enough there is no recommended set: the "
         "reason, what to try and status 1. Needs no port.",
         false,
         {{"from", "SESSION.json", "The session file.", "a file name", isNonEmpty, nullptr, true},
          {"run", "N", "The run's number in the file.", "a positive integer", isPositiveInt,
           nullptr, true},
          {"json", nullptr,
           "Prints {\"findings\", \"law_check\", \"model\", \"suggestions\"}, recommended "
           "first; with \"error\" (and \"advice\") when there is no recommended set.",
           {}}},
         suggestCommand},
    };
    return table;
}

const Command *findCommand(const QString &name)
{
    // The whole name must match, including case: neither "Step" nor "st" finds step. An unknown
    // name gives nullptr, which run turns into a usage error. A name used twice would find the
    // first row only.
    for (const Command &command : commands())
        if (name == QLatin1String(command.name))
            return &command;
    return nullptr;
}

} // namespace velmor::cli
