#include "pty_peer.h"
#include "session/controller.h"
#include "session/session_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <csignal>

// velmor-cli end to end: the program against the simulated controller on a pseudo-terminal.
class TestCli : public QObject {
    Q_OBJECT

private slots:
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
    void stepSavesSession();
    void stepSaveRefused();
    void refusedBeforeSending_data();
    void refusedBeforeSending();
    void missingPort();
    void unusableListingIsNotWrittenBack();
    void silentController();
    void portLostDuringStep();
};

namespace {

const QStringList Names = {"p",          "i",         "d",          "ff0",   "ff1",    "deadband",
                           "max-output", "max-fault", "multiplier", "ticks", "encoder"};

const QStringList MetricKeys = {
    "rise_time", "settling_time", "overshoot_pct", "undershoot_pct",     "peak",
    "peak_time", "settling_min",  "settling_max",  "steady_state_error", "iae",
    "ise",       "itae",          "itae_deadband", "tail_rms",           "clamp_share"};

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runCli(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(VELMOR_CLI), args);
    Run r;
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The simulated controller, fast enough that a step test takes a few tens of milliseconds.
class Sim {
public:
    Sim()
    {
        process_.start(QStringLiteral(VELMOR_SIM), {"--speed", "20", "--seed", "5"});
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~Sim()
    {
        if (process_.processId() > 0)
            ::kill(pid_t(process_.processId()), SIGTERM);
        process_.waitForFinished(5000);
    }
    QString port() const { return port_; }

    /// The settings listing as the session layer reads it, independently of the program.
    velmor::ServoParams listing() const
    {
        velmor::Controller c;
        if (c.open(port_, velmor::LineSettings{115200, 8, 'N', 0}) != 0)
            return {};
        return c.readSettings();
    }

private:
    QProcess process_;
    QString port_;
};

QJsonObject jsonOf(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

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

void TestCli::info_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stdoutStart");
    QTest::newRow("help") << QStringList{"--help"} << QByteArray("Usage: velmor-cli --port PATH");
    QTest::newRow("version") << QStringList{"--version"}
                             << QByteArray("velmor-cli " VELMOR_VERSION "\n");
}

void TestCli::info()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stdoutStart);
    const Run r = runCli(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(stdoutStart), r.out.constData());
    QCOMPARE(r.err, QByteArray());
}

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
        const QString value = k == int(velmor::SettingKey::EncoderMode) ? QStringLiteral("x4")
                                                                        : listed.values[size_t(k)];
        QCOMPARE(got[k], Names[k] + ' ' + value);
    }

    // Options after the command word as well.
    const Run json = runCli({"read", "--json", "--port", sim.port()});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject o = jsonOf(json.out);
    QCOMPARE(sorted(o.keys()), sorted(Names));
    for (int k = 0; k < Names.size() - 1; ++k) {
        QVERIFY2(o[Names[k]].isDouble(), qPrintable(Names[k]));
        QCOMPARE(o[Names[k]].toDouble(), listed.values[size_t(k)].toDouble());
    }
    QCOMPARE(o["encoder"].toString(), QStringLiteral("x4"));
}

void TestCli::write_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("mismatches");
    // Listing texts expected afterwards, by name; the others keep their values.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("several") << QStringList{"p=2.5",        "i=0.125",    "d=7",
                                            "ff0=0.5",      "deadband=3", "max-output=200",
                                            "multiplier=2", "ticks=12",   "encoder=x2"}
                             << 0 << QStringList{}
                             << QStringList{"p=2.50000",    "i=0.12500",     "d=7.00000",
                                            "ff0=0.50000",  "deadband=3",    "max-output=200.00",
                                            "multiplier=2", "ticks=12",      "encoder=0",
                                            "ff1=0.00000",  "max-fault=1000"};
    QTest::newRow("refused by the controller")
        << QStringList{"ticks=0", "p=3"} << 1 << QStringList{"ticks"}
        << QStringList{"ticks=10", "p=3.00000"};
}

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
    QCOMPARE(sorted(o["written"].toObject().keys()), sorted(Names));
    if (mismatches.isEmpty())
        QCOMPARE(o["read_back"].toObject(), o["written"].toObject());
    for (const QString &name : mismatches)
        QVERIFY2(r.err.contains(name.toUtf8() + ": wrote"), r.err.constData());

    const velmor::ServoParams after = sim.listing();
    for (const QString &assignment : expected) {
        const QStringList nv = assignment.split('=');
        const auto key = velmor::paramByName(nv[0]);
        QVERIFY(key);
        QCOMPARE(after.value(*key), nv[1]);
    }
}

void TestCli::poll_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
}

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
        const QRegularExpression shape(QStringLiteral("^%1 -?\\d+ -?\\d+(\\.\\d+)?$").arg(k + 1));
        QVERIFY2(shape.match(got[k]).hasMatch(), qPrintable(got[k]));
    }
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList rows = lines(csv.readAll());
    QCOMPARE(rows.size(), count + 1);
    QCOMPARE(rows.first(), QStringLiteral("k,error,output"));
    QCOMPARE(rows.last(), QString(got.last()).replace(' ', ','));
}

void TestCli::step_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("prediv");
    QTest::addColumn<QString>("cycleHz");
    QTest::newRow("forward, seconds") << 100 << 5 << QStringLiteral("1000");
    QTest::newRow("backward, cycles") << -100 << 2 << QString();
}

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
    const QJsonObject o = jsonOf(r.out);
    QCOMPARE(o["step"].toInt(), step);
    QCOMPARE(o["prediv"].toInt(), prediv);
    QCOMPARE(o["ended"].toString(), QStringLiteral("END"));
    const int samples = 1000 / prediv;
    QCOMPARE(o["samples"].toInt(), samples);
    QCOMPARE(o["parameters"].toObject()["max-output"].toDouble(), 255.0);
    QCOMPARE(sorted(o["parameters"].toObject().keys()), sorted(Names));

    const QJsonObject m = o["metrics"].toObject();
    QStringList keys = MetricKeys;
    if (!cycleHz.isEmpty())
        keys << "rise_time_s"
             << "settling_time_s"
             << "peak_time_s";
    QCOMPARE(sorted(m.keys()), sorted(keys));
    const double sign = step > 0 ? 1 : -1;
    const double rise = m["rise_time"].toDouble();
    QVERIFY(rise > 0 && rise < m["settling_time"].toDouble());
    QCOMPARE(std::fmod(rise, prediv), 0.0);
    QVERIFY(m["peak"].toDouble() >= 0.8 * std::abs(step));
    QVERIFY(m["settling_min"].toDouble() * sign > 0 && m["settling_max"].toDouble() * sign > 0);
    QVERIFY(std::abs(m["steady_state_error"].toDouble()) < 0.2 * std::abs(step));
    QVERIFY(m["overshoot_pct"].toDouble() >= 0);
    QVERIFY(m["iae"].toDouble() > 0);
    if (!cycleHz.isEmpty())
        QCOMPARE(m["rise_time_s"].toDouble(), rise / cycleHz.toDouble());

    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList rows = lines(csv.readAll());
    QCOMPARE(rows.size(), samples + 1);
    QCOMPARE(rows.first(), QStringLiteral("k,cycles,seconds,error,output,position"));
    const QStringList first = rows[1].split(','), last = rows.last().split(',');
    QCOMPARE(last.size(), 6);
    QCOMPARE(last[0].toInt(), samples - 1);
    QCOMPARE(last[1].toInt(), (samples - 1) * prediv);
    QCOMPARE(last[2].isEmpty(), cycleHz.isEmpty());
    QCOMPARE(last[5].toInt(), first[3].toInt() - last[3].toInt());
    QCOMPARE(first[5], QStringLiteral("0"));
}

void TestCli::thresholds_data()
{
    QTest::addColumn<QStringList>("limits");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("failed");
    QTest::newRow("all met") << QStringList{"--max-overshoot", "1000", "--max-settling", "1000",
                                            "--max-sse",       "1000", "--max-itae",     "1e12"}
                             << 0 << QByteArray();
    QTest::newRow("overshoot") << QStringList{"--max-overshoot", "0.001", "--max-sse", "1000"} << 1
                               << QByteArray("overshoot_pct");
    QTest::newRow("settling") << QStringList{"--max-settling", "1"} << 1
                              << QByteArray("settling_time");
    QTest::newRow("itae") << QStringList{"--max-itae", "0"} << 1 << QByteArray("itae");
}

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
        QVERIFY2(complaints.first().contains(QString::fromUtf8(failed + ' ')), r.err.constData());
    }
}

void TestCli::stepSavesSession()
{
    Sim sim;
    const velmor::ServoParams listed = sim.listing();
    QTemporaryDir dir;
    const QString session = dir.filePath("session.json");
    const QString csvPath = dir.filePath("step.csv");
    const int steps[] = {100, -60};
    const int predivs[] = {2, 5};
    for (int n = 1; n <= 2; ++n) {
        const Run r = runCli({"--port", sim.port(), "step", "--step", QString::number(steps[n - 1]),
                              "--prediv", QString::number(predivs[n - 1]), "--csv", csvPath,
                              "--save", session});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).size(), MetricKeys.size());

        const auto loaded = velmor::loadSession(session);
        const QString *refused = std::get_if<QString>(&loaded);
        QVERIFY2(!refused, refused ? qPrintable(*refused) : "");
        const velmor::RunHistory &history = std::get<velmor::RunHistory>(loaded);
        QCOMPARE(history.size(), n);
        QCOMPARE(history.runs().first().run.step, steps[0]);
        const velmor::RunRecord &last = history.runs().last();
        QCOMPARE(last.number, n);
        QCOMPARE(last.run.step, steps[n - 1]);
        QCOMPARE(last.run.prediv, predivs[n - 1]);
        QCOMPARE(last.run.ended, velmor::RunEnd::End);
        QVERIFY(last.run.params == listed);
        QVERIFY(last.run.startedAt.isValid());
        // The samples as the export of the same run has them.
        QFile csv(csvPath);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QStringList rows = lines(csv.readAll()).mid(1);
        QCOMPARE(last.run.error.size(), size_t(1000 / predivs[n - 1]));
        QCOMPARE(size_t(rows.size()), last.run.error.size());
        for (int k = 0; k < rows.size(); ++k) {
            const QStringList cells = rows[k].split(',');
            QCOMPARE(cells[3].toInt(), last.run.error[size_t(k)]);
            QCOMPARE(cells[4].toDouble(), last.run.output[size_t(k)]);
        }
    }
}

void TestCli::stepSaveRefused()
{
    Sim sim;
    QTemporaryDir dir;
    const QString session = dir.filePath("missing/session.json");
    const Run r = runCli({"--port", sim.port(), "step", "--step", "100", "--save", session});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(lines(r.out).size(), MetricKeys.size());
    QVERIFY2(r.err.contains("run not saved: Cannot save " + session.toUtf8()), r.err.constData());
}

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
    QTest::newRow("prediv") << QStringList{"step", "--step", "9", "--prediv", "201"}
                            << QByteArray("--prediv");
    QTest::newRow("option of another command")
        << QStringList{"poll", "--step", "9"} << QByteArray("does not apply to poll");
    QTest::newRow("unknown command") << QStringList{"move"} << QByteArray("'move'");
    QTest::newRow("unknown option") << QStringList{"read", "--fast"} << QByteArray("fast");
    QTest::newRow("save without a name")
        << QStringList{"step", "--step", "9", "--save", ""} << QByteArray("--save");
}

void TestCli::refusedBeforeSending()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    PtyPeer peer;
    peer.on("l\r", Listing);
    const Run r = runCli(QStringList{"--port", peer.path()} + args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(r.err.contains("Usage: velmor-cli"));
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(peer.received(), QByteArray());
}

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
    peer.on("l\r", QByteArray(Listing).replace("= 16.00000", "= n/a"));
    const Run r = runCli({"--port", peer.path(), "write", "p=2"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("listed d as 'n/a'"), r.err.constData());
    QCOMPARE(peer.received(), QByteArray("l\r"));
}

void TestCli::silentController()
{
    // Costs the listing's two-second deadline once.
    PtyPeer peer;
    const Run r = runCli({"--port", peer.path(), "read"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("no reply"), r.err.constData());
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(peer.received(), QByteArray("l\r"));
}

void TestCli::portLostDuringStep()
{
    PtyPeer peer;
    peer.on("l\r", Listing);
    QProcess cli;
    cli.start(QStringLiteral(VELMOR_CLI), {"--port", peer.path(), "step", "--step", "50"});
    QVERIFY(peer.waitForReceived("r1c50ok\r\n"));
    peer.send("e:50\r\r\no:10.00\r\r\n");
    peer.hangUp();
    QVERIFY(cli.waitForFinished(5000));
    QCOMPARE(cli.exitCode(), 2);
    QVERIFY(cli.readAllStandardError().contains("port lost"));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
