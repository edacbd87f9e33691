#pragma once

#include "analysis/step_metrics.h"
#include "session/servo_params.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <cstdint>
#include <limits>
#include <optional>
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
};

/// What a model predicted for a run made with suggested gains, to show beside what it did.
struct RunPrediction {
    double overshootPct = std::numeric_limits<double>::quiet_NaN();
    double settlingCycles = std::numeric_limits<double>::quiet_NaN(); ///< deadband-aware
};

/// One step test as it happened.
struct StepRun {
    QDateTime startedAt;
    int32_t step = 0; ///< as sent
    int32_t prediv = 1;
    /// What the controller was running when known (paramsWritten), else the boxes' texts.
    ServoParams params;
    bool paramsWritten = false;
    /// The boxes' texts at the click when they differ from params: a note, they did not run.
    std::optional<ServoParams> boxParams;
    /// Where the run belongs, e.g. "tune 3/12"; empty for a run of its own.
    QString tag;
    /// The prediction for the gains it ran with, when they came from a suggestion.
    std::optional<RunPrediction> prediction;
    /// Sample k is the k-th "e:" line and the k-th "o:" line, in arrival order.
    std::vector<int32_t> error;
    std::vector<double> output;
    RunEnd ended = RunEnd::Deadline;
};

/// Where sample k of a run lies on the charts' X axis: the sample counter of the test,
/// which counts both kinds of sample in arrival order (e, o, e, o, ...).
double chartX(const StepRun &run, size_t k, bool output);

/// The samples with the limits the parameters give (deadband, max output, max fault).
StepResponse stepResponse(const StepRun &run);
/// The same seen where the run keeps its samples (valid while the run is unchanged).
StepSamples stepSamples(const StepRun &run);
/// The metrics of a run, computed once and kept in servo cycles.
StepMetrics computeStepMetrics(const StepRun &run);

/// The metrics under the names the command line and files use, in print order: the
/// byLastSample set, then steady-state error, the integrals, the tail RMS, the clamp share and
/// the deadband-aware settling time; times in servo cycles. With a servo rate the integrals
/// are in seconds (t and dt in s) and the times also come in seconds (rise_time_s,
/// settling_time_s, peak_time_s, settling_time_deadband_s). NaN where a metric has no value.
QList<QPair<QString, double>> namedMetrics(const StepMetrics &metrics, double servoRateHz = 0);
/// The same as one JSON object, a missing value as null.
QJsonObject namedMetricsJson(const StepMetrics &metrics, double servoRateHz = 0);
/// One StepInfo set as JSON (python-control's names), a missing value as null.
QJsonObject stepInfoJson(const StepInfo &info);
/// A number, or null when it is NaN or infinite (JSON has neither).
QJsonValue jsonNumber(double value);
/// The same rounded to 10 significant digits, for metrics (samples stay exact).
QJsonValue jsonMetric(double value);

} // namespace velmor
