#pragma once

#include "analysis/step_metrics.h"

#include <QJsonObject>
#include <QJsonValue>

// Metrics as JSON, the way session files, `step --json`, `suggest --json` and `tune --json`
// write them: one name per metric (step_run's namedMetrics), a missing value as null.

namespace velmor {

/// Every metric under its name (namedMetrics) as one object.
QJsonObject namedMetricsJson(const StepMetrics &metrics, double servoRateHz = 0);
/// One StepInfo's figures under python-control's names and its final_value: the object step
/// --json calls metrics_vs_command, whose name says what its figures are measured against.
QJsonObject stepInfoJson(const StepInfo &info);
/// A number, or null when it is NaN or infinite (JSON has neither).
QJsonValue jsonNumber(double value);
/// The same rounded to 10 significant digits, for metrics (samples stay exact).
QJsonValue jsonMetric(double value);

} // namespace velmor
