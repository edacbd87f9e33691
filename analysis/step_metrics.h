#pragma once

#include "analysis/noise.h"

#include <QString>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

// Step-response metrics on the samples of one step test. Pure functions: no port, no widget.

namespace velmor {

/// What a step test recorded, in the units of the wire: error counts and output units.
struct StepResponse {
    int32_t step = 0;           ///< commanded step as sent, sign included (counts)
    int32_t prediv = 1;         ///< servo cycles between two samples
    std::vector<double> error;  ///< e[k], in arrival order
    std::vector<double> output; ///< u[k], in arrival order
    double deadband = 0;        ///< counts; 0 when unknown
    double maxOutput = std::numeric_limits<double>::quiet_NaN(); ///< NaN when unknown
    double maxFault = std::numeric_limits<double>::quiet_NaN();  ///< NaN when unknown
    bool endedEarly = false; ///< the test ended by its deadline, a lost port or a close
};

/// A step test's samples where they are kept, seen without a copy: a long run's samples are
/// most of the memory a session takes. The limits as in StepResponse.
struct StepSamples {
    int32_t step = 0;
    int32_t prediv = 1;
    const int32_t *error = nullptr; ///< errorCount errors e[k], in arrival order
    size_t errorCount = 0;
    const double *output = nullptr; ///< outputCount outputs u[k], in arrival order
    size_t outputCount = 0;
    double deadband = 0;
    double maxOutput = std::numeric_limits<double>::quiet_NaN();
    double maxFault = std::numeric_limits<double>::quiet_NaN();
    bool endedEarly = false;
};

/// The metrics of python-control's step_info for one choice of final value. Times are in
/// servo cycles (sample k at k * prediv). NaN where a value does not exist: all of them but
/// finalValue when the final value is 0; rise time, settlingMin and settlingMax when y never
/// reaches 10 % or 90 % of it; a settling time when the last sample is still outside the band.
struct StepInfo {
    double finalValue = 0;   ///< counts from the start of the step
    double riseTime = 0;     ///< 10 % to 90 % of the final value, first sample reaching each
    double riseStart = 0;    ///< time of the first sample reaching 10 % (for marking the rise)
    double settlingTime = 0; ///< first time after which y stays within +-2 % of the final value
    double settlingTimeDeadband = 0; ///< first time after which y stays in settlingBand()
    double settlingMin = 0;
    double settlingMax = 0;
    double overshootPct = 0;
    double undershootPct = 0;
    double peak = 0; ///< largest |y|
    double peakTime = 0;
};

struct StepMetrics {
    /// False for a zero step, fewer than 3 samples, prediv below 1 or a non-finite position;
    /// then every metric is NaN and only samples, fault, cutShort and clampShare are filled.
    /// A response that never leaves y[0] stays valid: byLastSample (final value 0) is all NaN
    /// but byCommand still says how far the axis fell short.
    bool valid = false;
    QString reason; ///< why there are no metrics when !valid ("zero step", ...)
    int32_t samples = 0;
    StepInfo byLastSample;       ///< final value = last sample (python-control's default)
    StepInfo byCommand;          ///< final value = the commanded step
    double steadyStateError = 0; ///< step minus mean of the last 10 % of y
    double iae = 0;              ///< sum |step - y| dt
    double ise = 0;              ///< sum (step - y)^2 dt
    double itae = 0;             ///< sum t |step - y| dt
    double itaeDeadband = 0;     ///< ITAE with errors within the deadband counted as zero
    double tailRms = 0;          ///< RMS of step - y over the last 10 %
    /// The deadband-aware settling time with the band a limit cycle hunts in counted like
    /// the deadband: the first time after which |step - y| stays within noise.huntBand where
    /// the run has a limit cycle, settlingTimeDeadband where it has none.
    double settlingTimeHunt = 0;
    /// itaeDeadband's sum up to settlingTimeHunt (over the whole run without it): the
    /// approach's ITAE, which the hunt after it does not decide.
    double itaeMoving = 0;
    double clampShare = 0;       ///< share of output samples with |u| >= max output; NaN unknown
    bool fault = false;          ///< some |e| exceeded the max encoder fault
    bool cutShort = false;       ///< fault or early end
    double cycleSeconds = 0;     ///< seconds per servo cycle used, 0 when unknown
    NoiseFigures noise;          ///< the settled tail's spread and limit cycle (analysis/noise.h)
};

/// The settling band's half width as a share of the final value (python-control's 2 %).
inline constexpr double SettlingBandFraction = 0.02;

/// How close the controller can hold the axis to its command, in counts: it acts only once
/// the error leaves its deadband, so it hunts up to one count beyond it. A NaN or negative
/// deadband counts as 0.
double holdDistance(double deadband);

/// Whether a servo rate (servo cycles per second) is known: finite and above 0. Without it
/// times stay in servo cycles.
bool servoRateKnown(double hz);
/// Servo cycles as ms at a known rate; the cycles as they are otherwise.
double cyclesInMs(double cycles, double hz);
/// An integral over the samples with dt in servo cycles (IAE, ISE) in seconds at a known
/// rate; as it is otherwise.
double integralInSeconds(double integralCycles, double hz);
/// The ITAE (t and dt in servo cycles) in seconds: both factors of time divided by the rate
/// when it is known; as it is otherwise.
double itaeInSeconds(double itaeCycles, double hz);

/// Position of the axis, in counts from where the step started: the controller's error is
/// relative to the new command, so it is step - e.
double stepPosition(int32_t step, double error);
/// Servo cycle of sample k: the controller sends every prediv-th cycle (prediv below 1 as 1).
double sampleCycle(size_t k, int32_t prediv);
/// The positions the deadband-aware settling time counts as settled: the commanded step
/// +-2 %, widened where that is narrower to holdDistance() (with a deadband above 0).
std::pair<double, double> settlingBand(double step, double deadband);

/// Positions y[k] = stepPosition(step, e[k]). StepInfo times are always in servo cycles; the
/// integrals (dt, t) are in seconds when cycleSeconds > 0, in servo cycles otherwise (also for
/// a NaN or infinite cycleSeconds). A NaN or negative deadband counts as 0.
StepMetrics computeStepMetrics(const StepResponse &run, double cycleSeconds = 0);
/// The same on samples seen where they are kept; equal to the StepResponse version on the
/// same samples (both are one computation).
StepMetrics computeStepMetrics(const StepSamples &run, double cycleSeconds = 0);

} // namespace velmor
