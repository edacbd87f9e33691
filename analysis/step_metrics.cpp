#include "analysis/step_metrics.h"

#include <algorithm>
#include <cmath>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSettlingBand = SettlingBandFraction;
constexpr double kRiseLow = 0.1;
constexpr double kRiseHigh = 0.9;

// A deadband that is unknown (0) widens nothing: no distance counts as held.
double heldWithin(double deadband)
{
    return std::isfinite(deadband) && deadband > 0 ? holdDistance(deadband) : -1.0;
}

// The samples a computation reads, wherever they are kept.
template <class E> struct View {
    int32_t step;
    int32_t prediv;
    const E *error;
    size_t errorCount;
    const double *output;
    size_t outputCount;
    double deadband;
    double maxOutput;
    double maxFault;
    bool endedEarly;
};

// y[k] = stepPosition(step, e[k]), the same double whichever type holds the error; spelt
// out here so that the loops reading it stay tight.
template <class E> struct Positions {
    const E *error;
    int32_t step;
    double operator[](size_t k) const { return double(step) - double(error[k]); }
};

StepInfo undefinedInfo(double finalValue)
{
    StepInfo s;
    s.finalValue = finalValue;
    s.riseTime = s.riseStart = s.settlingTime = s.settlingTimeDeadband = kNaN;
    s.settlingMin = s.settlingMax = s.overshootPct = s.undershootPct = kNaN;
    s.peak = s.peakTime = kNaN;
    return s;
}

// Same definitions and operation order as python-control's step_info, so both agree to the
// last bit on integer data.
template <class Y>
StepInfo stepInfo(const Y &y, size_t n, int32_t prediv, double finalValue, double step,
                  double deadband)
{
    StepInfo s = undefinedInfo(finalValue);
    if (finalValue == 0 || !std::isfinite(finalValue))
        return s;
    const double sgn = finalValue > 0 ? 1.0 : -1.0;
    const auto timeAt = [&](size_t k) { return sampleCycle(k, prediv); };

    // One pass for the peak, the extremes and both settling times: each sample is read once,
    // the values it is compared with are kept (the first of equal ones wins, as before).
    size_t peakAt = 0;
    double peak = std::abs(y[0]);
    size_t highest = 0;
    size_t lowest = 0;
    double high = sgn * y[0];
    double low = high;
    size_t settled = 0;
    size_t settledDeadband = 0;
    const double hunting = heldWithin(deadband);
    for (size_t k = 0; k < n; ++k) {
        const double yk = y[k];
        if (std::abs(yk) > peak) {
            peakAt = k;
            peak = std::abs(yk);
        }
        if (sgn * yk > high) {
            highest = k;
            high = sgn * yk;
        }
        if (sgn * yk < low) {
            lowest = k;
            low = sgn * yk;
        }
        if (std::abs(yk / finalValue - 1) >= kSettlingBand)
            settled = k + 1;
        // Held: inside the 2 % band around the command (open, as python-control's), or
        // within the distance the controller can hold it.
        const double off = std::abs(yk - step);
        if (!(off < kSettlingBand * std::abs(step) || off <= hunting))
            settledDeadband = k + 1;
    }
    s.peak = peak;
    s.peakTime = timeAt(peakAt);
    s.settlingTime = settled < n ? timeAt(settled) : kNaN;
    s.settlingTimeDeadband = settledDeadband < n ? timeAt(settledDeadband) : kNaN;

    const auto firstReaching = [&](double fraction) {
        const double level = fraction * finalValue;
        size_t k = 0;
        while (k < n && !(sgn * (y[k] - level) >= 0))
            ++k;
        return k;
    };
    const size_t lower = firstReaching(kRiseLow);
    const size_t upper = firstReaching(kRiseHigh);
    if (upper < n) { // reaching 90 % implies reaching 10 %
        s.riseTime = timeAt(upper) - timeAt(lower);
        s.riseStart = timeAt(lower);
        double lo = y[upper], hi = y[upper];
        for (size_t k = upper + 1; k < n; ++k) {
            lo = std::min(lo, y[k]);
            hi = std::max(hi, y[k]);
        }
        s.settlingMin = std::min(lo, finalValue);
        s.settlingMax = std::max(hi, finalValue);
    }

    const double over = std::abs(sgn * y[highest]) - std::abs(finalValue);
    s.overshootPct = over > 0 ? std::abs(100.0 * over / finalValue) : 0.0;
    const double under = y[lowest];
    s.undershootPct = sgn * under < 0 ? -100.0 * under / finalValue : 0.0;
    return s;
}

} // namespace

double holdDistance(double deadband)
{
    return (std::isfinite(deadband) && deadband > 0 ? deadband : 0) + 1;
}

bool servoRateKnown(double hz)
{
    return std::isfinite(hz) && hz > 0;
}

double cyclesInMs(double cycles, double hz)
{
    return servoRateKnown(hz) ? cycles * 1000.0 / hz : cycles;
}

double integralInSeconds(double integralCycles, double hz)
{
    return servoRateKnown(hz) ? integralCycles / hz : integralCycles;
}

double itaeInSeconds(double itaeCycles, double hz)
{
    return servoRateKnown(hz) ? itaeCycles / (hz * hz) : itaeCycles;
}

double stepPosition(int32_t step, double error)
{
    return double(step) - error;
}

double sampleCycle(size_t k, int32_t prediv)
{
    return double(k) * double(std::max<int32_t>(prediv, 1));
}

std::pair<double, double> settlingBand(double step, double deadband)
{
    const double half = std::max(SettlingBandFraction * std::abs(step), heldWithin(deadband));
    return {step - half, step + half};
}

namespace {

NoiseFigures noiseOf(const View<int32_t> &run)
{
    StepSamples samples;
    samples.step = run.step;
    samples.prediv = run.prediv;
    samples.error = run.error;
    samples.errorCount = run.errorCount;
    samples.deadband = run.deadband;
    return measureNoise(samples);
}

NoiseFigures noiseOf(const View<double> &run)
{
    return measureNoise(run.error, run.errorCount, run.step, run.prediv, run.deadband);
}

template <class E> StepMetrics compute(const View<E> &run, double cycleSeconds)
{
    StepMetrics m;
    const size_t n = run.errorCount;
    const E *const error = run.error;
    const double *const output = run.output;
    m.samples = int32_t(std::min<size_t>(n, size_t(std::numeric_limits<int32_t>::max())));
    m.cycleSeconds = std::isfinite(cycleSeconds) && cycleSeconds > 0 ? cycleSeconds : 0;
    m.fault = std::any_of(error, error + n,
                          [&](E e) { return std::abs(double(e)) > run.maxFault; });
    m.cutShort = m.fault || run.endedEarly;
    m.clampShare = kNaN;
    if (!std::isnan(run.maxOutput) && run.outputCount > 0) {
        const auto clamped = std::count_if(output, output + run.outputCount,
                                           [&](double u) { return std::abs(u) >= run.maxOutput; });
        m.clampShare = double(clamped) / double(run.outputCount);
    }

    m.byLastSample = m.byCommand = undefinedInfo(kNaN);
    m.steadyStateError = m.iae = m.ise = m.itae = m.itaeDeadband = m.tailRms = kNaN;
    m.settlingTimeHunt = m.itaeMoving = kNaN;
    if (run.step == 0) {
        m.reason = QStringLiteral("zero step");
        return m;
    }
    if (n < 3) {
        m.reason = QStringLiteral("fewer than 3 samples");
        return m;
    }
    if (run.prediv < 1) {
        m.reason = QStringLiteral("prediv below 1");
        return m;
    }

    const double step = run.step;
    // The controller's error is relative to the new command, so the position is step - e
    // whatever the first sample saw (at prediv > 1 the axis has already moved by then, and a
    // previous run may have left it a few counts off). Computed where read rather than kept:
    // a copy would double a long run's memory.
    const Positions<E> y{error, run.step};
    bool finite = true;
    for (size_t k = 0; k < n && finite; ++k)
        finite = std::isfinite(y[k]);
    if (!finite) {
        m.reason = QStringLiteral("non-finite sample");
        return m;
    }
    m.valid = true;

    // A deadband that is unknown or nonsensical widens nothing.
    const double deadband = std::isfinite(run.deadband) && run.deadband > 0 ? run.deadband : 0;
    m.byLastSample = stepInfo(y, n, run.prediv, y[n - 1], step, deadband);
    m.byCommand = stepInfo(y, n, run.prediv, step, step, deadband);

    const double prediv = run.prediv;
    const double dt = m.cycleSeconds > 0 ? prediv * m.cycleSeconds : prediv;
    double iae = 0, ise = 0, itae = 0, itaeDeadband = 0;
    for (size_t k = 0; k < n; ++k) {
        const double err = std::abs(step - y[k]);
        const double t = double(k) * dt;
        iae += err * dt;
        ise += err * err * dt;
        itae += t * err * dt;
        if (err > deadband)
            itaeDeadband += t * err * dt;
    }
    m.iae = iae;
    m.ise = ise;
    m.itae = itae;
    m.itaeDeadband = itaeDeadband;

    const size_t tail = (n + 9) / 10;
    double tailSum = 0, tailSquares = 0;
    for (size_t k = n - tail; k < n; ++k) {
        tailSum += y[k];
        tailSquares += (step - y[k]) * (step - y[k]);
    }
    m.steadyStateError = step - tailSum / double(tail);
    m.tailRms = std::sqrt(tailSquares / double(tail));
    m.noise = noiseOf(run);

    // Without a limit cycle, the deadband-aware settling time as it is.
    size_t moving = 0;
    if (m.noise.limitCycle) {
        for (size_t k = 0; k < n; ++k) {
            if (!(std::abs(step - y[k]) <= m.noise.huntBand))
                moving = k + 1;
        }
        m.settlingTimeHunt = moving < n ? sampleCycle(moving, run.prediv) : kNaN;
    } else {
        m.settlingTimeHunt = m.byCommand.settlingTimeDeadband;
        moving = std::isfinite(m.settlingTimeHunt)
                     ? size_t(std::lround(m.settlingTimeHunt / prediv))
                     : n;
    }
    double itaeMoving = 0;
    for (size_t k = 0; k < moving; ++k) {
        const double err = std::abs(step - y[k]);
        if (err > deadband)
            itaeMoving += double(k) * dt * err * dt;
    }
    m.itaeMoving = itaeMoving;
    return m;
}

} // namespace

StepMetrics computeStepMetrics(const StepResponse &run, double cycleSeconds)
{
    return compute(View<double>{run.step, run.prediv, run.error.data(), run.error.size(),
                                run.output.data(), run.output.size(), run.deadband,
                                run.maxOutput, run.maxFault, run.endedEarly},
                   cycleSeconds);
}

StepMetrics computeStepMetrics(const StepSamples &run, double cycleSeconds)
{
    return compute(View<int32_t>{run.step, run.prediv, run.error, run.errorCount, run.output,
                                 run.outputCount, run.deadband, run.maxOutput, run.maxFault,
                                 run.endedEarly},
                   cycleSeconds);
}

} // namespace velmor
