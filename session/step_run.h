#pragma once

#include "analysis/step_metrics.h"
#include "session/servo_params.h"

#include <QDateTime>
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

/// What a model predicted for a run made with suggested gains, to show beside what it did:
/// the metrics Metric::OvershootPct (of the final value), Metric::OvershootVsCommandPct and
/// Metric::SettlingTimeDeadband, stored under their names.
struct RunPrediction {
    double overshootPct = std::numeric_limits<double>::quiet_NaN();
    double settlingCycles = std::numeric_limits<double>::quiet_NaN(); ///< deadband-aware
    /// Past the command, % of the step; NaN in files written before it was kept.
    double overshootVsCommandPct = std::numeric_limits<double>::quiet_NaN();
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
    /// Runs of one repeated step test share a group number (above 0); 0 for a run of its own.
    int repeatGroup = 0;
    int repeatIndex = 0; ///< 1..repeatCount within its group
    int repeatCount = 0; ///< runs asked for in the group
    /// Sample k is the k-th "e:" line and the k-th "o:" line, in arrival order.
    std::vector<int32_t> error;
    std::vector<double> output;
    RunEnd ended = RunEnd::Deadline;
};

/// The samples with the limits the parameters give (deadband, max output, max fault).
StepResponse stepResponse(const StepRun &run);
/// The same seen where the run keeps its samples (valid while the run is unchanged).
StepSamples stepSamples(const StepRun &run);
/// The metrics of a run, computed once and kept in servo cycles.
StepMetrics computeStepMetrics(const StepRun &run);

/// Every metric the command line and the files name, in print order. A figure of the step
/// response is measured against the response's final value, its last sample (python-control's
/// step_info: StepMetrics::byLastSample), unless its name says "vs_command": against the
/// commanded step (byCommand). The deadband-aware settling time counts from the command
/// either way. Times are in servo cycles, the "_s" ones in seconds.
enum class Metric {
    RiseTime,
    SettlingTime,
    OvershootPct,
    UndershootPct,
    Peak,
    PeakTime,
    SettlingMin,
    SettlingMax,
    SteadyStateError,
    Iae,
    Ise,
    Itae,
    ItaeDeadband,
    TailRms,
    ClampShare,
    SettlingTimeDeadband,
    OvershootVsCommandPct,
    /// The run's noise (analysis/noise.h), apart from the response: the response's ITAE
    /// and settling time with the limit cycle's band counted like the deadband, the settled
    /// tail's spread, and the limit cycle (0 amplitude without one; its frequency only with a
    /// servo rate).
    ItaeMoving,
    SettlingTimeHunt,
    TailSpread,
    LimitCycleAmplitude,
    LimitCyclePeriod,
    LimitCycleHz,
    RiseTimeS,
    SettlingTimeS,
    PeakTimeS,
    SettlingTimeDeadbandS,
    Count
};
/// The metric's one name: "rise_time", ..., "overshoot_pct" (of the final value),
/// "overshoot_vs_command_pct" (of the command), "itae_moving", "settling_time_hunt",
/// "tail_spread", "limit_cycle_amplitude", "limit_cycle_period", "limit_cycle_hz", ...,
/// "settling_time_deadband_s".
QString metricName(Metric metric);
/// How the metrics a limit cycle swamps are read, in one sentence (the runs panel's header
/// tooltip): analysis/noise.h's noiseRuleText().
QString metricNoiseRule();
/// Whether it exists only with a servo rate: the times in seconds and limit_cycle_hz.
bool isSecondsMetric(Metric metric);
/// The metric's value. With a servo rate the integrals are in seconds (t and dt in s) and
/// the "_s" times exist; metrics computed with a cycle period hold their integrals in seconds
/// already. NaN where a metric has no value.
double metricValue(const StepMetrics &metrics, Metric metric, double servoRateHz = 0);

/// Every metric under its name, in print order (the "_s" ones and limit_cycle_hz only with a
/// servo rate or a cycle period): what the command line prints and the files store.
QList<QPair<QString, double>> namedMetrics(const StepMetrics &metrics, double servoRateHz = 0);
/// One StepInfo's figures under python-control's names (rise_time, settling_time,
/// overshoot_pct, undershoot_pct, peak, peak_time, settling_min, settling_max), in that order.
QList<QPair<QString, double>> namedStepInfo(const StepInfo &info);

} // namespace velmor
