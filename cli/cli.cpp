#include "cli/cli.h"

#include "serial/connection.h"
#include "serial/convert.h"
#include "serial/protocol.h"
#include "session/controller.h"
#include "session/servo_params.h"
#include "session/session_file.h"
#include "session/step_run.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTextStream>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace velmor::cli {

namespace {

const char Usage[] =
    "Usage: velmor-cli --port PATH [--baud 115200] [--data 8] [--parity N] [--stop 1]\n"
    "                  COMMAND ...\n"
    "\n"
    "Reads, writes and tests a servo controller on a serial port, for test rigs and scripts.\n"
    "Options may come before or after the command word.\n"
    "\n"
    "Commands:\n"
    "  read [--json]\n"
    "      The controller's settings, one \"name value\" line each: p i d ff0 ff1 deadband\n"
    "      max-output max-fault multiplier ticks encoder (x2 or x4). --json prints one\n"
    "      object, numbers as numbers.\n"
    "  write NAME=VALUE ... [--json]\n"
    "      Reads the settings, changes the named ones, writes all eleven, reads them back\n"
    "      and prints what was read back. Values are checked before the port is opened:\n"
    "      decimals with '.', integers for multiplier and ticks, x2 or x4 for encoder.\n"
    "      The listing must hold all eleven, each usable as listed or named here;\n"
    "      otherwise nothing is written.\n"
    "      --json prints {\"written\", \"read_back\", \"mismatches\", \"unacknowledged\"}.\n"
    "  poll [--interval MS] [--count N] [--csv FILE]\n"
    "      N live samples (default 10), one every MS milliseconds (default 250, at least\n"
    "      5): \"k error output\" with k from 1, \"-\" for a value the reply lacked.\n"
    "      --csv also writes k,error,output per poll.\n"
    "  step --step N [--prediv N] [--cycle-hz F] [--csv FILE] [--json]\n"
    "       [--max-overshoot PCT] [--max-settling CYCLES] [--max-sse COUNTS] [--max-itae X]\n"
    "       [--save SESSION.json]\n"
    "      One step test of N counts, sampled every prediv servo cycles (1..200, default\n"
    "      1). |N| must be at least 2; a negative N is sent as is and steps backwards.\n"
    "      Prints one \"name value\" line per metric (--json: one object). Positions are\n"
    "      counts relative to the first sample; times are in servo cycles. --cycle-hz F\n"
    "      (servo cycles per second) adds the times in seconds (rise_time_s,\n"
    "      settling_time_s, peak_time_s) and takes the integrals over seconds. A metric\n"
    "      without a value prints \"-\" (null in JSON). --csv writes\n"
    "      k,cycles,seconds,error,output,position per sample.\n"
    "      Thresholds: a metric above its limit, or without a value, fails the run\n"
    "      (overshoot_pct, settling_time, |steady_state_error|, itae).\n"
    "      A test whose end is not reported within 8 s counts as no reply when no sample\n"
    "      came; otherwise the metrics of the samples received are printed and the\n"
    "      thresholds apply.\n"
    "      --save appends the run (samples, parameters, how it ended) to a Velmor session\n"
    "      file, created when missing; a file that cannot be read or written is left as\n"
    "      it was, and the status is 2 after the metrics are printed.\n"
    "  --help, --version\n"
    "\n"
    "Line settings: baud and data bits are integers, parity N, E or O, stop bits 1 or 2.\n"
    "Numbers are read and printed with '.' whatever the system's language.\n"
    "\n"
    "Exit status:\n"
    "  0  done, every threshold met\n"
    "  1  a threshold failed, or a written value was not acknowledged or did not read back\n"
    "     the same\n"
    "  2  usage error, a port that does not open, no reply from the controller in time\n"
    "     (2 s for the settings listing, 8 s for a step test), the port lost, or a\n"
    "     session file not written\n";

// Options each command accepts besides the port and line settings.
struct CommandOptions {
    const char *command;
    QStringList options;
};

const CommandOptions Commands[] = {
    {"read", {"json"}},
    {"write", {"json"}},
    {"poll", {"interval", "count", "csv"}},
    {"step",
     {"step", "prediv", "cycle-hz", "csv", "json", "max-overshoot", "max-settling", "max-sse",
      "max-itae", "save"}},
};

const QStringList GlobalOptions = {"port", "baud", "data", "parity", "stop", "help", "version"};

struct Context {
    QCommandLineParser &parser;
    QString command;
    QStringList arguments; // after the command word
    QString port;
    LineSettings line;
    QTextStream &out;
    QTextStream &err;

    int fail(int status, const QString &message) const
    {
        err << "velmor-cli: " << message << Qt::endl;
        return status;
    }
    void note(const QString &message) const { err << "velmor-cli: " << message << Qt::endl; }
    int usage(const QString &message) const
    {
        err << "velmor-cli: " << message << "\n\n" << Usage;
        err.flush();
        return ExitError;
    }
};

QString numberText(double v)
{
    return QString::number(v, 'f', QLocale::FloatingPointShortest);
}

QString openErrorText(int err, const LineSettings &line)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: add yourself to the dialout group");
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("no such device");
    case EBUSY:
        return QStringLiteral("busy: another program holds it");
    case ENOTTY:
        return QStringLiteral("not a serial device");
    case EINVAL:
        return QStringLiteral("the port refused the line settings %1 %2 %3 %4")
            .arg(line.baudRate)
            .arg(line.dataBits)
            .arg(QLatin1Char(line.parity))
            .arg(line.stopCode == 0 ? 1 : 2);
    default:
        return QString::fromLocal8Bit(std::strerror(err));
    }
}

int openPort(Controller &controller, const Context &ctx)
{
    if (const int err = controller.open(ctx.port, ctx.line))
        return ctx.fail(
            ExitError,
            QStringLiteral("cannot open %1: %2").arg(ctx.port, openErrorText(err, ctx.line)));
    return ExitOk;
}

bool anySeen(const ServoParams &params)
{
    return std::any_of(params.seen.begin(), params.seen.end(), [](bool seen) { return seen; });
}

QStringList missingNames(const ServoParams &params)
{
    QStringList names;
    for (int k = 0; k < ParamCount; ++k)
        if (!params.seen[size_t(k)])
            names.append(paramName(SettingKey(k)));
    return names;
}

// The keys a listing carried, as read --json prints them.
QJsonObject listedJson(const ServoParams &params)
{
    QJsonObject json = paramsToJson(params);
    for (const QString &name : missingNames(params))
        json.remove(name);
    return json;
}

QString listedText(const ServoParams &params, SettingKey key)
{
    const QString &text = params.value(key);
    if (key == SettingKey::EncoderMode) {
        if (text == QLatin1String("0"))
            return QStringLiteral("x2");
        if (text == QLatin1String("1"))
            return QStringLiteral("x4");
    }
    return text;
}

void printListing(const Context &ctx, const ServoParams &params)
{
    for (int k = 0; k < ParamCount; ++k)
        if (params.seen[size_t(k)])
            ctx.out << paramName(SettingKey(k)) << ' ' << listedText(params, SettingKey(k)) << '\n';
}

void printJson(const Context &ctx, const QJsonObject &object)
{
    ctx.out << QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Reads the settings; a listing without any setting is no reply.
int readListing(Controller &controller, const Context &ctx, ServoParams &params,
                const QString &what = QStringLiteral("settings listing"))
{
    params = controller.readSettings();
    if (!anySeen(params))
        return ctx.fail(ExitError, QStringLiteral("no reply: the controller sent no %1 "
                                                  "within the deadline")
                                       .arg(what));
    return ExitOk;
}

int incompleteListing(const Context &ctx, const ServoParams &params)
{
    return ctx.fail(ExitError, QStringLiteral("incomplete listing: %1 missing")
                                   .arg(missingNames(params).join(QLatin1Char(' '))));
}

std::optional<int32_t> intOption(const Context &ctx, const QString &name)
{
    return parseInt32(ctx.parser.value(name).toStdString());
}

std::optional<double> numberOption(const Context &ctx, const QString &name)
{
    const auto number = parseDecimal(trimControl(ctx.parser.value(name).toStdString()));
    if (!number || !std::isfinite(number->value))
        return std::nullopt;
    return number->value;
}

bool openCsv(const Context &ctx, QFile &file)
{
    if (!ctx.parser.isSet(QStringLiteral("csv")))
        return true;
    file.setFileName(ctx.parser.value(QStringLiteral("csv")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return true;
    ctx.note(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    return false;
}

// ---- read ----

int readCommand(const Context &ctx)
{
    if (!ctx.arguments.isEmpty())
        return ctx.usage(QStringLiteral("read takes no arguments"));
    Controller controller;
    ServoParams params;
    if (const int status = openPort(controller, ctx))
        return status;
    if (const int status = readListing(controller, ctx, params))
        return status;
    if (ctx.parser.isSet(QStringLiteral("json")))
        printJson(ctx, listedJson(params));
    else
        printListing(ctx, params);
    return missingNames(params).isEmpty() ? ExitOk : incompleteListing(ctx, params);
}

// ---- write ----

int writeCommand(const Context &ctx)
{
    if (ctx.arguments.isEmpty())
        return ctx.usage(QStringLiteral("write needs at least one NAME=VALUE"));
    Controller controller;
    const QString group = controller.groupSeparator();
    ServoParams changes;
    for (const QString &argument : ctx.arguments) {
        const qsizetype eq = argument.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return ctx.usage(QStringLiteral("expected NAME=VALUE, not '%1'").arg(argument));
        const QString name = argument.left(eq);
        const QString value = argument.mid(eq + 1);
        const auto key = paramByName(name);
        if (!key)
            return ctx.usage(QStringLiteral("unknown parameter '%1'").arg(name));
        if (changes.hasSeen(*key))
            return ctx.usage(QStringLiteral("%1 given twice").arg(name));
        if (*key == SettingKey::EncoderMode) {
            if (value != QLatin1String("x2") && value != QLatin1String("x4"))
                return ctx.usage(QStringLiteral("encoder: x2 or x4, not '%1'").arg(value));
            changes.set(*key,
                        value == QLatin1String("x2") ? QStringLiteral("0") : QStringLiteral("1"));
            continue;
        }
        if (buildParameterCommand(*key, value, group).defaulted) {
            const bool integer = *key == SettingKey::Multiplier || *key == SettingKey::Ticks;
            return ctx.usage(QStringLiteral("%1: '%2' is not %3")
                                 .arg(name, value,
                                      integer ? QStringLiteral("an integer")
                                              : QStringLiteral("a decimal number")));
        }
        changes.set(*key, value);
    }

    ServoParams params;
    if (const int status = openPort(controller, ctx))
        return status;
    if (const int status = readListing(controller, ctx, params))
        return status;
    // Writing all eleven would send 0 for a setting the controller did not list.
    if (!missingNames(params).isEmpty())
        return incompleteListing(ctx, params);
    // Nor may a listed text that is no number of its kind turn into 0 unasked.
    for (int k = 0; k < ParamCount; ++k) {
        const auto key = SettingKey(k);
        const QString &text = params.value(key);
        const bool usable = key == SettingKey::EncoderMode
                                ? text == QLatin1String("0") || text == QLatin1String("1")
                                : !buildParameterCommand(key, text, group).defaulted;
        if (!usable && !changes.hasSeen(key))
            return ctx.fail(ExitError,
                            QStringLiteral("the controller listed %1 as '%2', which cannot be "
                                           "written back: give %1=VALUE as well")
                                .arg(paramName(key), text));
    }

    ServoParams written = params;
    for (int k = 0; k < ParamCount; ++k)
        if (changes.seen[size_t(k)])
            written.set(SettingKey(k), changes.values[size_t(k)]);
    const WriteReport report = controller.writeParams(written);
    if (!report.sent)
        return ctx.fail(ExitError, QStringLiteral("port lost before the write"));
    ServoParams back;
    if (const int status =
            readListing(controller, ctx, back, QStringLiteral("settings listing after the write")))
        return status;

    const QStringList sentCommands = paramCommands(written, group);
    const QStringList backCommands = paramCommands(back, group);
    QJsonArray mismatches, unacknowledged;
    for (int k = 0; k < ParamCount; ++k) {
        const auto key = SettingKey(k);
        if (back.hasSeen(key) && sentCommands[k] == backCommands[k])
            continue;
        mismatches.append(paramName(key));
        ctx.note(back.hasSeen(key)
                     ? QStringLiteral("%1: wrote %2, read back %3")
                           .arg(paramName(key), listedText(written, key), listedText(back, key))
                     : QStringLiteral("%1: wrote %2, missing from the read-back")
                           .arg(paramName(key), listedText(written, key)));
    }
    for (int k = 0; k < sentCommands.size(); ++k) {
        const bool acked = k < report.results.size() && report.results[k].acknowledged;
        if (acked)
            continue;
        unacknowledged.append(sentCommands[k]);
        ctx.note(QStringLiteral("not acknowledged: %1").arg(sentCommands[k]));
    }

    if (ctx.parser.isSet(QStringLiteral("json"))) {
        QJsonObject json;
        json.insert(QStringLiteral("written"), paramsToJson(written));
        json.insert(QStringLiteral("read_back"), listedJson(back));
        json.insert(QStringLiteral("mismatches"), mismatches);
        json.insert(QStringLiteral("unacknowledged"), unacknowledged);
        printJson(ctx, json);
    } else {
        printListing(ctx, back);
    }
    return mismatches.isEmpty() && unacknowledged.isEmpty() ? ExitOk : ExitFailed;
}

// ---- poll ----

int pollCommand(const Context &ctx)
{
    if (!ctx.arguments.isEmpty())
        return ctx.usage(QStringLiteral("poll takes no arguments"));
    int32_t interval = 250;
    if (ctx.parser.isSet(QStringLiteral("interval"))) {
        const auto ms = intOption(ctx, QStringLiteral("interval"));
        if (!ms)
            return ctx.usage(QStringLiteral("--interval: an integer number of milliseconds"));
        interval = std::max<int32_t>(*ms, 5);
    }
    int32_t count = 10;
    if (ctx.parser.isSet(QStringLiteral("count"))) {
        const auto n = intOption(ctx, QStringLiteral("count"));
        if (!n || *n < 1)
            return ctx.usage(QStringLiteral("--count: an integer of at least 1"));
        count = *n;
    }
    QFile csvFile;
    if (!openCsv(ctx, csvFile))
        return ExitError;
    QTextStream csv(&csvFile);
    if (csvFile.isOpen())
        csv << "k,error,output\n";

    Controller controller;
    if (const int status = openPort(controller, ctx))
        return status;
    bool replied = false;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t k = 1; k <= count; ++k) {
        // Polls keep to the schedule however long each reply took.
        if (k > 1)
            std::this_thread::sleep_until(start +
                                          std::chrono::milliseconds(int64_t(k - 1) * interval));
        const std::optional<PollSample> sample = controller.poll();
        if (!sample)
            return ctx.fail(ExitError, QStringLiteral("port lost"));
        replied = replied || sample->hasError || sample->hasOutput;
        const QString error = sample->hasError ? QString::number(sample->error) : QString();
        const QString output = sample->hasOutput ? numberText(sample->output) : QString();
        ctx.out << k << ' ' << (sample->hasError ? error : QStringLiteral("-")) << ' '
                << (sample->hasOutput ? output : QStringLiteral("-")) << Qt::endl;
        if (csvFile.isOpen())
            csv << k << ',' << error << ',' << output << '\n';
    }
    if (!replied)
        return ctx.fail(ExitError, QStringLiteral("no reply: no poll was answered"));
    return ExitOk;
}

// ---- step ----

struct Threshold {
    const char *option;
    const char *metric;
    double (*value)(const StepMetrics &);
};

const Threshold Thresholds[] = {
    {"max-overshoot", "overshoot_pct",
     [](const StepMetrics &m) { return m.byLastSample.overshootPct; }},
    {"max-settling", "settling_time",
     [](const StepMetrics &m) { return m.byLastSample.settlingTime; }},
    {"max-sse", "steady_state_error",
     [](const StepMetrics &m) { return std::abs(m.steadyStateError); }},
    {"max-itae", "itae", [](const StepMetrics &m) { return m.itae; }},
};

void writeStepCsv(QFile &file, const StepRun &run, double cycleSeconds)
{
    QTextStream csv(&file);
    csv << "k,cycles,seconds,error,output,position\n";
    const size_t rows = std::max(run.error.size(), run.output.size());
    for (size_t k = 0; k < rows; ++k) {
        const qulonglong cycles = qulonglong(k) * qulonglong(run.prediv);
        csv << qulonglong(k) << ',' << cycles << ',';
        if (cycleSeconds > 0)
            csv << numberText(double(cycles) * cycleSeconds);
        csv << ',';
        if (k < run.error.size())
            csv << run.error[k];
        csv << ',';
        if (k < run.output.size())
            csv << numberText(run.output[k]);
        csv << ',';
        // step - e[k] - (step - e[0]), without overflowing 32 bits
        if (k < run.error.size())
            csv << qlonglong(run.error[0]) - qlonglong(run.error[k]);
        csv << '\n';
    }
}

int stepCommand(const Context &ctx)
{
    if (!ctx.arguments.isEmpty())
        return ctx.usage(QStringLiteral("step takes no arguments"));
    if (!ctx.parser.isSet(QStringLiteral("step")))
        return ctx.usage(QStringLiteral("step needs --step N"));
    const auto step = intOption(ctx, QStringLiteral("step"));
    if (!step || (*step > -2 && *step < 2))
        return ctx.usage(QStringLiteral("--step: an integer with |N| >= 2"));
    int32_t prediv = 1;
    if (ctx.parser.isSet(QStringLiteral("prediv"))) {
        const auto p = intOption(ctx, QStringLiteral("prediv"));
        if (!p || *p < 1 || *p > 200)
            return ctx.usage(QStringLiteral("--prediv: an integer from 1 to 200"));
        prediv = *p;
    }
    double cycleSeconds = 0;
    if (ctx.parser.isSet(QStringLiteral("cycle-hz"))) {
        const auto hz = numberOption(ctx, QStringLiteral("cycle-hz"));
        if (!hz || !(*hz > 0) || !std::isfinite(1.0 / *hz))
            return ctx.usage(QStringLiteral("--cycle-hz: a positive number"));
        cycleSeconds = 1.0 / *hz;
    }
    QList<QPair<const Threshold *, double>> limits;
    for (const Threshold &t : Thresholds) {
        const QString option = QLatin1String(t.option);
        if (!ctx.parser.isSet(option))
            continue;
        const auto limit = numberOption(ctx, option);
        if (!limit || *limit < 0)
            return ctx.usage(QStringLiteral("--%1: a number of at least 0").arg(option));
        limits.append({&t, *limit});
    }
    const bool save = ctx.parser.isSet(QStringLiteral("save"));
    const QString sessionPath = ctx.parser.value(QStringLiteral("save"));
    if (save && sessionPath.isEmpty())
        return ctx.usage(QStringLiteral("--save: a file name"));
    QFile csvFile;
    if (!openCsv(ctx, csvFile))
        return ExitError;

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
    request.prediv = prediv;
    request.step = *step;
    request.autoFwRw = false;
    request.params = params;
    const StepRun run = controller.runStepTest(request);
    const bool noSample = run.error.empty() && run.output.empty();
    if (noSample && run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (noSample && run.ended != RunEnd::End)
        return ctx.fail(ExitError, QStringLiteral("no reply: no sample of the step test "
                                                  "within the deadline"));

    const StepMetrics m = computeStepMetrics(stepResponse(run), cycleSeconds);
    const QList<QPair<QString, double>> metrics = namedMetrics(m);
    if (csvFile.isOpen())
        writeStepCsv(csvFile, run, cycleSeconds);
    if (ctx.parser.isSet(QStringLiteral("json"))) {
        QJsonObject json;
        json.insert(QStringLiteral("step"), run.step);
        json.insert(QStringLiteral("prediv"), run.prediv);
        json.insert(QStringLiteral("samples"), m.samples);
        json.insert(QStringLiteral("ended"), runEndName(run.ended));
        json.insert(QStringLiteral("parameters"), listedJson(params));
        json.insert(QStringLiteral("metrics"), namedMetricsJson(m));
        QJsonObject vsCommand = stepInfoJson(m.byCommand);
        vsCommand.insert(QStringLiteral("final_value"), jsonNumber(m.byCommand.finalValue));
        json.insert(QStringLiteral("metrics_vs_command"), vsCommand);
        json.insert(QStringLiteral("fault"), m.fault);
        json.insert(QStringLiteral("cut_short"), m.cutShort);
        printJson(ctx, json);
    } else {
        for (const auto &[name, value] : metrics)
            ctx.out << name << ' ' << (std::isnan(value) ? QStringLiteral("-") : numberText(value))
                    << '\n';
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
    bool met = true;
    for (const auto &[threshold, limit] : limits) {
        const double value = threshold->value(m);
        // A metric without a value cannot be shown to meet its limit.
        if (value <= limit)
            continue;
        met = false;
        const QString metric = QLatin1String(threshold->metric);
        const QString option = QLatin1String(threshold->option);
        ctx.note(std::isnan(value)
                     ? QStringLiteral("threshold failed: %1 has no value (--%2 %3)")
                           .arg(metric, option, numberText(limit))
                     : QStringLiteral("threshold failed: %1 %2 > %3 (--%4)")
                           .arg(metric, numberText(value), numberText(limit), option));
    }
    // Whatever the thresholds said, the run is kept: it is what happened.
    const QString saveError =
        save ? appendRunToSession(sessionPath, run, m.cycleSeconds > 0 ? 1 / m.cycleSeconds : 0)
             : QString();
    if (!saveError.isEmpty())
        ctx.note(QStringLiteral("run not saved: %1").arg(saveError));
    if (run.ended == RunEnd::PortLost)
        return ctx.fail(ExitError, QStringLiteral("port lost during the step test"));
    if (!saveError.isEmpty())
        return ExitError;
    return met ? ExitOk : ExitFailed;
}

} // namespace

int run(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // Scripts get the same number format whatever the system's language: '.' as the decimal
    // point in what is written, read and printed.
    QLocale::setDefault(QLocale::c());

    QCommandLineParser parser;
    const auto valued = [](const char *name, const char *value) {
        return QCommandLineOption(QLatin1String(name), QString(), QLatin1String(value));
    };
    parser.addOptions({
        valued("port", "PATH"),
        valued("baud", "BAUD"),
        valued("data", "BITS"),
        valued("parity", "N|E|O"),
        valued("stop", "1|2"),
        QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}),
        QCommandLineOption(QStringLiteral("version")),
        QCommandLineOption(QStringLiteral("json")),
        valued("interval", "MS"),
        valued("count", "N"),
        valued("csv", "FILE"),
        valued("step", "N"),
        valued("prediv", "N"),
        valued("cycle-hz", "F"),
        valued("max-overshoot", "PCT"),
        valued("max-settling", "CYCLES"),
        valued("max-sse", "COUNTS"),
        valued("max-itae", "X"),
        valued("save", "SESSION.json"),
    });

    Context ctx{parser, {}, {}, {}, {}, out, err};
    if (!parser.parse(arguments))
        return ctx.usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out << Usage;
        return ExitOk;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out << "velmor-cli " VELMOR_VERSION "\n";
        return ExitOk;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return ctx.usage(QStringLiteral("no command given"));
    ctx.command = positional.first();
    ctx.arguments = positional.mid(1);
    const CommandOptions *command = nullptr;
    for (const CommandOptions &c : Commands)
        if (ctx.command == QLatin1String(c.command))
            command = &c;
    if (!command)
        return ctx.usage(QStringLiteral("unknown command '%1'").arg(ctx.command));
    for (const QString &name : parser.optionNames())
        if (!GlobalOptions.contains(name) && !command->options.contains(name))
            return ctx.usage(QStringLiteral("--%1 does not apply to %2").arg(name, ctx.command));

    ctx.port = parser.value(QStringLiteral("port"));
    if (ctx.port.isEmpty())
        return ctx.usage(QStringLiteral("--port PATH is required"));
    const QString baud = parser.isSet(QStringLiteral("baud")) ? parser.value(QStringLiteral("baud"))
                                                              : QStringLiteral("115200");
    const QString data = parser.isSet(QStringLiteral("data")) ? parser.value(QStringLiteral("data"))
                                                              : QStringLiteral("8");
    const QString parity = parser.isSet(QStringLiteral("parity"))
                               ? parser.value(QStringLiteral("parity"))
                               : QStringLiteral("N");
    const QString stop = parser.isSet(QStringLiteral("stop")) ? parser.value(QStringLiteral("stop"))
                                                              : QStringLiteral("1");
    // The window's boxes offer only valid texts; here a typo must not fall back silently.
    if (toIntDef(baud, -1) <= 0)
        return ctx.usage(QStringLiteral("--baud: a positive integer"));
    if (toIntDef(data, -1) <= 0)
        return ctx.usage(QStringLiteral("--data: a positive integer"));
    if (parity.size() != 1 || !QStringLiteral("NEOneo").contains(parity))
        return ctx.usage(QStringLiteral("--parity: N, E or O"));
    if (stop != QLatin1String("1") && stop != QLatin1String("2"))
        return ctx.usage(QStringLiteral("--stop: 1 or 2"));
    ctx.line = parseLineSettings(baud, data, parity, stop);

    if (ctx.command == QLatin1String("read"))
        return readCommand(ctx);
    if (ctx.command == QLatin1String("write"))
        return writeCommand(ctx);
    if (ctx.command == QLatin1String("poll"))
        return pollCommand(ctx);
    return stepCommand(ctx);
}

} // namespace velmor::cli
