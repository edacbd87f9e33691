/*
 * Builds JSON objects from name and value pairs that step_run supplies, passing each value through
 * a converter that turns NaN and infinity into null. The key stays present either way.
 */
#include "session/metrics_json.h"

#include "session/step_run.h"

#include <QString>
#include <cmath>

namespace velmor {

QJsonObject namedMetricsJson(const StepMetrics &metrics, double servoRateHz)
{
    QJsonObject json;
    for (const auto &[name, value] : namedMetrics(metrics, servoRateHz))
        json.insert(name, jsonMetric(value));
    return json;
}

QJsonObject stepInfoJson(const StepInfo &info)
{
    QJsonObject json;
    for (const auto &[name, value] : namedStepInfo(info))
        json.insert(name, jsonMetric(value));
    // Goes through jsonNumber, so unlike the figures above it is not rounded.
    json.insert(QStringLiteral("final_value"), jsonNumber(info.finalValue));
    return json;
}

QJsonValue jsonNumber(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

// Rounds by printing to text and parsing back: 2.00000000004 prints as "2" and returns as 2.
QJsonValue jsonMetric(double value)
{
    // Ten significant digits say all a metric can; more only shows binary noise
    // (0.9480000000000001).
    return std::isfinite(value) ? QJsonValue(QString::number(value, 'g', 10).toDouble())
                                : QJsonValue(QJsonValue::Null);
}

} // namespace velmor
