#pragma once

#include "analysis/gain_design.h"
#include "session/gain_vocabulary.h"
#include "session/step_run.h"

#include <QString>

// Gain suggestions for a kept run: the bridge between a StepRun (texts as the controller
// listed them) and the analysis, shared by the window and the command line.

namespace velmor {

/// Law check, identification and design for the run's samples and gains.
GainSuggestion suggestForRun(const StepRun &run, const DesignProgress &progress = {});

/// Whether the run's P, I, D, FF0 and FF1 are the given texts' values (as numbers, so that
/// "0.5" and a listed "0.50000" agree).
bool runHasGains(const StepRun &run, const GainTexts &texts);

/// Gains copied from a suggestion, with what it predicts for a step test like the run's.
struct SuggestedGains {
    GainTexts texts; ///< for the parameter boxes: GainDigits::Controller
    int32_t step = 0; ///< of the identified run; the sign does not matter
    int32_t prediv = 1;
    RunPrediction prediction;
};
/// Whether the prediction is for this run: the controller ran exactly the copied gains
/// (written, not only in the boxes) on a step of the same size and prediv.
bool predictionApplies(const SuggestedGains &suggested, const StepRun &run);

/// What the suggestion predicts, under the names the runs panel shows: overshoot and
/// deadband-aware settling of a step like the run's, final value the last sample.
RunPrediction predictionOf(const Suggestion &suggestion);

} // namespace velmor
