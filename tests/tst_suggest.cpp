// Suggested gains against the simulated drives: what the suggestion promises, measured on the
// simulator, against the best gains a grid search on the simulator itself finds within the
// same range, and what it says where the model does not fit.

#include "analysis/gain_design.h"
#include "session/suggest_json.h"
#include "suggest_quality.h"

#include <QJsonArray>
#include <QtTest>

using namespace velmor;
using simruns::DriveKind;

Q_DECLARE_METATYPE(DriveKind)
Q_DECLARE_METATYPE(velmor::DriveEffect)
Q_DECLARE_METATYPE(velmor::FindingKind)
Q_DECLARE_METATYPE(velmor::ControllerGains)
Q_DECLARE_METATYPE(velmor::StepResponse)

namespace {

constexpr int32_t kStep = quality::Step;

QString gainsText(const ControllerGains &g)
{
    return QStringLiteral("P %1 I %2 D %3").arg(g.p, 0, 'g', 4).arg(g.i, 0, 'g', 3).arg(g.d, 0, 'g', 4);
}

// Every suggestion within the sane range around the run's gains.
bool withinSaneRange(const ControllerGains &g, const ControllerGains &run, QString &why)
{
    const DesignGoals goals;
    const double f = goals.maxGainFactor * (1 + 1e-9);
    const auto near = [&](double v, double r) { return v <= r * f && v * f >= r; };
    if (!near(g.p, run.p) || !near(g.d, run.d))
        why = QStringLiteral("P or D beyond %1 x the run's").arg(goals.maxGainFactor);
    else if (run.i > 0 ? !near(g.i, run.i)
                       : g.i > g.p / goals.minIntegralCycles * (1 + 1e-9) || g.i < 0)
        why = QStringLiteral("I outside its range");
    else if (g.p + g.i + g.d > goals.maxCountSwing * run.maxOutput * (1 + 1e-9))
        why = QStringLiteral("one count swings the output by more than the share allowed");
    return why.isEmpty();
}

// What a refusal says to try: instructions, each starting with what to do.
bool isAction(const QString &advice)
{
    static const QStringList verbs = {"set ",    "raise ", "lower ", "double ",
                                      "run ",    "repeat ", "write "};
    const QStringList parts = advice.split(QStringLiteral("; "));
    return !advice.isEmpty() && std::all_of(parts.begin(), parts.end(), [](const QString &p) {
        return std::any_of(verbs.begin(), verbs.end(),
                           [&](const QString &v) { return p.startsWith(v); });
    });
}

bool within(const Band &b, double v, double slackBelow, double slackAbove)
{
    return v >= b.lo - slackBelow && v <= b.hi + slackAbove;
}

} // namespace

class TestSuggest : public QObject {
    Q_OBJECT

private slots:
    void recommendationOnDrives_data();
    void recommendationOnDrives();
    void recommendsOnSmallSteps_data();
    void recommendsOnSmallSteps();
    void refusesWhereTheModelFails_data();
    void refusesWhereTheModelFails();
    void limitsAreHeldAndSaid();
    void suggestionWritesWhatGetsApplied();
    void progressAndCancel();
    void json();
    void hostileRuns_data();
    void hostileRuns();
};

void TestSuggest::recommendationOnDrives_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<QList<DriveEffect>>("effects"); // the effects the model must keep
    QTest::addColumn<double>("nearBest"); // the recommendation's ITAE over the grid's, at most
    const QList<DriveEffect> none;
    QTest::newRow("default") << DriveKind::Default << none << 1.15;
    QTest::newRow("ten times the inertia") << DriveKind::Heavy << none << 1.15;
    QTest::newRow("dry friction") << DriveKind::Friction << none << 1.15;
    QTest::newRow("two cycles of delay") << DriveKind::Delay << none << 1.15;
    QTest::newRow("vertical") << DriveKind::Vertical << QList{DriveEffect::LoadTorque} << 1.15;
    // Gravity holds the load against one side of the play all through the run: the run does
    // not show the play, and the model need not have it.
    QTest::newRow("vertical with backlash")
        << DriveKind::VerticalBacklash << QList{DriveEffect::LoadTorque} << 1.15;
    // The tail hunts at the deadband's edge with the ringing load, and its ITAE jumps by half
    // with the third digit of a gain; and the model puts a 0.1x step's overshoot a count
    // higher than the simulator shows where the grid finds its best. The recommendation keeps
    // every bound and beats the run's gains, at 1.3 to 1.7 times the grid's best.
    QTest::newRow("compliant coupling")
        << DriveKind::Compliant << QList{DriveEffect::Coupling} << 2.0;
}

// One run with the operator's gains; the recommendation is measured on the simulator.
void TestSuggest::recommendationOnDrives()
{
    QFETCH(DriveKind, kind);
    QFETCH(QList<DriveEffect>, effects);
    QFETCH(double, nearBest);
    const velmorsim::Drive drive = simruns::drive(kind);
    const ControllerGains run = quality::runGains(kind);
    const GainSuggestion s = suggestGains(simruns::stepTest(drive, run, kStep), run);
    const Identification &id = s.identification;
    QVERIFY2(s.ok, qPrintable(s.reason));
    QVERIFY2(id.residuals.explained, qPrintable(id.residuals.left));
    for (const EffectTrial &t : id.effects)
        QVERIFY2(t.kept == effects.contains(t.effect), qPrintable(driveEffectName(t.effect)));
    if (effects.contains(DriveEffect::LoadTorque))
        QVERIFY2(std::abs(id.model.load / 30.6 - 1) < 0.05, qPrintable(QString::number(id.model.load)));
    if (effects.contains(DriveEffect::Coupling)) {
        const double hz = id.model.couplingRadPerCycle * 1000 / (2 * M_PI);
        QVERIFY2(std::abs(hz / 60 - 1) < 0.1, qPrintable(QString::number(hz)));
    }
    // The simulator applies the gains exactly: the law check must say so.
    QVERIFY2(s.law.checked && s.law.reproduced && s.law.finding.isEmpty(),
             qPrintable(s.law.reason + s.law.finding));

    const Suggestion *rec = s.find(SuggestionRole::Recommended);
    const Suggestion *current = s.find(SuggestionRole::Current);
    QVERIFY(rec && current && rec->meetsGoals);
    // Two rows never hold the same gains.
    for (size_t a = 0; a < s.suggestions.size(); ++a)
        for (size_t b = a + 1; b < s.suggestions.size(); ++b) {
            const ControllerGains &x = s.suggestions[a].applied, &y = s.suggestions[b].applied;
            QVERIFY(x.p != y.p || x.i != y.i || x.d != y.d);
        }
    for (const Suggestion &c : s.suggestions) {
        QString why;
        QVERIFY2(withinSaneRange(c.gains, run, why),
                 qPrintable(suggestionRoleName(c.role) + ": " + gainsText(c.gains) + ", " + why));
    }
    // Predicted worse than the current gains at the run's step only with the reason said.
    const bool worse = rec->atScale(1)->itaeDeadband.nominal >
                       current->atScale(1)->itaeDeadband.nominal;
    if (!s.tradeOff.isEmpty())
        QVERIFY2(worse && s.tradeOff.startsWith("current "), qPrintable(s.tradeOff));
    if (worse && !current->meetsGoals) {
        const ScalePrediction *small = current->atScale(0.1);
        if (small && small->overshootPct.nominal / 100 * std::abs(small->step) >
                         small->boundCounts)
            QVERIFY2(s.tradeOff.contains(QStringLiteral("%1-count step").arg(std::abs(small->step))),
                     qPrintable(s.tradeOff));
    }
    // Never predicted worse than the run's gains where those keep every goal.
    if (current->meetsGoals)
        for (const ScalePrediction &p : rec->scales) {
            const ScalePrediction *c = current->atScale(p.scale);
            QVERIFY(c);
            QVERIFY2(p.itaeDeadband.nominal <= 1.01 * c->itaeDeadband.nominal,
                     qPrintable(QString::number(p.scale)));
        }

    ControllerGains best;
    QVERIFY(std::isfinite(quality::referenceItae(drive, run, best, 8)));
    const double reference = quality::localItae(drive, best);
    const double got = quality::localItae(drive, rec->gains);
    const double before = quality::localItae(drive, run);
    const quality::Measured m = quality::measure(drive, rec->gains);
    const ScalePrediction *p = rec->atScale(1);
    QVERIFY(p);
    const QString figures =
        QStringLiteral("fit %1 | ITAE %2 -> %3 (%4), grid %5 (%6) | overshoot 0.1x/1x/4x "
                       "%7/%8/%9 % | predicted ITAE %10-%11, measured %12; overshoot %13-%14, "
                       "measured %15")
            .arg(id.fitPct, 0, 'f', 1)
            .arg(before, 0, 'f', 0)
            .arg(got, 0, 'f', 0)
            .arg(gainsText(rec->gains))
            .arg(reference, 0, 'f', 0)
            .arg(gainsText(best))
            .arg(m.overshootPct[0])
            .arg(m.overshootPct[1])
            .arg(m.overshootPct[2])
            .arg(p->itaeDeadband.lo, 0, 'f', 0)
            .arg(p->itaeDeadband.hi, 0, 'f', 0)
            .arg(m.atStep.itaeDeadband, 0, 'f', 0)
            .arg(p->overshootPct.lo)
            .arg(p->overshootPct.hi)
            .arg(m.atStep.byCommand.overshootPct);
    qInfo("%s: %s", QTest::currentDataTag(), qPrintable(figures));
    QVERIFY2(m.within, qPrintable(figures));
    QVERIFY2(got <= nearBest * reference, qPrintable(figures));
    // Never worse than the run's gains where those keep every bound themselves; better where
    // the grid is far better than they are.
    if (quality::measure(drive, run).within)
        QVERIFY2(got <= before, qPrintable(figures));
    if (reference < 0.7 * before)
        QVERIFY2(got < before, qPrintable(figures));
    // The measured run lies in its predicted band: the overshoot within a count, the ITAE
    // within a tenth of the band's top.
    const double count = 100.0 / kStep;
    QVERIFY2(within(p->overshootPct, m.atStep.byCommand.overshootPct, count, count),
             qPrintable(figures));
    QVERIFY2(within(p->itaeDeadband, m.atStep.itaeDeadband, 0.1 * p->itaeDeadband.hi,
                    0.1 * p->itaeDeadband.hi),
             qPrintable(figures));
}

void TestSuggest::recommendsOnSmallSteps_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<int>("step");
    // A 50-count step's tenth is 5 counts, two beyond the deadband: every gain of the range
    // coasts through it to 4 counts past the command, a count beyond the bound.
    QTest::newRow("default, 50 counts") << DriveKind::Default << 50;
    QTest::newRow("ten times the inertia, 50 counts") << DriveKind::Heavy << 50;
    QTest::newRow("two cycles of delay, 50 counts") << DriveKind::Delay << 50;
}

// A step a few counts beyond the deadband, which no gains hold within its bound: the
// recommendation, measured over five runs, is no worse there than the run's gains and beats
// them at the run's step.
void TestSuggest::recommendsOnSmallSteps()
{
    QFETCH(DriveKind, kind);
    QFETCH(int, step);
    const velmorsim::Drive drive = simruns::drive(kind);
    const ControllerGains run = quality::runGains(kind);
    const GainSuggestion s = suggestGains(simruns::stepTest(drive, run, step), run);
    QVERIFY2(s.ok, qPrintable(s.reason));
    const Suggestion *rec = s.find(SuggestionRole::Recommended);
    QVERIFY(rec && rec->meetsGoals);
    const ScalePrediction *small = rec->atScale(0.1);
    QVERIFY(small);
    QVERIFY(small->boundCounts > allowedOvershoot(DesignGoals{}, small->step, run.deadband));
    QVERIFY(rec->limits.join(' ').contains(QStringLiteral("%1-count step held").arg(small->step)));
    struct Figures {
        double itae = 0;     // median over the runs, at the run's step
        double over = 0;     // worst over the runs, counts past the command, at the run's step
        double smallOver = 0; // the same at the tenth
    };
    const auto measured = [&](const ControllerGains &g) {
        Figures f;
        std::vector<double> itae;
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            const StepMetrics m = computeStepMetrics(simruns::stepTest(drive, g, step, 1, 1000, seed));
            itae.push_back(m.itaeDeadband);
            f.over = std::max(f.over, m.byCommand.overshootPct / 100 * step);
            const StepMetrics t =
                computeStepMetrics(simruns::stepTest(drive, g, small->step, 1, 1000, seed));
            f.smallOver = std::max(f.smallOver, t.byCommand.overshootPct / 100 * small->step);
        }
        std::sort(itae.begin(), itae.end());
        f.itae = itae[2];
        return f;
    };
    const Figures got = measured(rec->gains), before = measured(run);
    const QString figures = QStringLiteral("%1: ITAE %2 -> %3, overshoot %4 -> %5 counts, at %6 "
                                           "counts %7 -> %8")
                                .arg(gainsText(rec->gains))
                                .arg(before.itae, 0, 'f', 0)
                                .arg(got.itae, 0, 'f', 0)
                                .arg(before.over)
                                .arg(got.over)
                                .arg(small->step)
                                .arg(before.smallOver)
                                .arg(got.smallOver);
    qInfo("%s: %s", QTest::currentDataTag(), qPrintable(figures));
    QVERIFY2(got.itae <= before.itae, qPrintable(figures));
    QVERIFY2(got.over <= allowedOvershoot(DesignGoals{}, step, run.deadband), qPrintable(figures));
    QVERIFY2(got.smallOver <= std::max(before.smallOver, small->boundCounts), qPrintable(figures));
}

void TestSuggest::refusesWhereTheModelFails_data()
{
    QTest::addColumn<DriveKind>("kind");
    QTest::addColumn<ControllerGains>("run");
    QTest::addColumn<bool>("effects"); // the identification may fit a load, play, a coupling
    QTest::addColumn<QString>("reason");
    QTest::addColumn<FindingKind>("finding");
    // A model without the load it cannot do without: far more than noise is left.
    QTest::newRow("vertical, rigid model only")
        << DriveKind::Vertical << quality::runGains(DriveKind::Vertical) << false
        << "does not explain the run down to its noise: left in the residuals a"
        << FindingKind::LoadTorque;
    // Gains far too high for a drive this late: nothing within the sane range keeps the goals
    // (and no grid point does either).
    ControllerGains hot;
    hot.p = 6;
    hot.d = 20;
    QTest::newRow("delay, gains far too high")
        << DriveKind::Delay << hot << true << "no gains within the sane range"
        << FindingKind::LimitCycle;
}

void TestSuggest::refusesWhereTheModelFails()
{
    QFETCH(DriveKind, kind);
    QFETCH(ControllerGains, run);
    QFETCH(bool, effects);
    QFETCH(QString, reason);
    QFETCH(FindingKind, finding);
    const velmorsim::Drive drive = simruns::drive(kind);
    IdentifyOptions options;
    options.effects = effects;
    const GainSuggestion s =
        suggestGains(simruns::stepTest(drive, run, kStep), run, {}, {}, options);
    QVERIFY(!s.ok && !s.cancelled);
    QVERIFY2(s.reason.contains(reason), qPrintable(s.reason));
    QVERIFY2(isAction(s.advice), qPrintable(s.advice));
    QVERIFY(!s.find(SuggestionRole::Recommended));
    QVERIFY(std::any_of(s.findings.begin(), s.findings.end(),
                        [&](const Finding &f) { return f.kind == finding; }));
    if (!s.identification.residuals.explained)
        QVERIFY2(!s.law.checked && s.law.reason.contains("cannot check"),
                 qPrintable(s.law.reason));
    // What is still offered is within the sane range, and a conservative move keeps the goals
    // on every model that fits about as well (and on the simulator).
    for (const Suggestion &c : s.suggestions) {
        QString why;
        QVERIFY2(withinSaneRange(c.gains, run, why), qPrintable(why));
    }
    if (const Suggestion *safe = s.find(SuggestionRole::Conservative)) {
        QVERIFY(safe->meetsGoals);
        QVERIFY(quality::measure(drive, safe->gains).within);
    }
    // Where no model fits, no gains keep the bounds on the simulator either.
    ControllerGains best;
    if (effects)
        QVERIFY(!std::isfinite(quality::referenceItae(drive, run, best, 8)));

    const QJsonObject o = suggestionJson(s);
    QCOMPARE(o.value("error").toString(), s.reason);
    const QJsonArray findings = o.value("findings").toArray();
    QVERIFY(std::any_of(findings.begin(), findings.end(), [&](const QJsonValue &f) {
        return f.toObject().value("kind").toString() == findingKindName(finding);
    }));
    QCOMPARE(o.value("advice").toString(), s.advice);
    for (const QJsonValue &f : findings)
        QVERIFY(isAction(f.toObject().value("action").toString()));
    for (const QJsonValue &item : o.value("suggestions").toArray())
        QVERIFY(item.toObject().value("name").toString() != QLatin1String("recommended"));
}

// A small output clamp: D may swing the output by half of it per count of error at most, and
// the suggestion says that this limit holds it.
void TestSuggest::limitsAreHeldAndSaid()
{
    ControllerGains run;
    run.maxOutput = 80;
    const StepResponse r = simruns::stepTest(simruns::drive(DriveKind::Heavy), run, kStep);
    const GainSuggestion s = suggestGains(r, run);
    QVERIFY(!s.suggestions.empty());
    bool said = false;
    for (const Suggestion &c : s.suggestions) {
        QString why;
        QVERIFY2(withinSaneRange(c.gains, run, why), qPrintable(why));
        for (const QString &limit : c.limits)
            said = said || limit.contains(QLatin1String("one-count change"));
    }
    QVERIFY(said);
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
    QVERIFY(!s.law.reproduced);
    QVERIFY(s.law.finding.contains(QStringLiteral("applied P is 0.50")));
    const Suggestion *rec = s.find(SuggestionRole::Recommended);
    const Suggestion *current = s.find(SuggestionRole::Current);
    QVERIFY(rec && current);
    QVERIFY(std::abs(rec->gains.p * s.law.pScale - rec->applied.p) < 1e-9);
    QVERIFY(std::abs(s.law.pScale - 0.5) < 0.03);
    QCOMPARE(rec->gains.d, rec->applied.d);
    QCOMPARE(current->gains.p, written.p);
    QCOMPARE(current->applied.p, s.law.pScale * written.p);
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
    QVERIFY(done.ok && !done.cancelled);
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
    const ControllerGains gains = quality::runGains(DriveKind::Vertical);
    const GainSuggestion s =
        suggestGains(simruns::stepTest(simruns::drive(DriveKind::Vertical), gains, kStep), gains);
    QVERIFY(s.ok);
    const QJsonObject o = suggestionJson(s);
    QVERIFY(!o.contains("error"));
    QCOMPARE(o.value("law_check").toObject().value("checked").toBool(), true);
    QCOMPARE(o.value("law_check").toObject().value("reproduced").toBool(), true);
    const QJsonObject model = o.value("model").toObject();
    for (const char *key : {"k", "tau_cycles", "delay_cycles", "friction", "load", "fit_pct"})
        QVERIFY2(model.value(key).isDouble(), key);
    QCOMPARE(model.value("load").toDouble(), s.identification.model.load);
    const QJsonArray effects = model.value("effects").toArray();
    QCOMPARE(effects.size(), qsizetype(s.identification.effects.size()));
    QVERIFY(std::any_of(effects.begin(), effects.end(), [](const QJsonValue &e) {
        return e.toObject().value("effect").toString() == QLatin1String("load_torque") &&
               e.toObject().value("kept").toBool();
    }));
    const QJsonArray findings = o.value("findings").toArray();
    QCOMPARE(findings.size(), qsizetype(s.findings.size()));
    QVERIFY(!findings.isEmpty());
    QCOMPARE(findings.first().toObject().value("text").toString(), findingText(s.findings[0]));

    const QJsonArray list = o.value("suggestions").toArray();
    QCOMPARE(list.size(), qsizetype(s.suggestions.size()));
    const QJsonObject first = list.first().toObject();
    QCOMPARE(first.value("name").toString(), QStringLiteral("recommended"));
    QCOMPARE(first.value("params").toObject().value("i").toDouble(), s.suggestions[0].gains.i);
    QCOMPARE(first.value("predicted").toObject().value("itae_deadband").toDouble(),
             s.suggestions[0].predicted.itaeDeadband);
    for (const char *key : {"gain_margin", "phase_margin_deg", "ms"})
        QVERIFY2(first.value("margins").toObject().value(key).isDouble(), key);
    QVERIFY(first.value("limits").isArray());
    const QJsonArray spread = first.value("spread").toArray();
    QCOMPARE(spread.size(), 3);
    for (const QJsonValue &v : spread) {
        QVERIFY(!v.toObject().contains("overshoot_pct"));
        QVERIFY(v.toObject().value("settling_time_deadband").isObject());
        const QJsonObject band = v.toObject().value("overshoot_vs_command_pct").toObject();
        QVERIFY(band.value("lo").toDouble() <= band.value("nominal").toDouble());
        QVERIFY(band.value("nominal").toDouble() <= band.value("hi").toDouble());
    }

    // Not even a model: the reason and what the run shows.
    const GainSuggestion refused =
        suggestGains(simruns::stepTest(velmorsim::Drive{}, {}, kStep, 1, 10), {});
    const QJsonObject error = suggestionJson(refused);
    QCOMPARE(error.keys(), (QStringList{"error", "findings"}));
    QVERIFY(error.value("error").toString().contains("too few samples"));
}

void TestSuggest::hostileRuns_data()
{
    QTest::addColumn<StepResponse>("run");
    QTest::addColumn<ControllerGains>("gains");
    const StepResponse good =
        simruns::stepTest(simruns::drive(DriveKind::Default), ControllerGains{}, kStep);
    StepResponse huge = good;
    for (double &e : huge.error)
        e *= 1e300;
    QTest::newRow("errors near the double's range") << huge << ControllerGains{};
    StepResponse bigOutput = good;
    for (double &u : bigOutput.output)
        u *= 1e200;
    QTest::newRow("outputs near the double's range") << bigOutput << ControllerGains{};
    StepResponse nan = good;
    nan.error[500] = std::nan("");
    QTest::newRow("a NaN sample") << nan << ControllerGains{};
    StepResponse extreme = good;
    extreme.step = std::numeric_limits<int32_t>::min();
    QTest::newRow("the smallest step") << extreme << ControllerGains{};
    ControllerGains odd;
    odd.p = std::nan("");
    odd.i = -1e308;
    odd.d = 1e308;
    odd.maxOutput = 0;
    odd.deadband = 1e300;
    QTest::newRow("gains that are no gains") << good << odd;
    StepResponse flat = good;
    std::fill(flat.output.begin(), flat.output.end(), 0.0);
    QTest::newRow("motion without output") << flat << ControllerGains{};
}

// Whatever a session file holds: a refusal or suggestions within the sane range, nothing
// else (and no undefined behaviour under the sanitizers).
void TestSuggest::hostileRuns()
{
    QFETCH(StepResponse, run);
    QFETCH(ControllerGains, gains);
    const GainSuggestion s = suggestGains(run, gains);
    if (!s.ok)
        QVERIFY(!s.reason.isEmpty());
    for (const Suggestion &c : s.suggestions) {
        if (c.role == SuggestionRole::Current)
            continue;
        QVERIFY(std::isfinite(c.gains.p) && std::isfinite(c.gains.i) && std::isfinite(c.gains.d));
        QString why;
        if (std::isfinite(gains.p) && gains.p > 0 && gains.d > 0 && gains.maxOutput > 0)
            QVERIFY2(withinSaneRange(c.gains, gains, why), qPrintable(why));
    }
    QVERIFY(!suggestionJson(s).isEmpty());
}

QTEST_APPLESS_MAIN(TestSuggest)
#include "tst_suggest.moc"
