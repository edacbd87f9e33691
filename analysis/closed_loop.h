#pragma once

#include "analysis/controller_law.h"
#include "analysis/drive_model.h"
#include "analysis/step_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// Predicted step tests: the controller law closing the loop around a drive model.

namespace velmor {

/// One sampled cycle of the closed loop.
struct LoopSample {
    int64_t measured = 0;     ///< counts the law read
    double output = 0;        ///< the output it gave
    double positionRead = 0;  ///< the drive's position when the law read it, counts
    double positionAfter = 0; ///< its position at the end of the cycle, counts
};

/// The one closed loop of every prediction (the design, the diagnosis and the tuner through
/// it) and of identification where the run's outputs are sampled: the step is commanded
/// before cycle 1, the law reads floor(position) and the drive takes its output, cycle by
/// cycle from 1 to `cycles`; `sample(const LoopSample &)` is called after every prediv-th
/// cycle. With `untilRest`, the loop stops once the law idles and the drive rests in its
/// count: every later sample would repeat the last cycle's reading with output 0. Returns the
/// last cycle run. prediv below 1 counts as 1.
template <typename Sample>
LoopSample runClosedLoop(const DriveModel &drive, const ControllerGains &gains, int64_t step,
                         int32_t prediv, int64_t cycles, double startPosition, double startSpeed,
                         bool untilRest, Sample &&sample);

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

template <typename Sample>
LoopSample runClosedLoop(const DriveModel &drive, const ControllerGains &gains, int64_t step,
                         int32_t prediv, int64_t cycles, double startPosition, double startSpeed,
                         bool untilRest, Sample &&sample)
{
    prediv = std::max(prediv, 1);
    ControllerLaw law(gains);
    DriveState state(drive, startPosition, startSpeed);
    LoopSample s;
    // From cycle 3 on the command is steady: a law that idled on a count and reads it again
    // idles again with its state unchanged, so the cycle needs no law (most of a settled run).
    bool idled = false;
    int32_t toSample = prediv;
    for (int64_t n = 1; n <= cycles; ++n) {
        const int64_t measured = state.counts();
        if (!(idled && measured == s.measured && n > 3)) {
            s.output = law.cycle(step, measured);
            s.measured = measured;
            idled = law.fault() || std::abs(double(step - measured)) <= gains.deadband;
        }
        s.positionRead = state.position();
        const bool rest = untilRest && idled && n > 2 && state.restsInCount();
        s.positionAfter = rest ? s.positionRead : state.advance(s.output);
        if (--toSample == 0) {
            sample(s);
            toSample = prediv;
        }
        if (rest)
            break;
    }
    return s;
}

} // namespace velmor
