#include "analysis/step_metrics.h"

namespace velmor {

StepMetrics computeStepMetrics(const StepResponse &, double)
{
    return {};
}

} // namespace velmor
