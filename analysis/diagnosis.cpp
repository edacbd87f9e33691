#include "analysis/diagnosis.h"

#include "analysis/noise.h"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// No drive counts or outputs this far; clamping keeps every sum and difference finite.
constexpr double kSampleLimit = 1e12;
// Fewer samples say nothing about how a run ends.
constexpr size_t kMinSamples = 16;
// The tail the end-of-run tests read: half the run, at most this many samples.
constexpr size_t kTailCap = size_t(1) << 16;
// Samples after the step the spectrum reads: a resonance rings hardest right after it.
constexpr size_t kRingCap = 2048;


// Resonance: how far the peak stands above the spectrum around it, and how light its damping.
constexpr double kOutputProminence = 4;
constexpr double kErrorProminence = 2.5;
constexpr double kOutputOnlyProminence = 8;
constexpr double kMaxResonanceDamping = 0.2;
constexpr double kMinRingCounts = 1;
constexpr double kMinDecayFit = 0.85;      // share of the log envelope's variance the line explains
constexpr double kMaxRingFrequency = 0.45; // cycles per sample: beyond, it is the sampling's
constexpr int kPeakCandidates = 5;

constexpr double kMinClampShare = 0.1;
constexpr double kMinLoadShare = 0.02;
constexpr double kOneSignShare = 0.9;
constexpr double kMinActiveShare = 0.25;
constexpr int kMinOutputLevels = 6;
constexpr double kMaxLevelStepShare = 1.0 / 8;
constexpr size_t kMinLevelSamples = 8;

// An integral first tried at P over this many cycles: slow against a step's settling, as the
// tuner seeds it.
constexpr int kIntegralSeedCycles = 50;
// A larger step suggested stays this far within the fault limit: a first overshoot must not
// fault it.
constexpr double kLargerStepShare = 0.5;

// The samples as read: NaN for anything not finite, everything else clamped, both arrays cut
// to the shorter one. Reads through instead of copying: a run may hold millions of samples.
struct Samples {
    const std::vector<double> &error, &output;
    size_t n = 0;
    double cycles = 1; // servo cycles per sample
    double step = 0;
    double deadband = 0;
    double maxOutput = kNaN;
    double maxFault = kNaN;
    bool integral = false;

    static double clean(double x)
    {
        return std::isfinite(x) ? std::clamp(x, -kSampleLimit, kSampleLimit) : kNaN;
    }
    double e(size_t k) const { return clean(error[k]); }
    double u(size_t k) const { return clean(output[k]); }
    double position(size_t k) const { return step - e(k); }
    // The controller's clamp, give or take the rounding of a printed output.
    bool atClamp(double u) const
    {
        return std::isfinite(maxOutput) && std::abs(u) >= maxOutput * (1 - 1e-9);
    }
    bool finite(size_t from, size_t to) const
    {
        for (size_t k = from; k < to; ++k) {
            if (!std::isfinite(error[k]) || !std::isfinite(output[k]))
                return false;
        }
        return true;
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return kNaN;
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// First sample after which the position stays within the deadband-aware settling band; n when
// the last one is outside.
size_t settledAt(const Samples &s, size_t n)
{
    const auto [lo, hi] = settlingBand(s.step, s.deadband);
    size_t settled = 0;
    for (size_t k = 0; k < n; ++k) {
        const double y = s.position(k);
        if (!(y >= lo && y <= hi))
            settled = k + 1;
    }
    return settled;
}

// ---- limit cycle ----

// The hunt measureNoise finds, when it is the loop's (loopHunts).
std::optional<Finding> findLimitCycle(const Samples &s)
{
    const NoiseFigures noise =
        measureNoise(s.error.data(), s.n, int32_t(std::clamp(s.step, -2147483647.0, 2147483647.0)),
                     int32_t(s.cycles), s.deadband);
    if (!loopHunts(noise, s.deadband))
        return std::nullopt;
    Finding f;
    f.kind = FindingKind::LimitCycle;
    f.amplitudeCounts = noise.limitCycleAmplitude;
    f.periodCycles = noise.limitCyclePeriod;
    f.strength = f.amplitudeCounts / (s.deadband + 1);
    f.advice = s.integral
                   ? QStringLiteral("backlash or friction together with the integral; try I = 0 "
                                    "or a larger deadband")
                   : QStringLiteral("the loop itself oscillates: too little D for the drive's "
                                    "delay, or too much P; try a larger D or a smaller P");
    f.action = s.integral ? QStringLiteral("set I to 0 and repeat the step")
                          : QStringLiteral("raise D by half and repeat the step");
    return f;
}

// ---- resonance ----

// Magnitude spectrum of x, bins of 1 / nfft cycles per sample. The window falls from 1 at the
// first sample to 0 at the last: a ring starts with the step, and a symmetric window would
// weigh its strongest part least.
std::vector<double> spectrum(std::vector<double> x, size_t nfft)
{
    const size_t m = x.size();
    double mean = 0;
    for (double v : x)
        mean += v;
    mean /= double(m);
    for (size_t k = 0; k < m; ++k) {
        const double c = std::cos(M_PI / 2 * double(k) / double(m));
        x[k] = (x[k] - mean) * c * c;
    }
    x.resize(nfft, 0.0);
    Eigen::FFT<double> fft;
    fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    std::vector<std::complex<double>> bins;
    fft.fwd(bins, x);
    std::vector<double> mag(bins.size());
    for (size_t j = 0; j < bins.size(); ++j)
        mag[j] = std::abs(bins[j]);
    return mag;
}

// How far the spectrum at f0 stands above its surroundings: the flanks half an octave to an
// octave either side, clear of the peak's own width, give a background interpolated on log
// scales (the step's content falls steeply with frequency).
double prominence(const std::vector<double> &mag, size_t nfft, double f0, double resolution)
{
    const double df = 1.0 / double(nfft);
    const auto bin = [&](double f) { return std::clamp(f / df, 0.0, double(mag.size() - 1)); };
    const auto flank = [&](double fa, double fb, double &centre) {
        std::vector<double> v;
        for (size_t j = size_t(std::ceil(bin(fa))); j <= size_t(std::floor(bin(fb))); ++j)
            v.push_back(mag[j]);
        centre = std::sqrt(fa * fb);
        return v.size() >= 3 && fa < fb ? median(v) : kNaN;
    };
    const double guard = std::max(1.5 * resolution, 0.25 * f0);
    double fl = 0, fr = 0;
    const double left = flank(f0 / 2, f0 - guard, fl);
    const double right = flank(f0 + guard, std::min(2 * f0, 0.5), fr);
    double background = kNaN;
    if (std::isfinite(left) && std::isfinite(right) && left > 0 && right > 0) {
        const double t = std::log(f0 / fl) / std::log(fr / fl);
        background = std::exp(std::log(left) + t * (std::log(right) - std::log(left)));
    } else if (std::isfinite(left)) {
        background = left;
    } else if (std::isfinite(right)) {
        background = right;
    }
    double peak = 0;
    for (size_t j = size_t(std::ceil(bin(f0 - resolution / 2)));
         j <= size_t(std::floor(bin(f0 + resolution / 2))); ++j)
        peak = std::max(peak, mag[j]);
    if (!(background > 0))
        return peak > 0 ? 1e6 : 0;
    return std::min(peak / background, 1e6);
}

struct Ring {
    double frequency = kNaN; // cycles per sample, NaN when it does not decay
    double damping = kNaN;   // NaN when it does not decay
    double amplitude = 0;    // largest swing of the envelope, half peak to peak
};

// The ring at f0 (cycles per sample) in x: the envelope from demodulating at f0 and averaging
// over two periods, its log fitted by a line from its peak down to where it has mostly died
// out.
Ring ringOf(const std::vector<double> &x, double f0)
{
    Ring ring;
    const size_t m = x.size();
    const size_t period = std::max<size_t>(2, size_t(std::lround(1 / f0)));
    const size_t span = 2 * period;
    if (m < 3 * span)
        return ring;
    // Without what is slower than the ring: an average over about one period holds little of
    // the ring, and centred on an odd count it holds all of a straight line.
    std::vector<double> prefix(m + 1, 0.0);
    for (size_t k = 0; k < m; ++k)
        prefix[k + 1] = prefix[k] + x[k];
    std::vector<double> hp(m, 0.0);
    const size_t width = period | 1, half = width / 2;
    for (size_t c = half; c + half < m; ++c)
        hp[c] = x[c] - (prefix[c + half + 1] - prefix[c - half]) / double(width);
    const double w = 2 * M_PI * f0;
    std::vector<std::complex<double>> z(m);
    for (size_t k = 0; k < m; ++k)
        z[k] = hp[k] * std::polar(1.0, -w * double(k));
    std::vector<double> envelope(m - span + 1), phase(m - span + 1);
    std::complex<double> sum = 0;
    for (size_t k = 0; k < m; ++k) {
        sum += z[k];
        if (k >= span)
            sum -= z[k - span];
        if (k + 1 >= span) {
            envelope[k + 1 - span] = 2 * std::abs(sum) / double(span);
            phase[k + 1 - span] = std::arg(sum);
        }
    }
    const size_t top =
        size_t(std::max_element(envelope.begin(), envelope.end()) - envelope.begin());
    const double peak = envelope[top];
    ring.amplitude = peak;
    if (!(peak > 0))
        return ring;
    std::vector<double> sorted = envelope;
    std::sort(sorted.begin(), sorted.end());
    const double floor = sorted[sorted.size() / 5];
    const double stop = std::max(0.15 * peak, 2 * floor);
    size_t end = top;
    while (end + 1 < envelope.size() && envelope[end + 1] > stop)
        ++end;
    // A ring dies out and stays quiet: a tone that comes and goes, or one that has not fallen
    // to half by the end of the window, is no ring.
    if (end + 1 == envelope.size() ? envelope[end] > 0.5 * peak
                                   : *std::max_element(envelope.begin() + std::ptrdiff_t(end + 1),
                                                       envelope.end()) > 0.5 * peak)
        return ring;
    if (double(end - top) < 1.5 * double(period))
        return ring;
    // Lines through the log of the envelope (the decay) and the unwrapped phase (how far the
    // ring's frequency lies from f0; the spectrum's bins place it only roughly).
    double sk = 0, skk = 0, sLog = 0, skLog = 0, sLogLog = 0, sPhase = 0, skPhase = 0;
    double unwrapped = phase[top];
    for (size_t k = top; k <= end; ++k) {
        if (k > top)
            unwrapped += std::remainder(phase[k] - phase[k - 1], 2 * M_PI);
        const double t = double(k - top), y = std::log(envelope[k]);
        sk += t;
        skk += t * t;
        sLog += y;
        skLog += t * y;
        sLogLog += y * y;
        sPhase += unwrapped;
        skPhase += t * unwrapped;
    }
    const double count = double(end - top + 1);
    const double denominator = count * skk - sk * sk;
    const double decay = (count * skLog - sk * sLog) / denominator;
    const double drift = (count * skPhase - sk * sPhase) / denominator;
    // A ring dies away exponentially: its log envelope is a line. Hunting that holds on and
    // then stops is not one.
    const double spread = count * sLogLog - sLog * sLog;
    const double fit = spread > 0 ? (count * skLog - sk * sLog) * (count * skLog - sk * sLog) /
                                        (denominator * spread)
                                  : 0.0;
    if (decay < 0 && fit >= kMinDecayFit) {
        ring.frequency = std::clamp(f0 + drift / (2 * M_PI), f0 / 2, 2 * f0);
        ring.damping = -decay / std::hypot(decay, 2 * M_PI * ring.frequency);
    }
    return ring;
}

// The first samples at 10 % and 90 % of the step; n when the position does not get there.
struct Rise {
    size_t low, high;
};

Rise riseOf(const Samples &s)
{
    Rise r{s.n, s.n};
    if (s.step == 0)
        return r;
    const double sgn = s.step > 0 ? 1.0 : -1.0;
    for (size_t k = 0; k < s.n && r.high == s.n; ++k) {
        const double share = sgn * s.position(k) / std::abs(s.step);
        if (r.low == s.n && share >= 0.1)
            r.low = k;
        if (share >= 0.9)
            r.high = k;
    }
    return r;
}

std::optional<Finding> findResonance(const Samples &s)
{
    // From where the step is nine tenths done: a coupling rings on as the motor stops, while
    // the travel before adds the acceleration's content and the tones of its counts.
    const Rise rise = riseOf(s);
    const size_t from = rise.high;
    const size_t len = std::min(s.n - std::min(from, s.n), kRingCap);
    if (len < 64 || !s.finite(from, from + len))
        return std::nullopt;
    // Differences: the step's content falls off, a ring stays, and a flat output at the clamp
    // adds nothing.
    const size_t m = len - 1;
    std::vector<double> de(m), du(m), error(len);
    for (size_t k = 0; k < len; ++k)
        error[k] = s.e(from + k);
    for (size_t k = 0; k < m; ++k) {
        de[k] = s.e(from + k + 1) - s.e(from + k);
        du[k] = s.u(from + k + 1) - s.u(from + k);
    }
    size_t nfft = 1;
    while (nfft < 4 * m)
        nfft *= 2;
    const std::vector<double> magE = spectrum(de, nfft), magU = spectrum(du, nfft);
    const double df = 1.0 / double(nfft);
    // The falling window halves the resolution of a rectangular one.
    const double resolution = 2.0 / double(m);
    // What the step itself puts into the spectrum lies below about one over its rise time.
    const double fLo =
        std::max(4 * resolution, 0.5 / std::max(1.0, double(rise.high) - double(rise.low)));

    // Every local peak of the output's spectrum, the most prominent first.
    struct Peak {
        double f0, inOutput, inError;
    };
    std::vector<Peak> peaks;
    const size_t jLo = std::max<size_t>(1, size_t(std::ceil(fLo / df)));
    const size_t jHi = std::min(magU.size() - 2, size_t(kMaxRingFrequency / df));
    for (size_t j = jLo; j <= jHi; ++j) {
        if (!(magU[j] > magU[j - 1] && magU[j] >= magU[j + 1]))
            continue;
        // Parabolic interpolation on the log magnitudes places the peak between bins.
        const double a = std::log(magU[j - 1] + 1e-300), b = std::log(magU[j] + 1e-300),
                     c = std::log(magU[j + 1] + 1e-300);
        const double denom = a - 2 * b + c;
        const double offset = denom < 0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
        const double f0 = (double(j) + offset) * df;
        const double inOutput = prominence(magU, nfft, f0, resolution);
        const double inError = prominence(magE, nfft, f0, resolution);
        if ((inOutput >= kOutputProminence && inError >= kErrorProminence) ||
            inOutput >= kOutputOnlyProminence)
            peaks.push_back({f0, inOutput, inError});
    }
    std::sort(peaks.begin(), peaks.end(),
              [](const Peak &a, const Peak &b) { return a.inOutput > b.inOutput; });
    if (peaks.size() > size_t(kPeakCandidates))
        peaks.resize(kPeakCandidates);
    for (const auto &[f0, inOutput, inError] : peaks) {
        const Ring ring = ringOf(inError >= inOutput ? de : du, f0);
        if (!(ring.damping <= kMaxResonanceDamping))
            continue;
        // One ring keeps one frequency: the one its peak shows, to within the resolution or
        // the peak's own width.
        const double width = std::max(2 * resolution, ring.damping * ring.frequency);
        if (!(std::abs(ring.frequency - f0) <= width && ring.frequency <= kMaxRingFrequency))
            continue;
        // The encoder must see it swing: a drive moving a fraction of a count per cycle steps
        // its counts in a pattern, and the derivative turns that into tones in the output.
        if (ringOf(error, ring.frequency).amplitude < kMinRingCounts)
            continue;
        Finding f;
        f.kind = FindingKind::Resonance;
        f.periodCycles = s.cycles / ring.frequency;
        f.damping = ring.damping;
        f.strength = inOutput / kOutputProminence;
        f.advice = QStringLiteral("a compliant coupling or mounting rings; lower D, or a notch "
                                  "filter in the drive; the suggestion models it as a coupling "
                                  "where that explains the run");
        f.action = QStringLiteral("lower D by a third and repeat the step");
        return f;
    }
    return std::nullopt;
}

// ---- the axis at rest at the end ----

struct Rest {
    bool valid = false;
    double range = 0; // of the error, counts
    double meanError = 0, meanOutput = 0;
    bool errorOutside = false; // every error beyond the deadband, all of one sign
    double activeShare = 0;    // of samples with an output other than 0
    bool outputOneSign = false;
};

// The last tenth of the run, at least 10 and at most 4096 samples.
Rest restAtEnd(const Samples &s)
{
    Rest r;
    const size_t len = std::clamp<size_t>(s.n / 10, 10, 4096);
    const size_t from = s.n - std::min(len, s.n);
    if (!s.finite(from, s.n))
        return r;
    double lo = s.e(from), hi = lo, sumE = 0, sumU = 0;
    size_t positive = 0, negative = 0, outsideAbove = 0, outsideBelow = 0;
    for (size_t k = from; k < s.n; ++k) {
        const double e = s.e(k), u = s.u(k);
        lo = std::min(lo, e);
        hi = std::max(hi, e);
        sumE += e;
        sumU += u;
        positive += u > 0;
        negative += u < 0;
        outsideAbove += e > s.deadband;
        outsideBelow += e < -s.deadband;
    }
    const size_t count = s.n - from;
    r.valid = true;
    r.range = hi - lo;
    r.meanError = sumE / double(count);
    r.meanOutput = sumU / double(count);
    r.errorOutside = outsideAbove == count || outsideBelow == count;
    const size_t active = positive + negative;
    r.activeShare = double(active) / double(count);
    r.outputOneSign =
        active > 0 && double(std::max(positive, negative)) >= kOneSignShare * double(active);
    return r;
}

double maxAbsOutput(const Samples &s)
{
    double m = 0;
    for (size_t k = 0; k < s.n; ++k) {
        const double u = std::abs(s.u(k));
        if (u > m)
            m = u;
    }
    return m;
}

// The share of the largest output the load asks for, against the clamp when it is known.
bool loadMatters(const Samples &s, double held)
{
    if (std::isfinite(s.maxOutput))
        return std::abs(held) >= kMinLoadShare * s.maxOutput;
    return std::abs(held) >= kMinLoadShare * maxAbsOutput(s) && held != 0;
}

QString number(double x);

std::optional<Finding> findStandingError(const Samples &s)
{
    // Held still: the error changes by at most one count of encoder flicker.
    const Rest r = restAtEnd(s);
    if (!r.valid || r.range > 1 || !r.errorOutside)
        return std::nullopt;
    Finding f;
    f.kind = FindingKind::StandingError;
    f.amplitudeCounts = r.meanError;
    f.strength = std::abs(r.meanError) / (s.deadband + 1);
    f.advice = s.integral ? QStringLiteral("the integral has not removed it by the end of the "
                                           "run; try a larger I or a longer run")
                          : QStringLiteral("nothing removes it without the integral; try some "
                                           "I, or a larger P");
    f.action = s.integral ? QStringLiteral("double I and repeat the step")
                          : QStringLiteral("set I to P / %1 and repeat the step")
                                .arg(kIntegralSeedCycles);
    if (r.outputOneSign && loadMatters(s, r.meanOutput))
        f.advice +=
            QStringLiteral("; the output holds %1 against a load").arg(number(r.meanOutput));
    return f;
}

std::optional<Finding> findLoadTorque(const Samples &s)
{
    // Staying where it is, if not quite still: a load drags the axis through the deadband,
    // where the output stops, and the output pushes it back. Without net motion the output's
    // mean is what holds the load, whether the axis sits or saws at the deadband's edge.
    const Rest r = restAtEnd(s);
    if (!r.valid || r.range > 2 * s.deadband + 4 || !r.outputOneSign ||
        r.activeShare < kMinActiveShare || !loadMatters(s, r.meanOutput))
        return std::nullopt;
    Finding f;
    f.kind = FindingKind::LoadTorque;
    f.output = r.meanOutput;
    f.share = std::isfinite(s.maxOutput) ? std::abs(r.meanOutput) / s.maxOutput : kNaN;
    const double reference =
        std::isfinite(s.maxOutput) ? s.maxOutput : std::max(maxAbsOutput(s), 1e-300);
    f.strength = std::abs(r.meanOutput) / (kMinLoadShare * reference);
    f.advice = s.integral
                   ? QStringLiteral("a load such as gravity or a spring pulls on the axis; the "
                                    "integral holds it, and steps up and down will differ")
                   : QStringLiteral("a load such as gravity, or friction the output does not "
                                    "overcome; without I the axis stands off by the load / P");
    f.action = s.integral ? QStringLiteral("repeat the step the other way: the load helps one "
                                           "way and holds back the other")
                          : QStringLiteral("set I to P / %1 and repeat the step")
                                .arg(kIntegralSeedCycles);
    return f;
}

// ---- the output ----

std::optional<Finding> findOutputClamped(const Samples &s)
{
    if (!std::isfinite(s.maxOutput))
        return std::nullopt;
    size_t clamped = 0, counted = 0;
    for (size_t k = 0; k < s.n; ++k) {
        const double u = s.u(k);
        if (std::isnan(u))
            continue;
        ++counted;
        clamped += s.atClamp(u);
    }
    if (counted < kMinSamples)
        return std::nullopt;
    const double share = double(clamped) / double(counted);
    if (!(share > kMinClampShare))
        return std::nullopt;
    Finding f;
    f.kind = FindingKind::OutputClamped;
    f.share = share;
    f.strength = share / kMinClampShare;
    f.advice = QStringLiteral("a smaller step or lower gains; while the output is clamped the "
                              "run does not show how the drive answers it");
    f.action = QStringLiteral("run a step of %1 counts")
                   .arg(std::max(2.0, std::round(std::abs(s.step) / 2)), 0, 'f', 0);
    return f;
}

std::optional<Finding> findQuantizedOutput(const Samples &s)
{
    // During the motion: at rest the output is 0 or holds a load, whatever its resolution.
    const size_t motion = std::min({std::max(settledAt(s, s.n), kMinSamples), s.n, kTailCap});
    std::vector<double> levels;
    for (size_t k = 0; k < motion; ++k) {
        const double u = s.u(k);
        if (std::isnan(u) || s.atClamp(u))
            continue;
        levels.push_back(u);
    }
    if (levels.size() < kMinLevelSamples)
        return std::nullopt;
    std::sort(levels.begin(), levels.end());
    // A billionth of an output unit is no output.
    const double range = levels.back() - levels.front();
    if (!(range > 1e-9))
        return std::nullopt;
    // Values closer than a millionth of the range used are one level.
    const double same = range * 1e-6;
    size_t distinct = 1;
    double step = range;
    for (size_t k = 1; k < levels.size(); ++k) {
        const double gap = levels[k] - levels[k - 1];
        if (gap > same) {
            ++distinct;
            step = std::min(step, gap);
        }
    }
    const double strength =
        std::max(double(kMinOutputLevels) / double(distinct), step / range / kMaxLevelStepShare);
    if (!(strength > 1))
        return std::nullopt;
    Finding f;
    f.kind = FindingKind::QuantizedOutput;
    f.output = step;
    f.strength = strength;
    f.advice = QStringLiteral("%1 levels during the motion; a larger step or larger gains give "
                              "the output more to say")
                   .arg(distinct);
    // Four times the step, within the fault limit.
    double larger = 4 * std::abs(s.step);
    if (s.maxFault >= 0)
        larger = std::min(larger, std::floor(kLargerStepShare * s.maxFault));
    f.action = larger > std::abs(s.step)
                   ? QStringLiteral("run a step of %1 counts").arg(larger, 0, 'f', 0)
                   : QStringLiteral("raise P and D by half and repeat the step");
    return f;
}

// At most three significant digits, never an exponent; "?" for what no drive reaches.
QString number(double x)
{
    if (!(std::abs(x) < 1e15))
        return QStringLiteral("?");
    if (x == 0)
        return QStringLiteral("0");
    const int magnitude = int(std::floor(std::log10(std::abs(x))));
    const int decimals = std::clamp(2 - magnitude, 0, 6);
    // Beyond the decimals, round the whole digits themselves: 12345 reads 12300.
    const double scale = std::pow(10.0, double(std::max(0, magnitude - 2)));
    const double rounded = magnitude > 2 ? std::round(x / scale) * scale : x;
    QString text = QString::number(rounded, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text;
}

QString signedNumber(double x)
{
    const QString text = number(x);
    return x > 0 && std::isfinite(x) ? QLatin1Char('+') + text : text;
}

QString percent(double share)
{
    return number(share * 100) + QStringLiteral(" %");
}

// "at 38 Hz" with the servo rate, "with a period of 26 cycles" without.
QString frequencyText(double periodCycles, double servoRateHz)
{
    if (servoRateHz > 0 && std::isfinite(servoRateHz) && periodCycles > 0)
        return QStringLiteral("at %1 Hz").arg(number(servoRateHz / periodCycles));
    return QStringLiteral("with a period of %1 cycles").arg(number(periodCycles));
}

} // namespace

std::vector<Finding> diagnoseRun(const StepResponse &run, const ControllerGains &gains)
{
    const size_t n = std::min(run.error.size(), run.output.size());
    if (n < kMinSamples)
        return {};
    Samples s{run.error, run.output};
    s.n = n;
    s.cycles = double(std::max<int32_t>(run.prediv, 1));
    s.step = double(run.step);
    const auto nonNegative = [](double v) { return std::isfinite(v) && v >= 0; };
    s.deadband = nonNegative(gains.deadband) ? std::min(gains.deadband, kSampleLimit)
                 : nonNegative(run.deadband) ? std::min(run.deadband, kSampleLimit)
                                             : 0.0;
    // A clamp below a millionth of an output unit is no clamp any drive has.
    const auto clamp = [](double v) { return std::isfinite(v) && v >= 1e-6; };
    s.maxOutput = clamp(gains.maxOutput) ? std::min(gains.maxOutput, kSampleLimit)
                  : clamp(run.maxOutput) ? std::min(run.maxOutput, kSampleLimit)
                                         : kNaN;
    s.integral = std::isfinite(gains.i) && gains.i != 0;
    // Past a fault the controller drives nothing: what follows says nothing about the drive.
    const double maxFault = !std::isnan(gains.maxFault) ? gains.maxFault : run.maxFault;
    s.maxFault = maxFault;
    if (maxFault >= 0) {
        for (size_t k = 0; k < s.n; ++k) {
            if (std::abs(run.error[k]) > maxFault) {
                s.n = k;
                break;
            }
        }
    }
    if (s.n < kMinSamples)
        return {};

    std::vector<Finding> found;
    for (const auto &find : {findLimitCycle, findResonance, findStandingError, findLoadTorque,
                             findOutputClamped, findQuantizedOutput}) {
        if (std::optional<Finding> f = find(s))
            found.push_back(std::move(*f));
    }
    // A clamped oscillation puts its harmonics into the output: they are not resonances.
    if (found.size() >= 2 && found[0].kind == FindingKind::LimitCycle &&
        found[1].kind == FindingKind::Resonance) {
        const double harmonic = found[0].periodCycles / found[1].periodCycles;
        if (harmonic > 1.5 && std::abs(harmonic - std::round(harmonic)) < 0.1 * harmonic)
            found.erase(found.begin() + 1);
    }
    for (Finding &f : found)
        f.strength = std::isfinite(f.strength) ? std::min(f.strength, 1e6) : 0.0;
    std::stable_sort(found.begin(), found.end(),
                     [](const Finding &a, const Finding &b) { return a.strength > b.strength; });
    return found;
}

QString findingText(const Finding &f, double servoRateHz)
{
    QString text;
    switch (f.kind) {
    case FindingKind::LimitCycle:
        text = QStringLiteral("limit cycle of ±%1 counts %2 at the end of the run")
                   .arg(number(f.amplitudeCounts), frequencyText(f.periodCycles, servoRateHz));
        break;
    case FindingKind::Resonance:
        text = QStringLiteral("resonance %1, damping %2")
                   .arg(frequencyText(f.periodCycles, servoRateHz), number(f.damping));
        break;
    case FindingKind::StandingError:
        text = QStringLiteral("standing error of %1 counts at the end of the run")
                   .arg(signedNumber(f.amplitudeCounts));
        break;
    case FindingKind::LoadTorque:
        text = std::isfinite(f.share)
                   ? QStringLiteral("holds %1 output units at rest (%2 of max output)")
                         .arg(signedNumber(f.output), percent(f.share))
                   : QStringLiteral("holds %1 output units at rest").arg(signedNumber(f.output));
        break;
    case FindingKind::OutputClamped:
        text = QStringLiteral("output at its clamp for %1 of the run").arg(percent(f.share));
        break;
    case FindingKind::QuantizedOutput:
        text = QStringLiteral("output in steps of %1 units").arg(number(f.output));
        break;
    }
    return f.advice.isEmpty() ? text : text + QStringLiteral(": ") + f.advice;
}

QString findingKindName(FindingKind kind)
{
    switch (kind) {
    case FindingKind::LimitCycle:
        return QStringLiteral("limit_cycle");
    case FindingKind::Resonance:
        return QStringLiteral("resonance");
    case FindingKind::StandingError:
        return QStringLiteral("standing_error");
    case FindingKind::LoadTorque:
        return QStringLiteral("load_torque");
    case FindingKind::OutputClamped:
        return QStringLiteral("output_clamped");
    case FindingKind::QuantizedOutput:
        return QStringLiteral("quantized_output");
    }
    return QStringLiteral("unknown");
}

} // namespace velmor
