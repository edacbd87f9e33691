#pragma once

#include "session/step_run.h"

#include <cstddef>
#include <cstdint>

namespace velmor {

/// Where sample k of a run lies on the charts' X axis: the sample counter of the test,
/// which counts both kinds of sample in arrival order (e, o, e, o, ...).
double chartX(const StepRun &run, size_t k, bool output);
/// Servo cycles per step of that axis: prediv / 2 while both kinds of sample take turns on
/// the counter (a test as it runs), prediv for a run of one kind.
double chartCyclesPerX(int32_t prediv, bool bothKinds = true);
double chartCyclesPerX(const StepRun &run);

} // namespace velmor
