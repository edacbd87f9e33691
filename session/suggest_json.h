#pragma once

#include "analysis/gain_design.h"

#include <QJsonObject>
#include <QList>
#include <QPair>

namespace velmor {

/// The suggestion as the command line and the window export it:
/// {"law_check": {...}, "model": {"k", "tau_cycles", "delay_cycles", "friction", "fit_pct"},
///  "suggestions": [{"name", "params": {"p", "i", "d", "ff0", "ff1"},
///                   "predicted": {namedMetricsJson}, "margins": {"gain_margin",
///                   "phase_margin_deg", "ms"}, "meets_goals"}]}, recommended first;
/// {"error": reason} when there is no suggestion. Infinite margins and NaN are null.
QJsonObject suggestionJson(const GainSuggestion &suggestion);

/// The loop's margins under the names the command line prints and the JSON holds:
/// gain_margin, phase_margin_deg, ms.
QList<QPair<QString, double>> namedMargins(const LoopMargins &margins);

} // namespace velmor
