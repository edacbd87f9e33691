#include "analysis/closed_loop.h"

#include <algorithm>
#include <cmath>

namespace velmor {

StepResponse predictStep(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                         int32_t prediv, int32_t cycles, double startPosition,
                         double startSpeed)
{
    prediv = std::max(prediv, 1);
    cycles = std::max(cycles, 1);
    StepResponse run;
    run.step = step;
    run.prediv = prediv;
    run.deadband = gains.deadband;
    run.maxOutput = gains.maxOutput;
    run.maxFault = gains.maxFault;
    run.error.reserve(size_t(cycles / prediv));
    run.output.reserve(size_t(cycles / prediv));

    ControllerLaw law(gains);
    DriveState state(drive, startPosition, startSpeed);
    for (int32_t n = 1; n <= cycles; ++n) {
        const int64_t measured = state.counts();
        const double u = law.cycle(step, measured);
        if (n % prediv == 0) {
            run.error.push_back(double(int64_t(step) - measured));
            run.output.push_back(u);
        }
        const bool idle =
            law.fault() || std::abs(double(int64_t(step) - measured)) <= gains.deadband;
        if (idle && n > 2 && state.restsInCount()) {
            // Nothing moves any more and the law reads the same error every cycle (the
            // command is steady after cycle 2): the rest of the run repeats this sample.
            const size_t total = size_t(cycles / prediv);
            run.error.resize(total, double(int64_t(step) - measured));
            run.output.resize(total, 0.0);
            break;
        }
        state.advance(u);
    }
    return run;
}

StepMetrics predictStepMetrics(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                               int32_t prediv, int32_t cycles)
{
    return computeStepMetrics(predictStep(drive, gains, step, prediv, cycles));
}

} // namespace velmor
