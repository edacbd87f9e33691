// The tuner against the simulated controller on a pseudo-terminal: what it keeps against the
// best gains a dense search on the simulator finds, and that the starting gains come back
// whenever the tuning ends by itself.

#include "analysis/gain_design.h"
#include "session/tuner.h"
#include "session/tuning_document.h"
#include "sim_runs.h"
#include "suggest_quality.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(DriveKind)
Q_DECLARE_METATYPE(velmor::StepRun)

namespace {

constexpr int32_t kStep = 200;
const LineSettings kLine{115200, 8, 'N', 0};

// The simulated controller on its step clock (the same runs on any machine), optionally
// behind a link that survives its restart.
class Sim {
public:
    explicit Sim(QStringList args, const QString &link = {}) : args_(std::move(args)), link_(link)
    {
        start();
    }
    ~Sim() { stop(); }
    void start()
    {
        QStringList args = args_ + QStringList{"--clock", "steps", "--seed", "1"};
        if (!link_.isEmpty())
            args += {"--link", link_};
        process_.start(QStringLiteral(VELMOR_SIM), args);
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    void stop()
    {
        if (process_.processId() > 0)
            ::kill(pid_t(process_.processId()), SIGTERM);
        process_.waitForFinished(5000);
    }
    QString port() const { return link_.isEmpty() ? port_ : link_; }

private:
    QStringList args_;
    QString link_;
    QProcess process_;
    QString port_;
};

ServoParams listing(const QString &port)
{
    Controller c;
    if (c.open(port, kLine) != 0)
        return {};
    return c.readSettings();
}

QString gainsOf(const ServoParams &p)
{
    return QStringLiteral("P %1 I %2 D %3")
        .arg(p.value(SettingKey::P), p.value(SettingKey::I), p.value(SettingKey::D));
}

bool sameGains(const ServoParams &a, const ServoParams &b)
{
    const auto ga = gainsFromParams(a), gb = gainsFromParams(b);
    return ga && gb && ga->p == gb->p && ga->i == gb->i && ga->d == gb->d &&
           ga->ff0 == gb->ff0 && ga->ff1 == gb->ff1;
}

StepRun craftedRun(std::vector<int32_t> error, double output = 10)
{
    StepRun run;
    run.step = 100;
    run.ended = RunEnd::End;
    run.params.set(SettingKey::Deadband, "2");
    run.params.set(SettingKey::MaxOutput, "255");
    run.params.set(SettingKey::MaxFault, "1000");
    run.error = std::move(error);
    run.output.assign(run.error.size(), output);
    return run;
}

// A settled run: e falls from the step to 0.
std::vector<int32_t> settled(int n = 300)
{
    std::vector<int32_t> e;
    for (int k = 0; k < n; ++k)
        e.push_back(int32_t(std::lround(100 * std::exp(-k / 20.0))));
    return e;
}

} // namespace

class TestTuner : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void gainText_data();
    void gainText();
    void beatsStart_data();
    void beatsStart();
    void rejection_data();
    void rejection();
    void writesOnlyWhatChanged();
    void nearReference_data();
    void nearReference();
    void nearlyUnstableDriveNeverFaults();
    void startingGainsComeBack_data();
    void startingGainsComeBack();
    void commandLine();
    void interruptedCommandLine_data();
    void interruptedCommandLine();
};

void TestTuner::gainText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("three digits") << 1.23456 << "1.23";
    QTest::newRow("tens") << 16.04 << "16.0";
    QTest::newRow("hundreds") << 456.7 << "457";
    QTest::newRow("small") << 0.0123456 << "0.0123";
    QTest::newRow("below the command's decimals") << 0.0000123 << "0.00001";
    QTest::newRow("negative") << -2.345 << "-2.35";
}

// The texts a tuning writes.
void TestTuner::gainText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(velmor::gainText(value, GainDigits::Tuning), text);
}

void TestTuner::beatsStart_data()
{
    QTest::addColumn<double>("startItae"); // NaN: no starting run
    QTest::addColumn<bool>("startAccepted");
    QTest::addColumn<int>("bestIndex"); // 0: none accepted
    QTest::addColumn<double>("bestItae");
    QTest::addColumn<bool>("improved");
    QTest::newRow("nothing accepted") << 100.0 << false << 0 << 0.0 << false;
    QTest::newRow("the start stayed best") << 100.0 << true << 1 << 100.0 << false;
    QTest::newRow("a later run beat it") << 100.0 << true << 3 << 60.0 << true;
    QTest::newRow("a later run matched it") << 100.0 << true << 3 << 100.0 << true;
    QTest::newRow("a later run did worse") << 100.0 << true << 3 << 120.0 << false;
    QTest::newRow("the start was rejected") << 50.0 << false << 2 << 80.0 << true;
}

void TestTuner::beatsStart()
{
    QFETCH(double, startItae);
    QFETCH(bool, startAccepted);
    QFETCH(int, bestIndex);
    QFETCH(double, bestItae);
    QFETCH(bool, improved);
    const auto run = [](int index, double itae, bool accepted) {
        TuneRun t;
        t.index = index;
        t.metrics.valid = true;
        t.metrics.itaeDeadband = itae;
        t.accepted = accepted;
        return t;
    };
    std::optional<TuneRun> start = run(1, startItae, startAccepted);
    std::optional<TuneRun> best;
    if (bestIndex == 1)
        best = start;
    else if (bestIndex > 1)
        best = run(bestIndex, bestItae, true);
    QCOMPARE(velmor::beatsStart(start, best), improved);
}

void TestTuner::rejection_data()
{
    QTest::addColumn<StepRun>("run");
    QTest::addColumn<double>("maxOvershootPct");
    QTest::addColumn<QString>("reason"); // start of the reason; empty: accepted

    QTest::newRow("settled") << craftedRun(settled()) << 5.0 << QString();
    std::vector<int32_t> over = settled();
    over[50] = -6; // 6 % past the command
    QTest::newRow("overshoot") << craftedRun(over) << 5.0 << "overshoot 6 counts";
    QTest::newRow("overshoot allowed") << craftedRun(over) << 10.0 << QString();
    std::vector<int32_t> small = settled();
    small[50] = -3; // deadband + 1 count is allowed even with no overshoot allowed
    QTest::newRow("deadband plus one") << craftedRun(small) << 0.0 << QString();
    QTest::newRow("clamped") << craftedRun(settled(), 255) << 5.0 << "clamped 100 %";
    std::vector<int32_t> swing = settled();
    for (size_t k = 200; k < swing.size(); k += 20)
        swing[k] = k % 40 ? 4 : -4;
    QTest::newRow("still swinging") << craftedRun(swing) << 50.0 << "still oscillating";
    std::vector<int32_t> runaway = settled();
    runaway.back() = 1001;
    QTest::newRow("fault") << craftedRun(runaway) << 5.0 << "fault";
    StepRun cut = craftedRun(settled());
    cut.ended = RunEnd::Deadline;
    QTest::newRow("no END") << cut << 5.0 << "ended early";
}

void TestTuner::rejection()
{
    QFETCH(StepRun, run);
    QFETCH(double, maxOvershootPct);
    QFETCH(QString, reason);
    TunerSettings s;
    s.maxOvershootPct = maxOvershootPct;
    const QString got = Tuner::rejectionOf(run, computeStepMetrics(run), s);
    QVERIFY2(reason.isEmpty() ? got.isEmpty() : got.startsWith(reason), qPrintable(got));
}

// A write of changed gains sends those commands only, and nothing when nothing changed.
void TestTuner::writesOnlyWhatChanged()
{
    Sim sim({});
    Controller c;
    QCOMPARE(c.open(sim.port(), kLine), 0);
    ServoParams params = c.readSettings();
    QVERIFY(c.runningParams().has_value());
    params.set(SettingKey::P, "1.5");
    params.set(SettingKey::D, "20");
    WriteReport report = c.writeChanged(params);
    QCOMPARE(report.results.size(), 2);
    QCOMPARE(report.results[0].command, QStringLiteral("p1.50000"));
    QCOMPARE(report.results[1].command, QStringLiteral("d20.00000"));
    QVERIFY(report.results[0].acknowledged && report.results[1].acknowledged);
    QVERIFY(c.paramsInSync(params));
    report = c.writeChanged(params);
    QVERIFY(report.sent);
    QCOMPARE(report.results.size(), 0);
    c.close();
    QCOMPARE(gainsOf(listing(sim.port())), QStringLiteral("P 1.50000 I 0.00000 D 20.00000"));
}

void TestTuner::nearReference_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<double>("reference"); // NaN: no gains keep every bound
    // The grid references: "local median" of `velmor-suggest-quality` (bench/), the best
    // gains within the range one suggestion may move the drive's gains (quality::runGains),
    // keeping every bound at 0.1x, 1x and 4x the step, ITAE as a median over P and D within
    // 1.5 %.
    QTest::newRow("default") << DriveKind::Default << 105381.0;
    QTest::newRow("ten times the inertia") << DriveKind::Heavy << 470701.0;
    QTest::newRow("dry friction") << DriveKind::Friction << 17411.0;
    QTest::newRow("two cycles of delay") << DriveKind::Delay << 383970.0;
    QTest::newRow("vertical") << DriveKind::Vertical << 694760.0;
    QTest::newRow("vertical with backlash") << DriveKind::VerticalBacklash << 709023.0;
    QTest::newRow("compliant") << DriveKind::Compliant << 80437.0;
}

// From the gains each drive is run with, within the default budget: no run faults; the kept
// gains hold the overshoot bound at 0.1x and 1x the step and the standing error, or do no
// worse there than the starting gains; they come within 15 % of the grid's best where it has
// one, and never end worse than the start; the controller holds them afterwards; and when
// the start stays, the result says why.
void TestTuner::nearReference()
{
    QFETCH(DriveKind, kind);
    QFETCH(double, reference);
    Sim sim(simruns::simArgs(kind));
    Controller c;
    QCOMPARE(c.open(sim.port(), kLine), 0);
    const ControllerGains runGains = quality::runGains(kind);
    ServoParams start = c.readSettings();
    start.set(SettingKey::I, velmor::gainText(runGains.i, GainDigits::Tuning));
    c.writeChanged(start);
    TunerSettings settings;
    settings.step = kStep;
    Tuner tuner(c, nullptr, settings);
    tuner.run();
    const TuneResult &r = tuner.finish(true);

    QString runs;
    for (const TuneRun &t : r.runs)
        runs += QStringLiteral("\n  %1 %2 %3 %4 ITAE %5%6 fit %7")
                    .arg(t.index)
                    .arg(t.source, gainsOf(t.params))
                    .arg(t.step)
                    .arg(t.metrics.itaeDeadband, 0, 'f', 0)
                    .arg(t.accepted ? QString() : QStringLiteral(" rejected: ") + t.rejection)
                    .arg(t.fitPct, 0, 'f', 1) + QLatin1Char(' ') + t.model;
    QVERIFY2(r.startRun, qPrintable(r.reason + runs));
    const ServoParams keptParams = r.best ? r.best->params : r.start;
    const ControllerGains kept = *gainsFromParams(keptParams);
    const ControllerGains started = *gainsFromParams(r.start);
    // Both measured again on the simulator directly: what the device runs showed must hold
    // beyond the runs' own noise.
    const velmorsim::Drive drive = simruns::drive(kind);
    const quality::Measured k = quality::measure(drive, kept);
    const quality::Measured s = quality::measure(drive, started);
    const double keptItae = quality::localItae(drive, kept);
    const double startItae = quality::localItae(drive, started);
    const QString figures =
        QStringLiteral("%1: %2 runs, ITAE %3 -> %4 (run %5, grid %6); overshoot at 0.1x %7 %, "
                       "at 1x %8 %, standing %9; %10 | %11%12")
            .arg(QTest::currentDataTag())
            .arg(r.runs.size())
            .arg(startItae, 0, 'f', 0)
            .arg(keptItae, 0, 'f', 0)
            .arg(r.best ? r.best->metrics.itaeDeadband : r.startRun->metrics.itaeDeadband, 0, 'f', 0)
            .arg(reference, 0, 'f', 0)
            .arg(k.overshootPct[0], 0, 'f', 1)
            .arg(k.overshootPct[1], 0, 'f', 1)
            .arg(k.standing, 0, 'f', 1)
            .arg(r.reason, r.startKept, runs);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(int(r.runs.size()) <= settings.budget, qPrintable(figures));
    for (const TuneRun &t : r.runs)
        QVERIFY2(!t.metrics.fault, qPrintable(figures));
    // Overshoot against the command, in counts: within the bound or no more than at the start.
    for (size_t n : {size_t(0), size_t(1)}) {
        const double step = quality::Scales[n] * kStep;
        const double bound = allowedOvershoot(DesignGoals{}, step, kept.deadband);
        QVERIFY2(k.overshootPct[n] / 100 * step <= std::max(bound, s.overshootPct[n] / 100 * step),
                 qPrintable(figures));
    }
    // A count more than at the start is where dry friction happens to stick the axis.
    QVERIFY2(k.standing <= std::max(kept.deadband + 1, s.standing + 1), qPrintable(figures));
    if (s.within)
        QVERIFY2(keptItae <= startItae * 1.02, qPrintable(figures));
    // As the device measured the kept gains; the grid's figure is a median of neighbours.
    const double keptRunItae =
        r.best ? r.best->metrics.itaeDeadband : r.startRun->metrics.itaeDeadband;
    if (std::isfinite(reference))
        QVERIFY2(keptRunItae <= 1.15 * reference, qPrintable(figures));
    QCOMPARE(r.startKept.isEmpty(), r.improved);
    QVERIFY(!r.finishFailed);
    c.close();
    QVERIFY2(sameGains(listing(sim.port()), keptParams), qPrintable(figures));
}

// Defaults that swing on a light drive with delay: the tuning calms them without a fault.
// No calmer gains it reaches hold a tenth of the step as well, so none may be kept, and the
// result says why the starting gains stay.
void TestTuner::nearlyUnstableDriveNeverFaults()
{
    Sim sim({"--inertia", "2e-6", "--delay", "2"});
    Controller c;
    QCOMPARE(c.open(sim.port(), kLine), 0);
    TunerSettings settings;
    settings.step = kStep;
    Tuner tuner(c, nullptr, settings);
    QString runs;
    tuner.setRunObserver([&](const TuneRun &t) {
        runs += QStringLiteral("\n  %1 %2 ITAE %3 %4 | %5")
                    .arg(t.index)
                    .arg(gainsOf(t.params))
                    .arg(t.metrics.itaeDeadband, 0, 'f', 0)
                    .arg(t.rejection, t.model);
    });
    const TuneResult &r = tuner.run();
    qInfo("nearly unstable: %s%s", qPrintable(r.reason), qPrintable(runs));
    for (const TuneRun &t : r.runs)
        QVERIFY2(!t.metrics.fault, qPrintable(runs));
    const auto calmed = std::find_if(r.runs.begin(), r.runs.end(), [](const TuneRun &t) {
        return t.index > 1 && !t.confirmation && t.metrics.byCommand.overshootPct <= 5;
    });
    QVERIFY2(calmed != r.runs.end(), qPrintable(runs));
    QVERIFY2(!r.best, qPrintable(r.reason + runs));
    QVERIFY2(r.startKept.startsWith("no run held the bounds"), qPrintable(r.startKept));
    tuner.finish(true);
    QVERIFY(r.restored);
}

void TestTuner::startingGainsComeBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("end");
    QTest::newRow("stop") << "stop" << int(TuneEnd::Stopped);
    QTest::newRow("two rejected runs") << "reject" << int(TuneEnd::TwoRejected);
    QTest::newRow("device replugged") << "replug" << int(TuneEnd::DeviceLost);
    QTest::newRow("operator restores") << "restore" << int(TuneEnd::Budget);
}

// Gains other than the defaults at the start, so that a restarted device would not hold them
// by itself: after each way of ending they are on the controller again.
void TestTuner::startingGainsComeBack()
{
    QFETCH(QString, how);
    QFETCH(int, end);
    QTemporaryDir dir;
    const QString link = dir.filePath("servo");
    Sim sim({"--inertia", "1e-5"}, link);
    Controller c;
    QCOMPARE(c.open(link, kLine), 0);
    ServoParams start = c.readSettings();
    start.set(SettingKey::P, "0.8");
    start.set(SettingKey::D, "12");
    c.writeChanged(start);
    start = c.readSettings();

    TunerSettings settings;
    settings.step = kStep;
    settings.budget = 5;
    if (how == "reject") {
        // Every run clamps at this step: none can be accepted.
        settings.step = 600;
        settings.maxClampShare = 0;
        settings.budget = 10;
    }
    TuningDocument document;
    Tuner tuner(c, &document, settings);
    tuner.setReconnect([&](Controller &controller) {
        for (int k = 0; k < 40; ++k) {
            if (controller.open(link, kLine) == 0)
                return true;
            QTest::qWait(50);
        }
        return false;
    });
    tuner.setRunObserver([&](const TuneRun &t) {
        if (t.index != 2)
            return;
        if (how == "stop") {
            tuner.stop();
        } else if (how == "replug") {
            sim.stop();
            sim.start();
        }
    });
    tuner.run();
    if (how == "restore")
        tuner.finish(false);
    const TuneResult &r = tuner.result();
    QString runs = r.reason;
    for (const TuneRun &t : r.runs)
        runs += QStringLiteral("\n  %1 %2 writes %3 %4")
                    .arg(t.index)
                    .arg(gainsOf(t.params))
                    .arg(t.writes)
                    .arg(t.rejection);
    QVERIFY2(int(r.end) == end, qPrintable(runs));
    QVERIFY2(r.restored, qPrintable(runs));
    if (how != "restore")
        QVERIFY2(r.reason.endsWith("the starting gains were written back"), qPrintable(r.reason));
    QVERIFY(r.runs.size() >= 2);
    QCOMPARE(document.runs().size(), qsizetype(r.runs.size()));
    QCOMPARE(document.runs().first().run.tag,
             QStringLiteral("tune 1/%1").arg(settings.budget));
    const ServoParams now = c.readSettings();
    QVERIFY2(sameGains(now, start), qPrintable(gainsOf(now) + " vs " + gainsOf(start)));
    if (how != "replug") {
        // Only changed gains went out, each run at most P and D (I and FF stay), plus the
        // write back.
        QVERIFY2(r.writes <= 2 * int(r.runs.size()), qPrintable(runs));
    }
}

namespace {

// The metrics each run of a session file stores, in file order.
QList<QJsonObject> storedMetrics(const QString &path)
{
    QFile file(path);
    QList<QJsonObject> metrics;
    if (!file.open(QIODevice::ReadOnly))
        return metrics;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines.mid(1))
        if (!line.isEmpty())
            metrics << QJsonDocument::fromJson(line).object()["metrics"].toObject();
    return metrics;
}

} // namespace

void TestTuner::commandLine()
{
    // Dry friction: the default gains hold the small step, so there is a best to keep.
    Sim sim({"--coulomb", "0.005"});
    QTemporaryDir dir;
    const QString session = dir.filePath("tune.json");
    QProcess cli;
    cli.start(QStringLiteral(VELMOR_CLI), {"tune", "--port", sim.port(), "--step", "200",
                                           "--budget", "4", "--restore", "--save", session});
    QVERIFY(cli.waitForFinished(60000));
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    QCOMPARE(cli.exitCode(), 0);
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 6, qPrintable(out));
    // Runs are named as the runs panel names them.
    QVERIFY2(lines.first().startsWith("run 1, tune 1/4 start: p 1.00000"), qPrintable(out));
    QVERIFY(lines.first().contains("itae_deadband"));
    // The starting gains are checked at a tenth of the step before anything else.
    QVERIFY2(lines.size() > 1 && lines[1].startsWith("run 2, tune 2/4 confirm step 20: p 1.00000"),
             qPrintable(out));
    QVERIFY(out.contains("\nresult: "));
    QVERIFY(out.contains("\nstarting gains restored"));
    QCOMPARE(gainsOf(listing(sim.port())), QStringLiteral("P 1.00000 I 0.00000 D 16.00000"));
    TuningDocument saved;
    QCOMPARE(saved.open(session), QString());
    QCOMPARE(saved.runs().size(), qsizetype(lines.filter(QRegularExpression("^run ")).size()));
    // Each run's overshoot prints under the name its own file stores it by: against the
    // command, not the final value.
    const QList<QJsonObject> stored = storedMetrics(session);
    QCOMPARE(stored.size(), saved.runs().size());
    const QRegularExpression printed(QStringLiteral("^run (\\d+), tune \\d+/4 .* "
                                                    "overshoot_vs_command_pct (\\S+) "));
    for (const QString &line : lines.filter(QRegularExpression("^run "))) {
        const QRegularExpressionMatch m = printed.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String(" overshoot_pct ")), qPrintable(line));
        const QJsonObject &file = stored.at(m.captured(1).toInt() - 1);
        QCOMPARE(m.captured(2).toDouble(), file["overshoot_vs_command_pct"].toDouble());
    }

    cli.start(QStringLiteral(VELMOR_CLI),
              {"tune", "--port", sim.port(), "--step", "200", "--keep", "--restore"});
    QVERIFY(cli.waitForFinished(10000));
    QCOMPARE(cli.exitCode(), 2);

    // As JSON, added to the file of the first tuning: each run's metrics under the file's
    // names and its number in the file, and whether the kept gains beat the starting ones.
    const int before = int(saved.runs().size());
    cli.start(QStringLiteral(VELMOR_CLI), {"tune", "--port", sim.port(), "--step", "200",
                                           "--budget", "3", "--json", "--save", session});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    const QJsonObject o = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
    const QJsonArray runs = o["runs"].toArray();
    const QList<QJsonObject> kept = storedMetrics(session).mid(before);
    QCOMPARE(kept.size(), runs.size());
    QCOMPARE(saved.open(session), QString());
    for (int k = 0; k < runs.size(); ++k) {
        const QJsonObject run = runs[k].toObject();
        const QJsonObject m = run["metrics"].toObject();
        for (const char *name : {"overshoot_pct", "overshoot_vs_command_pct"})
            QCOMPARE(m[name].toDouble(), kept[k][name].toDouble());
        const RunRecord &record = saved.runs().at(before + k);
        QCOMPARE(run["number"].toInt(), record.number);
        QCOMPARE(run["tag"].toString(), record.run.tag);
    }
    const QJsonObject start = o["start"].toObject(), best = o["best"].toObject();
    QVERIFY2(!best.isEmpty(), qPrintable(o["reason"].toString()));
    const bool beat = best["index"].toInt() != start["index"].toInt() &&
                      (!start["accepted"].toBool() ||
                       best["metrics"].toObject()["itae_deadband"].toDouble() <=
                           start["metrics"].toObject()["itae_deadband"].toDouble());
    QVERIFY(o["improved"].isBool());
    QCOMPARE(o["improved"].toBool(), beat);
    // Kept, gains other than the start's are there because they beat it.
    QCOMPARE(o["kept"].toBool(), beat);
}

void TestTuner::interruptedCommandLine_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

// A tune ended by a signal once it has written trial gains leaves the starting ones on the
// controller and says so.
void TestTuner::interruptedCommandLine()
{
    QFETCH(int, signal);
    QFETCH(int, status);
    Sim sim({});
    const QString start = gainsOf(listing(sim.port()));
    QProcess cli;
    cli.start(QStringLiteral(VELMOR_CLI),
              {"tune", "--port", sim.port(), "--step", "200", "--budget", "40"});
    QVERIFY(cli.waitForStarted(5000));
    // Run 2 checks the start at a tenth of the step; run 3 went out with gains of the tuning's
    // own: the first trial write is behind it.
    QByteArray out;
    while (!out.contains("tune 3/40") && cli.waitForReadyRead(60000))
        out += cli.readAllStandardOutput();
    QVERIFY2(out.contains("tune 3/40"), out.constData());
    const QByteArray second = out.mid(out.indexOf("tune 3/40"));
    QVERIFY2(!second.left(second.indexOf('|')).contains("p 1.00000 i 0.00000 d 16.00000"),
             out.constData());
    QVERIFY(::kill(pid_t(cli.processId()), signal) == 0);
    QVERIFY(cli.waitForFinished(60000));
    out += cli.readAllStandardOutput();
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == status, qPrintable(QString::number(cli.exitCode()) + err));
    QVERIFY2(err.contains("interrupted: the starting gains were written back"), qPrintable(err));
    QVERIFY2(out.contains("result: stopped"), out.constData());
    QCOMPARE(gainsOf(listing(sim.port())), start);
}

QTEST_MAIN(TestTuner)
#include "tst_tuner.moc"
