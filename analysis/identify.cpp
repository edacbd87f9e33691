#include "analysis/identify.h"

#include "analysis/closed_loop.h"

#include <QStringList>

#include <Eigen/Dense>
#include <nlopt.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace velmor {

namespace {

// The encoder floors: the shaft is on average half a count past what it shows.
constexpr double kHalfCount = 0.5;
constexpr double kMinTau = 0.5, kMaxTau = 1e6;
constexpr int kTauScan = 16;
constexpr size_t kSearchSamples = 1500;
// Play and coupling the fit may choose: a fraction of a count to a few hundred counts, a
// coupling from far below the loop's frequencies to well below the cycle's Nyquist frequency
// (above that a "coupling" fits how the encoder is read within a cycle, not the mechanics).
constexpr double kMinPlay = 0.2, kMaxPlay = 200;
constexpr double kMinShare = 0.05, kMaxShare = 0.95;
constexpr double kMinCoupling = 0.05, kMaxCoupling = 1.2;
constexpr double kMinDamping = 0.005, kMaxDamping = 1.0;
constexpr int kResidualLags = 20;
constexpr double kCostTolerance = 1e-4;
// The encoder's quantization, counts RMS.
const double kQuantization = 1 / std::sqrt(12.0);
// The correlations' bound, in units of the white-noise 99 % bound.
constexpr double kStructureBound = 1.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
// An effect must explain at least this much of the squared residual per sample (counts^2):
// a quarter count rms, beyond what fitting the encoder's steps gives.
constexpr double kMinDropPerSample = 0.05;

// The fitted parameters, each on the scale the search moves it on.
// Speed: the share of a cycle the load pulled on the axis unheld before the first sample
// (0 to 1): a held axis starts at rest, a released one already moving with the load.
enum Param { Accel, Tau, Friction, Load, Speed, Play, Share, Coupling, Damping, ParamCount };
using Params = std::array<double, ParamCount>;

struct Structure {
    bool load = false, play = false, coupling = false;
};

std::vector<int> activeParams(const Structure &s)
{
    std::vector<int> active = {Accel, Tau, Friction};
    if (s.load)
        active.insert(active.end(), {Load, Speed});
    if (s.play)
        active.insert(active.end(), {Play, Share});
    if (s.coupling)
        active.insert(active.end(), {Share, Coupling, Damping});
    return active;
}

double logistic(double x)
{
    return 1 / (1 + std::exp(-x));
}

double logit(double p)
{
    return std::log(p / (1 - p));
}

DriveModel modelOf(const Params &x, int delay, const Structure &s)
{
    // The acceleration is what a short run shows best: K follows from it and tau.
    DriveModel m;
    m.tauCycles = std::exp(x[Tau]);
    m.k = std::exp(x[Accel]) / -std::expm1(-1.0 / m.tauCycles);
    m.delayCycles = delay;
    m.friction = std::max(x[Friction], 0.0);
    if (s.load)
        m.load = x[Load];
    if (s.play || s.coupling)
        m.motorShare = std::clamp(logistic(x[Share]), kMinShare, kMaxShare);
    if (s.play)
        m.backlash = std::clamp(std::exp(x[Play]), kMinPlay, kMaxPlay);
    if (s.coupling) {
        m.couplingRadPerCycle = std::clamp(std::exp(x[Coupling]), kMinCoupling, kMaxCoupling);
        m.couplingDamping = std::clamp(std::exp(x[Damping]), kMinDamping, kMaxDamping);
    }
    return m;
}

struct FitProblem {
    FitProblem(const StepResponse &r, const ControllerGains &g, const std::vector<double> &positions,
               double outputLimit, size_t samples)
        : run(&r), gains(&g), y(&positions), maxOutput(outputLimit), used(samples)
    {
    }
    const StepResponse *run;
    const ControllerGains *gains;
    const std::vector<double> *y;
    double maxOutput;
    size_t used;              // samples fitted: the run up to where it comes to rest
    int delay = 0;
    Structure structure;
    Params x{};               // the inactive parameters' values
    std::vector<int> active;  // what the search moves
    std::vector<double> yhat; // scratch, one per sample
};

// Model positions at the samples, plus half a count to compare with the floored y: where the
// regulator read the encoder. A streamed sample may read it anywhere in the cycle after that
// (up to the next reading): `matched` takes the position of that cycle nearest the sample, for
// the fit figure. (Fitted that loosely, the timing the run pins down would be lost.)
void simulate(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat,
              double speed = 0, bool matched = false)
{
    const StepResponse &run = *p.run;
    const std::vector<double> &y = *p.y;
    const size_t n = p.used;
    yhat.resize(n);
    const auto put = [&](size_t k, double read, double next) {
        yhat[k] = matched ? std::clamp(y[k] + kHalfCount, std::min(read, next),
                                       std::max(read, next))
                          : read;
    };
    if (run.prediv == 1) {
        // Open loop: every output the drive received is known.
        DriveState state(m, y[0] + kHalfCount, speed);
        for (size_t k = 0; k < n; ++k) {
            const double read = state.position();
            put(k, read, state.advance(run.output[k]));
        }
        return;
    }
    // Closed loop: the law makes the outputs between the samples.
    size_t k = 0;
    runClosedLoop(m, *p.gains, run.step, run.prediv, int64_t(n) * run.prediv, kHalfCount, speed,
                  false, [&](const LoopSample &s) { put(k++, s.positionRead, s.positionAfter); });
}

// The model driven by nothing but its load, from `speed` (open loop, prediv 1 only).
void simulateUndriven(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat,
                      double speed)
{
    yhat.resize(p.used);
    DriveState state(m, 0.0, speed);
    for (size_t k = 0; k < p.used; ++k) {
        yhat[k] = state.position();
        state.advance(0.0);
    }
}

double cost(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat,
            double speed = 0)
{
    simulate(p, m, yhat, speed);
    const std::vector<double> &y = *p.y;
    double s = 0;
    for (size_t k = 0; k < p.used; ++k) {
        const double r = y[k] + kHalfCount - yhat[k];
        s += r * r;
    }
    return std::isfinite(s) ? s : std::numeric_limits<double>::max();
}

double speedOf(const Params &x, const Structure &s)
{
    const double unheld = std::clamp(x[Speed], 0.0, 1.0);
    return s.load ? -std::exp(x[Accel]) * x[Load] * unheld : 0.0;
}

double costOf(FitProblem &p, const Params &x)
{
    return cost(p, modelOf(x, p.delay, p.structure), p.yhat, speedOf(x, p.structure));
}

double nloptCost(const std::vector<double> &v, std::vector<double> &, void *data)
{
    auto &p = *static_cast<FitProblem *>(data);
    Params x = p.x;
    for (size_t k = 0; k < p.active.size(); ++k)
        x[size_t(p.active[k])] = v[k];
    return costOf(p, x);
}

// A start from the per-sample coefficients v[j] = a v[j-1] + b u - c sgn v[j-1].
bool finishStart(const StepResponse &run, double aSample, double bSample, double c, double &accel,
                 double &tau, double &friction)
{
    if (!std::isfinite(aSample) || !std::isfinite(bSample) || !std::isfinite(c) || !(bSample > 0))
        return false;
    const double p = run.prediv;
    // Per sample to per cycle; quantization biases a low, so it is kept off 0 and 1.
    aSample = std::clamp(aSample, 0.05, 0.9999);
    const double a = std::pow(aSample, 1.0 / p);
    tau = std::clamp(-1.0 / std::log(a), kMinTau, kMaxTau);
    const double k = bSample / (1 - aSample) / p;
    accel = k * -std::expm1(-1.0 / tau);
    friction = std::max(c / bSample, 0.0);
    return std::isfinite(accel) && accel > 0;
}

// Least squares on the first differences: v[j] = a v[j-1] + b u[j-1-lag] - c sgn v[j-1],
// with v the motion per sample, so that the integrator's pole is fixed at 1.
bool leastSquaresStart(const StepResponse &run, const std::vector<double> &y, int lag,
                       bool withFriction, double &accel, double &tau, double &friction)
{
    const size_t n = y.size();
    const size_t first = size_t(std::max(2, lag + 1));
    if (n < first + 4)
        return false;
    const Eigen::Index rows = Eigen::Index(n - first);
    Eigen::MatrixXd A(rows, withFriction ? 3 : 2);
    Eigen::VectorXd rhs(rows);
    for (size_t j = first; j < n; ++j) {
        const double previous = y[j - 1] - y[j - 2];
        const long at = long(j) - 1 - lag;
        const Eigen::Index r = Eigen::Index(j - first);
        A(r, 0) = previous;
        A(r, 1) = at >= 0 ? run.output[size_t(at)] : 0.0;
        if (withFriction)
            A(r, 2) = previous > 0 ? -1.0 : previous < 0 ? 1.0 : 0.0;
        rhs(r) = y[j] - y[j - 1];
    }
    const Eigen::VectorXd theta = A.colPivHouseholderQr().solve(rhs);
    return finishStart(run, theta(0), theta(1), withFriction ? theta(2) : 0.0, accel, tau,
                       friction);
}

QString refusal(const StepResponse &run, const ControllerGains &gains,
                const IdentifyOptions &options, const std::vector<double> &y)
{
    const size_t n = run.error.size();
    if (run.step == 0)
        return QStringLiteral("zero step");
    if (run.prediv < 1)
        return QStringLiteral("prediv below 1");
    if (run.output.size() != n)
        return QStringLiteral("error and output sample counts differ");
    if (n < size_t(std::max(options.minSamples, 4)))
        return QStringLiteral("too few samples (%1, need %2)").arg(n).arg(options.minSamples);
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(run.error.begin(), run.error.end(), finite) ||
        !std::all_of(run.output.begin(), run.output.end(), finite))
        return QStringLiteral("non-finite sample");
    const double maxFault = std::isnan(run.maxFault) ? gains.maxFault : run.maxFault;
    if (std::any_of(run.error.begin(), run.error.end(),
                    [&](double e) { return std::abs(e) > maxFault; }))
        return QStringLiteral("run cut short by a fault");
    if (run.endedEarly)
        return QStringLiteral("run ended early");
    const double maxOutput = std::isnan(run.maxOutput) ? gains.maxOutput : run.maxOutput;
    const auto clamped = std::count_if(run.output.begin(), run.output.end(),
                                       [&](double u) { return std::abs(u) >= maxOutput; });
    if (double(clamped) > options.maxClampShare * double(n))
        return QStringLiteral("output clamped for most of the run (%1 %)")
            .arg(qRound(100.0 * double(clamped) / double(n)));
    const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    if (*hi - *lo < 2)
        return QStringLiteral("no motion");
    return {};
}

struct Fit {
    int delay = 0;
    Structure structure;
    Params x{};
    double cost = std::numeric_limits<double>::infinity();
};

class Fitter {
public:
    Fitter(FitProblem &problem, const IdentifyOptions &options)
        : p_(problem), options_(options)
    {
    }

    double evaluate(const Fit &f)
    {
        p_.delay = f.delay;
        p_.structure = f.structure;
        return costOf(p_, f.x);
    }

    // Local refinement of the structure's parameters from f.
    Fit refine(Fit f, int evaluations, double scale)
    {
        p_.delay = f.delay;
        p_.structure = f.structure;
        p_.active = activeParams(f.structure);
        p_.x = f.x;
        const double maxFriction = std::max(p_.maxOutput, 1.0);
        std::vector<double> lo, hi, step, v;
        for (int k : p_.active) {
            double l = 0, h = 0, s = 0;
            switch (k) {
            case Accel:
                l = f.x[Accel] - 8, h = f.x[Accel] + 8, s = 0.2;
                break;
            case Tau:
                l = std::log(kMinTau), h = std::log(kMaxTau), s = 0.5;
                break;
            case Friction:
                l = 0, h = maxFriction, s = std::max(0.02 * maxFriction, 0.5);
                break;
            case Load:
                l = -maxFriction, h = maxFriction, s = std::max(0.02 * maxFriction, 0.5);
                break;
            case Speed:
                l = 0, h = 1, s = 0.2;
                break;
            case Play:
                l = std::log(kMinPlay), h = std::log(kMaxPlay), s = 0.4;
                break;
            case Share:
                l = logit(kMinShare), h = logit(kMaxShare), s = 0.5;
                break;
            case Coupling:
                l = std::log(kMinCoupling), h = std::log(kMaxCoupling), s = 0.15;
                break;
            case Damping:
                l = std::log(kMinDamping), h = std::log(kMaxDamping), s = 0.5;
                break;
            }
            lo.push_back(l);
            hi.push_back(h);
            step.push_back(s * scale);
            v.push_back(std::clamp(f.x[size_t(k)], l, h));
        }
        // Gauss-Newton first where there is more than the rigid drive: the valleys of a
        // load or a play are narrow, and a simplex alone crawls along them. The simplex then
        // polishes where friction and play make the surface rough.
        const bool rigid = !f.structure.load && !f.structure.play && !f.structure.coupling;
        const int used = rigid ? 0 : levenbergMarquardt(v, lo, hi, evaluations / 2);
        nlopt::opt opt(nlopt::LN_SBPLX, unsigned(v.size()));
        opt.set_lower_bounds(lo);
        opt.set_upper_bounds(hi);
        opt.set_initial_step(step);
        opt.set_min_objective(nloptCost, &p_);
        // A ten-thousandth of the squared residual is far below what the encoder's steps put
        // in it.
        opt.set_xtol_rel(1e-4);
        opt.set_ftol_rel(kCostTolerance);
        opt.set_maxeval(std::max(evaluations - used, 10));
        double value = 0;
        try {
            opt.optimize(v, value);
        } catch (const std::exception &) {
            // NLopt gives up on a flat or odd surface; v still holds its best point.
        }
        for (size_t k = 0; k < p_.active.size(); ++k)
            f.x[size_t(p_.active[k])] = v[k];
        f.cost = evaluate(f);
        return f;
    }

    // Squared residual at v (the active parameters), the residuals into r.
    double residuals(const std::vector<double> &v, Eigen::VectorXd &r)
    {
        Params x = p_.x;
        for (size_t k = 0; k < p_.active.size(); ++k)
            x[size_t(p_.active[k])] = v[k];
        simulate(p_, modelOf(x, p_.delay, p_.structure), p_.yhat, speedOf(x, p_.structure));
        const std::vector<double> &y = *p_.y;
        r.resize(Eigen::Index(p_.used));
        for (size_t k = 0; k < p_.used; ++k)
            r(Eigen::Index(k)) = y[k] + kHalfCount - p_.yhat[k];
        const double c = r.squaredNorm();
        return std::isfinite(c) ? c : std::numeric_limits<double>::max();
    }

    // Levenberg-Marquardt within the box, forward-difference Jacobian; returns the
    // simulations it used.
    int levenbergMarquardt(std::vector<double> &v, const std::vector<double> &lo,
                           const std::vector<double> &hi, int budget)
    {
        const Eigen::Index dims = Eigen::Index(v.size());
        Eigen::VectorXd r, moved;
        double c = residuals(v, r);
        int spent = 1;
        double lambda = 1e-3;
        Eigen::MatrixXd jacobian(r.size(), dims);
        while (spent + dims + 1 <= budget) {
            for (Eigen::Index k = 0; k < dims; ++k) {
                std::vector<double> w = v;
                double h = 1e-4 * std::max(1.0, std::abs(v[size_t(k)]));
                if (w[size_t(k)] + h > hi[size_t(k)])
                    h = -h;
                w[size_t(k)] += h;
                residuals(w, moved);
                jacobian.col(k) = (r - moved) / h; // d yhat / dv
            }
            spent += int(dims);
            const Eigen::MatrixXd jtj = jacobian.transpose() * jacobian;
            const Eigen::VectorXd jtr = jacobian.transpose() * r;
            bool improved = false;
            while (spent < budget && lambda < 1e8) {
                Eigen::MatrixXd a = jtj;
                for (Eigen::Index k = 0; k < dims; ++k)
                    a(k, k) += lambda * std::max(jtj(k, k), 1e-12);
                const Eigen::VectorXd delta = a.ldlt().solve(jtr);
                std::vector<double> w = v;
                for (Eigen::Index k = 0; k < dims; ++k)
                    w[size_t(k)] = std::clamp(v[size_t(k)] + delta(k), lo[size_t(k)],
                                              hi[size_t(k)]);
                Eigen::VectorXd rw;
                const double cw = residuals(w, rw);
                ++spent;
                if (delta.allFinite() && cw < c) {
                    const double gain = (c - cw) / c;
                    v = w;
                    r = rw;
                    c = cw;
                    lambda = std::max(lambda / 4, 1e-9);
                    improved = gain > 1e-7;
                    break;
                }
                lambda *= 8;
            }
            if (!improved)
                break;
        }
        return spent;
    }

    // The best of a few starts of one structure, each refined (the best two of them).
    Fit best(std::vector<Fit> starts, int evaluations)
    {
        for (Fit &s : starts)
            s.cost = evaluate(s);
        std::sort(starts.begin(), starts.end(),
                  [](const Fit &a, const Fit &b) { return a.cost < b.cost; });
        Fit winner;
        for (size_t k = 0; k < std::min<size_t>(starts.size(), 2); ++k) {
            const Fit r = refine(starts[k], evaluations, 1.0);
            if (r.cost < winner.cost)
                winner = r;
        }
        return winner;
    }

    bool hinted(std::initializer_list<FindingKind> kinds) const
    {
        return std::any_of(kinds.begin(), kinds.end(), [&](FindingKind kind) {
            return std::find(options_.hints.begin(), options_.hints.end(), kind) !=
                   options_.hints.end();
        });
    }

private:
    FitProblem &p_;
    const IdentifyOptions &options_;
};

double fitPercent(const std::vector<double> &y, const std::vector<double> &yhat)
{
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / double(y.size());
    double spread = 0, residual = 0;
    for (size_t k = 0; k < y.size(); ++k) {
        spread += (y[k] - mean) * (y[k] - mean);
        residual += (y[k] - yhat[k]) * (y[k] - yhat[k]);
    }
    return 100.0 * (1.0 - std::sqrt(residual / spread));
}

// The settled tail's spread: RMS about its mean over the last third of the run.
// (To move to analysis/noise.h once its measureNoise lands.)
double tailSpreadOf(const std::vector<double> &y)
{
    const size_t n = y.size();
    const size_t from = n - n / 3;
    if (n - from < 2)
        return 0.0;
    const double mean = std::accumulate(y.begin() + long(from), y.end(), 0.0) / double(n - from);
    double s = 0;
    for (size_t k = from; k < n; ++k)
        s += (y[k] - mean) * (y[k] - mean);
    return std::sqrt(s / double(n - from));
}

// Where the motion ends: a while after the last sample beyond the tail's spread (and a
// count) from the tail's mean.
size_t movingPartOf(const std::vector<double> &y, double spread)
{
    const size_t n = y.size();
    const size_t from = n - n / 3;
    const double mean =
        n > from ? std::accumulate(y.begin() + long(from), y.end(), 0.0) / double(n - from) : 0.0;
    const double band = 3 * spread + 1;
    size_t last = 0;
    for (size_t k = 0; k < n; ++k)
        if (std::abs(y[k] - mean) > band)
            last = k;
    return std::min(n, last + std::max<size_t>(last / 5, 10) + 1);
}

double noiseFloorOf(double tailSpread)
{
    return std::sqrt(tailSpread * tailSpread + kQuantization * kQuantization);
}

} // namespace

ResidualAnalysis analyzeResiduals(const std::vector<double> &y,
                                  const std::vector<double> &predicted,
                                  const std::vector<double> &u)
{
    ResidualAnalysis a;
    const size_t n = std::min({y.size(), predicted.size(), u.size()});
    if (n < 4)
        return a;
    const std::vector<double> run(y.begin(), y.begin() + long(n));
    a.tailSpread = tailSpreadOf(run);
    a.noiseFloor = noiseFloorOf(a.tailSpread);
    const size_t m = movingPartOf(run, a.tailSpread);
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
    a.bound = 2.58 / std::sqrt(double(m));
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

QString driveEffectName(DriveEffect effect)
{
    switch (effect) {
    case DriveEffect::LoadTorque:
        return QStringLiteral("load torque");
    case DriveEffect::Backlash:
        return QStringLiteral("backlash");
    case DriveEffect::Coupling:
        return QStringLiteral("compliant coupling");
    }
    return {};
}

QString keptEffectsText(const Identification &id)
{
    QStringList kept;
    const DriveModel &m = id.model;
    for (const EffectTrial &t : id.effects) {
        if (!t.kept)
            continue;
        switch (t.effect) {
        case DriveEffect::LoadTorque:
            kept << QStringLiteral("%1 %2 output units")
                        .arg(driveEffectName(t.effect))
                        .arg(m.load, 0, 'f', 1);
            break;
        case DriveEffect::Backlash:
            kept << QStringLiteral("%1 %2 counts")
                        .arg(driveEffectName(t.effect))
                        .arg(m.backlash, 0, 'f', 1);
            break;
        case DriveEffect::Coupling:
            kept << QStringLiteral("%1 %2 rad/cycle (damping %3)")
                        .arg(driveEffectName(t.effect))
                        .arg(m.couplingRadPerCycle, 0, 'f', 3)
                        .arg(m.couplingDamping, 0, 'f', 3);
            break;
        }
    }
    return kept.join(QLatin1String(", "));
}

Identification identifyDrive(const StepResponse &run, const ControllerGains &applied,
                             const IdentifyOptions &options)
{
    Identification id;
    const size_t n = run.error.size();
    id.position.resize(n);
    for (size_t k = 0; k < n; ++k)
        id.position[k] = stepPosition(run.step, run.error[k]);
    id.reason = refusal(run, applied, options, id.position);
    if (!id.reason.isEmpty()) {
        id.position.clear();
        return id;
    }
    const std::vector<double> &y = id.position;

    const double maxOutput =
        std::abs(std::isnan(run.maxOutput) ? applied.maxOutput : run.maxOutput);
    // A long run spends most of its samples at rest, which adds little but time: the fit
    // stops a while after the last output, the fit figure covers the whole run.
    size_t lastActive = 0;
    for (size_t k = 0; k < n; ++k)
        if (run.output[k] != 0)
            lastActive = k;
    const size_t used = std::min(
        n, std::max(lastActive + std::max<size_t>(lastActive / 5, 50), size_t(options.minSamples)));
    // Starts and the search run on the first part of a long run, which holds its motion.
    FitProblem problem(run, applied, y, std::max(maxOutput, 1.0), std::min(used, kSearchSamples));
    Fitter fitter(problem, options);
    const int maxDelay = std::clamp(options.maxDelay, 0, DriveModel::MaxDelay);
    const double maxFriction = problem.maxOutput;

    // Starting points of the rigid drive for every delay, each with its cost, with and
    // without a load.
    std::vector<Fit> starts, loadStarts;
    const auto addStart = [&](int delay, double accel, double tau, double friction,
                              double load) {
        if (!(accel > 0) || !std::isfinite(accel))
            return;
        Fit f;
        f.delay = delay;
        f.x[Accel] = std::log(accel);
        f.x[Tau] = std::log(std::clamp(tau, kMinTau, kMaxTau));
        f.x[Friction] = std::clamp(friction, 0.0, 0.3 * maxFriction);
        f.x[Load] = load;
        f.structure.load = load != 0;
        f.cost = fitter.evaluate(f);
        (load != 0 ? loadStarts : starts).push_back(f);
    };
    for (int delay = 0; delay <= maxDelay; ++delay) {
        // Sampled runs show no delay in the differences; the refinement finds it.
        const int lag = run.prediv == 1 ? delay : 0;
        double accel = 0, tau = 0, friction = 0;
        if (leastSquaresStart(run, y, lag, true, accel, tau, friction))
            addStart(delay, accel, tau, friction, 0.0);
        if (leastSquaresStart(run, y, lag, false, accel, tau, friction))
            addStart(delay, accel, tau, 0.0, 0.0);
        if (run.prediv == 1) {
            // For a given tau, friction and load the motion scales with the acceleration
            // (both enter as b (u - L - F sgn v), and when the shaft sticks does not depend on
            // b), so the best acceleration comes in closed form and a coarse scan is cheap.
            problem.delay = delay;
            const auto scan = [&](double f, double load) {
                for (int k = 0; k < kTauScan; ++k) {
                    const double t = std::exp(k * std::log(1e5) / (kTauScan - 1));
                    Params x{};
                    x[Tau] = std::log(t);
                    x[Friction] = f;
                    x[Load] = load;
                    Structure st;
                    st.load = load != 0;
                    simulate(problem, modelOf(x, delay, st), problem.yhat);
                    double num = 0, den = 0;
                    for (size_t j = 0; j < problem.used; ++j) {
                        const double phi = problem.yhat[j] - problem.yhat[0];
                        num += phi * (y[j] - y[0]);
                        den += phi * phi;
                    }
                    if (den > 0)
                        addStart(delay, num / den, t, f, load);
                }
            };
            for (double frictionShare : {0.0, 0.005, 0.01, 0.02, 0.04, 0.08, 0.15, 0.3})
                scan(frictionShare * maxFriction, 0.0);
            if (options.effects) {
                // Without friction the motion is linear in the acceleration b, in b times the
                // load and in the starting speed: all three in closed form for each tau, and
                // tau by a scan and a golden section (a load makes the fit sharp in tau).
                Eigen::Vector3d theta;
                const auto projected = [&](double t) {
                    Params x{};
                    x[Tau] = std::log(t);
                    Structure st;
                    st.load = true;
                    std::vector<double> byOutput, byLoad, bySpeed;
                    simulate(problem, modelOf(x, delay, st), byOutput); // b = 1
                    x[Load] = -1;
                    simulateUndriven(problem, modelOf(x, delay, st), byLoad, 0.0);
                    x[Load] = 0;
                    simulateUndriven(problem, modelOf(x, delay, st), bySpeed, 1.0);
                    const Eigen::Index rows = Eigen::Index(problem.used);
                    Eigen::MatrixXd a(rows, 3);
                    Eigen::VectorXd rhs(rows);
                    for (Eigen::Index j = 0; j < rows; ++j) {
                        const size_t i = size_t(j);
                        a(j, 0) = byOutput[i] - byOutput[0];
                        a(j, 1) = byLoad[i] - byLoad[0];
                        a(j, 2) = bySpeed[i] - bySpeed[0];
                        rhs(j) = y[i] - y[0];
                    }
                    theta = a.colPivHouseholderQr().solve(rhs);
                    const double r = (a * theta - rhs).squaredNorm();
                    return theta.allFinite() && std::isfinite(r) ? r : kInf;
                };
                double bestTau = 0, bestResidual = kInf;
                for (int k = 0; k < kTauScan; ++k) {
                    const double t = std::exp(k * std::log(1e5) / (kTauScan - 1));
                    const double r = projected(t);
                    if (r < bestResidual) {
                        bestResidual = r;
                        bestTau = t;
                    }
                }
                if (bestTau > 0) {
                    const double cell = std::log(1e5) / (kTauScan - 1);
                    double lo = std::log(bestTau) - cell, hi = std::log(bestTau) + cell;
                    const double golden = 0.5 * (std::sqrt(5.0) - 1);
                    double c = hi - golden * (hi - lo), d = lo + golden * (hi - lo);
                    double fc = projected(std::exp(c)), fd = projected(std::exp(d));
                    for (int k = 0; k < 24; ++k) {
                        if (fc < fd) {
                            hi = d, d = c, fd = fc;
                            c = hi - golden * (hi - lo);
                            fc = projected(std::exp(c));
                        } else {
                            lo = c, c = d, fc = fd;
                            d = lo + golden * (hi - lo);
                            fd = projected(std::exp(d));
                        }
                    }
                    const double t = std::exp(0.5 * (lo + hi));
                    if (std::isfinite(projected(t)) && theta(0) > 0) {
                        // theta = (b, -b L, starting speed)
                        Fit f;
                        f.delay = delay;
                        f.structure.load = true;
                        f.x[Accel] = std::log(theta(0));
                        f.x[Tau] = std::log(std::clamp(t, kMinTau, kMaxTau));
                        f.x[Load] = std::clamp(-theta(1) / theta(0), -maxFriction, maxFriction);
                        f.x[Speed] =
                            theta(1) != 0 ? std::clamp(theta(2) / theta(1), 0.0, 1.0) : 0.0;
                        f.cost = fitter.evaluate(f);
                        loadStarts.push_back(f);
                    }
                }
            }
        }
    }
    if (starts.empty())
        addStart(0, 1e-3, 100, 0, 0);
    const auto byCost = [](const Fit &a, const Fit &b) { return a.cost < b.cost; };
    std::sort(starts.begin(), starts.end(), byCost);
    std::sort(loadStarts.begin(), loadStarts.end(), byCost);
    // For each of the two best delays its best start and its best start without friction:
    // friction makes local minima that a start on the other side avoids.
    std::vector<Fit> chosen;
    std::vector<int> delays;
    for (const Fit &st : starts) {
        if (std::find(delays.begin(), delays.end(), st.delay) == delays.end())
            delays.push_back(st.delay);
        if (delays.size() == 2)
            break;
    }
    for (int delay : delays) {
        bool any = false, frictionless = false;
        for (const Fit &st : starts) {
            if (st.delay != delay)
                continue;
            if (!any || (!frictionless && st.x[Friction] == 0)) {
                chosen.push_back(st);
                frictionless = frictionless || st.x[Friction] == 0;
                any = true;
            }
            if (frictionless)
                break;
        }
    }
    std::vector<Fit> fits; // every refined fit, for the models that fit about as well
    Fit rigid;
    for (const Fit &st : chosen) {
        const Fit r = fitter.refine(st, options.maxEvaluations, 1.0);
        fits.push_back(r);
        if (r.cost < rigid.cost)
            rigid = r;
    }

    // The effects, each from the best model so far, kept when they pay.
    const auto fitOf = [&](const Fit &f) {
        std::vector<double> yhat;
        problem.delay = f.delay;
        problem.structure = f.structure;
        simulate(problem, modelOf(f.x, f.delay, f.structure), yhat, speedOf(f.x, f.structure),
                 true);
        yhat.resize(problem.used);
        for (double &v : yhat)
            v -= kHalfCount;
        return fitPercent(std::vector<double>(y.begin(), y.begin() + long(problem.used)), yhat);
    };
    // The residual a fit leaves over the motion.
    const size_t moving = movingPartOf(y, tailSpreadOf(y));
    const auto movingRms = [&](const Fit &f) {
        std::vector<double> yhat;
        problem.delay = f.delay;
        problem.structure = f.structure;
        simulate(problem, modelOf(f.x, f.delay, f.structure), yhat, speedOf(f.x, f.structure),
                 true);
        const size_t m = std::min(moving, yhat.size());
        double s = 0;
        for (size_t k = 0; k < m; ++k)
            s += (y[k] + kHalfCount - yhat[k]) * (y[k] + kHalfCount - yhat[k]);
        return m > 0 ? std::sqrt(s / double(m)) : 0.0;
    };
    Fit best = rigid;
    const int effectEvaluations = options.maxEvaluations * 2;
    const auto tryEffect = [&](DriveEffect effect, const Fit &with,
                               std::initializer_list<FindingKind> hint) {
        // The same fit without the effect, refined as hard: what the effect adds, not what a
        // longer search found.
        Fit without = with;
        without.structure = best.structure;
        if (!without.structure.load)
            without.x[Load] = without.x[Speed] = 0;
        without = fitter.refine(without, effectEvaluations, 0.5);
        fits.push_back(without);
        if (without.cost < best.cost)
            best = without;
        EffectTrial trial;
        trial.effect = effect;
        trial.fitWithoutPct = fitOf(best);
        trial.fitWithPct = fitOf(with);
        trial.model = modelOf(with.x, with.delay, with.structure);
        // Markedly better, by more than fitting the encoder's steps could give, and only
        // where the model without it leaves more than those steps over the motion. (Not the
        // tail's spread: a tail that hunts is the drive's own motion, which an effect may be.)
        const double scale = fitter.hinted(hint) ? 0.5 : 1.0;
        trial.kept = with.cost <= (1 - scale * options.minCostDrop) * best.cost &&
                     best.cost - with.cost >= scale * kMinDropPerSample * double(problem.used) &&
                     movingRms(best) > ResidualAnalysis::ResidualFactor * kQuantization;
        id.effects.push_back(trial);
        fits.push_back(with);
        if (trial.kept)
            best = with;
        return trial.kept;
    };
    if (options.effects) {
        // A load: from the best scanned starts with one, and from the rigid fit.
        std::vector<Fit> withLoad(loadStarts.begin(),
                                  loadStarts.begin() + long(std::min<size_t>(loadStarts.size(), 2)));
        for (double share : {-0.05, 0.05}) {
            Fit f = best;
            f.structure.load = true;
            f.x[Load] = share * maxFriction;
            withLoad.push_back(f);
        }
        tryEffect(DriveEffect::LoadTorque, fitter.best(withLoad, effectEvaluations),
                  {FindingKind::LoadTorque, FindingKind::StandingError});

        // Play or a coupling: motor and load apart, whichever fits better.
        std::vector<Fit> playStarts, couplingStarts;
        for (double share : {0.25, 0.6}) {
            for (double play : {1.0, 2.0, 4.0, 8.0, 16.0}) {
                Fit f = best;
                f.structure.play = true;
                f.x[Share] = logit(share);
                f.x[Play] = std::log(play);
                playStarts.push_back(f);
            }
            for (double w : {0.12, 0.18, 0.26, 0.36, 0.5, 0.7, 0.95}) {
                Fit f = best;
                f.structure.coupling = true;
                f.x[Share] = logit(share);
                f.x[Coupling] = std::log(w);
                f.x[Damping] = std::log(0.1);
                couplingStarts.push_back(f);
            }
        }
        const Fit withPlay = fitter.best(playStarts, effectEvaluations);
        const Fit withCoupling = fitter.best(couplingStarts, effectEvaluations);
        const bool playFirst = withPlay.cost <= withCoupling.cost;
        const Fit base = best;
        if (!tryEffect(playFirst ? DriveEffect::Backlash : DriveEffect::Coupling,
                       playFirst ? withPlay : withCoupling,
                       {playFirst ? FindingKind::LimitCycle : FindingKind::Resonance})) {
            best = base;
            tryEffect(playFirst ? DriveEffect::Coupling : DriveEffect::Backlash,
                      playFirst ? withCoupling : withPlay,
                      {playFirst ? FindingKind::Resonance : FindingKind::LimitCycle});
        } else {
            // Reported beside the kept one, never kept with it.
            EffectTrial other;
            other.effect = playFirst ? DriveEffect::Coupling : DriveEffect::Backlash;
            other.fitWithoutPct = fitOf(base);
            other.fitWithPct = fitOf(playFirst ? withCoupling : withPlay);
            other.model = modelOf((playFirst ? withCoupling : withPlay).x, base.delay,
                                  (playFirst ? withCoupling : withPlay).structure);
            id.effects.push_back(other);
            fits.push_back(playFirst ? withCoupling : withPlay);
        }
        if (!best.structure.load && (best.structure.play || best.structure.coupling)) {
            // A load may only show once the two masses are in the model.
            std::vector<Fit> again;
            for (double share : {-0.25, -0.1, 0.1, 0.25}) {
                Fit f = best;
                f.structure.load = true;
                f.x[Load] = share * maxFriction;
                again.push_back(f);
            }
            tryEffect(DriveEffect::LoadTorque, fitter.best(again, effectEvaluations),
                      {FindingKind::LoadTorque, FindingKind::StandingError});
        }
    }

    if (problem.used < used) {
        // The search ran on the first part of a long run; the whole of it has the last word.
        problem.used = used;
        best = fitter.refine(best, options.maxEvaluations / 4, 0.1);
        for (Fit &f : fits)
            f.cost = fitter.evaluate(f);
    }
    const DriveModel model = modelOf(best.x, best.delay, best.structure);
    if (!model.valid()) {
        id.reason = QStringLiteral("no model fits");
        return id;
    }
    id.model = model;

    // Models that fit about as well: the other fits within the bound, and steps from the
    // best along the directions its cost rises slowest (Gauss-Newton on the residuals).
    double spreadUsed = 0;
    {
        const double mean =
            std::accumulate(y.begin(), y.begin() + long(problem.used), 0.0) / double(problem.used);
        for (size_t k = 0; k < problem.used; ++k)
            spreadUsed += (y[k] - mean) * (y[k] - mean);
    }
    const double within = std::sqrt(best.cost) + options.alikeFitPoints / 100 * std::sqrt(spreadUsed);
    const double bound = std::max((1 + options.alikeCost) * best.cost, within * within);
    for (const Fit &f : fits) {
        const DriveModel m = modelOf(f.x, f.delay, f.structure);
        if (f.cost <= bound && f.cost > best.cost && m.valid())
            id.alike.push_back(m);
    }
    {
        problem.delay = best.delay;
        problem.structure = best.structure;
        const std::vector<int> active = activeParams(best.structure);
        std::vector<double> base;
        simulate(problem, model, base, speedOf(best.x, best.structure));
        const Eigen::Index rows = Eigen::Index(problem.used), cols = Eigen::Index(active.size());
        Eigen::MatrixXd jacobian(rows, cols);
        for (Eigen::Index c = 0; c < cols; ++c) {
            Params x = best.x;
            const double h = 1e-3 * std::max(1.0, std::abs(x[size_t(active[size_t(c)])]));
            x[size_t(active[size_t(c)])] += h;
            std::vector<double> moved;
            simulate(problem, modelOf(x, best.delay, best.structure), moved,
                     speedOf(x, best.structure));
            for (Eigen::Index r = 0; r < rows; ++r)
                jacobian(r, c) = (moved[size_t(r)] - base[size_t(r)]) / h;
        }
        const Eigen::MatrixXd hessian = jacobian.transpose() * jacobian;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(hessian);
        if (eig.info() == Eigen::Success) {
            for (Eigen::Index c = 0; c < cols; ++c) {
                const double lambda = std::max(eig.eigenvalues()(c), 1e-12);
                double reach = std::sqrt((bound - best.cost) / lambda);
                for (double sign : {-1.0, 1.0}) {
                    // The cost is not quadratic far out: halve until the step fits alike.
                    for (int tries = 0; tries < 6; ++tries, reach *= 0.5) {
                        Fit f = best;
                        for (Eigen::Index r = 0; r < cols; ++r)
                            f.x[size_t(active[size_t(r)])] +=
                                sign * reach * eig.eigenvectors()(r, c);
                        const DriveModel m = modelOf(f.x, f.delay, f.structure);
                        if (m.valid() && fitter.evaluate(f) <= bound) {
                            id.alike.push_back(m);
                            break;
                        }
                    }
                }
            }
        }
    }

    problem.used = n;
    problem.delay = best.delay;
    problem.structure = best.structure;
    id.startSpeed = speedOf(best.x, best.structure);
    simulate(problem, model, id.predicted, id.startSpeed, true);
    for (double &v : id.predicted)
        v -= kHalfCount;
    id.fitPct = fitPercent(y, id.predicted);
    for (EffectTrial &trial : id.effects) {
        if (!trial.kept)
            continue;
        // The figures of the run as a whole.
        DriveModel without = model;
        if (trial.effect == DriveEffect::LoadTorque)
            without.load = 0;
        else
            without.motorShare = 1;
        trial.fitWithPct = id.fitPct;
        std::vector<double> yhat;
        simulate(problem, without, yhat,
                 trial.effect == DriveEffect::LoadTorque ? 0.0 : speedOf(best.x, best.structure),
                 true);
        for (double &v : yhat)
            v -= kHalfCount;
        trial.fitWithoutPct = fitPercent(y, yhat);
    }
    // Is what is left noise? The residual's autocorrelation over the first lags.
    std::vector<double> residual(n);
    for (size_t k = 0; k < n; ++k)
        residual[k] = y[k] - id.predicted[k];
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
    id.residualCorrelation = c0 > 0 ? worst / c0 : 0.0;
    id.residuals = analyzeResiduals(y, id.predicted, run.output);
    id.ok = true;
    return id;
}

double modelFitPct(const StepResponse &run, const ControllerGains &applied,
                   const DriveModel &model, double startSpeed)
{
    const size_t n = run.error.size();
    std::vector<double> y(n);
    for (size_t k = 0; k < n; ++k)
        y[k] = stepPosition(run.step, run.error[k]);
    if (!refusal(run, applied, {}, y).isEmpty() || !model.valid())
        return std::numeric_limits<double>::quiet_NaN();
    FitProblem problem(run, applied, y, 1.0, n);
    std::vector<double> yhat;
    simulate(problem, model, yhat, startSpeed, true);
    for (double &v : yhat)
        v -= kHalfCount;
    return fitPercent(y, yhat);
}

} // namespace velmor
