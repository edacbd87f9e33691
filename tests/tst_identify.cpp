// Identification, the law check, the controller law and the loop margins, against the
// simulated drive.

#include "analysis/closed_loop.h"
#include "analysis/identify.h"
#include "analysis/law_check.h"
#include "analysis/loop_margins.h"
#include "sim_runs.h"

#include <QtTest>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(DriveKind)
Q_DECLARE_METATYPE(velmor::ControllerGains)
Q_DECLARE_METATYPE(velmor::DriveModel)
Q_DECLARE_METATYPE(velmorsim::Drive)

class TestIdentify : public QObject {
    Q_OBJECT

private slots:
    void lawMatchesSimulator_data();
    void lawMatchesSimulator();
    void identifiesDrive_data();
    void identifiesDrive();
    void identifiesSampledRun();
    void refuses_data();
    void refuses();
    void lawCheck_data();
    void lawCheck();
    void gainMarginIsDistanceToInstability_data();
    void gainMarginIsDistanceToInstability();
    void delayCostsPhase();
    void twoMassLinearPartIsWhatItSteps_data();
    void twoMassLinearPartIsWhatItSteps();
    void twoMassTendsToRigid_data();
    void twoMassTendsToRigid();
    void loadIsHeldByOutput_data();
    void loadIsHeldByOutput();
    void identifiesEffects_data();
    void identifiesEffects();
    void residualsAgainstTheNoise_data();
    void residualsAgainstTheNoise();
    void scoreIsTheMetricsOfThePrediction_data();
    void scoreIsTheMetricsOfThePrediction();
};

void TestIdentify::lawMatchesSimulator_data()
{
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<int>("step");
    ControllerGains g;
    QTest::newRow("defaults") << g << 200;
    g.i = 0.02;
    g.ff0 = 3;
    g.ff1 = -2;
    QTest::newRow("integral and feed-forward") << g << -150;
    g = {};
    g.maxOutput = 40;
    g.deadband = 6;
    QTest::newRow("clamp and deadband") << g << 300;
    g = {};
    g.maxFault = 100;
    QTest::newRow("fault") << g << 150;
}

// Same readings in, bit for bit the same outputs: the simulator reads the encoder after nine
// ticks of a ten-tick cycle and runs its regulator on the tenth.
void TestIdentify::lawMatchesSimulator()
{
    QFETCH(ControllerGains, gains);
    QFETCH(int, step);
    velmorsim::ServoModel m(3, 2e-6);
    m.gains = simruns::simGains(gains);
    ControllerLaw law(gains);
    m.step(step);
    for (int n = 0; n < 400; ++n) {
        m.advance(m.gains.ticks - 1);
        const double u = law.cycle(m.commanded(), m.measured());
        m.advance(1);
        QCOMPARE(u, m.output());
        QCOMPARE(law.fault(), m.fault());
    }
}

void TestIdentify::identifiesDrive_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<double>("apart"); // how far K and tau may be off each
    QTest::newRow("default") << DriveKind::Default << 0.1;
    QTest::newRow("ten times the inertia") << DriveKind::Heavy << 0.1;
    // Viscous and dry friction trade off along a flat valley: the run pins down the
    // acceleration K / tau and the friction, K and tau apart only roughly.
    QTest::newRow("dry friction") << DriveKind::Friction << 0.25;
    QTest::newRow("two cycles of delay") << DriveKind::Delay << 0.1;
}

void TestIdentify::identifiesDrive()
{
    QFETCH(DriveKind, kind);
    QFETCH(double, apart);
    const velmorsim::Drive drive = simruns::drive(kind);
    const DriveModel truth = simruns::trueModel(drive);
    const ControllerGains gains;
    const Identification id = identifyDrive(simruns::stepTest(drive, gains, 200), gains);
    QVERIFY2(id.ok, qPrintable(id.reason));
    const QString got = QStringLiteral("K %1 (%2) tau %3 (%4) delay %5 friction %6 fit %7")
                            .arg(id.model.k)
                            .arg(truth.k)
                            .arg(id.model.tauCycles)
                            .arg(truth.tauCycles)
                            .arg(id.model.delayCycles)
                            .arg(id.model.friction)
                            .arg(id.fitPct);
    QVERIFY2(std::abs(id.model.acceleration() / truth.acceleration() - 1) < 0.05,
             qPrintable(got));
    QVERIFY2(std::abs(id.model.k / truth.k - 1) < apart, qPrintable(got));
    QVERIFY2(std::abs(id.model.tauCycles / truth.tauCycles - 1) < apart, qPrintable(got));
    QVERIFY2(id.model.delayCycles == truth.delayCycles, qPrintable(got));
    QVERIFY2(std::abs(id.model.friction - truth.friction) < 0.2 * truth.friction + 1,
             qPrintable(got));
    QVERIFY2(id.fitPct >= 95, qPrintable(got));
    QCOMPARE(id.predicted.size(), id.position.size());
}

// Every fifth cycle sampled: the loop is closed through the law between the samples. Such a
// short run shows the acceleration K / tau well, K and tau apart less so.
void TestIdentify::identifiesSampledRun()
{
    const velmorsim::Drive drive = simruns::drive(DriveKind::Heavy);
    const DriveModel truth = simruns::trueModel(drive);
    const ControllerGains gains;
    const StepResponse run = simruns::stepTest(drive, gains, 200, 5);
    QCOMPARE(run.error.size(), size_t(200));
    const Identification id = identifyDrive(run, gains);
    QVERIFY2(id.ok, qPrintable(id.reason));
    const QString got = QStringLiteral("accel %1 (%2) fit %3")
                            .arg(id.model.acceleration())
                            .arg(truth.acceleration())
                            .arg(id.fitPct);
    QVERIFY2(std::abs(id.model.acceleration() / truth.acceleration() - 1) < 0.1, qPrintable(got));
    QVERIFY2(id.fitPct >= 95, qPrintable(got));
}

void TestIdentify::refuses_data()
{
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("cycles");
    QTest::addColumn<QString>("reason");
    const ControllerGains defaults;
    QTest::newRow("too few samples") << defaults << 200 << 12 << "too few samples";
    ControllerGains still = defaults;
    still.p = still.d = 0;
    QTest::newRow("no motion") << still << 200 << 1000 << "no motion";
    ControllerGains weak = defaults;
    weak.maxOutput = 0.5;
    QTest::newRow("clamped") << weak << 900 << 1000 << "clamped";
    QTest::newRow("fault") << defaults << 1200 << 1000 << "fault";
}

void TestIdentify::refuses()
{
    QFETCH(ControllerGains, gains);
    QFETCH(int, step);
    QFETCH(int, cycles);
    QFETCH(QString, reason);
    const StepResponse run = simruns::stepTest(velmorsim::Drive{}, gains, step, 1, cycles);
    const Identification id = identifyDrive(run, gains);
    QVERIFY(!id.ok);
    QVERIFY2(id.reason.contains(reason), qPrintable(id.reason));
}

void TestIdentify::lawCheck_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<double>("i");
    QTest::addColumn<double>("appliedShare");
    QTest::addColumn<QString>("finding");
    const QString halfP = QStringLiteral("applied P is 0.50 \u00d7 written");
    QTest::newRow("as written") << DriveKind::Default << 0.0 << 1.0 << QString();
    QTest::newRow("as written, integral") << DriveKind::Default << 0.02 << 1.0 << QString();
    // Fast and long: streamed errors a count or more off the readings, which bias a least
    // squares estimate of D low.
    QTest::newRow("as written, heavy, integral") << DriveKind::Heavy << 0.02 << 1.0 << QString();
    QTest::newRow("as written, delay") << DriveKind::Delay << 0.0 << 1.0 << QString();
    QTest::newRow("as written, friction") << DriveKind::Friction << 0.02 << 1.0 << QString();
    QTest::newRow("half of P") << DriveKind::Default << 0.0 << 0.5 << halfP;
    QTest::newRow("half of P, integral") << DriveKind::Default << 0.02 << 0.5 << halfP;
}

void TestIdentify::lawCheck()
{
    QFETCH(DriveKind, kind);
    QFETCH(double, i);
    QFETCH(double, appliedShare);
    QFETCH(QString, finding);
    ControllerGains written;
    written.i = i;
    ControllerGains applied = written;
    applied.p *= appliedShare;
    const velmorsim::Drive drive = simruns::drive(kind);
    const StepResponse run = simruns::stepTest(drive, applied, 200);
    const LawCheck check = checkLaw(run, written);
    QVERIFY2(check.checked, qPrintable(check.reason));
    QCOMPARE(check.finding, finding);
    QCOMPARE(check.reproduced, appliedShare == 1.0);
    QVERIFY(check.samplesChecked >= 10);
    QVERIFY2(std::abs(check.p / applied.p - 1) < 0.05, qPrintable(QString::number(check.p)));
    QVERIFY2(std::abs(check.d / applied.d - 1) < 0.05, qPrintable(QString::number(check.d)));
    // What to write for P = 2 to be applied.
    ControllerGains wanted = written;
    wanted.p = 2;
    QVERIFY(std::abs(check.toWritten(wanted).p * appliedShare - 2) < 0.1);

    StepResponse sampled = simruns::stepTest(drive, applied, 200, 4);
    QVERIFY(!checkLaw(sampled, written).checked);
}

void TestIdentify::gainMarginIsDistanceToInstability_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<double>("i");
    QTest::newRow("PD, default") << DriveKind::Default << 0.0;
    QTest::newRow("PD, delay") << DriveKind::Delay << 0.0;
    QTest::newRow("PID, heavy") << DriveKind::Heavy << 0.002;
}

// The margin from the frequency response against the poles: all gains times 0.97 GM keep
// the loop stable, times 1.03 GM do not. The gain crossover is where |L| = 1 and the phase
// margin is read; the phase crossover where the phase is -180 deg and |L| = 1 / GM (checked
// on the plotted curve, between its points).
void TestIdentify::gainMarginIsDistanceToInstability()
{
    QFETCH(DriveKind, kind);
    QFETCH(double, i);
    const DriveModel model = simruns::trueModel(simruns::drive(kind));
    ControllerGains g;
    g.i = i;
    const LoopMargins m = loopMargins(model, g, 4000);
    QVERIFY(m.stable);
    QVERIFY2(m.gainMargin > 1 && std::isfinite(m.gainMargin),
             qPrintable(QString::number(m.gainMargin)));
    QVERIFY(m.phaseMarginDeg > 0 && m.ms >= 1);
    for (double factor : {0.97, 1.03}) {
        ControllerGains scaled = g;
        scaled.p *= factor * m.gainMargin;
        scaled.i *= factor * m.gainMargin;
        scaled.d *= factor * m.gainMargin;
        QCOMPARE(loopMargins(model, scaled).stable, factor < 1);
    }

    const auto curve = loopFrequencyResponse(model, g, 4000);
    const auto at = [&](double w, bool phase) {
        for (size_t k = 1; k < curve.size(); ++k) {
            const FrequencyPoint &a = curve[k - 1], &b = curve[k];
            if (w >= a.radPerCycle && w <= b.radPerCycle) {
                const double t =
                    std::log(w / a.radPerCycle) / std::log(b.radPerCycle / a.radPerCycle);
                return phase ? a.phaseDeg + t * (b.phaseDeg - a.phaseDeg)
                             : a.magnitudeDb + t * (b.magnitudeDb - a.magnitudeDb);
            }
        }
        return std::nan("");
    };
    // A phase as its distance from -180 deg, whatever turn it is on.
    const auto offHalfTurn = [](double deg) { return std::remainder(deg + 180, 360); };
    const double wGain = m.gainCrossoverRadPerCycle, wPhase = m.phaseCrossoverRadPerCycle;
    QVERIFY2(wGain < wPhase, qPrintable(QStringLiteral("%1 %2").arg(wGain).arg(wPhase)));
    QVERIFY2(std::abs(at(wGain, false)) < 0.05, qPrintable(QString::number(at(wGain, false))));
    QVERIFY(std::abs(offHalfTurn(at(wGain, true)) - m.phaseMarginDeg) < 0.5);
    QVERIFY(std::abs(offHalfTurn(at(wPhase, true))) < 0.5);
    QVERIFY(std::abs(at(wPhase, false) + 20 * std::log10(m.gainMargin)) < 0.05);
}

// A cycle of delay takes w_c rad of phase at the crossover and changes nothing else there.
void TestIdentify::delayCostsPhase()
{
    DriveModel model = simruns::trueModel(velmorsim::Drive{});
    const ControllerGains g;
    const LoopMargins without = loopMargins(model, g, 4000);
    model.delayCycles = 1;
    const LoopMargins with = loopMargins(model, g, 4000);
    QVERIFY(std::abs(with.gainCrossoverRadPerCycle - without.gainCrossoverRadPerCycle) < 1e-3);
    const double expected = without.phaseMarginDeg - without.gainCrossoverRadPerCycle * 180 / M_PI;
    QVERIFY2(std::abs(with.phaseMarginDeg - expected) < 0.2,
             qPrintable(QStringLiteral("%1 vs %2").arg(with.phaseMarginDeg).arg(expected)));
    const auto response = loopFrequencyResponse(model, g, 100);
    QCOMPARE(response.size(), size_t(100));
    QVERIFY(response.front().magnitudeDb > response.back().magnitudeDb);
}

namespace {

DriveModel twoMass(double share, double coupling, double damping, double backlash, double load)
{
    DriveModel m = simruns::trueModel(velmorsim::Drive{});
    m.motorShare = share;
    m.couplingRadPerCycle = coupling;
    m.couplingDamping = damping;
    m.backlash = backlash;
    m.load = load;
    return m;
}

} // namespace

void TestIdentify::twoMassLinearPartIsWhatItSteps_data()
{
    QTest::addColumn<DriveModel>("model");
    QTest::newRow("compliant") << twoMass(0.3, 0.5, 0.05, 0, 0);
    DriveModel late = twoMass(0.5, 0.3, 0.2, 0, 0);
    late.delayCycles = 2;
    QTest::newRow("compliant, delay") << late;
    QTest::newRow("rigid") << simruns::trueModel(velmorsim::Drive{});
}

// The transfer function the margins use, run as a filter, gives the positions DriveState
// steps: the margins judge the model the predictions run.
void TestIdentify::twoMassLinearPartIsWhatItSteps()
{
    QFETCH(DriveModel, model);
    std::vector<double> num, den;
    driveTransferFunction(model, num, den);
    QVERIFY(den.size() > num.size());
    const size_t order = den.size() - 1;
    DriveState state(model, 0.0);
    std::vector<double> u(300), y(u.size()), filtered(u.size(), 0.0);
    for (size_t n = 0; n < u.size(); ++n) {
        u[n] = 40 * std::sin(0.05 * double(n * n % 97)) + (n % 7 == 0 ? 30 : 0);
        y[n] = state.position();
        state.advance(u[n]);
    }
    double worst = 0;
    std::copy(y.begin(), y.begin() + long(order), filtered.begin());
    for (size_t n = order; n < u.size(); ++n) {
        double acc = 0;
        for (size_t k = 0; k < num.size(); ++k)
            acc += num[k] * u[n - order + k];
        for (size_t k = 0; k < order; ++k)
            acc -= den[k] * filtered[n - order + k];
        filtered[n] = acc / den[order];
        worst = std::max(worst, std::abs(filtered[n] - y[n]));
    }
    QVERIFY2(worst < 1e-6 * (1 + std::abs(y.back())), qPrintable(QString::number(worst)));
}

void TestIdentify::twoMassTendsToRigid_data()
{
    QTest::addColumn<DriveModel>("model");
    QTest::newRow("stiff damped coupling") << twoMass(0.5, 2.5, 1.0, 0, 0);
    QTest::newRow("vanishing play") << twoMass(0.3, 0, 0, 1e-6, 0);
    QTest::newRow("vanishing play, load") << twoMass(0.3, 0, 0, 1e-6, 20);
}

void TestIdentify::twoMassTendsToRigid()
{
    QFETCH(DriveModel, model);
    DriveModel rigid = model;
    rigid.motorShare = 1;
    ControllerGains g;
    g.i = model.load != 0 ? 0.02 : 0.0;
    const StepMetrics a = predictStepMetrics(rigid, g, 200);
    const StepMetrics b = predictStepMetrics(model, g, 200);
    QVERIFY2(std::abs(a.itaeDeadband / b.itaeDeadband - 1) < 0.02,
             qPrintable(QStringLiteral("%1 %2").arg(a.itaeDeadband).arg(b.itaeDeadband)));
    QVERIFY(std::abs(a.byCommand.overshootPct - b.byCommand.overshootPct) <= 1);
    const LoopMargins ma = loopMargins(rigid, g), mb = loopMargins(model, g);
    QCOMPARE(ma.stable, mb.stable);
    QVERIFY(std::abs(ma.phaseMarginDeg - mb.phaseMarginDeg) < 2);
}

void TestIdentify::loadIsHeldByOutput_data()
{
    QTest::addColumn<DriveModel>("model");
    QTest::addColumn<double>("i");
    QTest::addColumn<double>("standing");
    // P e = load: the proportional part alone holds it 30 counts short.
    QTest::newRow("rigid, PD") << twoMass(1, 0, 0, 0, 30) << 0.0 << 30.0;
    QTest::newRow("play, PD") << twoMass(0.3, 0, 0, 4, 30) << 0.0 << 30.0;
    QTest::newRow("rigid, PID") << twoMass(1, 0, 0, 0, 30) << 0.02 << 0.0;
    QTest::newRow("compliant, PID") << twoMass(0.3, 0.5, 0.1, 0, 30) << 0.02 << 0.0;
}

// A constant load: without an integral the axis stands where P e holds it; the integral
// takes the standing error out (on average to within the deadband and a count).
void TestIdentify::loadIsHeldByOutput()
{
    QFETCH(DriveModel, model);
    QFETCH(double, i);
    QFETCH(double, standing);
    ControllerGains g;
    g.i = i;
    const StepResponse r = predictStep(model, g, 200, 1, 3000);
    // With the integral the load pulls the axis out of the deadband again and again: the
    // tail hunts around its edge.
    const double held = computeStepMetrics(r).steadyStateError;
    QVERIFY2(std::abs(held - standing) <= g.deadband + 1, qPrintable(QString::number(held)));
}

void TestIdentify::identifiesEffects_data()
{
    QTest::addColumn<velmorsim::Drive>("drive");
    QTest::addColumn<double>("load");    // output units; 0: none in the model
    QTest::addColumn<double>("ringsHz"); // at a servo rate of 1 kHz; 0: no coupling
    QTest::newRow("vertical") << simruns::drive(DriveKind::Vertical) << 30.6 << 0.0;
    QTest::newRow("coupling at 40 Hz") << simruns::compliantAt(40) << 0.0 << 40.0;
    QTest::newRow("coupling at 60 Hz") << simruns::drive(DriveKind::Compliant) << 0.0 << 60.0;
    // At 120 Hz the ring stays within the encoder's steps: the rigid model leaves no more
    // than they do, and a coupling would explain nothing beyond the noise.
    QTest::newRow("coupling at 120 Hz, within the encoder's steps")
        << simruns::compliantAt(120) << 0.0 << 0.0;
    QTest::newRow("rigid") << simruns::drive(DriveKind::Default) << 0.0 << 0.0;
}

// A load or a coupling is kept where the run shows it, with its value, and the fit it gives
// is what the fit figure says; nothing is kept on a rigid drive without a load.
void TestIdentify::identifiesEffects()
{
    QFETCH(velmorsim::Drive, drive);
    QFETCH(double, load);
    QFETCH(double, ringsHz);
    ControllerGains gains;
    gains.i = load != 0 ? 0.02 : 0.0;
    const StepResponse run = simruns::stepTest(drive, gains, 200);
    const Identification id = identifyDrive(run, gains);
    QVERIFY2(id.ok, qPrintable(id.reason));
    const DriveModel &m = id.model;
    const double hz = m.couplingRadPerCycle * 1000 / (2 * M_PI);
    const QString got = QStringLiteral("fit %1 load %2 coupling %3 Hz share %4 damping %5")
                            .arg(id.fitPct)
                            .arg(m.load)
                            .arg(hz)
                            .arg(m.motorShare)
                            .arg(m.couplingDamping);
    QVERIFY2(id.fitPct >= 98, qPrintable(got));
    QVERIFY(std::abs(id.fitPct - modelFitPct(run, gains, m, id.startSpeed)) < 1e-9);
    QVERIFY2(load == 0 ? m.load == 0 : std::abs(m.load / load - 1) < 0.05, qPrintable(got));
    QVERIFY2(ringsHz == 0 ? m.couplingRadPerCycle == 0 : std::abs(hz / ringsHz - 1) < 0.1,
             qPrintable(got));
    if (ringsHz != 0) {
        // Motor and load of the same inertia, damping ratio 0.07.
        QVERIFY2(std::abs(m.motorShare - 0.5) < 0.1, qPrintable(got));
        QVERIFY2(m.couplingDamping > 0.03 && m.couplingDamping < 0.15, qPrintable(got));
    }
    for (const EffectTrial &t : id.effects)
        if (t.kept)
            QVERIFY2(t.fitWithPct > t.fitWithoutPct, qPrintable(driveEffectName(t.effect)));
    QVERIFY(!id.alike.empty());
}

void TestIdentify::residualsAgainstTheNoise_data()
{
    QTest::addColumn<double>("miss");      // a slow motion the model misses, counts
    QTest::addColumn<double>("hunt");      // amplitude of a tail hunting, counts
    QTest::addColumn<bool>("modelHunts");  // the model's positions hunt as well
    QTest::addColumn<bool>("explained");
    QTest::addColumn<QString>("left");
    QTest::newRow("exact model, the encoder's steps") << 0.0 << 0.0 << true << true << QString();
    QTest::newRow("exact model, a hunting tail") << 0.0 << 2.0 << true << true << QString();
    QTest::newRow("a slow motion missed") << 3.0 << 0.0 << true << false << "a slow motion";
    QTest::newRow("a small miss within a hunting tail's noise")
        << 0.6 << 2.0 << true << true << QString();
    QTest::newRow("a large hunt the model does not keep up")
        << 0.0 << 6.0 << false << false << "a hunt of ±";
}

// A smooth approach floored by the encoder, with the model's positions beside it.
void TestIdentify::residualsAgainstTheNoise()
{
    QFETCH(double, miss);
    QFETCH(double, hunt);
    QFETCH(bool, modelHunts);
    QFETCH(bool, explained);
    QFETCH(QString, left);
    const size_t n = 600;
    std::vector<double> y(n), predicted(n), u(n);
    for (size_t k = 0; k < n; ++k) {
        const double t = double(k);
        const double swing = k > 300 ? hunt * std::sin(t / 3) : 0;
        const double x = 200 * (1 - std::exp(-t / 40)) + swing;
        predicted[k] = x - 0.5 - (modelHunts ? 0.0 : swing);
        y[k] = std::floor(x + miss * std::sin(t / 25) * std::exp(-t / 150));
        u[k] = 255 * std::exp(-t / 40);
    }
    const ResidualAnalysis a = analyzeResiduals(y, predicted, u);
    QVERIFY(a.movingSamples > 100 && a.movingSamples <= n);
    QVERIFY(a.noiseFloor >= 1 / std::sqrt(12.0));
    QVERIFY2(a.explained == explained, qPrintable(a.left));
    QVERIFY2(a.left.contains(left), qPrintable(a.left));
}

void TestIdentify::scoreIsTheMetricsOfThePrediction_data()
{
    QTest::addColumn<DriveModel>("model");
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("prediv");
    QTest::addColumn<double>("start");
    const ControllerGains defaults;
    DriveModel rigid;
    rigid.k = 2;
    rigid.tauCycles = 40;
    rigid.delayCycles = 1;
    QTest::newRow("rigid, defaults") << rigid << defaults << 200 << 1 << 0.5;
    QTest::newRow("rigid, negative step, prediv 3") << rigid << defaults << -150 << 3 << 0.1;
    // Comes to rest in its count: the rest of the run is the same sample.
    DriveModel sticky = rigid;
    sticky.friction = 20;
    QTest::newRow("friction, rests early") << sticky << defaults << 30 << 1 << 0.9;
    ControllerGains hot = defaults;
    hot.p = 6;
    hot.d = 2;
    hot.maxFault = 150;
    QTest::newRow("oscillating into a fault") << rigid << hot << 120 << 1 << 0.5;
    ControllerGains held = defaults;
    held.i = 0.02;
    DriveModel loaded = rigid;
    loaded.load = -30;
    QTest::newRow("load, integral, hunting") << loaded << held << 200 << 1 << 0.3;
    QTest::newRow("compliant, PID") << twoMass(0.3, 0.5, 0.1, 0, 30) << held << 100 << 2 << 0.5;
}

// The design scores candidates without keeping their samples: the same figures, to the bit.
void TestIdentify::scoreIsTheMetricsOfThePrediction()
{
    QFETCH(DriveModel, model);
    QFETCH(ControllerGains, gains);
    QFETCH(int, step);
    QFETCH(int, prediv);
    QFETCH(double, start);
    const StepResponse r = predictStep(model, gains, step, prediv, 1000, start);
    const StepMetrics m = computeStepMetrics(r);
    const StepScore s = predictStepScore(model, gains, step, prediv, 1000, start);
    QCOMPARE(s.valid, m.valid);
    QCOMPARE(s.fault, m.fault);
    QCOMPARE(s.itaeDeadband, m.itaeDeadband);
    QCOMPARE(s.overshootPct, m.byCommand.overshootPct);
    QCOMPARE(s.steadyStateError, m.steadyStateError);
    int exits = 0;
    bool inside = true;
    const size_t n = r.error.size();
    for (size_t k = n - n / 3; k < n; ++k) {
        const bool in = std::abs(r.error[k]) <= gains.deadband + 1;
        exits += inside && !in;
        inside = in;
    }
    QCOMPARE(s.tailExits, exits);
}

QTEST_APPLESS_MAIN(TestIdentify)
#include "tst_identify.moc"
