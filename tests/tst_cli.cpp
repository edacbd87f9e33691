/*
 * Starts the velmor-cli binary as a child process for nearly every check and judges it from
 * outside, by exit code, stdout, stderr and the files it leaves. Where real motion matters, a Sim
 * process plays the controller; where the exact bytes on the line or a broken connection matter, a
 * scripted PtyPeer does, and some tests need no controller. The expected exit codes form one
 * scheme: 0 for success, 1 when the work was done but the answer is negative, 2 when it was
 * refused or broke off. Results are cross-checked through the session library, so that printed
 * text, CSV and session file must agree. Both suggestion tests share one session file that
 * suggestSession() makes on first use.
 */
#include "app/run_cells.h"
#include "pty_peer.h"
#include "session/controller.h"
#include "session/run_export.h"
#include "session/run_suggestion.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/session_save.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <csignal>
#include <sys/stat.h>

// velmor-cli end to end: the program against the simulated controller on a pseudo-terminal.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order they are declared, and a slot named X_data
    // supplies the rows for X. A new test has to be declared here, or it is not run.
    void info_data();
    void info();
    void readPlainAndJson();
    void write_data();
    void write();
    void poll_data();
    void poll();
    void step_data();
    void step();
    void thresholds_data();
    void thresholds();
    void stepSavesSessionAndRunsListsIt();
    void stepRepeats();
    void overshootUnderEachName();
    void manPageNamesWhatIsWritten();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void targetRefusedBeforeSending_data();
    void targetRefusedBeforeSending();
    void filesUntouchedWhenPortDoesNotOpen_data();
    void filesUntouchedWhenPortDoesNotOpen();
    void csvNotWrittenForUnfinishedPoll();
    void csvWriteFailureGivesReason();
    void missingPort();
    void unusableListingIsNotWrittenBack();
    void silentController();
    void portLostDuringStep();
    void stepSuggests();
    void suggest_data();
    void suggest();

private:
    /// A session with run 1 made on the simulator by step --save --suggest --json (what it
    /// printed in stepSuggestOut_) and run 2 of 10 samples; made on first use.
    QString suggestSession();
    // Lives as long as the test object and is deleted with it. The file inside also serves as the
    // mark that the session has been made.
    QTemporaryDir suggestDir_;
    QByteArray stepSuggestOut_;
    // Stays -1 until suggestSession() has run the program, a value that cannot pass for the 0
    // stepSuggests expects.
    int stepSuggestExit_ = -1;
};

namespace {

// The order matters: entry k is the name of SettingKey(k), so tests index this list and
// ServoParams::values with the same k. The encoder must stay last, because readPlainAndJson ends
// its numeric loop one short of the end.
const QStringList Names = {"p",          "i",         "d",          "ff0",   "ff1",    "deadband",
                           "max-output", "max-fault", "multiplier", "ticks", "encoder"};

// Used in two ways: as a set, sorted before comparing with JSON keys, and as a count, since the
// text output has one line per metric. The metrics in seconds that --cycle-hz adds are left out
// and appended in step().
const QStringList MetricKeys = {
    "rise_time", "settling_time", "overshoot_pct", "undershoot_pct",     "peak",
    "peak_time", "settling_min",  "settling_max",  "steady_state_error", "iae",
    "ise",       "itae",          "itae_deadband", "tail_rms",           "clamp_share",
    "settling_time_deadband", "overshoot_vs_command_pct", "itae_moving", "settling_time_hunt",
    "tail_spread", "limit_cycle_amplitude", "limit_cycle_period"};

// A default Run means the program did not end by itself. Its exit code of -1 equals none of the
// codes the tests expect, so a crash or a hang fails at the first comparison.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the program has ended, so a test that must act while it runs, such as by hanging up
// the line, starts its own QProcess instead.
Run runCli(const QStringList &args)
{
    // Destroying a QProcess kills a child that still runs, so the early return below leaves no
    // hung program behind.
    QProcess p;
    p.start(QStringLiteral(VELMOR_CLI), args);
    Run r;
    // A cap for a hung command, not a speed goal: the sanitizer build is many times slower.
    if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    // Read only after a normal exit; after a crash the exit code has no meaning.
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The simulated controller, fast enough that a step test takes a few tens of milliseconds; or
// on its steps clock, where the same commands give the same samples on any machine.
class Sim {
public:
    // Returns once the simulator has printed its port, so a test can pass port() on at once. If it
    // does not start or prints nothing, port() stays empty and the checks of the test using it
    // fail.
    explicit Sim(const QStringList &args = {"--speed", "20", "--seed", "5"})
    {
        process_.start(QStringLiteral(VELMOR_SIM), args);
        if (!process_.waitForStarted(5000))
            return;
        // One waitForReadyRead may deliver only part of a line, so this goes on until a full line
        // is there. It gives up after five seconds without new output.
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        // The first line the simulator prints is the path of its pseudo-terminal; the line end has
        // to go before the path can be an argument.
        port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    // Each Sim is a local of one test and ends with it, so gains written by one test do not reach
    // the next.
    ~Sim()
    {
        // processId() is 0 when the process is not running, and kill(0, ...) would signal the
        // whole process group, this test included.
        if (process_.processId() > 0)
            ::kill(pid_t(process_.processId()), SIGTERM);
        // Waits for the child to end after the signal, so that QProcess is not destroyed while it
        // still runs.
        process_.waitForFinished(5000);
    }
    QString port() const { return port_; }

    /// The settings listing as the session layer reads it, independently of the program.
    velmor::ServoParams listing() const
    {
        // Opened for this one call, so the tests call it before they start the program or after it
        // has ended, not while the program uses the same port.
        velmor::Controller c;
        // A port that does not open gives default parameters instead of an error. readPlainAndJson
        // guards against that by checking that the encoder mode was seen.
        if (c.open(port_, velmor::LineSettings{115200, 8, 'N', 0}) != 0)
            return {};
        return c.readSettings();
    }

private:
    QProcess process_;
    QString port_;
};

// Text that does not parse, or whose top level is not an object, gives an empty object. The tests
// can then look up keys directly, and the comparison of a key or value fails instead of the
// parsing.
QJsonObject jsonOf(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

// Empty parts are dropped, so the newline at the end adds no entry and size() is the number of
// lines with text.
QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The most significant digits of any number in the text.
int mostDigits(const QByteArray &text)
{
    // Captures the integer part and the fraction apart, since zeros at the end count differently
    // in each. The exponent of a number like 1e-07 is matched as a number of its own, here with
    // one digit.
    static const QRegularExpression number(QStringLiteral("-?(\\d+)(?:\\.(\\d+))?"));
    int most = 0;
    for (const auto &m : number.globalMatch(QString::fromUtf8(text))) {
        // Joined without the point, then stripped of leading zeros: -0.0125 gives 00125, then 125,
        // which is three digits.
        QString digits = m.captured(1) + m.captured(2);
        while (digits.startsWith('0'))
            digits.remove(0, 1);
        // Zeros at the end are dropped only after a decimal point: 2.500 counts two digits, while
        // 1000 keeps all four.
        if (!m.captured(2).isEmpty())
            while (digits.endsWith('0'))
                digits.chop(1);
        most = std::max(most, int(digits.size()));
    }
    return most;
}

// A file that cannot be opened gives a text of its own, so it is told apart from an empty file and
// a failed comparison shows what happened.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Replaces what the file held. The result has to be checked by the caller, as a test of files left
// alone proves nothing if they were not there to begin with.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Takes a copy, so the constant lists keep their order. QJsonObject returns its keys sorted, while
// the lists above are in the program's order, so both sides are sorted before comparing.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// A full listing as the controller frames it.
const QByteArray Listing = "(P)roportional gain = 1.00000\r\r\n"
                           "(I)ntegral gain = 0.00000\r\r\n"
                           "(D)erivative gain = 16.00000\r\r\n"
                           "FF(0) velocity feed-forward = 0.00000\r\r\n"
                           "FF(1) acceleration feed-forward = 0.00000\r\r\n"
                           "Dead(b)and = 2\r\r\n"
                           "(M)ax output = 255.00\r\r\n"
                           "Max (F)ault error = 1000\r\r\n"
                           "(X)PC cmd multiplier = 1\r\r\n"
                           "(T)icks per servo cycle = 10\r\r\n"
                           "E(n)coder mode = 1\r\r\n"
                           ">\r\r\n";

} // namespace

// Rows give only the start of stdout, which leaves the rest of a help text free to change.
void TestCli::info_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stdoutStart");
    QTest::newRow("help") << QStringList{"--help"} << QByteArray("Usage: velmor-cli --port PATH");
    // The newline is part of the expected start, so nothing may follow the version number on its
    // line.
    QTest::newRow("version") << QStringList{"--version"}
                             << QByteArray("velmor-cli " VELMOR_VERSION "\n");
    QTest::newRow("command help")
        << QStringList{"step", "--help"}
        << QByteArray("Usage: velmor-cli --port PATH step --step N [--prediv N]");
    // The usage of runs has no --port, unlike that of step above, because it works on a file.
    QTest::newRow("help of a command without port")
        << QStringList{"runs", "--help"} << QByteArray("Usage: velmor-cli runs FILE [--json]\n");
}

// None of these rows names a port, so help and version must work without one, and must keep stderr
// empty.
void TestCli::info()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stdoutStart);
    const Run r = runCli(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(stdoutStart), r.out.constData());
    QCOMPARE(r.err, QByteArray());
}

// Reads the settings through the session library first, then twice through the program, and
// expects the same values from all three.
void TestCli::readPlainAndJson()
{
    Sim sim;
    const velmor::ServoParams listed = sim.listing();
    QVERIFY(listed.hasSeen(velmor::SettingKey::EncoderMode));

    const Run plain = runCli({"--port", sim.port(), "read"});
    QCOMPARE(plain.exitCode, 0);
    const QStringList got = lines(plain.out);
    QCOMPARE(got.size(), Names.size());
    for (int k = 0; k < Names.size(); ++k) {
        // The encoder is the one setting the program renames: the listing holds a number, as
        // write_data shows with x2 listed as 0, while read prints x2 or x4.
        const QString value = k == int(velmor::SettingKey::EncoderMode) ? QStringLiteral("x4")
                                                                        : listed.values[size_t(k)];
        // Compared as text: the plain output must repeat the listing's own digits, not a number
        // parsed and printed again.
        QCOMPARE(got[k], Names[k] + ' ' + value);
    }

    // Options after the command word as well.
    const Run json = runCli({"read", "--json", "--port", sim.port()});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject o = jsonOf(json.out);
    QCOMPARE(sorted(o.keys()), sorted(Names));
    // Stops before the encoder, which is a string in JSON. The others are compared as numbers,
    // since JSON does not keep trailing zeros such as those of 16.00000.
    for (int k = 0; k < Names.size() - 1; ++k) {
        QVERIFY2(o[Names[k]].isDouble(), qPrintable(Names[k]));
        QCOMPARE(o[Names[k]].toDouble(), listed.values[size_t(k)].toDouble());
    }
    QCOMPARE(o["encoder"].toString(), QStringLiteral("x4"));
}

// Each row gives the assignments for one call, the names that should be reported as mismatched,
// and the listing expected afterwards.
void TestCli::write_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("mismatches");
    // Listing texts expected afterwards, by name; the others keep their values.
    QTest::addColumn<QStringList>("expected");

    // Expected values are in the listing's format, so p=2.5 comes back as 2.50000 and
    // max-output=200 as 200.00. The last two entries, ff1 and max-fault, are not assigned: they
    // show that a write leaves other settings as they were.
    QTest::newRow("several") << QStringList{"p=2.5",        "i=0.125",    "d=7",
                                            "ff0=0.5",      "deadband=3", "max-output=200",
                                            "multiplier=2", "ticks=12",   "encoder=x2"}
                             << 0 << QStringList{}
                             << QStringList{"p=2.50000",    "i=0.12500",     "d=7.00000",
                                            "ff0=0.50000",  "deadband=3",    "max-output=200.00",
                                            "multiplier=2", "ticks=12",      "encoder=0",
                                            "ff1=0.00000",  "max-fault=1000"};
    // The listing still shows 10 ticks after 0 was sent, hence exit code 1. The assignment after
    // it must take effect all the same, so one refused value does not stop the rest.
    QTest::newRow("refused by the controller")
        << QStringList{"ticks=0", "p=3"} << 1 << QStringList{"ticks"}
        << QStringList{"ticks=10", "p=3.00000"};
}

// Checks the program's own report first and then the simulator's listing, so a report that claims
// more than was done is noticed.
void TestCli::write()
{
    QFETCH(QStringList, assignments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, mismatches);
    QFETCH(QStringList, expected);
    Sim sim;
    const Run r = runCli(QStringList{"--port", sim.port(), "write", "--json"} + assignments);
    QCOMPARE(r.exitCode, exitCode);
    const QJsonObject o = jsonOf(r.out);
    QCOMPARE(o["mismatches"].toArray().toVariantList(),
             QJsonArray::fromStringList(mismatches).toVariantList());
    QCOMPARE(o["unacknowledged"].toArray().size(), 0);
    // Holds the full set of names and not just those assigned: a write covers all settings, with
    // the listed values standing in for the unassigned ones.
    QCOMPARE(sorted(o["written"].toObject().keys()), sorted(Names));
    // Without a mismatch both objects must be equal in every setting. With one they differ, and
    // stderr has to name the setting instead.
    if (mismatches.isEmpty())
        QCOMPARE(o["read_back"].toObject(), o["written"].toObject());
    for (const QString &name : mismatches)
        QVERIFY2(r.err.contains(name.toUtf8() + ": wrote"), r.err.constData());

    const velmor::ServoParams after = sim.listing();
    for (const QString &assignment : expected) {
        const QStringList nv = assignment.split('=');
        // The lookup gives an optional, which is checked before it is used, so a mistyped name in
        // a row fails here.
        const auto key = velmor::paramByName(nv[0]);
        QVERIFY(key);
        QCOMPARE(after.value(*key), nv[1]);
    }
}

// A single poll is the edge case: it has no interval to wait for, and its one row must carry the
// time 0.
void TestCli::poll_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
}

// Polls the simulator every 5 ms and holds three things against each other: the printed lines, the
// CSV rows and the schedule.
void TestCli::poll()
{
    QFETCH(int, count);
    Sim sim;
    QTemporaryDir dir;
    const QString csvPath = dir.filePath("poll.csv");
    const Run r = runCli({"--port", sim.port(), "poll", "--count", QString::number(count),
                          "--interval", "5", "--csv", csvPath});
    QCOMPARE(r.exitCode, 0);
    const QStringList got = lines(r.out);
    QCOMPARE(got.size(), count);
    for (int k = 0; k < count; ++k) {
        // A line is the poll's number counted from 1, a whole error and an output that may have
        // decimals, for example "1 -3 12.5".
        const QRegularExpression shape(QStringLiteral("^%1 -?\\d+ -?\\d+(\\.\\d+)?$").arg(k + 1));
        QVERIFY2(shape.match(got[k]).hasMatch(), qPrintable(got[k]));
    }
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList rows = lines(csv.readAll());
    QCOMPARE(rows.size(), count + 1);
    // The columns of old stay where they were; seconds since the first poll come last.
    QCOMPARE(rows.first(), QStringLiteral("k,error,output,seconds"));
    // The help text is wrapped over lines, so simplified() turns its line breaks and indents into
    // single spaces before the search.
    QVERIFY(runCli({"poll", "--help"}).out.simplified().contains(rows.first().toUtf8() +
                                                                  " per poll"));
    // Below any possible time, so the first row with 0 seconds passes the strict comparison in the
    // loop.
    double previous = -1;
    for (int k = 1; k <= count; ++k) {
        const QStringList cells = rows[k].split(',');
        QCOMPARE(cells.size(), 4);
        // The first three cells joined by spaces must give the printed line exactly, so both
        // outputs format a number the same way.
        QCOMPARE(cells.mid(0, 3).join(' '), got[k - 1]);
        const double seconds = cells[3].toDouble();
        // Polls keep to the schedule, so poll k comes no earlier than (k - 1) intervals.
        QVERIFY2(seconds >= (k - 1) * 0.005 && seconds > previous, qPrintable(rows[k]));
        previous = seconds;
    }
    // Times count from the first poll and have six decimals; the text is compared, so the format
    // is held too.
    QCOMPARE(rows[1].split(',').last(), QStringLiteral("0.000000"));
}

// Between them the rows cover both directions, two sample spacings, and times with and without a
// servo rate. An empty cycleHz leaves the option out.
void TestCli::step_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("prediv");
    QTest::addColumn<QString>("cycleHz");
    QTest::newRow("forward, seconds") << 100 << 5 << QStringLiteral("1000");
    QTest::newRow("backward, cycles") << -100 << 2 << QString();
}

// Makes one step with --json and --csv and checks the report, the metrics and the file. The bounds
// on the metrics are wide because the simulator here runs on its default clock, where samples may
// vary from run to run.
void TestCli::step()
{
    QFETCH(int, step);
    QFETCH(int, prediv);
    QFETCH(QString, cycleHz);
    Sim sim;
    QTemporaryDir dir;
    const QString csvPath = dir.filePath("step.csv");
    QStringList args = {"--port",   sim.port(),
                        "step",     "--json",
                        "--step",   QString::number(step),
                        "--prediv", QString::number(prediv),
                        "--csv",    csvPath};
    if (!cycleHz.isEmpty())
        args << "--cycle-hz" << cycleHz;
    const Run r = runCli(args);
    QCOMPARE(r.exitCode, 0);
    // Numbers are printed with at most 10 significant digits, enough to hold the values without
    // showing rounding noise.
    QVERIFY2(mostDigits(r.out) <= 10, r.out.constData());
    const QJsonObject o = jsonOf(r.out);
    QCOMPARE(o["step"].toInt(), step);
    QCOMPARE(o["prediv"].toInt(), prediv);
    QCOMPARE(o["ended"].toString(), QStringLiteral("END"));
    // A run covers 1000 servo cycles with one sample every prediv cycles: 200 samples for prediv 5
    // and 500 for prediv 2.
    const int samples = 1000 / prediv;
    QCOMPARE(o["samples"].toInt(), samples);
    QCOMPARE(o["parameters"].toObject()["max-output"].toDouble(), 255.0);
    QCOMPARE(sorted(o["parameters"].toObject().keys()), sorted(Names));

    const QJsonObject m = o["metrics"].toObject();
    // A servo rate adds five metrics in seconds and hertz; without one the keys must be absent,
    // not null or 0.
    QStringList keys = MetricKeys;
    if (!cycleHz.isEmpty())
        keys << "rise_time_s"
             << "settling_time_s"
             << "peak_time_s"
             << "settling_time_deadband_s"
             << "limit_cycle_hz";
    QCOMPARE(sorted(m.keys()), sorted(keys));
    // Settled positions have the sign of the step, so they are multiplied by it before the test
    // for being positive. The peak is a magnitude and is compared with the step's absolute value
    // as it is.
    const double sign = step > 0 ? 1 : -1;
    const double rise = m["rise_time"].toDouble();
    QVERIFY(rise > 0 && rise < m["settling_time"].toDouble());
    // Times are in servo cycles and fall on a sample, so the rise time is a whole multiple of
    // prediv.
    QCOMPARE(std::fmod(rise, prediv), 0.0);
    QVERIFY(m["peak"].toDouble() >= 0.8 * std::abs(step));
    QVERIFY(m["settling_min"].toDouble() * sign > 0 && m["settling_max"].toDouble() * sign > 0);
    QVERIFY(std::abs(m["steady_state_error"].toDouble()) < 0.2 * std::abs(step));
    QVERIFY(m["overshoot_pct"].toDouble() >= 0);
    // Against the command under a name of its own, the figure metrics_vs_command holds.
    QCOMPARE(m["overshoot_vs_command_pct"], o["metrics_vs_command"].toObject()["overshoot_pct"]);
    QVERIFY(m["iae"].toDouble() > 0);
    // Cycles divided by the rate give seconds: 45 cycles at 1000 Hz would be 0.045.
    if (!cycleHz.isEmpty())
        QCOMPARE(m["rise_time_s"].toDouble(), rise / cycleHz.toDouble());

    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // The one layout of runs, the window's export: CR LF, times in ms with a servo rate.
    const QByteArray text = csv.readAll();
    QVERIFY(text.endsWith("\r\n"));
    // The carriage returns are removed once the line end has been checked, or the last cell of
    // each row would carry one.
    const QStringList rows = lines(text.trimmed().replace("\r", ""));
    QCOMPARE(rows.size(), samples + 1);
    QCOMPARE(rows.first(), QStringLiteral("run,k,cycles,ms,error,output,position"));
    const QStringList last = rows.last().split(',');
    QCOMPARE(last.size(), 7);
    // Samples count from 0, so the last of 200 has k 199 and, with prediv 5, cycle 995.
    QCOMPARE(last[1].toInt(), samples - 1);
    QCOMPARE(last[2].toInt(), (samples - 1) * prediv);
    // The ms cell is there in both cases, but stays empty without a servo rate, so the columns do
    // not shift.
    QCOMPARE(last[3].isEmpty(), cycleHz.isEmpty());
    // With a step of 100 and a last error of 3 the position is 97.
    QCOMPARE(last[6].toInt(), step - last[4].toInt());
    // The help names the columns the file has and says what a position is.
    const Run help = runCli({"step", "--help"});
    QVERIFY2(help.out.simplified().contains(rows.first().toUtf8() + " per sample"),
             help.out.constData());
    QVERIFY2(help.out.simplified().contains("Positions are the commanded step minus the error"),
             help.out.constData());
}

// Each failing row breaks exactly one limit, and "failed" names the metric that stderr must
// complain about.
void TestCli::thresholds_data()
{
    QTest::addColumn<QStringList>("limits");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("failed");
    QTest::newRow("all met") << QStringList{"--max-overshoot", "1000", "--max-settling", "1000",
                                            "--max-sse",       "1000", "--max-itae",     "1e12"}
                             << 0 << QByteArray();
    // The second limit is met, so this row also shows that only the broken one is reported.
    QTest::newRow("overshoot") << QStringList{"--max-overshoot", "0.001", "--max-sse", "1000"} << 1
                               << QByteArray("overshoot_pct");
    // One cycle is too short for a 100-count step to settle in.
    QTest::newRow("settling") << QStringList{"--max-settling", "1"} << 1
                              << QByteArray("settling_time");
    // An ITAE of 0 would need no error at any time after the start, which a real step cannot give.
    QTest::newRow("itae") << QStringList{"--max-itae", "0"} << 1 << QByteArray("itae");
}

// A broken limit turns the exit code to 1 but does not stop the output: the metrics are printed in
// full in all rows.
void TestCli::thresholds()
{
    QFETCH(QStringList, limits);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, failed);
    Sim sim;
    const Run r = runCli(QStringList{"--port", sim.port(), "step", "--step", "100"} + limits);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(lines(r.out).size(), MetricKeys.size());
    const QStringList complaints =
        QString::fromUtf8(r.err).split('\n').filter(QStringLiteral("threshold failed"));
    if (failed.isEmpty()) {
        QVERIFY2(complaints.isEmpty(), r.err.constData());
    } else {
        QCOMPARE(complaints.size(), 1);
        // The space after the name matters: without it "itae" would also match "itae_deadband",
        // and "settling_time" would match "settling_time_deadband".
        QVERIFY2(complaints.first().contains(QString::fromUtf8(failed + ' ')), r.err.constData());
    }
}

// The same step three times with the same gains: medians within each metric's range, every
// run kept as one group. On the steps clock each repeat starts where the last left the axis,
// hunting at the deadband, so the runs differ as repeats on a drive do, the same on any machine.
void TestCli::stepRepeats()
{
    Sim sim({"--clock", "steps", "--seed", "5"});
    QTemporaryDir dir;
    const QString session = dir.filePath("repeats.json");
    // The generous overshoot limit shows that a limit can be given together with --repeat and be
    // met.
    const Run r = runCli({"--port", sim.port(), "step", "--step", "200", "--repeat", "3",
                          "--json", "--save", session, "--max-overshoot", "1000"});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject o = jsonOf(r.out);
    QCOMPARE(o["repeats"].toInt(), 3);
    QCOMPARE(o["step"].toInt(), 200);
    const QJsonArray runs = o["runs"].toArray();
    QCOMPARE(runs.size(), 3);
    const QJsonObject medians = o["metrics"].toObject();
    const QJsonObject ranges = o["metrics_range"].toObject();
    QCOMPARE(sorted(medians.keys()), sorted(MetricKeys));
    QCOMPARE(sorted(ranges.keys()), sorted(MetricKeys));
    // Collects the metrics that differed between the runs, to show below that the repeats are
    // separate runs and not one copied three times.
    QStringList spread;
    for (const QString &key : MetricKeys) {
        QList<double> values;
        for (const QJsonValue &run : runs) {
            QCOMPARE(run.toObject()["ended"].toString(), QStringLiteral("END"));
            const QJsonValue v = run.toObject()["metrics"].toObject()[key];
            // A metric that a run cannot give is not a number in the JSON and is skipped, so the
            // list may hold fewer than three values.
            if (v.isDouble())
                values << v.toDouble();
        }
        // When no run has the metric, its median and its range must both be null, not 0.
        if (values.isEmpty()) {
            QVERIFY2(medians[key].isNull() && ranges[key].isNull(), qPrintable(key));
            continue;
        }
        // Sorting puts the minimum first, the maximum last and, with three values, the median in
        // the middle: 15, 12, 13 become 12, 13, 15, so the range is [12, 15] and the median 13.
        std::sort(values.begin(), values.end());
        const QJsonArray range = ranges[key].toArray();
        QCOMPARE(range.size(), 2);
        const double median = medians[key].toDouble();
        QVERIFY2(range[0].toDouble() <= median && median <= range[1].toDouble(), qPrintable(key));
        QCOMPARE(range[0].toDouble(), values.first());
        QCOMPARE(range[1].toDouble(), values.last());
        // The exact median is checked only when all three runs have the metric; with fewer, the
        // test that it lies within the range has to do.
        if (values.size() == 3)
            QCOMPARE(median, values[1]);
        if (values.first() < values.last())
            spread << key;
    }
    // The hunt at the deadband moves the ITAE from run to run; the step's size stays put.
    QVERIFY2(spread.contains("itae_deadband"), qPrintable(spread.join(' ')));
    QVERIFY(ranges["limit_cycle_amplitude"].isArray());

    const auto loaded = velmor::loadSession(session);
    QVERIFY(std::holds_alternative<velmor::RunHistory>(loaded));
    const QList<velmor::RunRecord> &saved = std::get<velmor::RunHistory>(loaded).runs();
    QCOMPARE(saved.size(), 3);
    for (int k = 0; k < 3; ++k) {
        // The group is known by the number of its first run, the index counts from 1, and each run
        // also carries the size of the group.
        QCOMPARE(saved[k].run.repeatGroup, saved[0].number);
        QCOMPARE(saved[k].run.repeatIndex, k + 1);
        QCOMPARE(saved[k].run.repeatCount, 3);
    }

    // As text: the count, then each metric's median with its range; a limit judges the median.
    const Run text = runCli({"--port", sim.port(), "step", "--step", "-200", "--repeat", "2",
                             "--max-itae", "0"});
    // An ITAE limit of 0 cannot be met, so the exit code is 1 although both runs were made.
    QCOMPARE(text.exitCode, 1);
    const QStringList out = lines(text.out);
    // One line more than for a single run, for the count at the top.
    QCOMPARE(out.size(), MetricKeys.size() + 1);
    QCOMPARE(out.first(), QStringLiteral("repeats 2"));
    // Anchored at both ends, so the line must consist of exactly the median and its range in
    // brackets.
    QVERIFY2(out.filter(QRegularExpression("^itae_deadband [0-9.e+]+ \\(min [0-9.e+]+, max [0-9.e+]+\\)$")).size() == 1,
             text.out.constData());
    QVERIFY2(text.err.contains("threshold failed: median itae "), text.err.constData());
}

// Saves two runs into one session file, reads the file back after each, and then compares what
// runs prints with what step had printed.
void TestCli::stepSavesSessionAndRunsListsIt()
{
    Sim sim;
    // Taken before the steps; a step changes no setting, so both saved runs must carry these same
    // parameters.
    const velmor::ServoParams listed = sim.listing();
    QTemporaryDir dir;
    const QString session = dir.filePath("session.json");
    const QString csvPath = dir.filePath("step.csv");
    // The two runs differ in size, direction and sample spacing, so one cannot be mistaken for the
    // other.
    const int steps[] = {100, -60};
    const int predivs[] = {2, 5};
    QList<QJsonObject> printed;
    // The session file gains a run on each pass, while the CSV is replaced and holds the latest
    // run only.
    for (int n = 1; n <= 2; ++n) {
        const Run r = runCli({"--port", sim.port(), "step", "--json", "--step",
                              QString::number(steps[n - 1]), "--prediv",
                              QString::number(predivs[n - 1]), "--csv", csvPath, "--save",
                              session});
        QCOMPARE(r.exitCode, 0);
        printed.append(jsonOf(r.out));

        const auto loaded = velmor::loadSession(session);
        // loadSession gives either the history or the reason for refusing the file. The pointer is
        // null on success, so the message below is taken from it only when it is set.
        const QString *refused = std::get_if<QString>(&loaded);
        QVERIFY2(!refused, refused ? qPrintable(*refused) : "");
        const velmor::RunHistory &history = std::get<velmor::RunHistory>(loaded);
        QCOMPARE(history.size(), n);
        // Checked on the second pass as well: adding a run must leave the first one in the file.
        QCOMPARE(history.runs().first().run.step, steps[0]);
        const velmor::RunRecord &last = history.runs().last();
        QCOMPARE(last.number, n);
        QCOMPARE(last.run.step, steps[n - 1]);
        QCOMPARE(last.run.prediv, predivs[n - 1]);
        QCOMPARE(last.run.ended, velmor::RunEnd::End);
        QVERIFY(last.run.params == listed);
        QVERIFY(last.run.startedAt.isValid());
        // The samples as the export of the same run has them (the window's layout:
        // run,k,cycles,ms,error,output,position).
        const QStringList rows = lines(contents(csvPath)).mid(1);
        // 500 samples on the first pass and 200 on the second, again 1000 cycles over prediv.
        QCOMPARE(last.run.error.size(), size_t(1000 / predivs[n - 1]));
        QCOMPARE(size_t(rows.size()), last.run.error.size());
        for (int k = 0; k < rows.size(); ++k) {
            const QStringList cells = rows[k].trimmed().split(',');
            QCOMPARE(cells[4].toInt(), last.run.error[size_t(k)]);
            QCOMPARE(cells[5].toDouble(), last.run.output[size_t(k)]);
            QCOMPARE(cells[6].toInt(), last.run.step - last.run.error[size_t(k)]);
        }
    }

    // runs lists both under the names and values step printed.
    const Run r = runCli({"runs", session, "--json"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(mostDigits(r.out) <= 10, r.out.constData());
    const QJsonObject o = jsonOf(r.out);
    // Neither step was given --cycle-hz, so the session has no servo rate, and that is reported as
    // null.
    QVERIFY(o["servo_rate_hz"].isNull());
    const QJsonArray runs = o["runs"].toArray();
    QCOMPARE(runs.size(), 2);
    for (int n = 0; n < 2; ++n) {
        const QJsonObject run = runs[n].toObject();
        QCOMPARE(run["number"].toInt(), n + 1);
        QVERIFY(!run["started_at"].toString().isEmpty());
        // The values are compared as JSON, with nested objects and all: metrics read from the file
        // must equal those printed right after the run.
        for (const char *key : {"step", "prediv", "samples", "ended", "parameters", "metrics"})
            QCOMPARE(run[key], printed[n][key]);
    }
    const Run plain = runCli({"runs", session});
    QCOMPARE(plain.exitCode, 0);
    QCOMPARE(lines(plain.out).filter(QRegularExpression("^run \\d+$")),
             QStringList({"run 1", "run 2"}));
    // What belongs to a run is indented by two spaces below its "run N" line.
    QVERIFY(plain.out.contains("\n  step -60\n"));
}

// One 20-count run that peaks at 23 and comes to rest at 18: 27.8 % past its final value,
// 15 % past the command. Each figure keeps its name on every path that prints or stores it.
void TestCli::overshootUnderEachName()
{
    using namespace velmor;
    // Built by hand rather than simulated, so that the expected figures can be worked out on
    // paper.
    StepRun run;
    run.step = 20;
    run.ended = RunEnd::End;
    run.paramsWritten = true;
    // In the order of SettingKey, since the loop uses the index as the key.
    const char *const params[] = {"1", "0", "16", "0", "0", "0", "255", "1000", "1", "10", "1"};
    for (int k = 0; k < ParamCount; ++k)
        run.params.set(SettingKey(k), QLatin1String(params[k]));
    // The list holds positions, but a run stores errors, so 23 becomes 20 - 23 = -3 and the final
    // 18 becomes 2.
    for (int y : {0, 10, 20, 23, 21, 19, 18, 18, 18, 18}) {
        run.error.push_back(run.step - y);
        run.output.push_back(10);
    }
    // The first figure is the predicted overshoot past the final value and the last the one past
    // the command; the checks below look for 25 and 12 under their separate names.
    run.prediction = RunPrediction{25, 6, 12};
    RunHistory history;
    history.add(run);
    QTemporaryDir dir;
    const QString session = dir.filePath("one.json");
    // saveSession returns the reason when it fails, so an empty text means the file was written.
    QCOMPARE(saveSession(session, history), QString());
    // The peak of 23 is 5 above the final 18, and 100 * 5 / 18 is about 27.78. It is 3 above the
    // commanded 20, which is 15 %.
    const double ofFinal = 100.0 * 5 / 18, ofCommand = 15;
    // Printed and stored numbers have 10 significant digits.
    const auto near = [](double got, double want) { return std::abs(got - want) < 1e-7; };

    // step --json's layout, as runs prints it.
    const QJsonObject json = jsonOf(runCli({"runs", session, "--json"}).out);
    const QJsonObject printed = json["runs"].toArray().first().toObject();
    // The printed 27.77777778 is about 2e-9 away from the exact value, well inside the tolerance
    // of near().
    QVERIFY(near(printed["metrics"].toObject()["overshoot_pct"].toDouble(), ofFinal));
    QVERIFY(near(printed["metrics"].toObject()["overshoot_vs_command_pct"].toDouble(), ofCommand));
    QVERIFY(near(printed["metrics_vs_command"].toObject()["overshoot_pct"].toDouble(), ofCommand));
    const QStringList text = lines(runCli({"runs", session}).out);
    QVERIFY(text.contains(QStringLiteral("  overshoot_pct 27.77777778")));
    QVERIFY(text.contains(QStringLiteral("  overshoot_vs_command_pct 15")));

    // The session file: the metrics and the prediction, which is of the final value too.
    const QJsonObject stored =
        QJsonDocument::fromJson(contents(session).split('\n').value(1)).object();
    // The object comes from the second line of the session file, where the first run is stored.
    QVERIFY(near(stored["metrics"].toObject()["overshoot_pct"].toDouble(), ofFinal));
    QVERIFY(near(stored["metrics"].toObject()["overshoot_vs_command_pct"].toDouble(), ofCommand));
    QCOMPARE(stored["prediction"].toObject()["overshoot_pct"].toDouble(), 25.0);
    const auto loaded = loadSession(session);
    QVERIFY(std::holds_alternative<RunHistory>(loaded));
    const RunRecord &record = std::get<RunHistory>(loaded).runs().first();
    QCOMPARE(record.run.prediction->overshootPct, 25.0);

    // The summary CSV.
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    writeRunsSummaryCsv(buffer, {&record}, 0);
    const QList<QByteArray> rows = buffer.data().split('\n');
    // Columns are found by name, so a column added or moved in the summary does not disturb this
    // check.
    const QList<QByteArray> header = rows[0].trimmed().split(',');
    const QList<QByteArray> cells = rows[1].trimmed().split(',');
    QCOMPARE(cells.size(), header.size());
    const auto cell = [&](const char *name) {
        const qsizetype column = header.indexOf(name);
        // A missing column gives NaN. Every comparison with NaN is false, so near() fails instead
        // of passing on a made-up 0.
        return column < 0 ? std::nan("") : cells.at(column).toDouble();
    };
    QVERIFY(near(cell("overshoot_pct"), ofFinal));
    QVERIFY(near(cell("overshoot_vs_command_pct"), ofCommand));

    // The runs panel: the overshoot a person reads is past the command; the one of the final
    // value is a column of its own, and each names what it is measured against.
    QCOMPARE(runMetricValue(record, RunColumn::Overshoot, 0), QStringLiteral("15.0"));
    // The cell shows the measured value with its prediction on a second line, and both must be
    // past the command: 15 measured, 12 predicted.
    QCOMPARE(runCell(record, RunColumn::Overshoot, 0, nullptr), QStringLiteral("15.0\npred. 12.0"));
    QVERIFY(runColumnDescription(RunColumn::Overshoot, 0).contains(QStringLiteral("command")));
    QCOMPARE(runCellToolTip(record, RunColumn::Overshoot, 0),
             QStringLiteral("predicted 12.0 %, measured 15.0 %"));
    QCOMPARE(runMetricValue(record, RunColumn::OvershootOfFinal, 0), QStringLiteral("27.8"));
    // The same layout for the other reference, 27.8 measured and 25 predicted, each rounded to one
    // decimal.
    QCOMPARE(runCell(record, RunColumn::OvershootOfFinal, 0, nullptr),
             QStringLiteral("27.8\npred. 25.0"));
    QVERIFY(runColumnTitle(RunColumn::OvershootOfFinal, 0).contains(QStringLiteral("of final")));
    QCOMPARE(runCellToolTip(record, RunColumn::OvershootOfFinal, 0),
             QStringLiteral("predicted 25.0 %, measured 27.8 %"));
}

// The manual lists every metric under the name the program prints and the columns it writes.
void TestCli::manPageNamesWhatIsWritten()
{
    // When the manual cannot be read, contents() gives a short placeholder text and the first
    // search below fails.
    const QString man = QString::fromUtf8(contents(QStringLiteral(VELMOR_MAN_CLI)));
    // The names come from the function that supplies them to the program, so a metric added there
    // fails this test until the manual has it.
    for (const auto &[name, value] : velmor::namedMetrics(velmor::StepMetrics(), 1000))
        QVERIFY2(man.contains(name), qPrintable(name));
    for (const char *columns : {velmor::RunsCsvColumns, "k,error,output,seconds"})
        QVERIFY2(man.contains(QLatin1String(columns)), columns);
    QVERIFY(man.contains(QLatin1String("\"improved\"")));
}

// Each row holds a command line the program must turn down, with a part of the message that names
// the faulty argument. The test puts --port in front of every row.
void TestCli::refusedBeforeSending_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("not a number") << QStringList{"write", "p=abc"} << QByteArray("p: 'abc'");
    QTest::newRow("not an integer")
        << QStringList{"write", "ticks=1.5"} << QByteArray("ticks: '1.5'");
    QTest::newRow("unknown name") << QStringList{"write", "gain=1"} << QByteArray("'gain'");
    QTest::newRow("encoder") << QStringList{"write", "encoder=x3"} << QByteArray("x2 or x4");
    QTest::newRow("small step") << QStringList{"step", "--step", "-1"} << QByteArray("--step");
    // One above the largest prediv; the lower end is tried in the row "prediv 0", whose message
    // gives the range 1 to 200.
    QTest::newRow("prediv") << QStringList{"step", "--step", "9", "--prediv", "201"}
                            << QByteArray("--prediv");
    QTest::newRow("no repeat") << QStringList{"step", "--step", "9", "--repeat", "0"}
                               << QByteArray("--repeat");
    QTest::newRow("repeat and suggest")
        << QStringList{"step", "--step", "9", "--repeat", "2", "--suggest"}
        << QByteArray("--suggest takes one run: it excludes --repeat");
    QTest::newRow("option of another command")
        << QStringList{"poll", "--step", "9"} << QByteArray("does not apply to poll");
    QTest::newRow("unknown command") << QStringList{"move"} << QByteArray("'move'");
    QTest::newRow("unknown option") << QStringList{"read", "--fast"} << QByteArray("fast");
    QTest::newRow("save without a name")
        << QStringList{"step", "--step", "9", "--save", ""} << QByteArray("--save ''");
    QTest::newRow("interval 0") << QStringList{"poll", "--interval", "0"}
                                << QByteArray("--interval '0' is not allowed: an integer from 5");
    QTest::newRow("interval negative")
        << QStringList{"poll", "--interval", "-5"} << QByteArray("--interval '-5'");
    QTest::newRow("count 0") << QStringList{"poll", "--count", "0"}
                             << QByteArray("--count '0' is not allowed: an integer from 1");
    // The smallest 32-bit integer has no positive counterpart, so negating it would overflow. The
    // range therefore ends one short of it, and at -2 on the other side, as steps of one count are
    // refused.
    QTest::newRow("step beyond the negatable")
        << QStringList{"step", "--step", "-2147483648"}
        << QByteArray("--step '-2147483648' is not allowed: an integer from -2147483647 to -2");
    // 2147483648 is one more than a 32-bit signed integer can hold.
    QTest::newRow("step beyond 32 bits")
        << QStringList{"step", "--step", "2147483648"} << QByteArray("--step '2147483648'");
    QTest::newRow("prediv 0") << QStringList{"step", "--step", "9", "--prediv", "0"}
                              << QByteArray("--prediv '0' is not allowed: an integer from 1 to 200");
    QTest::newRow("cycle rate")
        << QStringList{"step", "--step", "9", "--cycle-hz", "0"} << QByteArray("--cycle-hz '0'");
    QTest::newRow("negative limit")
        << QStringList{"step", "--step", "9", "--max-sse", "-1"} << QByteArray("--max-sse '-1'");
    QTest::newRow("parity") << QStringList{"read", "--parity", "X"} << QByteArray("--parity 'X'");
    QTest::newRow("stop bits") << QStringList{"read", "--stop", "3"} << QByteArray("1 or 2");
    QTest::newRow("no step") << QStringList{"step"} << QByteArray("step needs --step N");
    QTest::newRow("argument to read") << QStringList{"read", "x"} << QByteArray("no arguments");
    // The --port that the test adds is itself the mistake here, as runs works on a file alone.
    QTest::newRow("port to runs") << QStringList{"runs", "f.json"}
                                  << QByteArray("--port does not apply to runs");
    // The two names are spelled differently but lead to one file, where the second output would
    // replace the first.
    QTest::newRow("csv and save the same file")
        << QStringList{"step", "--step", "9", "--csv", "same.json", "--save", "./same.json"}
        << QByteArray("--csv and --save name the same file");
}

// Mistakes in the arguments must be found before anything goes out to the controller.
void TestCli::refusedBeforeSending()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    PtyPeer peer;
    // The peer would answer a request for the listing, so a program that went ahead too early
    // would get on and leave its bytes in received().
    peer.on("l\r", Listing);
    const Run r = runCli(QStringList{"--port", peer.path()} + args);
    QCOMPARE(r.exitCode, 2);
    // One line: what was wrong and where to read more.
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY2(r.err.endsWith(" (see velmor-cli --help)\n"), r.err.constData());
    QCOMPARE(r.out, QByteArray());
    // The point of the test: not one byte reached the controller.
    QCOMPARE(peer.received(), QByteArray());
}

// Files named by --csv and --save, in a folder that also holds "file" (text), "session.json"
// (no runs), "link" (to session.json), "folder" and "fifo"; DIR stands for that folder.
void TestCli::targetRefusedBeforeSending_data()
{
    // Output files are checked before the step or poll too, so that no motion is made whose result
    // could not be stored.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("device") << QStringList{"poll", "--csv", "/dev/null"}
                            << QByteArray("--csv /dev/null: /dev/null is a device");
    // The reason is matched without its path, which differs in every run; rows that do expect a
    // path write it as DIR.
    QTest::newRow("directory") << QStringList{"step", "--step", "9", "--csv", "DIR/folder"}
                               << QByteArray("is a directory");
    QTest::newRow("fifo") << QStringList{"poll", "--csv", "DIR/fifo"} << QByteArray("is a FIFO");
    QTest::newRow("missing folder")
        << QStringList{"step", "--step", "9", "--save", "DIR/missing/s.json"}
        << QByteArray("--save DIR/missing/s.json: Cannot create DIR/missing/s.json: No such file "
                      "or directory");
    // The file holds plain text, and --save must refuse it rather than replace something that is
    // not a session.
    QTest::newRow("not a session file")
        << QStringList{"step", "--step", "9", "--save", "DIR/file"}
        << QByteArray("--save DIR/file: DIR/file is not a Velmor session file");
    // The names differ even as full paths; only following the link shows that they are one file.
    QTest::newRow("same file through a link")
        << QStringList{"step", "--step", "9", "--csv", "DIR/link", "--save", "DIR/session.json"}
        << QByteArray("name the same file");
}

// Builds the folder anew for each row, puts its path in place of DIR, and expects a refusal
// without a byte sent.
void TestCli::targetRefusedBeforeSending()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, reason);
    QTemporaryDir dir;
    const QByteArray text = "kept\n";
    QVERIFY(writeText(dir.filePath("file"), text));
    // A valid session without runs, so that the link row is refused for naming one file twice and
    // not for its contents.
    QVERIFY(writeText(dir.filePath("session.json"), velmor::sessionToJson(velmor::RunHistory())));
    QVERIFY(QFile::link(dir.filePath("session.json"), dir.filePath("link")));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    // Opening a FIFO for writing can block until someone reads from it, so the program has to
    // recognise it without waiting on it.
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
    args.replaceInStrings("DIR", dir.path());
    // The messages repeat the path as it was given, so DIR is replaced in the expected text as
    // well.
    reason.replace("DIR", dir.path().toUtf8());
    PtyPeer peer;
    peer.on("l\r", Listing);
    const Run r = runCli(QStringList{"--port", peer.path()} + args);
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(r.err.contains(reason), r.err.constData());
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(peer.received(), QByteArray());
    QCOMPARE(contents(dir.filePath("file")), text);
}

// Both commands that write files are tried, step with both of its outputs.
void TestCli::filesUntouchedWhenPortDoesNotOpen_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("poll") << QStringList{"poll", "--csv", "DIR/out.csv"};
    QTest::newRow("step") << QStringList{"step", "--step", "9", "--csv", "DIR/out.csv", "--save",
                                         "DIR/session.json"};
}

// The files exist and pass the check of targets, so the run gets as far as opening the port.
// Failing there must not have emptied or touched them.
void TestCli::filesUntouchedWhenPortDoesNotOpen()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    const QByteArray csv = "k,error,output\n1,2,3\n";
    const QByteArray session = velmor::sessionToJson(velmor::RunHistory());
    QVERIFY(writeText(dir.filePath("out.csv"), csv));
    QVERIFY(writeText(dir.filePath("session.json"), session));
    args.replaceInStrings("DIR", dir.path());
    // A name in a new, private folder, so it is certain that no such device exists.
    const Run r = runCli(QStringList{"--port", dir.filePath("ttyNone")} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("cannot open"), r.err.constData());
    QCOMPARE(contents(dir.filePath("out.csv")), csv);
    QCOMPARE(contents(dir.filePath("session.json")), session);
}

// Hangs up in the middle of a poll series and expects exit code 2 and no CSV, not a file with part
// of the rows.
void TestCli::csvNotWrittenForUnfinishedPoll()
{
    PtyPeer peer;
    peer.on("h\r", "e:5\r\r\no:1.00\r\r\n>", 0, 2);
    QTemporaryDir dir;
    const QString csvPath = dir.filePath("poll.csv");
    // Started directly, not through runCli(), because the test has to hang up while the program is
    // running.
    QProcess cli;
    // Fifty polls 5 ms apart take at least 245 ms, which leaves time to cut the line before the
    // series is complete.
    cli.start(QStringLiteral(VELMOR_CLI), {"--port", peer.path(), "poll", "--count", "50",
                                           "--interval", "5", "--csv", csvPath});
    QVERIFY(peer.waitForReceived("h\r", 3));
    peer.hangUp();
    QVERIFY(cli.waitForFinished(5000));
    QCOMPARE(cli.exitCode(), 2);
    QVERIFY(!QFile::exists(csvPath));
}

void TestCli::csvWriteFailureGivesReason()
{
    // The folder goes away after the check and before the write.
    PtyPeer peer;
    peer.on("l\r", Listing);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("out"));
    const QString csvPath = dir.filePath("out/step.csv");
    QProcess cli;
    cli.start(QStringLiteral(VELMOR_CLI),
              {"--port", peer.path(), "step", "--step", "50", "--csv", csvPath});
    // Once the step command has arrived, the check of the target is over and the program waits for
    // samples. Removing the folder any earlier would be caught by that check instead.
    QVERIFY(peer.waitForReceived("r1c50ok\r\n"));
    QVERIFY(QDir(dir.filePath("out")).removeRecursively());
    // Two samples and END complete the run, so the CSV is the only thing that can fail.
    peer.send("e:50\r\r\no:10.00\r\r\ne:20\r\r\no:5.00\r\r\nEND\r\r\n");
    QVERIFY(cli.waitForFinished(5000));
    QCOMPARE(cli.exitCode(), 2);
    // The run was good, so its metrics are printed in full even though the exit code is 2.
    QCOMPARE(lines(cli.readAllStandardOutput()).size(), MetricKeys.size());
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.contains("cannot write " + csvPath.toUtf8() + ": No such file or directory"),
             err.constData());
}

// Compares the whole of stderr, so the wording, the program's name in front and the single line
// are all held.
void TestCli::missingPort()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ttyNone");
    const Run r = runCli({"read", "--port", path});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, ("velmor-cli: cannot open " + path + ": no such device\n").toUtf8());
    QCOMPARE(r.out, QByteArray());
}

void TestCli::unusableListingIsNotWrittenBack()
{
    PtyPeer peer;
    // Works on a copy of the shared listing and makes the D gain unreadable.
    peer.on("l\r", QByteArray(Listing).replace("= 16.00000", "= n/a"));
    const Run r = runCli({"--port", peer.path(), "write", "p=2"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("listed d as 'n/a'"), r.err.constData());
    // A write covers all settings, so one unreadable value leaves the program without a full set
    // to send. It must stop after the request for the listing.
    QCOMPARE(peer.received(), QByteArray("l\r"));
}

void TestCli::silentController()
{
    // Costs the listing's two-second deadline once.
    PtyPeer peer;
    // Nothing was scripted for this peer, so the request stays unanswered.
    const Run r = runCli({"--port", peer.path(), "read"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("no reply"), r.err.constData());
    QCOMPARE(r.out, QByteArray());
    // Exactly one request: the program does not ask again after the deadline.
    QCOMPARE(peer.received(), QByteArray("l\r"));
}

void TestCli::portLostDuringStep()
{
    // A test the port cut short is written nowhere: the files keep what they had.
    PtyPeer peer;
    peer.on("l\r", Listing);
    QTemporaryDir dir;
    // The CSV exists beforehand and the session does not, which covers both cases: an old file is
    // kept and a new one is not created.
    const QString csvPath = dir.filePath("step.csv"), session = dir.filePath("s.json");
    const QByteArray csv = "kept\n";
    QVERIFY(writeText(csvPath, csv));
    QProcess cli;
    cli.start(QStringLiteral(VELMOR_CLI), {"--port", peer.path(), "step", "--step", "50",
                                           "--csv", csvPath, "--save", session});
    QVERIFY(peer.waitForReceived("r1c50ok\r\n"));
    // One sample and no END, then the line goes dead, so the run has data but is incomplete.
    peer.send("e:50\r\r\no:10.00\r\r\n");
    peer.hangUp();
    QVERIFY(cli.waitForFinished(5000));
    QCOMPARE(cli.exitCode(), 2);
    QVERIFY(cli.readAllStandardError().contains("port lost"));
    QCOMPARE(contents(csvPath), csv);
    QVERIFY(!QFile::exists(session));
}

// Can be called by either test in any order; the file's existence decides whether there is still
// something to do.
QString TestCli::suggestSession()
{
    const QString path = suggestDir_.filePath("suggest.json");
    if (QFile::exists(path))
        return path;
    // The run the suggestion is made from must not depend on how busy the machine is.
    Sim sim({"--clock", "steps", "--seed", "5"});
    const Run r = runCli({"--port", sim.port(), "step", "--step", "200", "--save", path,
                          "--suggest", "--json"});
    // Only stored here and judged in stepSuggests, so the program makes the step once for both
    // tests.
    stepSuggestExit_ = r.exitCode;
    stepSuggestOut_ = r.out;
    // Becomes run 2, for which suggest must decline: ten samples, with the error falling from 200
    // to 20 in steps of 20.
    velmor::StepRun shortRun;
    shortRun.step = 200;
    shortRun.ended = velmor::RunEnd::End;
    for (int k = 0; k < 10; ++k) {
        shortRun.error.push_back(200 - 20 * k);
        shortRun.output.push_back(10);
    }
    for (velmor::SettingKey key : velmor::GainKeys)
        shortRun.params.set(key, "1");
    velmor::appendRunToSession(path, shortRun);
    return path;
}

// Checks what step itself printed with --suggest; the suggest command, which works from the saved
// file, has its own test.
void TestCli::stepSuggests()
{
    // Called for its effect of filling the stored output and exit code; the path is not needed.
    suggestSession();
    QCOMPARE(stepSuggestExit_, 0);
    const QJsonObject o = jsonOf(stepSuggestOut_);
    QCOMPARE(o["ended"].toString(), QStringLiteral("END"));
    const QJsonArray list = o["suggestion"].toObject()["suggestions"].toArray();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].toObject()["name"].toString(), QStringLiteral("recommended"));
}

// Exit code 1 means that the run was found but allows no suggestion, 2 that the request itself was
// wrong. An empty "err" makes no demand on stderr.
void TestCli::suggest_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // JSON: a key of the object; plain: a line's start
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("json") << QStringList{"--run", "1", "--json"} << 0 << QByteArray("suggestions")
                          << QByteArray();
    // The two spaces after the name are the padding of the table's first column.
    QTest::newRow("table") << QStringList{"--run", "1"} << 0 << QByteArray("recommended  ")
                           << QByteArray();
    QTest::newRow("too few samples, json")
        << QStringList{"--run", "2", "--json"} << 1 << QByteArray("error")
        << QByteArray("no suggestion for run 2: too few samples");
    QTest::newRow("too few samples") << QStringList{"--run", "2"} << 1 << QByteArray()
                                     << QByteArray("too few samples");
    // The session holds runs 1 and 2 only.
    QTest::newRow("unknown run") << QStringList{"--run", "9"} << 2 << QByteArray()
                                 << QByteArray("has no run 9");
    QTest::newRow("run 0") << QStringList{"--run", "0"} << 2 << QByteArray()
                           << QByteArray("--run '0' is not allowed");
    QTest::newRow("no run") << QStringList{} << 2 << QByteArray()
                            << QByteArray("suggest needs --run N (see velmor-cli --help)");
}

// Needs no port: everything is worked out from the saved session.
void TestCli::suggest()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const Run r = runCli(QStringList{"suggest", "--from", suggestSession()} + args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(err), r.err.constData());
    // A refused request gives a single line on stderr, as in refusedBeforeSending.
    if (exitCode == 2)
        QCOMPARE(lines(r.err).size(), 1);
    if (!args.contains("--json")) {
        // The newline in front ties the text to the start of a line and means that something, such
        // as a heading, comes before it. Where no output is expected, stdout must be empty.
        QVERIFY2(out.isEmpty() ? r.out.isEmpty() : r.out.contains("\n" + out), r.out.constData());
        return;
    }
    const QJsonObject o = jsonOf(r.out);
    QVERIFY2(o.contains(QLatin1String(out)), r.out.constData());
    if (exitCode != 0) {
        // Not even a model: the reason and what the run shows by itself.
        QCOMPARE(o.keys(), (QStringList{"error", "findings"}));
        return;
    }
    QVERIFY2(mostDigits(r.out) <= 10, r.out.constData());
    const QJsonObject model = o["model"].toObject();
    for (const char *key : {"k", "tau_cycles", "delay_cycles", "friction", "fit_pct"})
        QVERIFY2(model[key].isDouble(), key);
    // A fit this close can be demanded because the run was made on the steps clock and is the same
    // on any machine.
    QVERIFY(model["fit_pct"].toDouble() > 90);
    QVERIFY(o["law_check"].toObject()["checked"].toBool());
    const QJsonArray list = o["suggestions"].toArray();
    QCOMPARE(list.size(), 3);
    // The order is part of the output: the recommended gains come first and those of the run
    // itself last.
    const QStringList names = {"recommended", "conservative", "current"};
    for (int k = 0; k < 3; ++k) {
        const QJsonObject item = list[k].toObject();
        QCOMPARE(item["name"].toString(), names[k]);
        QCOMPARE(sorted(item["params"].toObject().keys()),
                 sorted({"p", "i", "d", "ff0", "ff1"}));
        // The prediction uses the same metric names as a measured run, so the two can be compared
        // key by key.
        QCOMPARE(sorted(item["predicted"].toObject().keys()), sorted(MetricKeys));
        QCOMPARE(sorted(item["margins"].toObject().keys()),
                 sorted({"gain_margin", "phase_margin_deg", "ms"}));
    }
    // The run's own gains come back as the run was made.
    QCOMPARE(list[2].toObject()["params"].toObject()["d"].toDouble(), 16.0);
}

// Runs on QCoreApplication, so no display is needed even though the cell texts of the runs panel
// are tested here.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
