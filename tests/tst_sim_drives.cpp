// The named drives the analysis and tuner tests run on: velmor-sim's options give the same
// drive as the in-process model, and each drive shows what it is named for.

#include "sim_options.h"
#include "sim_runs.h"

#include <QtTest>
#include <algorithm>
#include <complex>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(DriveKind)

namespace {

// Output units the gravity of the vertical drives takes to hold.
double loadUnits(const velmorsim::Drive &d)
{
    return -d.loadTorqueNm / (d.torqueConstantNmPerA * d.ampsPerOutputUnit);
}

ControllerGains gains(double p, double i, double d)
{
    ControllerGains g;
    g.p = p;
    g.i = i;
    g.d = d;
    return g;
}

std::vector<double> tail(const std::vector<double> &v, size_t n)
{
    return {v.end() - std::ptrdiff_t(std::min(n, v.size())), v.end()};
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// How often the error turns from rising to falling or back, flat stretches skipped.
int turns(const std::vector<double> &v)
{
    int n = 0, direction = 0;
    for (size_t k = 1; k < v.size(); ++k) {
        const int d = v[k] > v[k - 1] ? 1 : v[k] < v[k - 1] ? -1 : 0;
        if (d != 0 && direction != 0 && d != direction)
            ++n;
        if (d != 0)
            direction = d;
    }
    return n;
}

// Amplitude spectrum of a step's error from cycle 17 to 150, its slow part (a moving mean over
// 17 cycles) taken out, through a Hann window, at whole hertz from lo to hi; samples one
// cycle (1 ms) apart.
std::vector<double> spectrum(const std::vector<double> &e, int lo, int hi)
{
    const size_t half = 8, from = 2 * half + 1, to = std::min<size_t>(150, e.size() - half);
    std::vector<double> fast;
    for (size_t k = from; k < to; ++k) {
        double sum = 0;
        for (size_t j = k - half; j <= k + half; ++j)
            sum += e[j];
        fast.push_back(e[k] - sum / double(2 * half + 1));
    }
    const double n = double(fast.size());
    std::vector<double> amplitude;
    for (int hz = lo; hz <= hi; ++hz) {
        std::complex<double> sum = 0;
        for (size_t k = 0; k < fast.size(); ++k) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(k) / (n - 1));
            sum += window * fast[k] * std::polar(1.0, -2 * M_PI * hz * double(k) / 1000.0);
        }
        amplitude.push_back(std::abs(sum));
    }
    return amplitude;
}

} // namespace

class TestSimDrives : public QObject {
    Q_OBJECT

private slots:
    void simArgsGiveTheDrive_data();
    void simArgsGiveTheDrive();
    void verticalSagsUnderP_data();
    void verticalSagsUnderP();
    void backlashHuntsWithIntegral();
    void compliantIsLightlyDampedAt60Hz();
    void compliantRingsAfterStep();
};

void TestSimDrives::simArgsGiveTheDrive_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::newRow("default") << DriveKind::Default;
    QTest::newRow("heavy") << DriveKind::Heavy;
    QTest::newRow("friction") << DriveKind::Friction;
    QTest::newRow("delay") << DriveKind::Delay;
    QTest::newRow("vertical") << DriveKind::Vertical;
    QTest::newRow("vertical with backlash") << DriveKind::VerticalBacklash;
    QTest::newRow("compliant") << DriveKind::Compliant;
}

// A test on the simulator over a port runs the drive the in-process reference runs.
void TestSimDrives::simArgsGiveTheDrive()
{
    QFETCH(DriveKind, kind);
    std::vector<std::string> args;
    for (const QString &a : simruns::simArgs(kind))
        args.push_back(a.toStdString());
    velmorsim::Options o;
    std::string why;
    QCOMPARE(int(velmorsim::parseOptions(args, o, why)), int(velmorsim::ParseOutcome::Run));
    const velmorsim::Drive a = o.drive, b = simruns::drive(kind);
    const auto same = [](double x, double y) { return x == y || qFuzzyCompare(x, y); };
    QVERIFY(same(a.inertiaKgM2, b.inertiaKgM2));
    QVERIFY(same(a.viscousNmPerRadPerS, b.viscousNmPerRadPerS));
    QVERIFY(same(a.coulombNm, b.coulombNm));
    QVERIFY(same(a.torqueConstantNmPerA, b.torqueConstantNmPerA));
    QCOMPARE(a.encoderLines, b.encoderLines);
    QCOMPARE(a.delayCycles, b.delayCycles);
    QVERIFY(same(a.loadTorqueNm, b.loadTorqueNm));
    QVERIFY(same(a.backlashRad, b.backlashRad));
    QVERIFY(same(a.loadInertiaKgM2, b.loadInertiaKgM2));
    QVERIFY(same(a.couplingStiffnessNmPerRad, b.couplingStiffnessNmPerRad));
    QVERIFY(same(a.couplingDampingNmsPerRad, b.couplingDampingNmsPerRad));
}

void TestSimDrives::verticalSagsUnderP_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<double>("p");
    QTest::addColumn<int>("step");
    QTest::newRow("P 1") << DriveKind::Vertical << 1.0 << 200;
    QTest::newRow("P 2") << DriveKind::Vertical << 2.0 << 200;
    QTest::newRow("P 2, stepping down") << DriveKind::Vertical << 2.0 << -200;
    QTest::newRow("with backlash") << DriveKind::VerticalBacklash << 1.0 << 200;
}

// Gravity is about 12 % of full torque, and P alone holds it with a standing error of about
// load / P counts, below the command whichever way the step went.
void TestSimDrives::verticalSagsUnderP()
{
    QFETCH(DriveKind, kind);
    QFETCH(double, p);
    QFETCH(int, step);
    const velmorsim::Drive d = simruns::drive(kind);
    const double share = loadUnits(d) / 255;
    QVERIFY2(share > 0.11 && share < 0.13, qPrintable(QString::number(share)));
    const StepResponse r = simruns::stepTest(d, gains(p, 0, 16), step, 1, 1500);
    const std::vector<double> settled = tail(r.error, 300);
    const double sag = mean(settled);
    QVERIFY2(std::abs(sag - loadUnits(d) / p) <= 1.5,
             qPrintable(QStringLiteral("error %1, load / P %2").arg(sag).arg(loadUnits(d) / p)));
    const auto [lo, hi] = std::minmax_element(settled.begin(), settled.end());
    QVERIFY2(*hi - *lo <= 2, "held still");
}

// With an integral the vertical axis with play does not come to rest: it keeps hunting by a
// few counts about the command, where P alone held it still, sagging (verticalSagsUnderP).
// The play stays taken up on one flank by the gravity: the firmware's silence within the
// deadband drives the hunt, as on the vertical axis without play.
void TestSimDrives::backlashHuntsWithIntegral()
{
    const velmorsim::Drive d = simruns::drive(DriveKind::VerticalBacklash);
    const StepResponse r = simruns::stepTest(d, gains(2, 0.005, 32), 200, 1, 4000);
    const std::vector<double> late = tail(r.error, 2000);
    const auto [lo, hi] = std::minmax_element(late.begin(), late.end());
    const QString figures = QStringLiteral("error %1 to %2, mean %3, %4 turns")
                                .arg(*lo)
                                .arg(*hi)
                                .arg(mean(late))
                                .arg(turns(late));
    QVERIFY2(*hi - *lo >= 3 && *hi - *lo <= 8, qPrintable(figures));
    QVERIFY2(turns(late) >= 100, qPrintable(figures));
    QVERIFY2(mean(late) < loadUnits(d) / 2 / 4, qPrintable(figures));
}

// The coupled mode of the two masses, their viscous friction included: about 60 Hz, a
// damping ratio of 0.05 to 0.1.
void TestSimDrives::compliantIsLightlyDampedAt60Hz()
{
    const velmorsim::Drive d = simruns::drive(DriveKind::Compliant);
    const double jm = d.inertiaKgM2, jl = d.loadInertiaKgM2;
    const double k = d.couplingStiffnessNmPerRad, c = d.couplingDampingNmsPerRad;
    const double b = d.viscousNmPerRadPerS;
    // The free motion's characteristic polynomial over s: jm jl s^3 + (jm c + jl (b + c)) s^2
    // + (k (jm + jl) + b c) s + b k. Its real root (the common motion dying away) found by
    // bisection; the quadratic left over holds the mode.
    const double a3 = jm * jl, a2 = jm * c + jl * (b + c), a1 = k * (jm + jl) + b * c,
                 a0 = b * k;
    const auto poly = [&](double s) { return ((a3 * s + a2) * s + a1) * s + a0; };
    double lo = -1e4, hi = 0;
    for (int n = 0; n < 200; ++n) {
        const double mid = (lo + hi) / 2;
        (poly(mid) > 0 ? hi : lo) = mid;
    }
    const double r = (lo + hi) / 2;
    // Divide out (s - r): a3 s^2 + (a2 + a3 r) s + (a1 + (a2 + a3 r) r).
    const double q1 = (a2 + a3 * r) / a3, q0 = (a1 + (a2 + a3 * r) * r) / a3;
    const double wn = std::sqrt(q0), zeta = q1 / (2 * wn);
    const double hz = wn / (2 * M_PI);
    QVERIFY2(hz > 57 && hz < 63, qPrintable(QString::number(hz)));
    QVERIFY2(zeta >= 0.05 && zeta <= 0.1, qPrintable(QString::number(zeta)));
}

// A step on the compliant drive rings near 60 Hz in the motor's counts, loud against a rigid
// drive of the same inertia.
void TestSimDrives::compliantRingsAfterStep()
{
    const int lo = 30, hi = 150;
    const auto ringing = [&](DriveKind kind) {
        const StepResponse r = simruns::stepTest(simruns::drive(kind), gains(2, 0, 32), 200);
        return spectrum(r.error, lo, hi);
    };
    const std::vector<double> compliant = ringing(DriveKind::Compliant);
    const std::vector<double> rigid = ringing(DriveKind::Default);
    const size_t peak = size_t(std::max_element(compliant.begin(), compliant.end()) -
                               compliant.begin());
    const QString figures = QStringLiteral("peak at %1 Hz: %2, rigid %3")
                                .arg(lo + int(peak))
                                .arg(compliant[peak])
                                .arg(rigid[peak]);
    QVERIFY2(lo + int(peak) >= 52 && lo + int(peak) <= 68, qPrintable(figures));
    QVERIFY2(compliant[peak] > 4 * rigid[peak], qPrintable(figures));
}

QTEST_GUILESS_MAIN(TestSimDrives)
#include "tst_sim_drives.moc"
