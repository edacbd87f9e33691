#pragma once

#include "analysis/gain_design.h"

#include <QJsonObject>
#include <QList>
#include <QPair>

namespace velmor {

/// The suggestion as the command line and the window export it:
/// {"law_check": {...}, "model": {"k", "tau_cycles", "delay_cycles", "friction", "load",
///  "backlash", "motor_share", "coupling_rad_per_cycle", "coupling_damping", "fit_pct",
///  "effects": [{"effect", "kept", "fit_without_pct", "fit_with_pct"}], "alike_models",
///  "residual_correlation"},
///  "findings": [{"kind", "text", and the finding's numbers}],
///  "suggestions": [{"name", "params": {"p", "i", "d", "ff0", "ff1"},
///                   "predicted": {namedMetricsJson}, "margins": {"gain_margin",
///                   "phase_margin_deg", "ms"}, "meets_goals", "limits": [...],
///                   "spread": [{"scale", "step", "overshoot_pct", "itae_deadband",
///                   "settling_cycles" (each {"nominal", "lo", "hi"}), "fault", "hunts"}]}]},
/// recommended first. Without a recommended set "error" holds the reason and "advice" what
/// to try, beside the findings and whatever else there is (the model, a conservative move,
/// the current gains predicted); when not even a model came out, {"error", "findings"}.
/// Infinite margins and NaN are null.
QJsonObject suggestionJson(const GainSuggestion &suggestion, double servoRateHz = 0);

/// The loop's margins under the names the command line prints and the JSON holds:
/// gain_margin, phase_margin_deg, ms.
QList<QPair<QString, double>> namedMargins(const LoopMargins &margins);

} // namespace velmor
