/*
 * Checks computeStepMetrics on hand-made step runs against figures worked out by hand and one
 * rounded second-order response. Rows are written as axis positions, which response() turns into
 * the error samples the metrics take, while info() holds the expected figures and NaN stands for
 * an undefined one. The case and integral tests then feed the same run through viewDifferences(),
 * which computes it again from int32 errors read in place and expects the same answer.
 */
#include "analysis/step_metrics.h"

#include <QtTest>
#include <cmath>

using namespace velmor;

// Qt Test carries row values as QVariant, so these types must be registered before addColumn and
// QFETCH can use them.
Q_DECLARE_METATYPE(velmor::StepResponse)
Q_DECLARE_METATYPE(velmor::StepInfo)

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Builds the error samples from absolute positions, so rows read as the axis moved.
StepResponse response(int32_t step, int32_t prediv, const QList<double> &positions,
                      double deadband = 0)
{
    // The sign is command minus position, so an axis at 12 on a step of 10 gives an error of -2.
    // Outputs and limits keep their defaults; rows that need them set them afterwards.
    StepResponse run;
    run.step = step;
    run.prediv = prediv;
    run.deadband = deadband;
    for (double p : positions)
        run.error.push_back(double(step) - p);
    return run;
}

// Ten doubles in a row, so a swapped pair still compiles: keep to the order of the parameters.
// Times are in servo cycles, sample index times prediv: a peak at index 4 with prediv 2 is at 8.
StepInfo info(double finalValue, double rise, double settling, double settlingDeadband, double min,
              double max, double overshoot, double undershoot, double peak, double peakTime)
{
    StepInfo s;
    s.finalValue = finalValue;
    s.riseTime = rise;
    s.settlingTime = settling;
    s.settlingTimeDeadband = settlingDeadband;
    s.settlingMin = min;
    s.settlingMax = max;
    s.overshootPct = overshoot;
    s.undershootPct = undershoot;
    s.peak = peak;
    s.peakTime = peakTime;
    return s;
}

StepInfo undefinedInfo(double finalValue)
{
    return info(finalValue, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN);
}

// NaN equals NaN here, so an undefined figure can be expected. The exact test comes first because
// the difference of two equal infinities is NaN. The tolerance is relative, so an expected 0 is
// met by nothing but 0.
bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b || std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}

// Collects all mismatches instead of stopping at the first, so one failing row shows the whole
// picture. 17 significant digits tell any two different doubles apart.
QString differences(const StepInfo &got, const StepInfo &want)
{
    QString out;
    const auto check = [&](const char *name, double g, double w) {
        if (!same(g, w))
            out += QStringLiteral(" %1 %2 (want %3)").arg(name).arg(g, 0, 'g', 17).arg(w);
    };
    check("finalValue", got.finalValue, want.finalValue);
    check("riseTime", got.riseTime, want.riseTime);
    check("settlingTime", got.settlingTime, want.settlingTime);
    check("settlingTimeDeadband", got.settlingTimeDeadband, want.settlingTimeDeadband);
    check("settlingMin", got.settlingMin, want.settlingMin);
    check("settlingMax", got.settlingMax, want.settlingMax);
    check("overshootPct", got.overshootPct, want.overshootPct);
    check("undershootPct", got.undershootPct, want.undershootPct);
    check("peak", got.peak, want.peak);
    check("peakTime", got.peakTime, want.peakTime);
    return out;
}

// The metrics of the same run seen as recorded (int32 errors, in place), when its errors are
// such; what differs from m, empty when nothing does.
QString viewDifferences(const StepResponse &run, double cycleSeconds, const StepMetrics &m)
{
    std::vector<int32_t> errors;
    for (double e : run.error) {
        // The negated range test also catches NaN, for which both comparisons are false, and it
        // must precede the cast, as converting an out-of-range double to int32 is undefined. A
        // position of 9.5 on a step of 10 gives an error of 0.5, so such a row skips this
        // comparison.
        if (!(e >= INT32_MIN && e <= INT32_MAX) || e != std::trunc(e))
            return QString(); // no such run can be recorded
        errors.push_back(int32_t(e));
    }
    StepSamples view;
    view.step = run.step;
    view.prediv = run.prediv;
    // The view borrows its samples: errors must be complete before its address is taken, and both
    // it and run.output must outlive the call below.
    view.error = errors.data();
    view.errorCount = errors.size();
    view.output = run.output.data();
    view.outputCount = run.output.size();
    view.deadband = run.deadband;
    view.maxOutput = run.maxOutput;
    view.maxFault = run.maxFault;
    view.endedEarly = run.endedEarly;
    const StepMetrics v = computeStepMetrics(view, cycleSeconds);
    QString out = differences(v.byLastSample, m.byLastSample) + differences(v.byCommand, m.byCommand);
    // Stricter than same(): both paths are expected to do the same arithmetic, so these figures
    // must be equal without tolerance, NaN matching NaN.
    const auto check = [&](const char *name, double g, double w) {
        if (!(std::isnan(g) ? std::isnan(w) : g == w))
            out += QStringLiteral(" %1 %2 (want %3)").arg(name).arg(g, 0, 'g', 17).arg(w);
    };
    check("steadyStateError", v.steadyStateError, m.steadyStateError);
    check("iae", v.iae, m.iae);
    check("ise", v.ise, m.ise);
    check("itae", v.itae, m.itae);
    check("itaeDeadband", v.itaeDeadband, m.itaeDeadband);
    check("tailRms", v.tailRms, m.tailRms);
    check("clampShare", v.clampShare, m.clampShare);
    // cycleSeconds is compared with a plain !=, which is true for NaN, so a result that carried a
    // NaN cycle time would be reported here.
    if (v.valid != m.valid || v.reason != m.reason || v.samples != m.samples ||
        v.fault != m.fault || v.cutShort != m.cutShort || v.cycleSeconds != m.cycleSeconds)
        out += QStringLiteral(" validity, samples or flags");
    return out;
}

} // namespace

// Qt Test runs each test slot once per row that its _data slot has added.
class TestMetrics : public QObject {
    Q_OBJECT

private slots:
    void cases_data();
    void cases();
    void golden_data();
    void golden();
    void integrals_data();
    void integrals();
};

void TestMetrics::cases_data()
{
    // Each row must stream its values in this order and with exactly these types, hence 97.0
    // rather than 97 for a double column.
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<QString>("reason"); // empty when valid
    QTest::addColumn<StepInfo>("byLast");
    QTest::addColumn<StepInfo>("byCommand");
    QTest::addColumn<double>("steadyStateError");
    QTest::addColumn<double>("clampShare");
    QTest::addColumn<bool>("fault");
    QTest::addColumn<bool>("cutShort");

    const StepInfo none = undefinedInfo(NaN);
    QTest::newRow("zero step") << response(0, 1, {0, 1, 2, 3}) << "zero step" << none << none << NaN
                               << NaN << false << false;
    QTest::newRow("fewer than 3 samples") << response(10, 1, {0, 5}) << "fewer than 3 samples"
                                          << none << none << NaN << NaN << false << false;
    QTest::newRow("prediv below 1") << response(10, 0, {0, 5, 10}) << "prediv below 1" << none
                                    << none << NaN << NaN << false << false;
    {
        // The clamp share does not depend on the errors being valid: of the two outputs the
        // infinite one counts as clamped and the NaN does not, giving 0.5.
        StepResponse run = response(10, 1, {0, 5, NaN, 10});
        run.output = {Inf, NaN};
        run.maxOutput = 50;
        QTest::newRow("NaN sample")
            << run << "non-finite sample" << none << none << NaN << 0.5 << false << false;
    }
    QTest::newRow("infinite sample") << response(10, 1, {0, 5, -Inf, 10}) << "non-finite sample"
                                     << none << none << NaN << NaN << false << false;
    // Positions count from where the command started, not from the first sample: the axis
    // may already have moved (prediv > 1) or have been left a few counts off by a run before.
    QTest::newRow("all samples equal")
        << response(100, 1, {3, 3, 3, 3}) << QString() << info(3, 0, 0, NaN, 3, 3, 0, 0, 3, 0)
        << info(100, NaN, NaN, NaN, NaN, NaN, 0, 0, 3, 0) << 97.0 << NaN << false << false;
    // By the last sample, 15, the rise runs from index 0 (5 is past 1.5) to index 3 (14 is past
    // 13.5), three samples of 2 cycles, so 6. By the command, 11, the 90 % level is 9.9 and index
    // 2 reaches it, so 4. The axis rests 4 counts past the command, outside the deadband of 1, so
    // it never settles there.
    QTest::newRow("step up") << response(11, 2, {5, 4, 10, 14, 17, 16, 15, 15, 15, 15}, 1)
                             << QString() << info(15, 6, 12, NaN, 14, 17, 40.0 / 3, 0, 17, 8)
                             << info(11, 4, NaN, NaN, 10, 17, 600.0 / 11, 0, 17, 8) << -4.0
                             << NaN << false << false;
    // settlingMin and settlingMax keep their sign and so swap roles, while peak and the
    // percentages are magnitudes. The steady-state error changes sign.
    QTest::newRow("step down mirrored")
        << response(-11, 2, {-5, -4, -10, -14, -17, -16, -15, -15, -15, -15}, 1) << QString()
        << info(-15, 6, 12, NaN, -17, -14, 40.0 / 3, 0, 17, 8)
        << info(-11, 4, NaN, NaN, -17, -10, 600.0 / 11, 0, 17, 8) << 4.0 << NaN << false
        << false;
    QTest::newRow("undershoot") << response(10, 1, {0, -2, 3, 9, 10, 10}) << QString()
                                << info(10, 1, 4, 4, 9, 10, 0, 20, 10, 4)
                                << info(10, 1, 4, 4, 9, 10, 0, 20, 10, 4) << 0.0 << NaN << false
                                << false;
    // 90 % of 10 is 9 and the axis stops at 8, so rise, settling and the settling extremes are
    // undefined by the command, while overshoot and peak still have values.
    QTest::newRow("never reaching 90 % of the command")
        << response(10, 1, {0, 2, 4, 6, 8, 8, 8}) << QString() << info(8, 3, 4, NaN, 8, 8, 0, 0, 8, 4)
        << info(10, NaN, NaN, NaN, NaN, NaN, 0, 0, 8, 4) << 2.0 << NaN << false << false;
    // The edge belongs to the deadband but not to the 2 % band. 98 is exactly 2 off, so the band
    // is entered at index 4, whereas the deadband of 2 already holds from 102 at index 2.
    QTest::newRow("quantized 98 of 100 is outside the band")
        << response(100, 1, {0, 60, 102, 98, 100, 100}, 2) << QString()
        << info(100, 1, 4, 2, 98, 102, 2, 0, 102, 2) << info(100, 1, 4, 2, 98, 102, 2, 0, 102, 2)
        << 0.0 << NaN << false << false;
    {
        StepResponse run = response(10, 1, {0, 5, 10, 10, 10});
        // The share is taken over the three outputs, not the five errors. 60 and -50 are at or
        // past the limit of 50 in magnitude, so it is 2/3.
        run.output = {60, -50, 10};
        run.maxOutput = 50;
        QTest::newRow("error and output counts differ")
            << run << QString() << info(10, 1, 2, 2, 10, 10, 0, 0, 10, 2)
            << info(10, 1, 2, 2, 10, 10, 0, 0, 10, 2) << 0.0 << 2.0 / 3 << false << false;
    }
    {
        // Settles above the command: settlingMin is the command itself.
        StepResponse run = response(10, 1, {0, 8, 21, 12, 11});
        // The error at 21 is -11, past the limit of 10. A fault also marks the run as cut short.
        run.maxFault = 10;
        QTest::newRow("fault") << run << QString()
                               << info(11, 1, 4, NaN, 11, 21, 1000.0 / 11, 0, 21, 2)
                               << info(10, 1, NaN, NaN, 10, 21, 110, 0, 21, 2) << -1.0 << NaN
                               << true << true;
    }
    {
        // Stays below the command: settlingMax is the command itself.
        StepResponse run = response(10, 1, {0, 5, 9, 9.5, 9.5});
        // The first error equals the limit of 10 and is no fault; cutShort comes from endedEarly
        // alone.
        run.maxFault = 10;
        run.endedEarly = true;
        QTest::newRow("ended early")
            << run << QString() << info(9.5, 1, 3, NaN, 9, 9.5, 0, 0, 9.5, 3)
            << info(10, 1, NaN, NaN, 9, 10, 0, 0, 9.5, 3) << 0.5 << NaN << false << true;
    }
    {
        // The largest int32 step: a sum or product of positions done in 32 bits would overflow.
        const double big = 2147483647;
        const StepInfo s = info(big, 200, 400, 400, big, big, 0, 0, big, 400);
        QTest::newRow("largest step") << response(2147483647, 200, {0, big / 2, big, big})
                                      << QString() << s << s << 0.0 << NaN << false << false;
    }
}

void TestMetrics::cases()
{
    QFETCH(StepResponse, run);
    QFETCH(QString, reason);
    QFETCH(StepInfo, byLast);
    QFETCH(StepInfo, byCommand);
    QFETCH(double, steadyStateError);
    QFETCH(double, clampShare);
    QFETCH(bool, fault);
    QFETCH(bool, cutShort);

    const StepMetrics m = computeStepMetrics(run);
    QCOMPARE(m.valid, reason.isEmpty());
    QCOMPARE(m.reason, reason);
    QCOMPARE(m.samples, int32_t(run.error.size()));
    const QString last = differences(m.byLastSample, byLast);
    QVERIFY2(last.isEmpty(), qPrintable("byLastSample:" + last));
    const QString command = differences(m.byCommand, byCommand);
    QVERIFY2(command.isEmpty(), qPrintable("byCommand:" + command));
    QVERIFY2(same(m.steadyStateError, steadyStateError),
             qPrintable(QString::number(m.steadyStateError)));
    QVERIFY2(same(m.clampShare, clampShare), qPrintable(QString::number(m.clampShare)));
    QCOMPARE(m.fault, fault);
    QCOMPARE(m.cutShort, cutShort);
    // The 0 must mean the same as leaving the cycle time out above, since the view comparison
    // includes cycleSeconds.
    const QString view = viewDifferences(run, 0, m);
    QVERIFY2(view.isEmpty(), qPrintable("seen in place:" + view));
}

void TestMetrics::golden_data()
{
    QTest::addColumn<int>("sign");
    QTest::newRow("step up") << 1;
    QTest::newRow("step down") << -1;
}

// A rounded under-damped second-order response: the numbers python-control gives for it.
void TestMetrics::golden()
{
    QFETCH(int, sign);
    QList<double> positions;
    // Starts at 0 for k = 0. At k = 12 the bracket is about -0.905 and the decay 0.135, giving
    // 112.25, rounded to the peak of 112.
    for (int k = 0; k < 60; ++k)
        positions << sign * std::round(100 * (1 - std::exp(-k / 6.0) * (std::cos(k / 4.0) +
                                                                        0.6 * std::sin(k / 4.0))));
    const StepMetrics m = computeStepMetrics(response(sign * 100, 1, positions));
    QVERIFY(m.valid);
    // Samples 25 and 26 round to 98 and 99; 98 lies on the edge of the 2 % band and counts as
    // outside, so settling is at 26.
    const StepInfo want = sign > 0 ? info(100, 6, 26, 26, 97, 112, 12, 0, 112, 12)
                                   : info(-100, 6, 26, 26, -112, -97, 12, 0, 112, 12);
    const QString diff = differences(m.byLastSample, want);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestMetrics::integrals_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<double>("cycleSeconds");
    QTest::addColumn<double>("iae");
    QTest::addColumn<double>("ise");
    QTest::addColumn<double>("itae");
    QTest::addColumn<double>("itaeDeadband");
    QTest::addColumn<double>("steadyStateError");
    QTest::addColumn<double>("tailRms");

    // |err| = 10, 6, 2, 1 at k = 0..3; the tail is the last sample.
    const StepResponse four = response(10, 2, {0, 4, 8, 11}, 2);
    // Samples are 2 cycles apart: iae is 19 * 2 = 38, and itae is (2 * 6 + 4 * 2 + 6 * 1) * 2 =
    // 52. The deadband of 2 drops the errors 2 and 1, leaving 2 * 6 * 2 = 24.
    QTest::newRow("servo cycles") << four << 0.0 << 38.0 << 282.0 << 52.0 << 24.0 << -1.0 << 1.0;
    // Half a second per cycle scales iae and ise by 0.5, but itae by 0.25, because time enters it
    // twice.
    QTest::newRow("seconds") << four << 0.5 << 19.0 << 141.0 << 13.0 << 6.0 << -1.0 << 1.0;
    // A NaN cycle time falls back to servo cycles, with the same figures as 0.
    QTest::newRow("NaN seconds") << four << NaN << 38.0 << 282.0 << 52.0 << 24.0 << -1.0 << 1.0;
    // 11 samples: the tail is the last two, 8 and 12.
    QTest::newRow("tail of two samples")
        << response(10, 1, {0, 5, 9, 10, 10, 10, 10, 10, 10, 8, 12}, 1) << 0.0 << 20.0 << 134.0
        << 45.0 << 43.0 << 0.0 << 2.0;
}

void TestMetrics::integrals()
{
    QFETCH(StepResponse, run);
    QFETCH(double, cycleSeconds);
    const StepMetrics m = computeStepMetrics(run, cycleSeconds);
    QVERIFY(m.valid);
    // QTEST compares with the current row's column of that name, so the strings must match those
    // in integrals_data().
    QTEST(m.iae, "iae");
    QTEST(m.ise, "ise");
    QTEST(m.itae, "itae");
    QTEST(m.itaeDeadband, "itaeDeadband");
    QTEST(m.steadyStateError, "steadyStateError");
    QTEST(m.tailRms, "tailRms");
    const QString view = viewDifferences(run, cycleSeconds, m);
    QVERIFY2(view.isEmpty(), qPrintable("seen in place:" + view));
}

// No application object is created, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
