#include "session/suggest_json.h"

#include "session/gain_vocabulary.h"
#include "session/step_run.h"

#include <QJsonArray>

namespace velmor {

namespace {

QJsonObject lawCheckJson(const LawCheck &law)
{
    QJsonObject o;
    o.insert(QStringLiteral("checked"), law.checked);
    if (!law.checked) {
        o.insert(QStringLiteral("reason"), law.reason);
        return o;
    }
    o.insert(QStringLiteral("samples"), law.samplesUsed);
    o.insert(QStringLiteral("p"), jsonNumber(law.p));
    o.insert(QStringLiteral("i"), jsonNumber(law.i));
    o.insert(QStringLiteral("d"), jsonNumber(law.d));
    o.insert(QStringLiteral("p_scale"), jsonNumber(law.pScale));
    o.insert(QStringLiteral("i_scale"), jsonNumber(law.iScale));
    o.insert(QStringLiteral("d_scale"), jsonNumber(law.dScale));
    o.insert(QStringLiteral("finding"), law.finding);
    return o;
}

} // namespace

QList<QPair<QString, double>> namedMargins(const LoopMargins &m)
{
    return {{QStringLiteral("gain_margin"), m.gainMargin},
            {QStringLiteral("phase_margin_deg"), m.phaseMarginDeg},
            {QStringLiteral("ms"), m.ms}};
}

QJsonObject suggestionJson(const GainSuggestion &suggestion)
{
    if (!suggestion.ok)
        return {{QStringLiteral("error"), suggestion.reason}};
    QJsonObject out;
    out.insert(QStringLiteral("law_check"), lawCheckJson(suggestion.law));
    const Identification &id = suggestion.identification;
    out.insert(QStringLiteral("model"),
               QJsonObject{{QStringLiteral("k"), jsonNumber(id.model.k)},
                           {QStringLiteral("tau_cycles"), jsonNumber(id.model.tauCycles)},
                           {QStringLiteral("delay_cycles"), id.model.delayCycles},
                           {QStringLiteral("friction"), jsonNumber(id.model.friction)},
                           {QStringLiteral("fit_pct"), jsonNumber(id.fitPct)}});
    QJsonArray list;
    for (const Suggestion &s : suggestion.suggestions) {
        QJsonObject item;
        item.insert(QStringLiteral("name"), s.name);
        item.insert(QStringLiteral("params"), gainsJson(s.gains));
        item.insert(QStringLiteral("predicted"), namedMetricsJson(s.predicted));
        QJsonObject margins;
        for (const auto &[name, value] : namedMargins(s.margins))
            margins.insert(name, jsonNumber(value));
        item.insert(QStringLiteral("margins"), margins);
        item.insert(QStringLiteral("meets_goals"), s.meetsGoals);
        list.append(item);
    }
    out.insert(QStringLiteral("suggestions"), list);
    return out;
}

} // namespace velmor
