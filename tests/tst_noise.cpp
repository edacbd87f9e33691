/*
 * Checks how step responses are judged for sustained oscillation: made-up error curves go through
 * measureNoise and computeStepMetrics, and the returned figures are compared with the amplitude,
 * period and spread that went in. craft() turns a formula into sampled, rounded counts, so the
 * expected values follow from arithmetic. Where a check has a table, the slot with the _data
 * suffix fills it and its partner runs once per row, fetching columns by name. The text and loop
 * verdicts are also tested on figures set by hand, apart from the detection.
 */
#include "analysis/noise.h"
#include "analysis/step_metrics.h"

#include <QtTest>
#include <cmath>
#include <functional>
#include <limits>

using namespace velmor;

// Table columns hold their values as metatypes, so StepResponse is declared as one; the macro must
// stand in the global namespace, hence the qualified name.
Q_DECLARE_METATYPE(velmor::StepResponse)

namespace {

// Marks figures that must be absent, and serves as broken input. NaN is unequal even to itself, so
// the checks ask std::isnan or std::isfinite.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
using Signal = std::function<double(double cycle)>;

// A run whose error follows `error` (rounded to counts, as an encoder reads), sampled every
// prediv-th cycle.
StepResponse craft(const Signal &error, int cycles, int32_t prediv = 1, int32_t step = 200,
                   double deadband = 2)
{
    StepResponse r;
    r.step = step;
    r.prediv = prediv;
    r.deadband = deadband;
    // Counting starts at cycle 1, so a run holds cycles / prediv samples: 2000 cycles with prediv
    // 4 give 500, taken at cycles 4, 8 and so on. prediv must not be 0, as it divides in the
    // remainder test.
    for (int n = 1; n <= cycles; ++n) {
        if (n % prediv == 0) {
            r.error.push_back(std::round(error(n)));
            r.output.push_back(0);
        }
    }
    return r;
}

// Decay of a 200 count step with a time constant of 15 cycles. From cycle 90 on the value is below
// half a count (200 * exp(-6) = 0.496) and rounds to 0, so later samples show just what a row
// adds.
double approach(double t)
{
    return 200 * std::exp(-t / 15);
}

// Repeatable noise of about +-`size` counts, uniform: splitmix64 of the cycle.
double jitter(double t, double size)
{
    uint64_t z = uint64_t(t) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly: divided by 2^53 they give [0, 1), and doubling less 1
    // gives [-1, 1) before scaling.
    return size * (double(z >> 11) / double(uint64_t(1) << 53) * 2 - 1);
}

} // namespace

class TestNoise : public QObject {
    Q_OBJECT

private slots:
    void hunts_data();
    void hunts();
    void untrusted_data();
    void untrusted();
    void inMetrics();
    void text_data();
    void text();
    void loopHunts_data();
    void loopHunts();
};

void TestNoise::hunts_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<bool>("limitCycle");
    QTest::addColumn<double>("amplitude"); // counts; NaN: not checked
    QTest::addColumn<double>("period");    // servo cycles
    QTest::addColumn<double>("spreadLo");  // the tail spread within [lo, hi]
    QTest::addColumn<double>("spreadHi");

    // The added sine starts after `from`, once the step has settled, but its phase runs from cycle
    // 0. Capturing by copy matters: the inner closure outlives the arguments it was built from.
    const auto sine = [](double amplitude, double period, double noise = 0, double from = 300) {
        return [=](double t) {
            return approach(t) + (t > from ? amplitude * std::sin(2 * M_PI * t / period) : 0.0) +
                   (noise > 0 ? jitter(t, noise) : 0.0);
        };
    };
    // A sine's RMS is its amplitude over sqrt(2); rounding and noise add a little.
    QTest::newRow("sine 6 counts, 26 cycles") << craft(sine(6, 26), 1000) << true << 6.0 << 26.0
                                               << 4.0 << 4.6;
    QTest::newRow("sine 6 counts, 26 cycles, noise +-1.5")
        << craft(sine(6, 26, 1.5), 1000) << true << 6.0 << 26.0 << 4.0 << 4.8;
    QTest::newRow("sine 2 counts, 19 cycles (53 Hz at 1 kHz), noise +-0.7")
        << craft(sine(2, 19, 0.7), 1000) << true << 2.0 << 19.0 << 1.2 << 1.8;
    QTest::newRow("sine 20 counts, 90 cycles, 2000 cycles")
        << craft(sine(20, 90), 2000) << true << 20.0 << 90.0 << 13.5 << 15.0;
    QTest::newRow("sine 6 counts, 26 cycles, every 4th cycle")
        << craft(sine(6, 26), 2000, 4) << true << 6.0 << 26.0 << 4.0 << 4.6;
    // A period of 7.5 falls between whole samples. The 2 % allowance in hunts() is 0.15 cycles
    // here, so an answer of 7 or 8 would fail.
    QTest::newRow("sine 3 counts, 7.5 cycles, 10000 cycles")
        << craft(sine(3, 7.5, 0, 100), 10000) << true << 3.0 << 7.5 << 1.9 << 2.4;
    // A square wave's RMS equals its amplitude, so both are expected near 4. The amplitude
    // allowance of 0.9 also shuts out the wave's fundamental, 4 * 4 / pi = 5.1.
    QTest::newRow("square 4 counts, 60 cycles")
        << craft([](double t) { return t < 200 ? approach(t) : (std::fmod(t, 60) < 30 ? 4 : -4); },
                 1000)
        << true << 4.0 << 60.0 << 3.9 << 4.1;
    // Drift inside the deadband, turned at its edges, is periodic all the same: a hunt of
    // the controller's own.
    QTest::newRow("triangle within the deadband")
        << craft([](double t) { return t < 200 ? approach(t)
                                               : 3 * std::asin(std::sin(2 * M_PI * t / 130)) / (M_PI / 2); },
                 2000)
        << true << 3.0 << 130.0 << 1.5 << 2.0;
    // A hunt that starts late in the tail: found in its last part.
    QTest::newRow("sine from 800 of 1000 cycles")
        << craft(sine(5, 20, 0, 800), 1000) << true << 5.0 << 20.0 << 0.5 << 5.0;

    QTest::newRow("well-damped step") << craft(approach, 1000) << false << NaN << NaN << 0.0 << 0.0;
    // 7919 leaves 2 when divided by 13, so the pattern is seven cycles of 0 and then six of 1,
    // over and over. It repeats, but a swing of one count must not pass for a limit cycle. Its
    // deviation is sqrt(6/13 * 7/13) = 0.50.
    QTest::newRow("one count of flicker")
        << craft([](double t) { return t < 200 ? approach(t) : double((int(t) * 7919 % 13) % 2); },
                 1000)
        << false << NaN << NaN << 0.3 << 0.6;
    QTest::newRow("noise +-2.5, no tone")
        << craft([](double t) { return approach(t) + jitter(t, 2.5); }, 1000) << false << NaN
        << NaN << 1.2 << 1.7;
    QTest::newRow("period 2 flicker of one count")
        << craft([](double t) { return t < 200 ? approach(t) : double(int(t) % 2); }, 1000)
        << false << NaN << NaN << 0.45 << 0.55;
    // Starts at 30 counts and decays with a time constant of 60 cycles, so it is under half a
    // count from about cycle 546: a swing that calms down is no sustained hunt.
    QTest::newRow("sine dying out")
        << craft([](double t) {
                     return approach(t) +
                            (t < 300 ? 0.0 : 30 * std::exp(-(t - 300) / 60) * std::sin(2 * M_PI * t / 26));
                 },
                 1000)
        << false << NaN << NaN << 0.0 << 1.0;
    // A constant offset must leave the spread at 0: deviation is taken about the tail's own level,
    // not about zero error.
    QTest::newRow("standing 5 counts off") << craft([](double t) { return 5 + approach(t); }, 1000)
                                           << false << NaN << NaN << 0.0 << 0.0;
    QTest::newRow("sine of only two periods in the tail")
        << craft(sine(6, 150), 600) << false << NaN << NaN << 0.0 << 10.0;
}

void TestNoise::hunts()
{
    QFETCH(StepResponse, run);
    QFETCH(bool, limitCycle);
    QFETCH(double, amplitude);
    QFETCH(double, period);
    QFETCH(double, spreadLo);
    QFETCH(double, spreadHi);
    const NoiseFigures f = measureNoise(run);
    const QString got = QStringLiteral("limit cycle %1, amplitude %2, period %3, spread %4")
                            .arg(f.limitCycle)
                            .arg(f.limitCycleAmplitude)
                            .arg(f.limitCyclePeriod)
                            .arg(f.tailSpread);
    QVERIFY2(f.limitCycle == limitCycle, qPrintable(got));
    QVERIFY2(f.tailSpread >= spreadLo && f.tailSpread <= spreadHi, qPrintable(got));
    if (limitCycle) {
        // The fixed half count covers the rounding of small swings: 0.7 is allowed at amplitude 2
        // and 2.5 at amplitude 20.
        QVERIFY2(std::abs(f.limitCycleAmplitude - amplitude) <= 0.1 * amplitude + 0.5,
                 qPrintable(got));
        QVERIFY2(std::abs(f.limitCyclePeriod - period) <= 0.02 * period, qPrintable(got));
        QVERIFY2(f.limitCycleReach >= f.limitCycleAmplitude - 1e-9, qPrintable(got));
    } else {
        QVERIFY(std::isnan(f.limitCycleAmplitude));
        QVERIFY(std::isnan(f.limitCyclePeriod));
    }
    // The same samples seen where a run keeps them give the same figures.
    if (run.prediv >= 1) {
        // The samples are whole numbers after craft()'s rounding, so the change to int32_t loses
        // nothing. StepSamples is given a bare pointer, so counts must outlive s.
        std::vector<int32_t> counts(run.error.begin(), run.error.end());
        StepSamples s;
        s.step = run.step;
        s.prediv = run.prediv;
        s.error = counts.data();
        s.errorCount = counts.size();
        s.deadband = run.deadband;
        const NoiseFigures g = measureNoise(s);
        QCOMPARE(g.limitCycle, f.limitCycle);
        // Plain == asks for the identical double; QCOMPARE would accept a nearly equal one.
        QVERIFY(g.tailSpread == f.tailSpread);
    }
    // The shortcut a prediction takes judges as the figures do, at the run's deadband and
    // at one that leaves the hunt outside the hold distance.
    QCOMPARE(velmor::loopHunts(run), velmor::loopHunts(f, run.deadband));
    StepResponse narrow = run;
    narrow.deadband = 0;
    QCOMPARE(velmor::loopHunts(narrow), velmor::loopHunts(measureNoise(narrow), 0.0));
}

void TestNoise::untrusted_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<bool>("spreadKnown");

    const auto sine = [](double t) { return 6 * std::sin(2 * M_PI * t / 26); };
    StepResponse r;
    QTest::newRow("empty") << r << false;
    r = craft(sine, 15);
    QTest::newRow("15 samples") << r << false;
    // Sixteen samples are enough to yield a spread; one fewer leaves it unknown.
    r = craft(sine, 16);
    QTest::newRow("16 samples") << r << true;
    r = craft(sine, 1000);
    r.error[900] = NaN;
    QTest::newRow("NaN in the tail") << r << false;
    r = craft(sine, 1000);
    r.error[10] = NaN;
    QTest::newRow("NaN before the tail") << r << true;
    r.error.assign(1000, Inf);
    QTest::newRow("infinite") << r << false;
    r = craft(sine, 1000);
    // Samples of 6e300 are finite, but their squares pass the largest double, 1.8e308. The spread
    // still has to come out finite.
    for (double &x : r.error)
        x *= 1e300;
    QTest::newRow("huge") << r << true;
    // Here even the difference of two neighbours overflows, so plain subtraction would already
    // give infinity.
    for (size_t k = 0; k < r.error.size(); ++k)
        r.error[k] = k % 2 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    QTest::newRow("huge, alternating") << r << true;
    // The value is set after crafting, because craft() itself takes a remainder by prediv and
    // could not run with 0.
    for (const int32_t prediv : {0, -5, std::numeric_limits<int32_t>::max()}) {
        r = craft(sine, 1000);
        r.prediv = prediv;
        QTest::addRow("prediv %d", prediv) << r << true;
    }
    r = craft(sine, 1000);
    // INT_MIN has no positive counterpart in 32 bits. The step stays set for the two deadband rows
    // that follow.
    r.step = std::numeric_limits<int32_t>::min();
    r.deadband = NaN;
    QTest::newRow("step INT_MIN, deadband NaN") << r << true;
    r.deadband = -Inf;
    QTest::newRow("deadband -inf") << r << true;
    r.deadband = Inf;
    QTest::newRow("deadband inf") << r << true;
    r = craft([](double) { return 0.0; }, 1000);
    QTest::newRow("still") << r << true;
}

void TestNoise::untrusted()
{
    QFETCH(StepResponse, run);
    QFETCH(bool, spreadKnown);
    const NoiseFigures f = measureNoise(run);
    QCOMPARE(std::isfinite(f.tailSpread), spreadKnown);
    if (f.limitCycle) {
        QVERIFY(std::isfinite(f.limitCycleAmplitude) && f.limitCycleAmplitude > 0);
        QVERIFY(std::isfinite(f.limitCyclePeriod) && f.limitCyclePeriod > 0);
    }
    // Every text of it stays readable.
    for (const double rate : {0.0, 1000.0, NaN, Inf})
        QVERIFY(!limitCycleText(f, rate).contains(QStringLiteral("nan"), Qt::CaseInsensitive));
    // A null sample pointer beside ordinary numbers must read as no limit cycle.
    QVERIFY(measureNoise(nullptr, 100, 200, 1, 2).limitCycle == false);
}

void TestNoise::inMetrics()
{
    // computeStepMetrics carries the figures, whichever way the samples are kept.
    const StepResponse r =
        craft([](double t) { return approach(t) + (t > 300 ? 6 * std::sin(2 * M_PI * t / 26) : 0.0); },
              1000);
    const StepMetrics m = computeStepMetrics(r);
    QVERIFY(m.noise.limitCycle);
    QVERIFY(std::abs(m.noise.limitCyclePeriod - 26) < 0.5);
    std::vector<int32_t> counts(r.error.begin(), r.error.end());
    StepSamples s;
    s.step = r.step;
    s.prediv = r.prediv;
    s.error = counts.data();
    s.errorCount = counts.size();
    s.deadband = r.deadband;
    const StepMetrics n = computeStepMetrics(s);
    QCOMPARE(n.noise.limitCycle, true);
    QCOMPARE(n.noise.limitCyclePeriod, m.noise.limitCyclePeriod);
    QCOMPARE(n.noise.limitCycleAmplitude, m.noise.limitCycleAmplitude);
}

void TestNoise::text_data()
{
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("period");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("53 Hz") << 1.5 << 19.0 << 1000.0 << QStringLiteral("±1.5 @ 53 Hz");
    QTest::newRow("slow") << 12.25 << 400.0 << 1000.0 << QStringLiteral("±12 @ 2.5 Hz");
    // Without a usable rate no frequency can be formed, so the text falls back to the period in
    // cycles.
    QTest::newRow("no rate") << 1.5 << 19.0 << 0.0 << QStringLiteral("±1.5 / 19 cycles");
    QTest::newRow("rate NaN") << 1.5 << 19.0 << NaN << QStringLiteral("±1.5 / 19 cycles");
    QTest::newRow("none") << NaN << NaN << 1000.0 << QStringLiteral("—");
}

void TestNoise::text()
{
    QFETCH(double, amplitude);
    QFETCH(double, period);
    QFETCH(double, rate);
    QFETCH(QString, text);
    NoiseFigures f;
    f.limitCycle = std::isfinite(period);
    f.limitCycleAmplitude = amplitude;
    f.limitCyclePeriod = period;
    QCOMPARE(limitCycleText(f, rate), text);
    QCOMPARE(std::isfinite(limitCycleHz(f, rate)), f.limitCycle && rate > 0 && std::isfinite(rate));
}

void TestNoise::loopHunts_data()
{
    QTest::addColumn<bool>("limitCycle");
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("reach");
    QTest::addColumn<double>("deadband");
    QTest::addColumn<bool>("loop");
    // With a deadband of 2 a reach of 3 still counts as the deadband's doing, while 4 in the next
    // row counts as the loop's.
    QTest::newRow("the deadband's own hunt") << true << 3.0 << 3.0 << 2.0 << false;
    QTest::newRow("beyond the hold distance") << true << 3.0 << 4.0 << 2.0 << true;
    // Amplitude is judged too: a reach of 5 is far out, but a swing of 1 count is too small to
    // blame on the loop.
    QTest::newRow("flicker beyond it") << true << 1.0 << 5.0 << 2.0 << false;
    QTest::newRow("no deadband") << true << 1.5 << 1.5 << 0.0 << true;
    QTest::newRow("deadband NaN") << true << 1.5 << 1.5 << NaN << true;
    QTest::newRow("no limit cycle") << false << 6.0 << 6.0 << 2.0 << false;
    QTest::newRow("reach NaN") << true << 6.0 << NaN << 2.0 << false;
}

void TestNoise::loopHunts()
{
    QFETCH(bool, limitCycle);
    QFETCH(double, amplitude);
    QFETCH(double, reach);
    QFETCH(double, deadband);
    QFETCH(bool, loop);
    NoiseFigures f;
    f.limitCycle = limitCycle;
    f.limitCycleAmplitude = amplitude;
    f.limitCycleReach = reach;
    f.limitCyclePeriod = 20;
    QCOMPARE(velmor::loopHunts(f, deadband), loop);
}

QTEST_APPLESS_MAIN(TestNoise)
#include "tst_noise.moc"
