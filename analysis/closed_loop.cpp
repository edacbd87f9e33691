/*
 * Closes the loop between controller law and drive model and turns the sampled cycles into a step
 * test, by two paths that must agree. One stores error and output per sample for
 * computeStepMetrics, the other feeds each reading to a running Scorer and stores none. Both let
 * runClosedLoop stop early at rest, then pad with the last reading to cycles / prediv samples. The
 * Scorer places its windows by that count, so score() is due only after the padding.
 */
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
    // Whole samples only: 1000 cycles at prediv 3 give 333, and fewer cycles than prediv give an
    // empty run.
    const size_t total = size_t(cycles / prediv);
    run.error.reserve(total);
    run.output.reserve(total);
    const LoopSample last =
        runClosedLoop(drive, gains, step, prediv, cycles, startPosition, startSpeed, true,
                      [&](const LoopSample &s) {
                          run.error.push_back(double(int64_t(step) - s.measured));
                          run.output.push_back(s.output);
                      });
    // Stopped at rest: the rest of the run repeats the reading with no output.
    run.error.resize(total, double(int64_t(step) - last.measured));
    run.output.resize(total, 0.0);
    return run;
}

namespace {

// computeStepMetrics' windows: the steady state is the mean of the last tenth of the samples
// (rounded up), the tail's exits are counted over the last third.
constexpr size_t kSteadyShare = 10;
constexpr size_t kTailExitShare = 3;

// The running figures of one sample stream, in computeStepMetrics' operation order.
struct Scorer {
    Scorer(int32_t step, int32_t prediv, double deadband, double maxFault, size_t samples)
        : step(step), n(samples), tail((samples + kSteadyShare - 1) / kSteadyShare),
          huntFrom(samples - samples / kTailExitShare),
          dt(prediv), deadband(std::isfinite(deadband) && deadband > 0 ? deadband : 0),
          band(std::max(deadband, 0.0) + 1), maxFault(maxFault),
          sgn(step > 0 ? 1.0 : -1.0)
    {
    }
    void add(int64_t measured)
    {
        // Rebuilt from the rounded error rather than taken from measured, so that huge counts
        // round as they do through predictStep's stored error.
        const double y = double(step) - double(int64_t(step) - measured);
        if (!std::isfinite(y))
            finite = false;
        const double e = double(int64_t(step) - measured);
        if (std::abs(e) > maxFault)
            fault = true;
        if (k == 0 || sgn * y > high)
            high = sgn * y;
        const double err = std::abs(double(step) - y);
        const double t = double(k) * dt;
        // Time and weight are in servo cycles: at prediv 2, sample k = 3 with an error of 5 adds 6
        // * 5 * 2 = 60.
        if (err > deadband)
            itae += t * err * dt;
        if (k >= n - tail)
            tailSum += y;
        if (k >= huntFrom) {
            const bool in = std::abs(e) <= band;
            // Only the crossing counts, not the time spent outside; as inside starts true, a
            // window that opens outside the band counts one exit.
            if (inside && !in)
                ++exits;
            inside = in;
        }
        ++k;
    }
    StepScore score() const
    {
        StepScore s;
        s.fault = fault;
        s.tailExits = exits;
        // fault and tailExits are already set, while the other figures stay NaN. With no samples
        // tail is 0, so this return also guards the division below.
        if (step == 0 || n < 3 || !finite)
            return s;
        s.valid = true;
        s.itaeDeadband = itae;
        const double over = std::abs(high) - std::abs(double(step));
        s.overshootPct = over > 0 ? std::abs(100.0 * over / double(step)) : 0.0;
        s.steadyStateError = double(step) - tailSum / double(tail);
        return s;
    }

    int32_t step;
    // For 1001 samples tail is 101 and huntFrom is 668.
    size_t n, tail, huntFrom;
    double dt, deadband, band, maxFault, sgn;
    size_t k = 0;
    bool finite = true, fault = false, inside = true;
    int exits = 0;
    double high = 0, itae = 0, tailSum = 0;
};

} // namespace

StepScore predictStepScore(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                           int32_t prediv, int32_t cycles, double startPosition,
                           double startSpeed)
{
    prediv = std::max(prediv, 1);
    cycles = std::max(cycles, 1);
    const size_t total = size_t(cycles / prediv);
    Scorer scorer(step, prediv, gains.deadband, gains.maxFault, total);
    const LoopSample last =
        runClosedLoop(drive, gains, step, prediv, cycles, startPosition, startSpeed, true,
                      [&](const LoopSample &s) { scorer.add(s.measured); });
    // k counts the samples added, so this fills exactly what an early stop left out.
    while (scorer.k < total)
        scorer.add(last.measured);
    return scorer.score();
}

StepMetrics predictStepMetrics(const DriveModel &drive, const ControllerGains &gains, int32_t step,
                               int32_t prediv, int32_t cycles)
{
    return computeStepMetrics(predictStep(drive, gains, step, prediv, cycles));
}

} // namespace velmor
