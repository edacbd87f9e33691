// Suggested gains against the simulated drive: what the suggestion promises, measured on the
// simulator, and against the best gains a dense search on the simulator itself finds.

#include "analysis/gain_design.h"
#include "session/suggest_json.h"
#include "sim_runs.h"

#include <QJsonArray>
#include <QtTest>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(DriveKind)

namespace {

constexpr int32_t kStep = 200;
const double kScales[] = {0.1, 1, 4};

struct Measured {
    bool withinGoals = true; ///< overshoot bound and no fault at every step scale
    StepMetrics atStep;      ///< at the run's step
};

Measured measure(const velmorsim::Drive &drive, const ControllerGains &g)
{
    Measured m;
    for (double scale : kScales) {
        const int32_t step = int32_t(std::lround(scale * kStep));
        const StepMetrics metrics = computeStepMetrics(simruns::stepTest(drive, g, step));
        const double over = metrics.byCommand.overshootPct / 100 * step;
        if (metrics.fault || over > allowedOvershoot(DesignGoals{}, step, g.deadband))
            m.withinGoals = false;
        if (scale == 1)
            m.atStep = metrics;
    }
    return m;
}

// Best deadband ITAE over P x D (I = 0) within the goals, on the simulator, within the range
// one suggestion may move the run's gains: a coarse grid, then a finer one around its best
// point.
double referenceItae(const velmorsim::Drive &drive, const ControllerGains &run,
                     ControllerGains &best)
{
    const DesignGoals goals;
    simruns::GridRange range;
    range.pLo = run.p / goals.maxGainFactor;
    range.pHi = run.p * goals.maxGainFactor;
    range.dLo = run.d / goals.maxGainFactor;
    range.dHi = run.d * goals.maxGainFactor;
    range.maxSwing = goals.maxCountSwing * run.maxOutput;
    return simruns::gridBestItae(
        [&](const ControllerGains &g, double &itae) {
            const Measured m = measure(drive, g);
            itae = m.atStep.itaeDeadband;
            return m.withinGoals;
        },
        best, range);
}

// The deadband ITAE of the gains at the run's step, the median over a few seeds of the
// simulator's noise: a single run's ITAE scatters by a tenth or more with where the tail comes
// to rest, and the grid's best is the luckiest of its points.
double medianItae(const velmorsim::Drive &drive, const ControllerGains &g)
{
    std::vector<double> v;
    for (uint64_t seed : {1, 2, 3})
        v.push_back(computeStepMetrics(simruns::stepTest(drive, g, kStep, 1, 1000, seed))
                        .itaeDeadband);
    std::sort(v.begin(), v.end());
    return v[1];
}

} // namespace

class TestSuggest : public QObject {
    Q_OBJECT

private slots:
    void recommendationNearBest_data();
    void recommendationNearBest();
    void suggestionWritesWhatGetsApplied();
    void progressAndCancel();
    void json();
};

void TestSuggest::recommendationNearBest_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::newRow("default") << DriveKind::Default;
    QTest::newRow("ten times the inertia") << DriveKind::Heavy;
    QTest::newRow("dry friction") << DriveKind::Friction;
    QTest::newRow("two cycles of delay") << DriveKind::Delay;
}

void TestSuggest::recommendationNearBest()
{
    QFETCH(DriveKind, kind);
    const velmorsim::Drive drive = simruns::drive(kind);
    const ControllerGains defaults;
    const StepResponse run = simruns::stepTest(drive, defaults, kStep);
    const GainSuggestion s = suggestGains(run, defaults);
    QVERIFY2(s.ok, qPrintable(s.reason));
    // The conservative set comes only where it keeps the goals on every model around.
    QVERIFY(s.suggestions.size() >= 2);
    QCOMPARE(s.suggestions.front().role, SuggestionRole::Recommended);
    QCOMPARE(s.suggestions.back().role, SuggestionRole::Current);
    const Suggestion &rec = s.suggestions[0];
    QVERIFY(rec.meetsGoals);
    QVERIFY(rec.margins.gainMargin >= 2.5 && rec.margins.phaseMarginDeg >= 45 &&
            rec.margins.ms <= 1.6);

    ControllerGains bestGains;
    referenceItae(drive, defaults, bestGains);
    const double reference = medianItae(drive, bestGains);
    const Measured got = measure(drive, rec.gains);
    const double before = medianItae(drive, defaults);
    const double after = medianItae(drive, rec.gains);
    const StepMetrics &predicted = rec.predicted;
    const DriveModel truth = simruns::trueModel(drive);
    const DriveModel &model = s.identification.model;
    const QString figures =
        QStringLiteral("K %1/%2 tau %3/%4 fit %5 | ITAE %6 -> %7 (P %8 D %9), grid %10 "
                       "(P %11 D %12) | overshoot %13/%14 %, settling %15/%16")
            .arg(model.k, 0, 'f', 3)
            .arg(truth.k, 0, 'f', 3)
            .arg(model.tauCycles, 0, 'f', 0)
            .arg(truth.tauCycles, 0, 'f', 0)
            .arg(s.identification.fitPct, 0, 'f', 1)
            .arg(before, 0, 'f', 0)
            .arg(after, 0, 'f', 0)
            .arg(rec.gains.p, 0, 'f', 3)
            .arg(rec.gains.d, 0, 'f', 2)
            .arg(reference, 0, 'f', 0)
            .arg(bestGains.p, 0, 'f', 3)
            .arg(bestGains.d, 0, 'f', 2)
            .arg(predicted.byCommand.overshootPct)
            .arg(got.atStep.byCommand.overshootPct)
            .arg(predicted.byCommand.settlingTimeDeadband)
            .arg(got.atStep.byCommand.settlingTimeDeadband);
    qInfo("%s: %s; run's gains within goals: %d", QTest::currentDataTag(), qPrintable(figures),
          int(measure(drive, defaults).withinGoals));

    QVERIFY2(got.withinGoals, qPrintable(figures));
    QVERIFY2(after <= 1.15 * reference, qPrintable(figures));
    // Against the run's own gains where they are far from the best, or near it and within
    // the goals themselves (gains that overshoot a small step are no yardstick).
    if (reference <= 0.5 * before)
        QVERIFY2(after <= 0.6 * before, qPrintable(figures));
    else if (measure(drive, defaults).withinGoals)
        QVERIFY2(after <= 1.1 * before, qPrintable(figures));
    QVERIFY2(std::abs(predicted.byCommand.overshootPct - got.atStep.byCommand.overshootPct) <= 3,
             qPrintable(figures));
    const double settled = got.atStep.byCommand.settlingTimeDeadband;
    QVERIFY2(std::abs(predicted.byCommand.settlingTimeDeadband - settled) <= 0.2 * settled,
             qPrintable(figures));
}

// A controller that applies half the P it is given: the model is designed in applied gains,
// and the suggestion says what to write for them.
void TestSuggest::suggestionWritesWhatGetsApplied()
{
    const ControllerGains written;
    ControllerGains applied = written;
    applied.p *= 0.5;
    const StepResponse run = simruns::stepTest(simruns::drive(DriveKind::Heavy), applied, kStep);
    const GainSuggestion s = suggestGains(run, written);
    QVERIFY2(s.ok, qPrintable(s.reason));
    QVERIFY(s.law.finding.contains(QStringLiteral("applied P is 0.50")));
    const Suggestion &rec = s.suggestions[0];
    QVERIFY(std::abs(rec.gains.p * s.law.pScale - rec.applied.p) < 1e-9);
    QVERIFY(std::abs(s.law.pScale - 0.5) < 0.03);
    QCOMPARE(rec.gains.d, rec.applied.d);
    QCOMPARE(s.suggestions[2].gains.p, written.p);
    QCOMPARE(s.suggestions[2].applied.p, s.law.pScale * written.p);
}

void TestSuggest::progressAndCancel()
{
    const ControllerGains gains;
    const StepResponse run = simruns::stepTest(velmorsim::Drive{}, gains, kStep);
    std::vector<double> seen;
    const GainSuggestion done = suggestGains(run, gains, {}, [&](double share) {
        seen.push_back(share);
        return true;
    });
    QVERIFY(done.ok);
    QVERIFY(seen.size() > 3);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    QCOMPARE(seen.back(), 1.0);

    int calls = 0;
    const GainSuggestion cancelled =
        suggestGains(run, gains, {}, [&](double) { return ++calls < 3; });
    QVERIFY(!cancelled.ok);
    QVERIFY(cancelled.cancelled);
    QVERIFY(cancelled.suggestions.empty());
}

void TestSuggest::json()
{
    const ControllerGains gains;
    const GainSuggestion s =
        suggestGains(simruns::stepTest(velmorsim::Drive{}, gains, kStep), gains);
    const QJsonObject o = suggestionJson(s);
    QCOMPARE(o.value("law_check").toObject().value("checked").toBool(), true);
    const QJsonObject model = o.value("model").toObject();
    for (const char *key : {"k", "tau_cycles", "delay_cycles", "friction", "fit_pct"})
        QVERIFY2(model.value(key).isDouble(), key);
    const QJsonArray list = o.value("suggestions").toArray();
    QCOMPARE(list.size(), 3);
    const QJsonObject first = list.first().toObject();
    QCOMPARE(first.value("name").toString(), QStringLiteral("recommended"));
    QCOMPARE(first.value("params").toObject().value("p").toDouble(), s.suggestions[0].gains.p);
    QCOMPARE(first.value("predicted").toObject().value("itae_deadband").toDouble(),
             s.suggestions[0].predicted.itaeDeadband);
    for (const char *key : {"gain_margin", "phase_margin_deg", "ms"})
        QVERIFY2(first.value("margins").toObject().value(key).isDouble(), key);

    const GainSuggestion refused =
        suggestGains(simruns::stepTest(velmorsim::Drive{}, gains, kStep, 1, 10), gains);
    const QJsonObject error = suggestionJson(refused);
    QCOMPARE(error.keys(), (QStringList{"error", "findings"}));
    QVERIFY(error.value("error").toString().contains("too few samples"));
}

QTEST_APPLESS_MAIN(TestSuggest)
#include "tst_suggest.moc"
