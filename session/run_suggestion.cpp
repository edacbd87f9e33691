/*
 * Feeds a kept run's samples and gains to the gain design, and later tells whether another run
 * tested the gains that came out. Parameters are held as texts, so they are parsed before either
 * use; a gain that does not parse ends in a refusal with a reason, or in no match.
 */
#include "session/run_suggestion.h"

#include "serial/convert.h"

#include <cmath>
#include <cstdlib>

namespace velmor {

GainSuggestion suggestForRun(const StepRun &run, const DesignProgress &progress)
{
    int notNumber = 0;
    const auto written = gainsFromParams(run.params, &notNumber);
    if (!written) {
        GainSuggestion refused;
        refused.reason = QStringLiteral("the run's %1 is not a number").arg(gainName(notNumber));
        return refused;
    }
    return suggestGains(stepResponse(run), *written, {}, progress);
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
        // A text that does not parse never matches: the run's is caught by the first test, and one
        // in texts gives nullopt, which differs from a parsed value.
        if (!ran || ran != sent(texts[k]))
            return false;
    }
    return true;
}

bool predictionApplies(const SuggestedGains &suggested, const StepRun &run)
{
    // Without paramsWritten the listed gains may not be those the controller ran, so equal texts
    // alone are not enough.
    return run.paramsWritten && run.prediv == suggested.prediv &&
           std::llabs(run.step) == std::llabs(suggested.step) &&
           runHasGains(run, suggested.texts);
}

RunPrediction predictionOf(const Suggestion &suggestion)
{
    const StepInfo &info = suggestion.predicted.byLastSample;
    return RunPrediction{info.overshootPct, info.settlingTimeDeadband,
                         suggestion.predicted.byCommand.overshootPct};
}

} // namespace velmor
