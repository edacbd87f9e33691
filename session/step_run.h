#pragma once

#include "analysis/step_metrics.h"
#include "session/servo_params.h"

#include <QDateTime>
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

} // namespace velmor
