#pragma once

#include "analysis/step_metrics.h"
#include "session/servo_params.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <cstdint>
#include <vector>

namespace velmor {

/// How a step test ended.
enum class RunEnd {
    End,         ///< the controller sent END
    Deadline,    ///< 8 s passed without END
    PortLost,    ///< the device went away during the test
    WindowClosed ///< the window closed during the test
};
/// "END", "deadline", "port lost", "window closed".
QString runEndName(RunEnd end);
std::optional<RunEnd> runEndByName(const QString &name);

/// What the operator asked for: inputs already validated.
struct StepRequest {
    int32_t prediv = 1;
    int32_t step = 2;           ///< as typed; the sign may alternate with autoFwRw
    bool autoFwRw = false;      ///< alternate the direction of successive tests
    ServoParams params;         ///< the parameter boxes at the click
    bool paramsWritten = false; ///< the boxes hold what the controller was last told or said
};

/// One step test as it happened.
struct StepRun {
    QDateTime startedAt;
    int32_t step = 0; ///< as sent
    int32_t prediv = 1;
    ServoParams params;
    bool paramsWritten = false;
    /// Sample k is the k-th "e:" line and the k-th "o:" line, in arrival order.
    std::vector<int32_t> error;
    std::vector<double> output;
    RunEnd ended = RunEnd::Deadline;
};

/// The samples with the limits the parameters give (deadband, max output, max fault).
StepResponse stepResponse(const StepRun &run);
StepMetrics computeStepMetrics(const StepRun &run, double cycleSeconds = 0);

/// The metrics under the names the command line and files use, in print order: the
/// byLastSample set, then steady-state error, the integrals, the tail RMS and the clamp share;
/// with a known cycle period also the times in seconds (rise_time_s, settling_time_s,
/// peak_time_s). NaN where a metric has no value.
QList<QPair<QString, double>> namedMetrics(const StepMetrics &metrics);
/// The same as one JSON object, a missing value as null.
QJsonObject namedMetricsJson(const StepMetrics &metrics);
/// One StepInfo set as JSON (python-control's names), a missing value as null.
QJsonObject stepInfoJson(const StepInfo &info);
/// A number, or null when it is NaN or infinite (JSON has neither).
QJsonValue jsonNumber(double value);

} // namespace velmor
