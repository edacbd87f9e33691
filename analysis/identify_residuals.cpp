#include "analysis/identify_fit.h"

#include <QStringList>

#include <algorithm>
#include <numeric>

// What a model leaves of the run, against the run's own noise.

namespace velmor {

using idfit::kQuantization;

namespace {

// The correlations' bound, in units of the white-noise 99 % bound (2.58 / sqrt(N), the
// normal distribution's two-sided 99 % point).
constexpr double kStructureBound = 1.0;
constexpr double kWhiteNoise99 = 2.58;
// Lags of the residual's autocorrelation in Identification::residualCorrelation, cycles.
constexpr int kResidualLags = 20;
// The motion ends with the last sample beyond this many tail spreads and a count from the
// tail's mean (beyond what the tail's own noise reaches); the moving part takes a fifth of that
// again, at least this many samples, for the settling.
constexpr double kMovingSpreads = 3;
constexpr size_t kMovingTailShare = 5;
constexpr size_t kMinMovingTail = 10;
// A model hunts as the run does when its limit cycle's amplitude is within this factor of the
// run's either way: a hunt's amplitude is one draw (torque noise and where in its count the
// shaft starts move it, bench/noise_bench.txt).
constexpr double kHuntAmplitudeFactor = 2;
// A hunt up to this many times the hold distance is the deadband's own (torque noise turned
// back at the deadband's edges: ±3 counts on the simulator's drives at the default gains,
// ±3.5 on the vertical one, bench/noise_bench.txt), noise whatever the model does; a larger
// one (the play's hunt with the integral, ±10 counts and more) has a mechanism the model must
// keep up.
constexpr double kDeadbandHuntFactor = 2;

double noiseFloorOf(double tailSpread)
{
    return std::sqrt(tailSpread * tailSpread + kQuantization * kQuantization);
}

} // namespace

namespace idfit {

double tailSpreadOf(const NoiseFigures &noise)
{
    return std::isfinite(noise.tailSpread) ? noise.tailSpread : 0.0;
}

size_t movingPartOf(const std::vector<double> &y, double spread)
{
    const size_t n = y.size();
    const size_t from = n - n / 3;
    const double mean =
        n > from ? std::accumulate(y.begin() + long(from), y.end(), 0.0) / double(n - from) : 0.0;
    const double band = kMovingSpreads * spread + 1;
    size_t last = 0;
    for (size_t k = 0; k < n; ++k)
        if (std::abs(y[k] - mean) > band)
            last = k;
    return std::min(n, last + std::max(last / kMovingTailShare, kMinMovingTail) + 1);
}

} // namespace idfit

namespace {

// The positions y as a step test to where they end (prediv 1, no deadband).
StepResponse runOf(const std::vector<double> &y, const std::vector<double> &u)
{
    StepResponse r;
    constexpr double limit = std::numeric_limits<int32_t>::max();
    const double end = y.empty() || !std::isfinite(y.back()) ? 0.0 : y.back();
    r.step = int32_t(std::clamp(std::round(end), -limit, limit));
    r.error.reserve(y.size());
    for (double v : y)
        r.error.push_back(double(r.step) - v);
    r.output = u;
    return r;
}

// The limit cycle of positions, measured as the run's.
NoiseFigures modelNoise(const StepResponse &run, const std::vector<double> &predicted, size_t n)
{
    std::vector<double> error(n);
    for (size_t k = 0; k < n; ++k)
        error[k] = double(run.step) - predicted[k];
    return measureNoise(error.data(), n, run.step, run.prediv, run.deadband);
}

bool huntsAlike(const NoiseFigures &model, const NoiseFigures &run)
{
    return model.limitCycle &&
           model.limitCycleAmplitude * kHuntAmplitudeFactor >= run.limitCycleAmplitude &&
           model.limitCycleAmplitude <= kHuntAmplitudeFactor * run.limitCycleAmplitude;
}

} // namespace

ResidualAnalysis analyzeResiduals(const std::vector<double> &y,
                                  const std::vector<double> &predicted,
                                  const std::vector<double> &u)
{
    const StepResponse run = runOf(y, u);
    const size_t n = std::min({y.size(), predicted.size(), u.size()});
    return analyzeResiduals(run, predicted, modelNoise(run, predicted, n));
}

ResidualAnalysis analyzeResiduals(const StepResponse &run, const std::vector<double> &predicted,
                                  const NoiseFigures &modelLoop)
{
    ResidualAnalysis a;
    const std::vector<double> &u = run.output;
    const size_t n = std::min({run.error.size(), predicted.size(), u.size()});
    if (n < 4)
        return a;
    std::vector<double> y(n);
    for (size_t k = 0; k < n; ++k)
        y[k] = stepPosition(run.step, run.error[k]);
    a.noise = measureNoise(run.error.data(), n, run.step, run.prediv, run.deadband);
    a.tailSpread = idfit::tailSpreadOf(a.noise);
    a.noiseFloor = noiseFloorOf(a.tailSpread);
    // A hunting tail is the run's noise where the model's own loop hunts alike (where in its
    // period the hunt is, is a draw no model follows) or where it is the deadband's hunt; a
    // model that does not keep up a larger hunt has missed what makes the axis hunt.
    const bool runHunts = loopHunts(a.noise, run.deadband);
    const bool mechanism =
        runHunts && a.noise.limitCycleAmplitude > kDeadbandHuntFactor * holdDistance(run.deadband);
    a.modelHunts = runHunts && huntsAlike(modelLoop, a.noise);
    // A tail that moves beyond the deadband's hunt without a period the detector accepts (a
    // slow hunt, fewer than three periods in the run) is the same question on its spread.
    const double wide = kDeadbandHuntFactor * holdDistance(run.deadband);
    const bool wideTail = !runHunts && a.tailSpread > wide &&
                          !(std::isfinite(modelLoop.tailSpread) &&
                            modelLoop.tailSpread * kHuntAmplitudeFactor >= a.tailSpread);
    const size_t m = idfit::movingPartOf(y, a.tailSpread);
    a.movingSamples = m;
    std::vector<double> r(m), out(u.begin(), u.begin() + long(m));
    double squares = 0;
    for (size_t k = 0; k < m; ++k) {
        r[k] = y[k] - predicted[k];
        squares += r[k] * r[k];
    }
    a.residualRms = std::sqrt(squares / double(m));
    // The correlations of the residual about its mean, each normalized by the lag-0 values.
    const auto centre = [](std::vector<double> &v) {
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
        double s = 0;
        for (double &x : v) {
            x -= mean;
            s += x * x;
        }
        return s;
    };
    const double rr = centre(r), uu = centre(out);
    const int lags = std::min<int>(ResidualAnalysis::Lags, int(m / 4));
    a.bound = kWhiteNoise99 / std::sqrt(double(m));
    a.autocorrelation = 0;
    a.crossCorrelation = 0;
    for (int lag = 0; lag <= lags; ++lag) {
        double c = 0, x = 0;
        for (size_t k = size_t(lag); k < m; ++k) {
            c += r[k] * r[k - size_t(lag)];
            x += r[k] * out[k - size_t(lag)];
        }
        const double ac = rr > 0 ? std::abs(c) / rr : 0.0;
        const double xc = rr > 0 && uu > 0 ? std::abs(x) / std::sqrt(rr * uu) : 0.0;
        if (lag > 0 && ac > a.autocorrelation) {
            a.autocorrelation = ac;
            a.autocorrelationLag = lag;
        }
        if (xc > a.crossCorrelation) {
            a.crossCorrelation = xc;
            a.crossCorrelationLag = lag;
        }
    }
    QStringList left;
    if (mechanism && !a.modelHunts)
        left << QStringLiteral("a hunt of ±%1 counts every %2 cycles that the model does not "
                               "keep up")
                    .arg(a.noise.limitCycleAmplitude, 0, 'f', 1)
                    .arg(a.noise.limitCyclePeriod, 0, 'f', 0);
    if (wideTail)
        left << QStringLiteral("a tail that moves %1 counts RMS where the model's own loop "
                               "moves %2")
                    .arg(a.tailSpread, 0, 'f', 1)
                    .arg(std::isfinite(modelLoop.tailSpread) ? modelLoop.tailSpread : 0.0, 0, 'f',
                         1);
    // Within twice what the encoder's steps leave by themselves the residual is those steps,
    // and correlated as they are where the shaft crawls through a count: the correlations
    // speak only above that.
    const bool structured = a.residualRms > ResidualAnalysis::ResidualFactor * kQuantization;
    if (a.residualRms > ResidualAnalysis::ResidualFactor * a.noiseFloor)
        left << QStringLiteral("a residual of %1 counts RMS over the motion against a noise "
                               "floor of %2")
                    .arg(a.residualRms, 0, 'f', 2)
                    .arg(a.noiseFloor, 0, 'f', 2);
    if (structured && a.autocorrelation > kStructureBound * a.bound)
        left << QStringLiteral("a slow motion the model misses (autocorrelation %1 at %2 "
                               "cycles, bound %3)")
                    .arg(a.autocorrelation, 0, 'f', 2)
                    .arg(a.autocorrelationLag)
                    .arg(kStructureBound * a.bound, 0, 'f', 2);
    if (structured && a.crossCorrelation > kStructureBound * a.bound)
        left << QStringLiteral("motion that follows the output (cross-correlation %1 at %2 "
                               "cycles, bound %3)")
                    .arg(a.crossCorrelation, 0, 'f', 2)
                    .arg(a.crossCorrelationLag)
                    .arg(kStructureBound * a.bound, 0, 'f', 2);
    a.explained = left.isEmpty();
    a.left = left.join(QLatin1String("; "));
    return a;
}

namespace idfit {

double residualCorrelationOf(const std::vector<double> &y, const std::vector<double> &predicted)
{
    const size_t n = y.size();
    std::vector<double> residual(n);
    for (size_t k = 0; k < n; ++k)
        residual[k] = y[k] - predicted[k];
    const double mean = std::accumulate(residual.begin(), residual.end(), 0.0) / double(n);
    double c0 = 0, worst = 0;
    for (double &r : residual) {
        r -= mean;
        c0 += r * r;
    }
    for (int lag = 1; lag <= kResidualLags && size_t(lag) < n; ++lag) {
        double c = 0;
        for (size_t k = size_t(lag); k < n; ++k)
            c += residual[k] * residual[k - size_t(lag)];
        worst = std::max(worst, std::abs(c));
    }
    return c0 > 0 ? worst / c0 : 0.0;
}

} // namespace idfit
} // namespace velmor
