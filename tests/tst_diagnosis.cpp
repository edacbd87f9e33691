// What a run shows by itself: crafted signals with known numbers, garbage, the simulated
// drives, and the words each finding is told in.

#include "analysis/diagnosis.h"
#include "sim_runs.h"

#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <functional>
#include <tuple>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(velmor::StepResponse)
Q_DECLARE_METATYPE(velmor::ControllerGains)
Q_DECLARE_METATYPE(velmor::Finding)
Q_DECLARE_METATYPE(velmorsim::Drive)

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Signal = std::function<double(double cycle)>;

// A step test whose error follows `error` (counts, rounded as an encoder would) and whose
// output the controller law makes from it, sampled every prediv-th cycle as the controller
// sends. `output`, when given, replaces the law's.
StepResponse craft(const Signal &error, const ControllerGains &gains, int cycles,
                   int32_t prediv = 1, int32_t step = 200, const Signal &output = {})
{
    StepResponse r;
    r.step = step;
    r.prediv = prediv;
    r.deadband = gains.deadband;
    r.maxOutput = gains.maxOutput;
    r.maxFault = gains.maxFault;
    ControllerLaw law(gains);
    for (int n = 1; n <= cycles; ++n) {
        const int64_t e = std::llround(error(n));
        const double u = law.cycle(step, step - e);
        if (n % prediv == 0) {
            r.error.push_back(double(e));
            r.output.push_back(output ? output(n) : u);
        }
    }
    return r;
}

// The approach of a well-damped step: the error falls from the step to 0.
double approach(double t, double step = 200, double tau = 15)
{
    return step * std::exp(-t / tau);
}

ControllerGains withIntegral(double i)
{
    ControllerGains g;
    g.i = i;
    return g;
}

QList<int> kindsOf(const std::vector<Finding> &found)
{
    QList<int> kinds;
    for (const Finding &f : found)
        kinds << int(f.kind);
    return kinds;
}

QString describe(const std::vector<Finding> &found)
{
    QStringList lines;
    for (const Finding &f : found)
        lines << findingText(f, 1000);
    return lines.isEmpty() ? QStringLiteral("no finding") : lines.join(QStringLiteral(" | "));
}

const Finding *findKind(const std::vector<Finding> &found, FindingKind kind)
{
    for (const Finding &f : found) {
        if (f.kind == kind)
            return &f;
    }
    return nullptr;
}

// Numbers a finding reports: each to be within the tolerance when it is not NaN.
struct Expect {
    double amplitude = NaN, period = NaN, damping = NaN, output = NaN, share = NaN;
    double tolerance = 0.1; // share of each, for the simulated drives; half for the damping
};

} // namespace

Q_DECLARE_METATYPE(Expect)

class TestDiagnosis : public QObject {
    Q_OBJECT

private slots:
    void crafted_data();
    void crafted();
    void garbage_data();
    void garbage();
    void simulated_data();
    void simulated();
    void text_data();
    void text();
    void kindNames();
};

void TestDiagnosis::crafted_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<QList<int>>("kinds"); // strongest first
    QTest::addColumn<Expect>("expect");    // of the first finding
    QTest::addColumn<QString>("advice");   // part of the first finding's advice

    const int LC = int(FindingKind::LimitCycle), RES = int(FindingKind::Resonance),
              SE = int(FindingKind::StandingError), LT = int(FindingKind::LoadTorque),
              OC = int(FindingKind::OutputClamped), QO = int(FindingKind::QuantizedOutput);
    const ControllerGains defaults;
    const ControllerGains integral = withIntegral(0.02);

    // A well-damped approach, then from cycle 300 a sine of 6 counts and 26 cycles.
    const auto hunting = [](double amplitude, double period) {
        return [=](double t) {
            return approach(t) + (t > 300 ? amplitude * std::sin(2 * M_PI * t / period) : 0.0);
        };
    };
    Expect e;
    e.amplitude = 6;
    e.period = 26;
    QTest::newRow("sine tail, integral on")
        << craft(hunting(6, 26), integral, 1000) << integral << QList<int>{LC} << e
        << "try I = 0 or a larger deadband";
    QTest::newRow("sine tail, integral off")
        << craft(hunting(6, 26), defaults, 1000) << defaults << QList<int>{LC} << e << "larger D";
    QTest::newRow("sine tail every 4th cycle")
        << craft(hunting(6, 26), integral, 2000, 4) << integral << QList<int>{LC} << e << "I = 0";
    e.amplitude = 20;
    e.period = 90;
    QTest::newRow("slow large sine tail")
        << craft(hunting(20, 90), integral, 2000) << integral << QList<int>{LC} << e << "I = 0";
    // Stick-slip: the axis jumps between two places outside the deadband and stays at each.
    e.amplitude = 4;
    e.period = 60;
    const auto stickSlip = [](double t) {
        return t < 200 ? approach(t) : (std::fmod(t, 60) < 30 ? 4 : -4);
    };
    QTest::newRow("square wave tail")
        << craft(stickSlip, integral, 1000, 1, 200,
                 [&](double t) { return t < 200 ? approach(t) : -10 * stickSlip(t); })
        << integral << QList<int>{LC} << e << "I = 0";

    e = {};
    // Returns from overshoot, dying out: not hunting.
    QTest::newRow("underdamped approach")
        << craft([](double t) { return approach(t, 200, 60) * std::cos(2 * M_PI * t / 100); },
                 defaults, 1000)
        << defaults << QList<int>{} << e << QString();
    // The same sine as above dying out: a ring, not hunting.
    e.period = 26;
    e.damping = 1 / (60 * 2 * M_PI / 26);
    QTest::newRow("sine dying out in the tail")
        << craft(
               [](double t) {
                   return approach(t) +
                          (t < 300 ? 0.0
                                   : 30 * std::exp(-(t - 300) / 60) * std::sin(2 * M_PI * t / 26));
               },
               defaults, 1000)
        << defaults << QList<int>{RES} << e << "notch";
    e = {};
    // One count of flicker, and the axis drifting to and fro inside the deadband, turned
    // back at its edges: neither is an oscillation to report.
    QTest::newRow("one count of flicker")
        << craft([](double t) { return t < 200 ? approach(t) : double((int(t) * 7919 % 13) % 2); },
                 integral, 1000)
        << integral << QList<int>{} << e << QString();
    QTest::newRow("drift within the deadband")
        << craft(
               [](double t) {
                   return t < 200 ? approach(t)
                                  : 3 * std::asin(std::sin(2 * M_PI * t / 130)) / (M_PI / 2);
               },
               defaults, 2000)
        << defaults << QList<int>{} << e << QString();
    QTest::newRow("well-damped step") << craft([](double t) { return approach(t); }, defaults, 1000)
                                      << defaults << QList<int>{} << e << QString();

    // A coupling that rings after the step: 16.7 cycles, damping 0.03, in error and output.
    const auto ring = [](double zeta, double period, double amplitude) {
        return [=](double t) {
            const double w = 2 * M_PI / period / std::sqrt(1 - zeta * zeta);
            return approach(t) + amplitude * std::exp(-zeta * w * t) *
                                     std::sin(w * std::sqrt(1 - zeta * zeta) * t);
        };
    };
    e.period = 16.7;
    e.damping = 0.03;
    QTest::newRow("ring after the step") << craft(ring(0.03, 16.7, 20), defaults, 1000) << defaults
                                         << QList<int>{RES} << e << "notch";
    e.period = 40;
    e.damping = 0.08;
    QTest::newRow("slower, better damped ring every 2nd cycle")
        << craft(ring(0.08, 40, 40), defaults, 2000, 2) << defaults << QList<int>{RES} << e
        << "lower D";
    e = {};
    QTest::newRow("ring too small for the encoder") << craft(ring(0.03, 16.7, 0.8), defaults, 1000)
                                                    << defaults << QList<int>{} << e << QString();
    QTest::newRow("ring damped too well")
        << craft(ring(0.5, 16.7, 20), defaults, 1000) << defaults << QList<int>{} << e << QString();

    // Held 5 counts short with P = 8 and no integral: a load of 40 output units.
    ControllerGains stiff;
    stiff.p = 8;
    e.output = 40;
    e.share = 40 / 255.0;
    QTest::newRow("held error, no integral")
        << craft([](double t) { return 5 + approach(t, 195); }, stiff, 1000) << stiff
        << QList<int>{LT, SE} << e << "load / P";
    e = {};
    e.output = 40;
    e.share = 40 / 255.0;
    // With the integral the axis saws at the deadband's edge, the output 0 inside it and 80
    // outside: 40 on average holds the load.
    QTest::newRow("held output, integral on")
        << craft([](double t) { return t < 200 ? approach(t) : (int(t) % 4 < 2 ? 2 : 3); },
                 integral, 1000, 1, 200,
                 [](double t) {
                     return t < 200 ? 255 * std::exp(-t / 15) : (int(t) % 4 < 2 ? 0 : 80);
                 })
        << integral << QList<int>{LT} << e << "gravity";
    e = {};
    // Held inside the deadband with nothing out: no load to see.
    QTest::newRow("resting inside the deadband")
        << craft([](double t) { return 2 + approach(t, 198); }, defaults, 1000) << defaults
        << QList<int>{} << e << QString();

    e.share = 0.4;
    QTest::newRow("clamped for 40 %")
        << craft([](double t) { return approach(t, 200, 150); }, defaults, 1000, 1, 200,
                 [](double t) { return t <= 400 ? 255.0 : 0.0; })
        << defaults << QList<int>{OC} << e << "smaller step";
    e = {};
    QTest::newRow("clamped for 5 %")
        << craft([](double t) { return approach(t); }, defaults, 1000, 1, 200,
                 [](double t) { return t <= 50 ? -255.0 : 0.0; })
        << defaults << QList<int>{} << e << QString();
    // The output knows three values during the motion.
    e.output = 3;
    QTest::newRow("three output levels")
        << craft([](double t) { return approach(t, 40, 20); }, defaults, 1000, 1, 40,
                 [](double t) {
                     const double error = approach(t, 40, 20);
                     return error > 20 ? 3.0 : error > 10 ? 0.0 : -3.0;
                 })
        << defaults << QList<int>{QO} << e << "larger";
    // Clamped half the run and held short against a small load: strongest first.
    e = {};
    e.share = 0.5;
    ControllerGains soft;
    soft.p = 2;
    QTest::newRow("clamped and held, clamp first")
        << craft([](double t) { return 5 + approach(t, 195, 100); }, soft, 1000, 1, 200,
                 [](double t) { return t <= 500 ? 255.0 : 10.0; })
        << soft << QList<int>{OC, LT, SE} << e << "lower gains";
}

void TestDiagnosis::crafted()
{
    QFETCH(StepResponse, run);
    QFETCH(ControllerGains, gains);
    QFETCH(QList<int>, kinds);
    QFETCH(Expect, expect);
    QFETCH(QString, advice);
    const std::vector<Finding> found = diagnoseRun(run, gains);
    const QString got = describe(found);
    QVERIFY2(kindsOf(found) == kinds, qPrintable(got));
    if (found.empty())
        return;
    const Finding &f = found.front();
    const auto near = [&](double value, double want, double tolerance, const char *what) {
        if (std::isnan(want))
            return;
        QVERIFY2(std::abs(value - want) <= tolerance,
                 qPrintable(
                     QStringLiteral("%1 %2, want %3: %4").arg(what).arg(value).arg(want).arg(got)));
    };
    near(f.amplitudeCounts, expect.amplitude, 0.1 * std::abs(expect.amplitude) + 0.5, "amplitude");
    near(f.periodCycles, expect.period, 0.02 * expect.period, "period");
    near(f.damping, expect.damping, 0.15 * expect.damping, "damping");
    near(f.output, expect.output, 0.05 * std::abs(expect.output), "output");
    near(f.share, expect.share, 0.02, "share");
    QVERIFY2(f.advice.contains(advice), qPrintable(f.advice));
    for (size_t k = 1; k < found.size(); ++k)
        QVERIFY(found[k - 1].strength >= found[k].strength);
    // Each says what to do next as an instruction: a verb first, a step or a gain to change.
    static const QStringList verbs = {"set ", "raise ", "lower ", "double ", "run ", "repeat "};
    for (const Finding &g : found)
        QVERIFY2(std::any_of(verbs.begin(), verbs.end(),
                             [&](const QString &v) { return g.action.startsWith(v); }),
                 qPrintable(findingKindName(g.kind) + ": " + g.action));
    if (f.kind == FindingKind::LimitCycle)
        QCOMPARE(f.action.startsWith(QStringLiteral("set I to 0")), gains.i != 0);
}

void TestDiagnosis::garbage_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<bool>("none"); // nothing to report

    const ControllerGains defaults;
    const auto sine = [](double t) { return 6 * std::sin(2 * M_PI * t / 26); };
    StepResponse r;
    QTest::newRow("empty") << r << defaults << true;
    r.error = r.output = {3, 4};
    QTest::newRow("two samples") << r << defaults << true;
    r = craft(sine, defaults, 1000);
    r.output.resize(10);
    QTest::newRow("ten outputs to a thousand errors") << r << defaults << true;
    r = craft(sine, defaults, 1000);
    r.error.resize(5);
    QTest::newRow("five errors to a thousand outputs") << r << defaults << true;
    r.error.assign(1000, NaN);
    r.output.assign(1000, NaN);
    QTest::newRow("not a number") << r << defaults << true;
    r.error.assign(1000, std::numeric_limits<double>::infinity());
    r.output.assign(1000, -std::numeric_limits<double>::infinity());
    QTest::newRow("infinite") << r << defaults << true;
    r = craft(sine, defaults, 1000);
    for (size_t k = 0; k < r.error.size(); k += 7)
        r.error[k] = NaN;
    QTest::newRow("a sine with holes") << r << defaults << false;
    // No fault limit, so that the analysis reads them all.
    ControllerGains unlimited;
    unlimited.maxFault = std::numeric_limits<double>::infinity();
    r = craft(sine, defaults, 1000);
    for (double &x : r.error)
        x *= 1e300;
    for (double &u : r.output)
        u = u * 1e300 - 1e308;
    QTest::newRow("huge") << r << unlimited << false;
    for (size_t k = 0; k < r.error.size(); ++k)
        r.error[k] = r.output[k] = k % 2 ? 1e308 : -1e308;
    QTest::newRow("huge, alternating") << r << unlimited << false;
    r = craft(sine, defaults, 1000);
    for (double &x : r.output)
        x = std::numeric_limits<double>::denorm_min() * (x > 0 ? 1 : -1);
    QTest::newRow("tiny outputs") << r << defaults << false;
    for (const int32_t prediv : {0, -5, 200, std::numeric_limits<int32_t>::max()}) {
        r = craft(sine, defaults, 1000);
        r.prediv = prediv;
        QTest::addRow("prediv %d", prediv) << r << defaults << false;
    }
    r = craft(sine, defaults, 1000);
    r.step = std::numeric_limits<int32_t>::min();
    QTest::newRow("step of int32 min") << r << defaults << false;
    r.step = 0;
    QTest::newRow("zero step") << r << defaults << false;
    ControllerGains odd;
    odd.p = odd.i = odd.d = NaN;
    odd.deadband = -1;
    odd.maxOutput = 0;
    odd.maxFault = std::numeric_limits<double>::infinity();
    QTest::newRow("gains not numbers, no clamp") << craft(sine, defaults, 1000) << odd << false;
    odd.deadband = std::numeric_limits<double>::infinity();
    odd.maxOutput = NaN;
    QTest::newRow("infinite deadband") << craft(sine, defaults, 1000) << odd << false;
    odd.deadband = NaN;
    odd.maxOutput = -std::numeric_limits<double>::infinity();
    r = craft(sine, defaults, 1000);
    r.deadband = r.maxOutput = NaN;
    QTest::newRow("deadband and clamp unknown") << r << odd << false;
    // A clamp too small to be one, under a held output: nothing divides by it.
    ControllerGains denormal;
    denormal.p = 8;
    denormal.maxOutput = std::numeric_limits<double>::denorm_min();
    ControllerGains stiff;
    stiff.p = 8;
    r = craft([](double t) { return 5 + approach(t, 195); }, stiff, 1000);
    r.maxOutput = denormal.maxOutput;
    QTest::newRow("clamp of the smallest double") << r << denormal << false;
    // Millions of samples: the tail and the spectrum read a bounded window of them.
    QTest::newRow("three million samples")
        << craft(sine, withIntegral(0.02), 3000000) << defaults << false;
}

// No crash, no undefined numbers, no exponents in the words.
void TestDiagnosis::garbage()
{
    QFETCH(StepResponse, run);
    QFETCH(ControllerGains, gains);
    QFETCH(bool, none);
    const std::vector<Finding> found = diagnoseRun(run, gains);
    if (none)
        QVERIFY2(found.empty(), qPrintable(describe(found)));
    QVERIFY(found.size() <= 6);
    static const QRegularExpression bad(QStringLiteral("nan|inf|\\d[eE][-+]?\\d"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (const Finding &f : found) {
        QVERIFY2(std::isfinite(f.strength), qPrintable(findingText(f)));
        for (const double rate : {0.0, 1000.0, 1e9}) {
            const QString text = findingText(f, rate);
            QVERIFY2(!text.contains(bad), qPrintable(text));
        }
    }
}

void TestDiagnosis::simulated_data()
{
    QTest::addColumn<velmorsim::Drive>("drive");
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("prediv");
    QTest::addColumn<int>("cycles");
    QTest::addColumn<QList<int>>("present");
    QTest::addColumn<QList<int>>("absent");
    QTest::addColumn<Expect>("expect"); // of the first present kind, within 10 %, or as given

    const int LC = int(FindingKind::LimitCycle), RES = int(FindingKind::Resonance),
              SE = int(FindingKind::StandingError), LT = int(FindingKind::LoadTorque),
              OC = int(FindingKind::OutputClamped), QO = int(FindingKind::QuantizedOutput);
    const QList<int> all{LC, RES, SE, LT, OC, QO};
    const ControllerGains defaults;
    const struct {
        const char *name;
        DriveKind kind;
    } drives[] = {{"default", DriveKind::Default},
                  {"heavy", DriveKind::Heavy},
                  {"friction", DriveKind::Friction},
                  {"delay", DriveKind::Delay}};
    for (const auto &d : drives) {
        for (const int prediv : {1, 5}) {
            for (const int step : {200, -500}) {
                QTest::addRow("%s, step %d, prediv %d", d.name, step, prediv)
                    << simruns::drive(d.kind) << defaults << step << prediv << 4000 << QList<int>{}
                    << QList<int>{LC, RES} << Expect{};
            }
        }
    }
    // Small steps and every 3rd cycle: counts stepping in patterns make tones in the output's
    // spectrum, which the encoder does not see swing.
    for (const auto &d : {drives[0], drives[3]}) {
        for (const int step : {5, 30, -500}) {
            QTest::addRow("%s, step %d, prediv 3", d.name, step)
                << simruns::drive(d.kind) << defaults << step << 3 << 4000 << QList<int>{}
                << QList<int>{LC, RES} << Expect{};
            QTest::addRow("%s, step %d, prediv 1", d.name, step)
                << simruns::drive(d.kind) << defaults << step << 1 << 4000 << QList<int>{}
                << QList<int>{LC, RES} << Expect{};
        }
    }
    // The default drive's normal step shows nothing at all, long or short, either way.
    for (const int step : {200, -200, 1000}) {
        for (const int cycles : {1000, 10000}) {
            QTest::addRow("default drive, step %d, %d cycles: nothing", step, cycles)
                << simruns::drive(DriveKind::Default) << defaults << step << 1 << cycles
                << QList<int>{} << all << Expect{};
        }
    }
    // An integral this large makes the loop oscillate: dry friction does not stop it, the
    // anti-windup clamp bounds it.
    QTest::newRow("dry friction with a large integral")
        << simruns::drive(DriveKind::Friction) << withIntegral(0.2) << 200 << 1 << 1000
        << QList<int>{LC} << QList<int>{RES, SE, LT} << Expect{};
    // Near its stability limit the integral keeps the axis hunting across the deadband.
    QTest::newRow("integral near its limit")
        << simruns::drive(DriveKind::Default) << withIntegral(0.14) << 200 << 1 << 6000
        << QList<int>{LC} << QList<int>{RES, SE, LT} << Expect{};
    // Without the integral, dry friction stops the axis short of the command.
    QTest::newRow("dry friction without integral")
        << simruns::drive(DriveKind::Friction) << defaults << 200 << 1 << 1000 << QList<int>{SE}
        << QList<int>{LC, RES} << Expect{};
    ControllerGains weak;
    weak.maxOutput = 40;
    QTest::newRow("low clamp") << simruns::drive(DriveKind::Heavy) << weak << 500 << 1 << 1000
                               << QList<int>{OC} << QList<int>{RES} << Expect{};

    // Gravity of 30.6 output units: held by P alone the axis stands off load / P.
    const double load = 30.6;
    Expect e;
    e.output = load;
    QTest::newRow("vertical, no integral")
        << simruns::drive(DriveKind::Vertical) << defaults << 200 << 1 << 1000 << QList<int>{LT, SE}
        << QList<int>{LC, RES} << e;
    ControllerGains stiffer;
    stiffer.p = 2;
    e = {};
    e.amplitude = load / stiffer.p;
    QTest::newRow("vertical, no integral, P 2")
        << simruns::drive(DriveKind::Vertical) << stiffer << -200 << 1 << 1000 << QList<int>{SE, LT}
        << QList<int>{LC, RES} << e;
    // With the integral the axis saws at the deadband's edge; the output holds the load on
    // average.
    e = {};
    e.output = load;
    e.tolerance = 0.15;
    QTest::newRow("vertical, integral")
        << simruns::drive(DriveKind::Vertical) << withIntegral(0.02) << 200 << 1 << 1000
        << QList<int>{LT} << QList<int>{RES, SE} << e;
    // The integral and the play: the load falls through the backlash, the integral winds up
    // to lift it, and overshoots.
    QTest::newRow("vertical with backlash, integral")
        << simruns::drive(DriveKind::VerticalBacklash) << withIntegral(0.1) << 200 << 1 << 8000
        << QList<int>{LC} << QList<int>{RES} << Expect{};
    // The coupling's 60 Hz mode, stiffened by the position loop's P (two masses of 1e-5 kg*m^2
    // on 0.71 N*m/rad, P adding 0.64 N*m/rad on the motor: 67.7 Hz), rings where D is low
    // enough to leave the motor free to move with it.
    ControllerGains loose;
    loose.p = 4;
    loose.d = 4;
    e = {};
    e.period = 1000 / 68.0;
    e.damping = 0.055;
    for (const int step : {200, -200}) {
        QTest::addRow("compliant coupling, low D, step %d", step)
            << simruns::drive(DriveKind::Compliant) << loose << step << 1 << 1000 << QList<int>{RES}
            << QList<int>{LC} << e;
    }
    // At the default D the motor is held too firmly for its encoder to see the load ring.
    QTest::newRow("compliant coupling, default gains")
        << simruns::drive(DriveKind::Compliant) << defaults << 200 << 1 << 1000 << QList<int>{}
        << QList<int>{LC} << Expect{};
}

void TestDiagnosis::simulated()
{
    QFETCH(velmorsim::Drive, drive);
    QFETCH(ControllerGains, gains);
    QFETCH(int, step);
    QFETCH(int, prediv);
    QFETCH(int, cycles);
    QFETCH(QList<int>, present);
    QFETCH(QList<int>, absent);
    QFETCH(Expect, expect);
    for (const uint64_t seed : {1, 2, 3}) {
        const StepResponse run = simruns::stepTest(drive, gains, step, prediv, cycles, seed);
        const std::vector<Finding> found = diagnoseRun(run, gains);
        const QString got = QStringLiteral("seed %1: %2").arg(seed).arg(describe(found));
        for (const int kind : present)
            QVERIFY2(findKind(found, FindingKind(kind)), qPrintable(got));
        for (const int kind : absent)
            QVERIFY2(!findKind(found, FindingKind(kind)), qPrintable(got));
        if (present.isEmpty())
            continue;
        const Finding &f = *findKind(found, FindingKind(present.front()));
        // A damping ratio read from a few periods of a ring is rough.
        const std::tuple<double, double, double> numbers[] = {
            {f.amplitudeCounts, expect.amplitude, expect.tolerance},
            {f.periodCycles, expect.period, expect.tolerance},
            {f.damping, expect.damping, 0.5},
            {f.output, expect.output, expect.tolerance},
            {f.share, expect.share, expect.tolerance}};
        for (const auto &[value, want, tolerance] : numbers) {
            if (!std::isnan(want))
                QVERIFY2(
                    std::abs(value - want) <= tolerance * std::abs(want),
                    qPrintable(QStringLiteral("%1, want %2: %3").arg(value).arg(want).arg(got)));
        }
        // The advice follows the gains: with the integral on, it is the integral's.
        if (f.kind == FindingKind::LimitCycle)
            QCOMPARE(f.advice.contains(QStringLiteral("I = 0")), gains.i != 0);
    }
}

void TestDiagnosis::text_data()
{
    QTest::addColumn<Finding>("finding");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");

    Finding f;
    f.kind = FindingKind::LimitCycle;
    f.amplitudeCounts = 6;
    f.periodCycles = 26.3;
    f.advice = QStringLiteral("try I = 0");
    QTest::newRow("limit cycle, servo rate")
        << f << 1000.0 << "limit cycle of ±6 counts at 38 Hz at the end of the run: try I = 0";
    QTest::newRow("limit cycle, cycles")
        << f << 0.0
        << "limit cycle of ±6 counts with a period of 26.3 cycles at the end of the run: try I = 0";
    f.amplitudeCounts = 12345.6;
    f.periodCycles = 0.5;
    QTest::newRow("limit cycle, large numbers")
        << f << 1e6
        << "limit cycle of ±12300 counts at 2000000 Hz at the end of the run: try I = 0";
    f.amplitudeCounts = NaN;
    QTest::newRow("limit cycle, amplitude unknown, rate not a number")
        << f << NaN
        << "limit cycle of ±? counts with a period of 0.5 cycles at the end of the run: try I = 0";

    f = {};
    f.kind = FindingKind::Resonance;
    f.periodCycles = 1000 / 60.0;
    f.damping = 0.03125;
    f.advice = QStringLiteral("lower D");
    QTest::newRow("resonance, servo rate")
        << f << 1000.0 << "resonance at 60 Hz, damping 0.0313: lower D";
    QTest::newRow("resonance, cycles")
        << f << 0.0 << "resonance with a period of 16.7 cycles, damping 0.0313: lower D";

    f = {};
    f.kind = FindingKind::StandingError;
    f.amplitudeCounts = -5;
    f.advice = QStringLiteral("try some I");
    QTest::newRow("standing error")
        << f << 1000.0 << "standing error of -5 counts at the end of the run: try some I";
    f.amplitudeCounts = 0.000123456;
    QTest::newRow("standing error, tiny")
        << f << 0.0 << "standing error of +0.000123 counts at the end of the run: try some I";

    f = {};
    f.kind = FindingKind::LoadTorque;
    f.output = 40.24;
    f.share = 40.24 / 255;
    f.advice = QStringLiteral("gravity");
    QTest::newRow("load torque")
        << f << 1000.0 << "holds +40.2 output units at rest (15.8 % of max output): gravity";
    f.output = -40.24;
    f.share = NaN;
    QTest::newRow("load torque, clamp unknown")
        << f << 0.0 << "holds -40.2 output units at rest: gravity";

    f = {};
    f.kind = FindingKind::OutputClamped;
    f.share = 0.4;
    f.advice = QStringLiteral("a smaller step");
    QTest::newRow("output clamped")
        << f << 1000.0 << "output at its clamp for 40 % of the run: a smaller step";

    f = {};
    f.kind = FindingKind::QuantizedOutput;
    f.output = 3;
    QTest::newRow("quantized output, no advice") << f << 0.0 << "output in steps of 3 units";
}

void TestDiagnosis::text()
{
    QFETCH(Finding, finding);
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(findingText(finding, rate), text);
}

void TestDiagnosis::kindNames()
{
    const std::pair<FindingKind, const char *> names[] = {
        {FindingKind::LimitCycle, "limit_cycle"},
        {FindingKind::Resonance, "resonance"},
        {FindingKind::StandingError, "standing_error"},
        {FindingKind::LoadTorque, "load_torque"},
        {FindingKind::OutputClamped, "output_clamped"},
        {FindingKind::QuantizedOutput, "quantized_output"},
    };
    for (const auto &[kind, name] : names)
        QCOMPARE(findingKindName(kind), QString::fromLatin1(name));
}

QTEST_GUILESS_MAIN(TestDiagnosis)
#include "tst_diagnosis.moc"
