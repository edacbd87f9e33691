#pragma once

#include "analysis/controller_law.h"
#include "analysis/drive_model.h"
#include "analysis/step_metrics.h"

#include <limits>

// Predicted step tests: the controller law closing the loop around a drive model.

namespace velmor {

/// A step test on the model as the controller would stream it: the step is commanded before
/// cycle 1 and the sample after cycle n (n a multiple of prediv, up to `cycles`) holds the
/// error the regulator read in that cycle and the output it gave. The encoder shows
/// floor(position); the drive starts at `startPosition` moving at `startSpeed` counts per
/// cycle (a loaded axis the run found unheld). deadband, maxOutput and maxFault of the
/// result come from the gains. A step beyond the law's position range is clamped; prediv
/// below 1 counts as 1, cycles below 1 as 1.
StepResponse predictStep(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                         int32_t prediv = 1, int32_t cycles = 1000, double startPosition = 0.5,
                         double startSpeed = 0);

/// The figures of a predicted step test a design scores gains by, each as computeStepMetrics
/// computes it on predictStep's samples (and the same double), found while the loop runs,
/// without keeping the samples.
struct StepScore {
    bool valid = false;
    bool fault = false;
    double itaeDeadband = std::numeric_limits<double>::quiet_NaN();
    double overshootPct = std::numeric_limits<double>::quiet_NaN(); ///< byCommand's
    double steadyStateError = std::numeric_limits<double>::quiet_NaN();
    /// Times the error leaves the deadband and a count in the last third of the samples.
    int tailExits = 0;
};

/// predictStep's samples scored as computeStepMetrics would score them.
StepScore predictStepScore(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                           int32_t prediv = 1, int32_t cycles = 1000, double startPosition = 0.5,
                           double startSpeed = 0);

/// computeStepMetrics of predictStep: the figures a measured run of these gains would get.
StepMetrics predictStepMetrics(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                               int32_t prediv = 1, int32_t cycles = 1000);

} // namespace velmor
