// The same gains give the same metrics whatever the prediv and whatever the run before:
// step tests on the simulated controller, cycle for cycle.

#include "analysis/step_metrics.h"
#include "sim_protocol.h"

#include <QtTest>
#include <sstream>

namespace {

// One step test on the simulator; its samples as the tool receives them.
velmor::StepResponse stepTest(velmorsim::ServoModel &model, int prediv, int step)
{
    velmorsim::SimProtocol sim(model);
    // feed()'s own reply starts the text that advance() extends. The loop below advances at least
    // once and gives up after 2000 chunks, 200000 ticks, if the test does not end.
    std::string text = sim.feed("r" + std::to_string(prediv) + "c" + std::to_string(step) +
                                "ok\r");
    // Past the whole test window, a chunk of ticks at a time.
    for (int k = 0; k < 2000 && (sim.testRunning() || k == 0); ++k)
        text += sim.advance(100);
    velmor::StepResponse r;
    r.step = step;
    r.prediv = prediv;
    r.deadband = model.gains.deadband;
    r.maxOutput = model.gains.maxOutput;
    r.maxFault = model.gains.faultLimit;
    // rfind at position 0 is a prefix test, so other lines fall through. getline cuts at LF alone;
    // a CR left on the end does no harm, because stod stops at the first character outside the
    // number.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("e:", 0) == 0)
            r.error.push_back(std::stod(line.substr(2)));
        else if (line.rfind("o:", 0) == 0)
            r.output.push_back(std::stod(line.substr(2)));
    }
    return r;
}

velmor::StepMetrics fresh(int prediv, int step)
{
    // A new model per call, built with the same argument, carries no state over from an earlier
    // run.
    velmorsim::ServoModel model(7);
    return velmor::computeStepMetrics(stepTest(model, prediv, step));
}

} // namespace

class TestPrediv : public QObject {
    Q_OBJECT

private slots:
    void samePrediv_data();
    void samePrediv();
    void previousRunLeavesNoTrace();
};

void TestPrediv::samePrediv_data()
{
    QTest::addColumn<int>("prediv");
    // 1 is left out because it is the reference each row is compared with.
    for (int prediv : {2, 5, 10})
        QTest::addRow("prediv %d", prediv) << prediv;
}

void TestPrediv::samePrediv()
{
    QFETCH(int, prediv);
    const velmor::StepMetrics one = fresh(1, 200);
    const velmor::StepMetrics m = fresh(prediv, 200);
    QVERIFY(one.valid && m.valid);
    // The window is 1000 servo cycles, so 2, 5 and 10 must yield 500, 200 and 100 samples.
    QCOMPARE(m.samples, 1000 / prediv);
    QVERIFY2(std::abs(m.steadyStateError - one.steadyStateError) <= 1.0,
             qPrintable(QStringLiteral("%1 vs %2").arg(m.steadyStateError).arg(one.steadyStateError)));
    for (const auto &[a, b] : {std::pair{m.byLastSample, one.byLastSample},
                               std::pair{m.byCommand, one.byCommand}}) {
        QVERIFY2(std::abs(a.overshootPct - b.overshootPct) <= 2.0,
                 qPrintable(QStringLiteral("%1 vs %2").arg(a.overshootPct).arg(b.overshootPct)));
        QVERIFY(std::isfinite(a.settlingTimeDeadband));
        // Settling is seen at sample times, so one sample spacing is allowed on top of 10 %: with
        // prediv 10 and a reference of 60 cycles, 16 cycles.
        QVERIFY2(std::abs(a.settlingTimeDeadband - b.settlingTimeDeadband) <=
                     prediv + 0.1 * b.settlingTimeDeadband,
                 qPrintable(QStringLiteral("%1 vs %2").arg(a.settlingTimeDeadband)
                                .arg(b.settlingTimeDeadband)));
    }
}

void TestPrediv::previousRunLeavesNoTrace()
{
    velmorsim::ServoModel model(7);
    // Run for its effect on the model alone; the samples are dropped. The 200 count step after it
    // must look like one on an untouched model.
    stepTest(model, 1, 20);
    const velmor::StepMetrics after = velmor::computeStepMetrics(stepTest(model, 1, 200));
    const velmor::StepMetrics alone = fresh(1, 200);
    QVERIFY2(std::abs(after.itaeDeadband - alone.itaeDeadband) <= 0.1 * alone.itaeDeadband,
             qPrintable(QStringLiteral("%1 vs %2").arg(after.itaeDeadband).arg(alone.itaeDeadband)));
    QVERIFY(std::abs(after.steadyStateError - alone.steadyStateError) <= 2.0);
}

QTEST_MAIN(TestPrediv)
#include "tst_prediv.moc"
