#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <limits>

// A run's own noise: how much the axis moves once it has settled, and the limit cycle it
// hunts in, measured apart from the response. A step test is one draw; these figures say
// how much of what it measured the hunt decided.
//
// The settled tail is the part of the run after the deadband-aware settling time, at most
// its last half and at least its last tenth. A limit cycle is a hunt in the last half of the
// run whose autocorrelation shows it periodic (its first peak past zero lag stands above
// kLimitCyclePeriodicity), at least three periods long, of at least one count either way (a
// count of flicker is the encoder's, not a hunt), still going at the end of the run and not
// dying out. Where the last half does not show one its last quarter and eighth are tried: an
// oscillation may take a while to die down to the hunting it keeps up.
//
// What the hunt decides (bench/noise_bench.txt): at the default gains the axis hunts across
// the deadband (±3 counts at 8 Hz on the default drive, 14 Hz with two cycles of delay), and
// that hunt, late in the run where ITAE weighs most, moves itae_deadband by about a fifth
// between repeats of the same gains and the deadband-aware settling time by up to tenfold
// (delay). So the hunt's band counts like the deadband in two metrics of their own:
// settling_time_hunt (the first time after which the axis stays within the band the hunt
// keeps to) and itae_moving (itae_deadband up to then), which read the approach and spread by
// 2-8 % (itae_deadband 13-28 %). itae, itae_deadband and settling_time_deadband keep their
// meanings, hunt included.

namespace velmor {

struct StepSamples;
struct StepResponse;

struct NoiseFigures {
    /// Counts: RMS of the position about its mean over the settled tail (about its
    /// straight-line trend, so that the last of a slow approach does not count as noise).
    double tailSpread = std::numeric_limits<double>::quiet_NaN();
    bool limitCycle = false; ///< a periodic hunt was found in the tail
    /// Counts, half of peak-to-peak of the hunt (median over its last periods).
    double limitCycleAmplitude = std::numeric_limits<double>::quiet_NaN();
    /// Servo cycles per period of the hunt.
    double limitCyclePeriod = std::numeric_limits<double>::quiet_NaN();
    /// Counts: how far from the command the hunt takes the axis (median over its periods of
    /// the largest |error|); within holdDistance() it is the controller's own deadband hunt.
    double limitCycleReach = std::numeric_limits<double>::quiet_NaN();
    /// Where the settled tail starts, servo cycles from the step; NaN without one.
    double tailStart = std::numeric_limits<double>::quiet_NaN();
    /// Counts either way of the command: the band the axis is taken as settled in, the
    /// deadband-aware settling band's half width, widened to the largest |error| of the
    /// part of the run the limit cycle was found in. NaN without a tail.
    double huntBand = std::numeric_limits<double>::quiet_NaN();
};

/// The autocorrelation a hunt's period must show to count as periodic (1 for a pure tone,
/// about 0 for drift and flicker).
inline constexpr double kLimitCyclePeriodicity = 0.5;
/// The smallest hunt counted, counts either way.
inline constexpr double kLimitCycleMinAmplitude = 1.0;

/// The noise figures of a run. Pure; any samples (too few, NaN, huge, prediv below 1) give
/// figures or NaN, never a failure: fewer than 16 samples or a non-finite sample in the tail
/// give NaN and no limit cycle.
NoiseFigures measureNoise(const StepSamples &run);
NoiseFigures measureNoise(const StepResponse &run);
/// The same on the first `count` errors of a run (a run cut at a fault).
NoiseFigures measureNoise(const double *error, size_t count, int32_t step, int32_t prediv,
                          double deadband);

/// The smallest hunt reported as the loop's, counts either way: a swing of one count either
/// way is encoder flicker.
inline constexpr double kLoopHuntMinAmplitude = 1.5;
/// Whether the loop itself hunts: a limit cycle of at least kLoopHuntMinAmplitude that takes
/// the axis beyond holdDistance(deadband) (drifting inside the deadband and turned back at its
/// edges is where the controller leaves the axis, not the loop's hunt). Diagnosis reports
/// these; the tuner and the gain design may reject gains for them.
bool loopHunts(const NoiseFigures &noise, double deadband);
/// loopHunts(measureNoise(run), run.deadband), without measuring where the last half of the
/// run stays within holdDistance(): no hunt found there can reach beyond it. A predicted step
/// test that settles never pays for the limit cycle's search; the gain design judges its
/// predictions by this.
bool loopHunts(const StepResponse &run);

/// The limit cycle's frequency in Hz at a known servo rate; NaN otherwise or without one.
double limitCycleHz(const NoiseFigures &noise, double servoRateHz);
/// "±1.5 @ 53 Hz" with a servo rate, "±1.5 / 19 cycles" without; "—" without a limit cycle.
QString limitCycleText(const NoiseFigures &noise, double servoRateHz = 0);

/// How the response metrics are read apart from the hunt, in one sentence, for a tooltip.
QString noiseRuleText();

} // namespace velmor
