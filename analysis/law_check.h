#pragma once

#include "analysis/controller_law.h"
#include "analysis/step_metrics.h"

#include <QString>
#include <limits>

// Does the controller apply the gains it was given? First: can the written law reproduce the
// recorded outputs from encoder readings the axis passed through? If not, least squares of
// the outputs on the error, its sum and its difference estimate what it applies.

namespace velmor {

struct LawCheck {
    bool checked = false;
    QString reason; ///< why nothing was checked, when !checked
    int samplesUsed = 0;
    /// The written gains reproduce the outputs: at least 95 % of the samples with an output
    /// between 0 and the clamp came out of the written law for some reading between the
    /// streamed errors around it (the regulator reads the encoder between two samples).
    bool reproduced = false;
    int samplesReproduced = 0; ///< of samplesChecked
    int samplesChecked = 0;
    /// Estimated applied gains; i is NaN when the written I is 0 (then it is not estimated).
    double p = std::numeric_limits<double>::quiet_NaN();
    double i = std::numeric_limits<double>::quiet_NaN();
    double d = std::numeric_limits<double>::quiet_NaN();
    /// Applied over written for each gain that differs from its written value by more than
    /// the tolerance, otherwise 1: the controller applies scale x what it is given.
    double pScale = 1, iScale = 1, dScale = 1;
    /// One line per differing gain, such as "applied P is 0.50 x written"; empty when all agree.
    QString finding;

    /// The gains the controller applies when given `written`.
    ControllerGains applied(const ControllerGains &written) const;
    /// What to write so that the controller applies `wanted`.
    ControllerGains toWritten(const ControllerGains &wanted) const;
};

/// Checks a prediv 1 run. The written law is replayed first: sample by sample, the readings
/// within a count of the streamed errors around the sample that give the recorded output (to
/// its printed decimals) are kept with their error sums; the sum where the replay starts, or
/// starts over after a miss, is what the output says it was. When that reproduces the run,
/// p, i and d are the written gains and nothing is named. Otherwise the applied P, I and D are
/// estimated from the samples whose output is not clamped and whose error is outside the
/// deadband (the first two samples, which carry the feed-forward of the step, are left out):
/// the error sum is rebuilt as the controller keeps it under the written gains; samples whose
/// residual stands far out (a streamed error a count off the one the regulator read) are
/// dropped and the fit repeated. A gain is named when it differs by more than `tolerance`
/// (relative). Not checked at prediv > 1 or with fewer than 10 usable samples.
LawCheck checkLaw(const StepResponse &run, const ControllerGains &written, double tolerance = 0.05);

} // namespace velmor
