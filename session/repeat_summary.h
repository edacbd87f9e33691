#pragma once

#include "analysis/step_metrics.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// What repeats of one step test with the same gains say together: each metric's median and
// range. A figure from one run is one draw; the range is what the same gains do run to run.

namespace velmor {

struct MetricSpread {
    QString name;       ///< namedMetrics' name
    double median = 0;  ///< of the runs with a value; NaN when none has one
    double min = 0;     ///< NaN when no run has a value
    double max = 0;
    int runs = 0;       ///< runs with a value
};

/// Each metric of namedMetrics (same names, same order, the servo rate as there) over the
/// runs: the median (of an even count, the mean of the middle two) and the range of the
/// runs that have a value. Pure.
QList<MetricSpread> repeatSummary(const QList<StepMetrics> &runs, double servoRateHz = 0);

/// The median of the finite values; NaN when there is none.
double medianOf(QList<double> values);

/// {"name": median} and {"name": [min, max]}, null for no value, as step --repeat writes them.
QJsonObject repeatMediansJson(const QList<MetricSpread> &summary);
QJsonObject repeatRangesJson(const QList<MetricSpread> &summary);

} // namespace velmor
