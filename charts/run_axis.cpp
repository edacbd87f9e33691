#include "charts/run_axis.h"

namespace velmor {

namespace {

bool bothKinds(const StepRun &run)
{
    return !run.error.empty() && !run.output.empty();
}

} // namespace

double chartX(const StepRun &run, size_t k, bool output)
{
    return bothKinds(run) ? double(2 * k + (output ? 1 : 0)) : double(k);
}

double chartCyclesPerX(int32_t prediv, bool bothKinds)
{
    // Both kinds of sample share the counter: each step is half a sample period.
    return bothKinds ? prediv / 2.0 : double(prediv);
}

double chartCyclesPerX(const StepRun &run)
{
    return chartCyclesPerX(run.prediv, bothKinds(run));
}

} // namespace velmor
