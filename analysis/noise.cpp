#include "analysis/noise.h"

#include "analysis/step_metrics.h"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <vector>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// No drive counts this far; clamping keeps every sum of squares finite.
constexpr double kSampleLimit = 1e12;
// Fewer samples say nothing about how a run ends.
constexpr size_t kMinSamples = 16;
// The tail read at most: a long run's last samples say what its end does.
constexpr size_t kTailCap = size_t(1) << 16;
constexpr size_t kMinPeriods = 3;
// The hunt's swing over its last periods against its first ones: below, it is dying out.
constexpr double kMinSustain = 0.7;
// Periods whose swings give the amplitude.
constexpr size_t kAmplitudePeriods = 8;

double median(std::vector<double> v)
{
    if (v.empty())
        return kNaN;
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1)
        return *mid;
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

template <class E> double cleaned(E x)
{
    const double v = double(x);
    return std::isfinite(v) ? std::clamp(v, -kSampleLimit, kSampleLimit) : kNaN;
}

struct Hunt {
    double amplitude = kNaN;
    double period = kNaN; // samples
    double reach = kNaN;
};

// The mean-free autocorrelation of x over lags 0..maxLag, each lag's sum divided by the
// pairs it has (so a steady tone keeps its height at every lag), over lag 0's.
std::vector<double> autocorrelation(const std::vector<double> &x, size_t maxLag)
{
    const size_t m = x.size();
    double mean = 0;
    for (double v : x)
        mean += v;
    mean /= double(m);
    size_t nfft = 1;
    while (nfft < 2 * m)
        nfft *= 2;
    std::vector<double> padded(nfft, 0.0);
    for (size_t k = 0; k < m; ++k)
        padded[k] = x[k] - mean;
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> bins;
    fft.fwd(bins, padded);
    for (auto &b : bins)
        b = std::norm(b);
    std::vector<double> sums;
    fft.inv(sums, bins);
    std::vector<double> r(maxLag + 1, 0.0);
    if (!(sums[0] > 0))
        return r;
    const double zero = sums[0] / double(m);
    for (size_t lag = 0; lag <= maxLag; ++lag)
        r[lag] = sums[lag] / double(m - lag) / zero;
    return r;
}

// The vertex of the parabola through r at lag-1, lag, lag+1.
double refinedPeak(const std::vector<double> &r, size_t lag)
{
    if (lag == 0 || lag + 1 >= r.size())
        return double(lag);
    const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
    const double curvature = a - 2 * b + c;
    if (!(curvature < 0))
        return double(lag);
    return double(lag) + std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
}

// The period of a periodic x in samples, from its autocorrelation: the first peak past the
// first zero crossing standing within 80 % of the highest, refined on its furthest multiple.
std::optional<double> periodOf(const std::vector<double> &x)
{
    const size_t maxLag = x.size() / kMinPeriods;
    if (maxLag < 3)
        return std::nullopt;
    const std::vector<double> r = autocorrelation(x, maxLag);
    size_t crossed = 1;
    while (crossed <= maxLag && r[crossed] >= 0)
        ++crossed;
    if (crossed > maxLag)
        return std::nullopt;
    double highest = -1;
    for (size_t lag = crossed; lag <= maxLag; ++lag)
        highest = std::max(highest, r[lag]);
    if (!(highest >= kLimitCyclePeriodicity))
        return std::nullopt;
    size_t peak = crossed;
    for (size_t lag = crossed; lag <= maxLag; ++lag) {
        const bool localMax = r[lag] >= r[lag - 1] && (lag == maxLag || r[lag] >= r[lag + 1]);
        if (localMax && r[lag] >= 0.8 * highest) {
            peak = lag;
            break;
        }
    }
    const double first = refinedPeak(r, peak);
    if (first < 2)
        return std::nullopt;
    // A multiple's peak spreads its lag's rounding over more periods.
    const size_t multiples = size_t(double(maxLag) / first);
    double period = first;
    if (multiples >= 2) {
        const double centre = double(multiples) * first;
        const size_t lo = size_t(std::max(1.0, std::floor(centre - first / 4)));
        const size_t hi = std::min(maxLag - 1, size_t(std::ceil(centre + first / 4)));
        size_t best = lo;
        for (size_t lag = lo; lag <= hi; ++lag) {
            if (r[lag] > r[best])
                best = lag;
        }
        if (r[best] >= kLimitCyclePeriodicity)
            period = refinedPeak(r, best) / double(multiples);
    }
    return period;
}

// A sustained periodic hunt in x (errors): at least three periods, of at least the smallest
// amplitude counted, not dying out.
std::optional<Hunt> huntIn(const std::vector<double> &x)
{
    if (x.size() < kMinSamples)
        return std::nullopt;
    const std::optional<double> period = periodOf(x);
    if (!period)
        return std::nullopt;
    // Whole periods, counted back from the end of the run.
    const size_t width = std::max<size_t>(2, size_t(std::lround(*period)));
    const size_t count = x.size() / width;
    if (count < kMinPeriods)
        return std::nullopt;
    std::vector<double> swing(count), reach(count);
    for (size_t c = 0; c < count; ++c) {
        const size_t from = x.size() - (count - c) * width;
        const auto [lo, hi] = std::minmax_element(x.begin() + std::ptrdiff_t(from),
                                                  x.begin() + std::ptrdiff_t(from + width));
        swing[c] = (*hi - *lo) / 2;
        reach[c] = std::max(std::abs(*lo), std::abs(*hi));
    }
    const size_t third = std::max<size_t>(1, count / 3);
    const double early = median(std::vector<double>(swing.begin(), swing.begin() + std::ptrdiff_t(third)));
    const double late = median(std::vector<double>(swing.end() - std::ptrdiff_t(third), swing.end()));
    if (late < kMinSustain * early)
        return std::nullopt;
    // Both over the last periods: each period's reach is at least its swing, so the reach
    // is at least the amplitude.
    const std::ptrdiff_t last = std::ptrdiff_t(std::min(count, kAmplitudePeriods));
    Hunt h;
    h.amplitude = median(std::vector<double>(swing.end() - last, swing.end()));
    if (!(h.amplitude >= kLimitCycleMinAmplitude))
        return std::nullopt;
    h.period = *period;
    h.reach = median(std::vector<double>(reach.end() - last, reach.end()));
    return h;
}

// RMS about the least-squares line: the mean where the tail is still, and a slow approach's
// last motion left out where it is not.
double spreadAboutTrend(const std::vector<double> &x)
{
    const double m = double(x.size());
    const double centre = (m - 1) / 2;
    double mean = 0, slopeSum = 0, lagSquares = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        mean += x[k];
        slopeSum += (double(k) - centre) * x[k];
        lagSquares += (double(k) - centre) * (double(k) - centre);
    }
    mean /= m;
    const double slope = lagSquares > 0 ? slopeSum / lagSquares : 0;
    double squares = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        const double r = x[k] - mean - slope * (double(k) - centre);
        squares += r * r;
    }
    return std::sqrt(squares / m);
}

template <class E>
NoiseFigures measure(const E *error, size_t n, int32_t step, int32_t prediv, double deadband)
{
    NoiseFigures f;
    if (!error || n < kMinSamples)
        return f;
    const double cycles = double(std::max<int32_t>(prediv, 1));
    // Settled: from the first sample after which the position stays in the deadband-aware
    // settling band.
    const auto [lo, hi] = settlingBand(double(step), deadband);
    size_t settled = 0;
    for (size_t k = 0; k < n; ++k) {
        const double y = stepPosition(step, cleaned(error[k]));
        if (!(y >= lo && y <= hi))
            settled = k + 1;
    }
    // From there, but never before the last half nor after the last tenth (the last
    // kMinSamples when a tenth is fewer).
    const size_t earliest = n / 2;
    const size_t latest = std::max(earliest, n - std::max(kMinSamples, n / 10));
    size_t from = std::clamp(settled, earliest, latest);
    from = std::max(from, n > kTailCap ? n - kTailCap : size_t(0));
    std::vector<double> tail;
    tail.reserve(n - from);
    for (size_t k = from; k < n; ++k) {
        const double e = cleaned(error[k]);
        if (std::isnan(e))
            return f;
        tail.push_back(e);
    }
    f.tailStart = sampleCycle(from, prediv);
    f.huntBand = hi - double(step);
    f.tailSpread = spreadAboutTrend(tail);
    if (!(f.tailSpread > 0))
        return f;

    // The hunt in the last half of the run, else its last quarter or eighth (a hunt does
    // not wait for the settling band: it may be what keeps the axis out of it).
    const size_t half = std::min(n / 2, kTailCap);
    for (size_t part = 1; part <= 4; part *= 2) {
        const size_t len = half / part;
        std::vector<double> x;
        x.reserve(len);
        for (size_t k = n - len; k < n; ++k)
            x.push_back(cleaned(error[k]));
        if (std::any_of(x.begin(), x.end(), [](double e) { return std::isnan(e); }))
            break;
        if (const std::optional<Hunt> h = huntIn(x)) {
            f.limitCycle = true;
            f.limitCycleAmplitude = h->amplitude;
            f.limitCyclePeriod = h->period * cycles;
            f.limitCycleReach = h->reach;
            for (double e : x)
                f.huntBand = std::max(f.huntBand, std::abs(e));
            break;
        }
    }
    return f;
}

QString figure(double x)
{
    if (!std::isfinite(x) || std::abs(x) >= 1e15)
        return QStringLiteral("?");
    return QString::number(x, 'f', std::abs(x) >= 10 ? 0 : 1);
}

} // namespace

NoiseFigures measureNoise(const StepSamples &run)
{
    return measure(run.error, run.errorCount, run.step, run.prediv, run.deadband);
}

NoiseFigures measureNoise(const StepResponse &run)
{
    return measure(run.error.data(), run.error.size(), run.step, run.prediv, run.deadband);
}

NoiseFigures measureNoise(const double *error, size_t count, int32_t step, int32_t prediv,
                          double deadband)
{
    return measure(error, count, step, prediv, deadband);
}

bool loopHunts(const NoiseFigures &noise, double deadband)
{
    return noise.limitCycle && noise.limitCycleAmplitude >= kLoopHuntMinAmplitude &&
           noise.limitCycleReach > holdDistance(deadband);
}

bool loopHunts(const StepResponse &run)
{
    const size_t n = run.error.size();
    const double hold = holdDistance(run.deadband);
    // measureNoise's hunt search reads the last half at most, and a hunt's reach is the
    // largest |error| of some of it.
    const size_t from = n - std::min(n / 2, kTailCap);
    const bool within = std::all_of(run.error.begin() + std::ptrdiff_t(from), run.error.end(),
                                    [&](double e) { return std::abs(e) <= hold; });
    return !within && loopHunts(measureNoise(run), run.deadband);
}

double limitCycleHz(const NoiseFigures &noise, double servoRateHz)
{
    if (!noise.limitCycle || !servoRateKnown(servoRateHz) || !(noise.limitCyclePeriod > 0))
        return kNaN;
    return servoRateHz / noise.limitCyclePeriod;
}

QString limitCycleText(const NoiseFigures &noise, double servoRateHz)
{
    if (!noise.limitCycle)
        return QStringLiteral("—");
    const QString amplitude = QStringLiteral("±") + figure(noise.limitCycleAmplitude);
    const double hz = limitCycleHz(noise, servoRateHz);
    if (std::isfinite(hz))
        return amplitude + QStringLiteral(" @ ") + figure(hz) + QStringLiteral(" Hz");
    return amplitude + QStringLiteral(" / ") + figure(noise.limitCyclePeriod) +
           QStringLiteral(" cycles");
}

QString noiseRuleText()
{
    return QStringLiteral(
        "A limit cycle at the end of a run is measured apart (tail_spread, "
        "limit_cycle_amplitude, limit_cycle_period) and its band counted like the deadband in "
        "itae_moving and settling_time_hunt, which read the approach only: over repeats of the "
        "same gains on the simulated drives they spread by 2-8 % where itae_deadband, which "
        "keeps the hunt in, spreads by 13-28 %.");
}

} // namespace velmor
