#pragma once

#include "analysis/controller_law.h"
#include "analysis/step_metrics.h"

#include <QString>
#include <limits>
#include <vector>

// What a step test shows by itself, before any model is fitted: sustained oscillation,
// resonance, a standing error or a held load, time at the output clamp, an output too coarse
// to mean much. Each finding carries its numbers and says in words what to try; the
// suggestion refuses with these when no model explains the run.

namespace velmor {

enum class FindingKind {
    LimitCycle,      ///< a sustained oscillation at the end of the run (hunting)
    Resonance,       ///< a lightly damped peak in the spectrum of error and output
    StandingError,   ///< the axis held still outside the deadband
    LoadTorque,      ///< output of one sign needed to hold the axis still (gravity, a spring)
    OutputClamped,   ///< a share of the run at the output clamp
    QuantizedOutput, ///< the output takes too few distinct levels to read the drive from
};

struct Finding {
    FindingKind kind = FindingKind::LimitCycle;
    /// Half the peak-to-peak swing (limit cycle), the held error (standing error), counts.
    double amplitudeCounts = std::numeric_limits<double>::quiet_NaN();
    /// Period of the oscillation or the resonance, servo cycles.
    double periodCycles = std::numeric_limits<double>::quiet_NaN();
    /// Damping ratio of a resonance (0..1).
    double damping = std::numeric_limits<double>::quiet_NaN();
    /// Output units: the held output (load torque), the output step (quantized output).
    double output = std::numeric_limits<double>::quiet_NaN();
    /// Share of the run, 0..1 (output clamped); of the max output (load torque).
    double share = std::numeric_limits<double>::quiet_NaN();
    /// What it points to and what to try, in a few words ("backlash or friction together
    /// with the integral; try I = 0 or a larger deadband").
    QString advice;
    /// The next thing to do, as an instruction ("set I to 0 and repeat the step"): what a
    /// suggestion that refuses says to try.
    QString action;
    /// How far past its threshold the finding is, 1 at the threshold: the order of the list.
    double strength = 0;
};

/// The findings of one run, strongest first. `gains` are those the controller ran (for the
/// deadband, the clamp, the fault limit and whether the integral was on; the run's own limits
/// stand in where these are not numbers). A run too short to judge gives none; samples from a
/// fault on are left out, as the controller drives nothing there.
std::vector<Finding> diagnoseRun(const StepResponse &run, const ControllerGains &gains);

/// One finding as a short line with its numbers and advice, frequencies in Hz when the servo
/// rate is known (servoRateHz > 0), otherwise as a period in servo cycles: "limit cycle of
/// +-6 counts at 38 Hz at the end of the run: backlash or friction together with the
/// integral; try I = 0 or a larger deadband".
QString findingText(const Finding &finding, double servoRateHz = 0);

/// A stable name for JSON ("limit_cycle", "resonance", "standing_error", "load_torque",
/// "output_clamped", "quantized_output").
QString findingKindName(FindingKind kind);

} // namespace velmor
