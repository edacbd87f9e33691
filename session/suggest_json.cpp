/*
 * Turns the result of a gain design into one JSON object, built top down from small helpers that
 * each render one part of it. suggestionJson is the entry point: it writes the error and the
 * findings first, and goes on to the law check, the model and the candidates only if an
 * identification succeeded. Optional parts are left out rather than written empty, so a reader has
 * to test whether a key is there. The functions share no state and only read their arguments, and
 * the order of insertion carries no meaning because QJsonObject keeps its keys sorted.
 */
#include "session/suggest_json.h"

#include "session/gain_vocabulary.h"
#include "session/metrics_json.h"
#include "session/step_run.h"

#include <QJsonArray>

#include <cmath>

namespace velmor {

namespace {

// The object has two shapes. With "checked" false only "reason" accompanies it, so a reader must
// look at "checked" before asking for the sample counts or the gains.
QJsonObject lawCheckJson(const LawCheck &law)
{
    QJsonObject o;
    o.insert(QStringLiteral("checked"), law.checked);
    if (!law.checked) {
        o.insert(QStringLiteral("reason"), law.reason);
        return o;
    }
    o.insert(QStringLiteral("samples"), law.samplesUsed);
    o.insert(QStringLiteral("reproduced"), law.reproduced);
    o.insert(QStringLiteral("samples_reproduced"), law.samplesReproduced);
    o.insert(QStringLiteral("samples_checked"), law.samplesChecked);
    o.insert(QStringLiteral("p"), jsonNumber(law.p));
    o.insert(QStringLiteral("i"), jsonNumber(law.i));
    o.insert(QStringLiteral("d"), jsonNumber(law.d));
    o.insert(QStringLiteral("p_scale"), jsonNumber(law.pScale));
    o.insert(QStringLiteral("i_scale"), jsonNumber(law.iScale));
    o.insert(QStringLiteral("d_scale"), jsonNumber(law.dScale));
    o.insert(QStringLiteral("finding"), law.finding);
    return o;
}

// There is no default case, so a compiler can warn when an enumerator is added without a key here.
// A value outside the three cases falls through to an empty string.
QString effectKey(DriveEffect effect)
{
    switch (effect) {
    case DriveEffect::LoadTorque:
        return QStringLiteral("load_torque");
    case DriveEffect::Backlash:
        return QStringLiteral("backlash");
    case DriveEffect::Coupling:
        return QStringLiteral("coupling");
    }
    return {};
}

// Renders the identified model in a long or a short form, chosen by residuals.explained. The short
// form drops the effects and the count of alike models along with the parameters; "fit_pct" and
// "residuals" are in both.
QJsonObject modelJson(const Identification &id)
{
    const DriveModel &m = id.model;
    QJsonArray effects;
    // Trials that were not kept are listed too, so the fit with and without an effect can be
    // compared either way.
    for (const EffectTrial &t : id.effects)
        effects.append(QJsonObject{{QStringLiteral("effect"), effectKey(t.effect)},
                                   {QStringLiteral("kept"), t.kept},
                                   {QStringLiteral("fit_without_pct"), jsonNumber(t.fitWithoutPct)},
                                   {QStringLiteral("fit_with_pct"), jsonNumber(t.fitWithPct)}});
    const ResidualAnalysis &r = id.residuals;
    // Built before the branch because both forms carry it: in the short form it tells why the
    // parameters are absent.
    const QJsonObject residuals{{QStringLiteral("explained"), r.explained},
                                {QStringLiteral("moving_samples"), int(r.movingSamples)},
                                {QStringLiteral("residual_rms"), jsonNumber(r.residualRms)},
                                {QStringLiteral("tail_spread"), jsonNumber(r.tailSpread)},
                                {QStringLiteral("noise_floor"), jsonNumber(r.noiseFloor)},
                                {QStringLiteral("autocorrelation"), jsonNumber(r.autocorrelation)},
                                {QStringLiteral("cross_correlation"),
                                 jsonNumber(r.crossCorrelation)},
                                {QStringLiteral("bound"), jsonNumber(r.bound)},
                                {QStringLiteral("left"), r.left}};
    if (!r.explained) {
        // A model that does not explain the run: its parameters are no figures of the drive.
        return QJsonObject{{QStringLiteral("fit_pct"), jsonNumber(id.fitPct)},
                           {QStringLiteral("residuals"), residuals}};
    }
    return QJsonObject{{QStringLiteral("k"), jsonNumber(m.k)},
                       {QStringLiteral("tau_cycles"), jsonNumber(m.tauCycles)},
                       {QStringLiteral("delay_cycles"), m.delayCycles},
                       {QStringLiteral("friction"), jsonNumber(m.friction)},
                       {QStringLiteral("load"), jsonNumber(m.load)},
                       {QStringLiteral("backlash"), jsonNumber(m.backlash)},
                       {QStringLiteral("motor_share"), jsonNumber(m.motorShare)},
                       {QStringLiteral("coupling_rad_per_cycle"),
                        jsonNumber(m.couplingRadPerCycle)},
                       {QStringLiteral("coupling_damping"), jsonNumber(m.couplingDamping)},
                       {QStringLiteral("fit_pct"), jsonNumber(id.fitPct)},
                       {QStringLiteral("effects"), effects},
                       {QStringLiteral("alike_models"), int(id.alike.size())},
                       {QStringLiteral("residual_correlation"),
                        jsonNumber(id.residualCorrelation)},
                       {QStringLiteral("residuals"), residuals}};
}

// The three values are converted one by one, so a band with an infinite "hi" still shows its
// "nominal" and "lo" as numbers.
QJsonObject bandJson(const Band &b)
{
    return {{QStringLiteral("nominal"), jsonNumber(b.nominal)},
            {QStringLiteral("lo"), jsonNumber(b.lo)},
            {QStringLiteral("hi"), jsonNumber(b.hi)}};
}

// servoRateHz reaches only the predicted metrics; the bands of the spread are written as they are
// stored.
QJsonObject candidateJson(const Suggestion &s, double servoRateHz)
{
    const ControllerGains &g = s.gains;
    QJsonObject item;
    item.insert(QStringLiteral("name"), suggestionRoleName(s.role));
    item.insert(QStringLiteral("params"), gainsJson(g));
    item.insert(QStringLiteral("predicted"), namedMetricsJson(s.predicted, servoRateHz));
    QJsonObject margins;
    // Taking the names from namedMargins keeps them the same as in the other uses of that list: a
    // margin added there appears here without a change.
    for (const auto &[name, value] : namedMargins(s.margins))
        margins.insert(name, jsonNumber(value));
    item.insert(QStringLiteral("margins"), margins);
    item.insert(QStringLiteral("meets_goals"), s.meetsGoals);
    item.insert(QStringLiteral("limits"), QJsonArray::fromStringList(s.limits));
    QJsonArray spread;
    // One entry per predicted scale, in the order given; without predictions "spread" is an empty
    // array, not a missing key.
    for (const ScalePrediction &p : s.scales)
        spread.append(QJsonObject{{QStringLiteral("scale"), p.scale},
                                  {QStringLiteral("step"), p.step},
                                  // Against the command, as step's metrics_vs_command.
                                  {QStringLiteral("overshoot_vs_command_pct"),
                                   bandJson(p.overshootPct)},
                                  {QStringLiteral("itae_deadband"), bandJson(p.itaeDeadband)},
                                  {QStringLiteral("settling_time_deadband"),
                                   bandJson(p.settlingCycles)},
                                  {QStringLiteral("fault"), p.fault},
                                  {QStringLiteral("hunts"), p.hunts}});
    item.insert(QStringLiteral("spread"), spread);
    return item;
}

} // namespace

// Hands out the raw values, infinite ones included, so a caller writing JSON must pass them
// through jsonNumber. A list keeps the order for printing, which a JSON object would not.
QList<QPair<QString, double>> namedMargins(const LoopMargins &m)
{
    return {{QStringLiteral("gain_margin"), m.gainMargin},
            {QStringLiteral("phase_margin_deg"), m.phaseMarginDeg},
            {QStringLiteral("ms"), m.ms}};
}

QJsonObject suggestionJson(const GainSuggestion &suggestion, double servoRateHz)
{
    QJsonObject out;
    // There is no return here: a failed suggestion may still have a model. With ok false, a
    // successful identification and one candidate, the result holds "error" and also "model" and a
    // "suggestions" array of one.
    if (!suggestion.ok) {
        out.insert(QStringLiteral("error"), suggestion.reason);
        if (!suggestion.advice.isEmpty())
            out.insert(QStringLiteral("advice"), suggestion.advice);
    }
    QJsonArray findings;
    for (const Finding &f : suggestion.findings) {
        QJsonObject o{{QStringLiteral("kind"), findingKindName(f.kind)},
                      {QStringLiteral("text"), findingText(f, servoRateHz)}};
        if (!f.action.isEmpty())
            o.insert(QStringLiteral("action"), f.action);
        // The keys are plain Latin-1 literals, which is why they are wrapped in QLatin1String
        // below.
        const std::pair<const char *, double> numbers[] = {
            {"amplitude_counts", f.amplitudeCounts}, {"period_cycles", f.periodCycles},
            {"damping", f.damping},                  {"output", f.output},
            {"share", f.share}};
        // A figure that is not finite is left out here, not written as null as elsewhere. A
        // finding with an amplitude of 3, a period of 40 and NaN for the rest gets just
        // "amplitude_counts" and "period_cycles"; a zero is finite and stays.
        for (const auto &[key, value] : numbers)
            if (std::isfinite(value))
                o.insert(QLatin1String(key), jsonNumber(value));
        findings.append(o);
    }
    // Written ahead of the identification test, so "findings" is present on both ways out, as an
    // empty array if there are none.
    out.insert(QStringLiteral("findings"), findings);
    if (!suggestion.tradeOff.isEmpty())
        out.insert(QStringLiteral("trade_off"), suggestion.tradeOff);
    // Past this point the identification is read as valid. Without one, the missing "model" key is
    // the sign that no model came out.
    if (!suggestion.identification.ok)
        return out;
    out.insert(QStringLiteral("law_check"), lawCheckJson(suggestion.law));
    out.insert(QStringLiteral("model"), modelJson(suggestion.identification));
    QJsonArray list;
    // Nothing is sorted here: the order of the array is that of the input, so the recommended set
    // comes first only if the design put it there.
    for (const Suggestion &s : suggestion.suggestions)
        list.append(candidateJson(s, servoRateHz));
    out.insert(QStringLiteral("suggestions"), list);
    return out;
}

} // namespace velmor
