#include "session/run_suggestion.h"

#include "serial/convert.h"

#include <cmath>
#include <cstdlib>

namespace velmor {

namespace {

std::optional<double> numberOf(const QString &text)
{
    const auto parsed = parseDecimal(trimControl(text.toStdString()));
    if (!parsed || !std::isfinite(parsed->value))
        return std::nullopt;
    return parsed->value;
}

} // namespace

RunGains runGains(const StepRun &run)
{
    RunGains out;
    double *fields[] = {&out.gains.p, &out.gains.i, &out.gains.d, &out.gains.ff0,
                        &out.gains.ff1};
    for (size_t k = 0; k < std::size(GainKeys); ++k) {
        const auto value = numberOf(run.params.value(GainKeys[k]));
        if (!value) {
            out.reason = QStringLiteral("the run's %1 is not a number")
                             .arg(paramName(GainKeys[k]).toUpper());
            return out;
        }
        *fields[k] = *value;
    }
    // The limits as the run's metrics read them.
    const StepResponse response = stepResponse(run);
    out.gains.deadband = response.deadband;
    if (std::isfinite(response.maxOutput))
        out.gains.maxOutput = response.maxOutput;
    if (std::isfinite(response.maxFault))
        out.gains.maxFault = response.maxFault;
    out.ok = true;
    return out;
}

GainSuggestion suggestForRun(const StepRun &run, const DesignProgress &progress)
{
    const RunGains written = runGains(run);
    if (!written.ok) {
        GainSuggestion refused;
        refused.reason = written.reason;
        return refused;
    }
    return suggestGains(stepResponse(run), written.gains, {}, progress);
}

GainTexts gainTexts(const ControllerGains &gains)
{
    const double values[] = {gains.p, gains.i, gains.d, gains.ff0, gains.ff1};
    GainTexts texts;
    for (size_t k = 0; k < texts.size(); ++k) {
        QString text = QString::number(values[k], 'f', 5);
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        texts[k] = text == QLatin1String("-0") ? QStringLiteral("0") : text;
    }
    return texts;
}

bool runHasGains(const StepRun &run, const GainTexts &texts)
{
    // Equal as the controller is sent them: fixed point with its 5 decimals.
    const auto sent = [](const QString &text) -> std::optional<QString> {
        const auto parsed = parseDecimal(trimControl(text.toStdString()));
        return parsed ? std::optional<QString>(formatFixed(*parsed, 5)) : std::nullopt;
    };
    for (size_t k = 0; k < texts.size(); ++k) {
        const auto ran = sent(run.params.value(GainKeys[k]));
        if (!ran || ran != sent(texts[k]))
            return false;
    }
    return true;
}

bool predictionApplies(const SuggestedGains &suggested, const StepRun &run)
{
    return run.paramsWritten && run.prediv == suggested.prediv &&
           std::llabs(run.step) == std::llabs(suggested.step) &&
           runHasGains(run, suggested.texts);
}

RunPrediction predictionOf(const Suggestion &suggestion)
{
    const StepInfo &info = suggestion.predicted.byLastSample;
    return RunPrediction{info.overshootPct, info.settlingTimeDeadband};
}

} // namespace velmor
