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
    void leavesBoundsBreakingStart();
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

Q_DECLARE_METATYPE(std::vector<double>)

void TestTuner::beatsStart_data()
{
    using V = std::vector<double>;
    QTest::addColumn<V>("startItae");
    QTest::addColumn<bool>("startAccepted");
    QTest::addColumn<int>("bestNumber"); // 0: none accepted, 1: the start
    QTest::addColumn<V>("bestItae");
    QTest::addColumn<bool>("improved");
    QTest::addColumn<QString>("because"); // improvementText
    QTest::newRow("nothing accepted") << V{100, 90, 110} << false << 0 << V{} << false
        << QStringLiteral("");
    QTest::newRow("the start stayed best") << V{100, 90, 110} << true << 1 << V{} << false
        << QStringLiteral("");
    QTest::newRow("every run below the start's best") << V{100, 90, 110} << true << 3
                                                      << V{60, 80, 89} << true
        << QStringLiteral("trial 3's 3 run(s) (60-89) all beat the start's best run (90)");
    // Ranges that overlap are within noise, however far the medians lie apart.
    QTest::newRow("worst run within the start's range") << V{100, 90, 110} << true << 3
                                                        << V{60, 61, 95} << false
        << QStringLiteral("trial 3's 3 run(s) (60-95) do not all beat the start's best run (90)");
    QTest::newRow("matched the start's best") << V{100, 90, 110} << true << 3
                                              << V{90, 70, 70} << false
        << QStringLiteral("trial 3's 3 run(s) (70-90) do not all beat the start's best run (90)");
    QTest::newRow("a later trial did worse") << V{100, 90, 110} << true << 3 << V{120, 130, 125}
                                             << false
        << QStringLiteral("trial 3's 3 run(s) (120-130) do not all beat the start's best run (90)");
    // Holding a bound the start broke is no improvement of the ITAE.
    QTest::newRow("the start broke a bound") << V{50, 50, 50} << false << 2 << V{80, 90, 85}
                                             << false
        << QStringLiteral("trial 2's 3 run(s) (80-90) do not all beat the start's best run (50); kept for the bound the starting gains broke: at 20 counts: overshoot 6 counts > 3");
    QTest::newRow("the start broke a bound, beaten beyond its spread")
        << V{500, 450, 520} << false << 2 << V{80, 90, 85} << true
        << QStringLiteral("trial 2's 3 run(s) (80-90) all beat the start's best run (450)");
}

// A trial improves on the start only beyond the start's spread, and the result says so.
void TestTuner::beatsStart()
{
    using V = std::vector<double>;
    QFETCH(V, startItae);
    QFETCH(bool, startAccepted);
    QFETCH(int, bestNumber);
    QFETCH(V, bestItae);
    QFETCH(bool, improved);
    QFETCH(QString, because);
    TuneTrial start;
    start.number = 1;
    start.itae = startItae;
    start.accepted = startAccepted;
    if (!startAccepted)
        start.decision = QStringLiteral("at 20 counts: overshoot 6 counts > 3");
    TuneTrial best = start;
    if (bestNumber > 1) {
        best.number = bestNumber;
        best.itae = bestItae;
        best.accepted = true;
        best.decision.clear();
    }
    QCOMPARE(velmor::beatsStart(&start, bestNumber > 0 ? &best : nullptr), improved);
    QCOMPARE(velmor::beatsStart(nullptr, nullptr), false);
    // The words say the same as the flag, with the spreads it was decided on.
    TuneResult result;
    // Trials are numbered by their place; the ones between did not become best.
    result.trials = {start};
    for (int n = 2; n <= bestNumber; ++n)
        result.trials.push_back(best);
    result.startTrial = 1;
    result.bestTrial = bestNumber;
    QCOMPARE(velmor::improvementText(result, [](double v) { return QString::number(v); }),
             because);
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
    // The deadband's own hunt, turned back at the hold distance: where the controller leaves
    // the axis, not a swing.
    std::vector<int32_t> hold = settled();
    for (size_t k = 200; k < hold.size(); ++k)
        hold[k] = (k / 10) % 2 ? 3 : -3;
    QTest::newRow("hunting at the hold distance") << craftedRun(hold) << 50.0 << QString();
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
    // NaN: no gains keep every bound, or the same gains' runs on the device spread too far for
    // a figure of one run to compare with (below).
    QTest::addColumn<double>("reference");
    // The grid references: "local median" of `velmor-suggest-quality` (bench/), the best
    // gains within the range one suggestion may move the drive's gains (quality::runGains),
    // keeping every bound at 0.1x, 1x and 4x the step, ITAE as a median over P and D within
    // 1.5 %.
    QTest::newRow("default") << DriveKind::Default << 105381.0;
    QTest::newRow("ten times the inertia") << DriveKind::Heavy << 470701.0;
    QTest::newRow("dry friction") << DriveKind::Friction << 17411.0;
    QTest::newRow("two cycles of delay") << DriveKind::Delay << 383970.0;
    // Here the same gains run again on the device differ by 2x in ITAE (1.2M to 2.5M on the
    // vertical axis, 77k to 176k on the coupling) and by 11 to 20 counts of overshoot: the
    // grid's figures (694760, 709023 and 80437, one run each from rest) are no reference for
    // gains that must hold in every repeat. What stays checked: no fault, the bounds or no
    // worse than the start, never worse than the start.
    const double spreadTooWide = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("vertical") << DriveKind::Vertical << spreadTooWide;
    QTest::newRow("vertical with backlash") << DriveKind::VerticalBacklash << spreadTooWide;
    QTest::newRow("compliant") << DriveKind::Compliant << spreadTooWide;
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
    QCOMPARE(r.startKept.isEmpty(), r.bestTrial != 0 && r.bestTrial != r.startTrial);
    QVERIFY(!r.finishFailed);
    c.close();
    QVERIFY2(sameGains(listing(sim.port()), keptParams), qPrintable(figures));
}

// Defaults that swing on a light drive with delay: the tuning calms them without a fault.
// No calmer gains it reaches hold a tenth of the step as well, so none may be kept, and the
// result says why the starting gains stay.
// A 100-line encoder with torque noise and a cycle of delay: the defaults overshoot the step by
// about 31 %. The tuning walks out of the bounds it breaks and ends within them, near the best
// gains a grid search on the simulator finds, having improved on the start.
void TestTuner::leavesBoundsBreakingStart()
{
    Sim sim({"--lines", "100", "--noise", "2e-5", "--delay", "1"});
    velmorsim::Drive drive;
    drive.encoderLines = 100;
    drive.delayCycles = 1;
    Controller c;
    QCOMPARE(c.open(sim.port(), kLine), 0);
    TunerSettings settings;
    settings.step = kStep;
    Tuner tuner(c, nullptr, settings);
    QString runs;
    tuner.setRunObserver([&](const TuneRun &t) {
        runs += QStringLiteral("\n  %1 %2 trial %3 %4 ITAE %5 over %6 % %7")
                    .arg(t.index)
                    .arg(t.source)
                    .arg(t.trial)
                    .arg(gainsOf(t.params))
                    .arg(t.metrics.itaeDeadband, 0, 'f', 0)
                    .arg(t.metrics.byCommand.overshootPct, 0, 'f', 1)
                    .arg(t.rejection);
    });
    tuner.run();
    const TuneResult &r = tuner.finish(true);
    ControllerGains gridBest;
    const ControllerGains started = *gainsFromParams(r.start);
    const double reference =
        quality::localItae(drive, (quality::referenceItae(drive, started, gridBest), gridBest));
    QVERIFY2(r.startRun && !r.startRun->accepted, qPrintable(runs));
    QVERIFY2(r.best, qPrintable(r.reason + runs));
    const ControllerGains kept = r.best->gains;
    const quality::Measured k = quality::measure(drive, kept);
    const double keptItae = quality::localItae(drive, kept);
    const QString figures = QStringLiteral("%1 runs, kept P %2 D %3 ITAE %4 (median of its runs "
                                           "%5), grid P %6 D %7 ITAE %8; overshoot at 0.1x %9 %, "
                                           "at 1x %10 %; %11")
                                .arg(r.runs.size())
                                .arg(kept.p)
                                .arg(kept.d)
                                .arg(keptItae, 0, 'f', 0)
                                .arg(trialOf(r, r.bestTrial)->median(), 0, 'f', 0)
                                .arg(gridBest.p)
                                .arg(gridBest.d)
                                .arg(reference, 0, 'f', 0)
                                .arg(k.overshootPct[0], 0, 'f', 1)
                                .arg(k.overshootPct[1], 0, 'f', 1)
                                .arg(r.reason) +
                            runs;
    qInfo("100 lines: %s", qPrintable(figures));
    QVERIFY2(r.improved, qPrintable(figures));
    for (size_t n : {size_t(0), size_t(1)}) {
        const double step = quality::Scales[n] * kStep;
        const double bound = allowedOvershoot(DesignGoals{}, step, kept.deadband);
        QVERIFY2(k.overshootPct[n] / 100 * step <= bound, qPrintable(figures));
    }
    QVERIFY2(keptItae <= 1.25 * reference, qPrintable(figures));
    c.close();
    QVERIFY2(sameGains(listing(sim.port()), r.best->params), qPrintable(figures));
}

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
    // The start's three runs and its check, then a trial's.
    settings.budget = 8;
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
        // The first run with gains of the tuning's own.
        if (t.index != 5)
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
    // Runs are named as the runs panel names them, with their trial and repeat.
    QVERIFY2(lines.first().startsWith("run 1, tune 1/4 start trial 1 repeat 1: p 1.00000"),
             qPrintable(out));
    QVERIFY(lines.first().contains("itae_deadband"));
    // The starting gains are run three times, then checked at a tenth of the step.
    QVERIFY2(lines[2].startsWith("run 3, tune 3/4 start trial 1 repeat 3: p 1.00000"),
             qPrintable(out));
    QVERIFY2(lines[3].startsWith("run 4, tune 4/4 confirm step 20 trial 1: p 1.00000"),
             qPrintable(out));
    // A line per trial with its runs, their median and range, and the decision.
    QVERIFY2(out.contains(QRegularExpression(
                 "\ntrial 1 start: runs 1 2 3, small step run 4 \\| itae_deadband median \\S+ "
                 "range \\S+-\\S+ \\| kept as the start: at 20 counts")),
             qPrintable(out));
    QVERIFY2(out.contains("\nrule: a trial replaces the best only when each of its 3 runs"),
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
                                           "--budget", "4", "--json", "--save", session});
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
    // The repeats: each trial's runs at the step, their ITAE, median and range.
    QCOMPARE(o["repeats"].toInt(), 3);
    QVERIFY(o["rule"].toString().startsWith("a trial replaces the best only when"));
    const QJsonArray trials = o["trials"].toArray();
    QVERIFY(!trials.isEmpty());
    const QJsonObject first = trials[0].toObject();
    QCOMPARE(first["runs"].toArray(), QJsonArray({1, 2, 3}));
    QCOMPARE(first["small_step_run"].toInt(), 4);
    const QJsonArray itae = first["itae_deadband"].toArray();
    QCOMPARE(itae.size(), 3);
    const QJsonArray range = first["itae_deadband_range"].toArray();
    const double median = first["itae_deadband_median"].toDouble();
    QVERIFY(range[0].toDouble() <= median && median <= range[1].toDouble());
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(runs[k].toObject()["trial"].toInt(), 1);
        QCOMPARE(runs[k].toObject()["repeat"].toInt(), k + 1);
        QCOMPARE(runs[k].toObject()["metrics"].toObject()["itae_deadband"].toDouble(),
                 itae[k].toDouble());
    }
    QVERIFY(!first["decision"].toString().isEmpty());
    QCOMPARE(o["start_trial"].toInt(), 1);
    const QJsonObject bestTrial = trials[o["best_trial"].toInt() - 1].toObject();
    QVERIFY(bestTrial["best"].toBool());
    // Improved only beyond the start's spread: the kept trial's worst run below its best.
    const bool beat = o["best_trial"].toInt() != 1 &&
                      bestTrial["itae_deadband_range"].toArray()[1].toDouble() <
                          range[0].toDouble();
    QVERIFY(o["improved"].isBool());
    QCOMPARE(o["improved"].toBool(), beat);
    // Kept: gains other than the start's, which beat it or hold a bound it broke.
    QCOMPARE(o["kept"].toBool(), o["best_trial"].toInt() != 1);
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
    // Runs 1 to 3 are the start's, run 4 checks it at a tenth of the step; run 5 went out with
    // gains of the tuning's own: the first trial write is behind it.
    QByteArray out;
    while (!out.contains("tune 5/40") && cli.waitForReadyRead(60000))
        out += cli.readAllStandardOutput();
    QVERIFY2(out.contains("tune 5/40"), out.constData());
    const QByteArray second = out.mid(out.indexOf("tune 5/40"));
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
