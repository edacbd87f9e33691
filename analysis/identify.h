#pragma once

#include "analysis/controller_law.h"
#include "analysis/drive_model.h"
#include "analysis/step_metrics.h"

#include <QString>
#include <limits>
#include <vector>

// Identification of the drive from one step test: an output-error fit of DriveModel to the
// positions y[k] = step - e[k] the run recorded.

namespace velmor {

struct IdentifyOptions {
    int maxDelay = 3;           ///< delays 0..maxDelay cycles are tried
    int maxEvaluations = 300;   ///< model simulations per start in the refinement
    int minSamples = 20;        ///< fewer samples are refused
    double maxClampShare = 0.5; ///< a larger share of clamped outputs is refused
};

struct Identification {
    bool ok = false;
    QString reason; ///< why there is no model when !ok
    DriveModel model;
    /// 100 (1 - |y - yhat| / |y - mean y|): 100 is a perfect fit, 0 no better than the mean.
    double fitPct = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> position;  ///< y[k] = step - e[k], counts
    std::vector<double> predicted; ///< the model's position at each sample, counts
};

/// Fits K, tau, delay and friction to a run. At prediv 1 the model is driven by the recorded
/// outputs; at a larger prediv, where most outputs are missing, the loop is closed cycle by
/// cycle with `applied` (the gains the controller applied: deadband, clamp and fault
/// included) and compared at the sampled cycles. Starts from least squares on the first
/// differences of y (the integrator's pole fixed at 1), then refines the output error with
/// NLopt for each delay and keeps the best. Refuses (ok false, reason set) a zero step,
/// mismatched or non-finite samples, too few samples, a run cut short by a fault or an early
/// end, an output clamped for most of the run, and a run without motion.
Identification identifyDrive(const StepResponse &run, const ControllerGains &applied,
                             const IdentifyOptions &options = {});

} // namespace velmor
