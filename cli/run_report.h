#pragma once

#include "session/step_run.h"

#include <QJsonObject>

class QTextStream;

// One step run as step and runs print it.

namespace velmor::cli {

/// step, prediv, samples, ended, parameters, metrics (namedMetricsJson with the servo rate,
/// 0 for unknown), metrics_vs_command, fault, cut_short.
QJsonObject runJson(const StepRun &run, const StepMetrics &metrics, double servoRateHz);
/// One "name value" line per metric, "-" for one without a value, each after indent.
void printMetrics(QTextStream &out, const StepMetrics &metrics, double servoRateHz,
                  const char *indent = "");

} // namespace velmor::cli
