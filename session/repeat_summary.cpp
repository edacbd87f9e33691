/*
 * Reduces the metrics of repeated runs to one row per metric name, holding a median and a range.
 * The rows are laid down first from the names the first run gives, and then each row gathers its
 * finite values from the runs. The two JSON writers read only the finished rows, so neither
 * depends on the other.
 */
#include "session/repeat_summary.h"

#include "session/metrics_json.h"
#include "session/step_run.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor {

double medianOf(QList<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const qsizetype half = values.size() / 2;
    // Of 4, 1, NaN, 3 and 2 the sorted rest is 1, 2, 3, 4; half is 2, so the result is (2 + 3) / 2
    // = 2.5.
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

QList<MetricSpread> repeatSummary(const QList<StepMetrics> &runs, double servoRateHz)
{
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    // The names as one run would print them with this rate: a run computed with a cycle
    // period lists the seconds metrics too.
    const StepMetrics names = runs.isEmpty() ? StepMetrics() : runs.first();
    QList<MetricSpread> summary;
    for (const auto &[name, value] : namedMetrics(names, servoRateHz)) {
        Q_UNUSED(value);
        MetricSpread s;
        s.name = name;
        summary << s;
    }
    for (MetricSpread &s : summary) {
        QList<double> values;
        for (const StepMetrics &m : runs) {
            // Matched by name and not by position, since runs can list different metrics; a name
            // the first run lacks gets no row.
            for (const auto &[name, value] : namedMetrics(m, servoRateHz)) {
                if (name == s.name && std::isfinite(value))
                    values << value;
            }
        }
        s.runs = int(values.size());
        s.median = medianOf(values);
        // min_element of an empty list returns end(), which must not be dereferenced.
        s.min = values.isEmpty() ? none : *std::min_element(values.begin(), values.end());
        s.max = values.isEmpty() ? none : *std::max_element(values.begin(), values.end());
    }
    return summary;
}

QJsonObject repeatMediansJson(const QList<MetricSpread> &summary)
{
    QJsonObject json;
    for (const MetricSpread &s : summary)
        json.insert(s.name, jsonMetric(s.median));
    return json;
}

QJsonObject repeatRangesJson(const QList<MetricSpread> &summary)
{
    QJsonObject json;
    for (const MetricSpread &s : summary)
        json.insert(s.name, s.runs > 0 ? QJsonValue(QJsonArray{jsonMetric(s.min), jsonMetric(s.max)})
                                       : QJsonValue(QJsonValue::Null));
    return json;
}

} // namespace velmor
