#include "analysis/identify_fit.h"

#include "analysis/closed_loop.h"

#include <Eigen/Dense>
#include <nlopt.hpp>

#include <algorithm>
#include <numeric>

// The model's simulation of the run and the local refinement of its parameters.

namespace velmor {
namespace idfit {

namespace {

// The refinement stops when a step moves the parameters by less than this share, or the
// squared residual by less than this share: a ten-thousandth is far below what the encoder's
// steps put in it.
constexpr double kParamTolerance = 1e-4;
constexpr double kCostTolerance = 1e-4;
// The simplex polishes with at least this many simulations whatever Levenberg-Marquardt spent.
constexpr int kMinSimplexEvaluations = 10;
// Levenberg-Marquardt: the Jacobian's forward-difference step (of the parameter, or of 1 for
// a small one), the damping's start and range (Marquardt's usual 1e-3 start; beyond 1e8 the
// step is nil), the floor under the Hessian's diagonal, and the share an improvement must
// take off the squared residual to go on.
constexpr double kJacobianStep = 1e-4;
constexpr double kStartLambda = 1e-3, kMinLambda = 1e-9, kMaxLambda = 1e8;
constexpr double kDiagonalFloor = 1e-12;
constexpr double kMinGain = 1e-7;

double logistic(double x)
{
    return 1 / (1 + std::exp(-x));
}

// The parameters with the search's values v of the active ones.
Params paramsAt(const FitProblem &p, const std::vector<double> &v)
{
    Params x = p.x;
    for (size_t k = 0; k < p.active.size(); ++k)
        x[size_t(p.active[k])] = v[k];
    return x;
}

// The search's objective: the squared residual of the model at x, read where the regulator
// read the encoder.
double costOf(FitProblem &p, const Params &x)
{
    simulate(p, modelOf(x, p.delay, p.structure), p.yhat, speedOf(x, p.structure));
    const std::vector<double> &y = *p.y;
    double s = 0;
    for (size_t k = 0; k < p.used; ++k) {
        const double r = y[k] + kHalfCount - p.yhat[k];
        s += r * r;
    }
    return std::isfinite(s) ? s : std::numeric_limits<double>::max();
}

double nloptCost(const std::vector<double> &v, std::vector<double> &, void *data)
{
    auto &p = *static_cast<FitProblem *>(data);
    return costOf(p, paramsAt(p, v));
}

// The same residuals one by one into r, for Levenberg-Marquardt; returns their square sum.
double residuals(FitProblem &p, const std::vector<double> &v, Eigen::VectorXd &r)
{
    const Params x = paramsAt(p, v);
    simulate(p, modelOf(x, p.delay, p.structure), p.yhat, speedOf(x, p.structure));
    const std::vector<double> &y = *p.y;
    r.resize(Eigen::Index(p.used));
    for (size_t k = 0; k < p.used; ++k)
        r(Eigen::Index(k)) = y[k] + kHalfCount - p.yhat[k];
    const double c = r.squaredNorm();
    return std::isfinite(c) ? c : std::numeric_limits<double>::max();
}

} // namespace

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

// Model positions at the samples, plus half a count to compare with the floored y: where the
// regulator read the encoder. A streamed sample may read it anywhere in the cycle after that
// (up to the next reading): `matched` takes the position of that cycle nearest the sample, for
// the fit figure. (Fitted that loosely, the timing the run pins down would be lost.)
void simulate(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat, double speed,
              bool matched)
{
    const StepResponse &run = *p.run;
    const std::vector<double> &y = *p.y;
    const size_t n = p.used;
    yhat.resize(n);
    const auto put = [&](size_t k, double read, double next) {
        yhat[k] = matched
                      ? std::clamp(y[k] + kHalfCount, std::min(read, next), std::max(read, next))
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

double speedOf(const Params &x, const Structure &s)
{
    const double unheld = std::clamp(x[Speed], 0.0, 1.0);
    return s.load ? -std::exp(x[Accel]) * x[Load] * unheld : 0.0;
}

Reading readModel(const FitProblem &p, const DriveModel &m, double speed, size_t moving)
{
    Reading r;
    std::vector<double> &yhat = r.position;
    simulate(p, m, yhat, speed, true);
    const std::vector<double> &y = *p.y;
    const size_t n = std::min(moving, yhat.size());
    double s = 0;
    for (size_t k = 0; k < n; ++k)
        s += (y[k] + kHalfCount - yhat[k]) * (y[k] + kHalfCount - yhat[k]);
    r.movingRms = n > 0 ? std::sqrt(s / double(n)) : 0.0;
    for (double &v : yhat)
        v -= kHalfCount;
    r.fitPct = fitPercent(y, yhat, yhat.size());
    return r;
}

double fitPercent(const std::vector<double> &y, const std::vector<double> &yhat, size_t n)
{
    const double mean = std::accumulate(y.begin(), y.begin() + long(n), 0.0) / double(n);
    double spread = 0, residual = 0;
    for (size_t k = 0; k < n; ++k) {
        spread += (y[k] - mean) * (y[k] - mean);
        residual += (y[k] - yhat[k]) * (y[k] - yhat[k]);
    }
    return 100.0 * (1.0 - std::sqrt(residual / spread));
}

double Fitter::evaluate(const Fit &f)
{
    p_.delay = f.delay;
    p_.structure = f.structure;
    return costOf(p_, f.x);
}

Fit Fitter::refine(Fit f, int evaluations, double scale)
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
    const int used = f.structure.rigid() ? 0 : levenbergMarquardt(v, lo, hi, evaluations / 2);
    nlopt::opt opt(nlopt::LN_SBPLX, unsigned(v.size()));
    opt.set_lower_bounds(lo);
    opt.set_upper_bounds(hi);
    opt.set_initial_step(step);
    opt.set_min_objective(nloptCost, &p_);
    opt.set_xtol_rel(kParamTolerance);
    opt.set_ftol_rel(kCostTolerance);
    opt.set_maxeval(std::max(evaluations - used, kMinSimplexEvaluations));
    double value = 0;
    bool found = false;
    try {
        opt.optimize(v, value);
        found = true;
    } catch (const std::exception &) {
        // NLopt gives up on a flat or odd surface; v still holds its best point.
    }
    for (size_t k = 0; k < p_.active.size(); ++k)
        f.x[size_t(p_.active[k])] = v[k];
    // NLopt's value is the cost at its best point, as evaluate would compute it.
    f.cost = found ? value : evaluate(f);
    return f;
}

// Levenberg-Marquardt within the box, forward-difference Jacobian; returns the
// simulations it used.
int Fitter::levenbergMarquardt(std::vector<double> &v, const std::vector<double> &lo,
                               const std::vector<double> &hi, int budget)
{
    const Eigen::Index dims = Eigen::Index(v.size());
    Eigen::VectorXd r, moved;
    double c = residuals(p_, v, r);
    int spent = 1;
    double lambda = kStartLambda;
    Eigen::MatrixXd jacobian(r.size(), dims);
    while (spent + dims + 1 <= budget) {
        for (Eigen::Index k = 0; k < dims; ++k) {
            std::vector<double> w = v;
            double h = kJacobianStep * std::max(1.0, std::abs(v[size_t(k)]));
            if (w[size_t(k)] + h > hi[size_t(k)])
                h = -h;
            w[size_t(k)] += h;
            residuals(p_, w, moved);
            jacobian.col(k) = (r - moved) / h; // d yhat / dv
        }
        spent += int(dims);
        const Eigen::MatrixXd jtj = jacobian.transpose() * jacobian;
        const Eigen::VectorXd jtr = jacobian.transpose() * r;
        bool improved = false;
        while (spent < budget && lambda < kMaxLambda) {
            Eigen::MatrixXd a = jtj;
            for (Eigen::Index k = 0; k < dims; ++k)
                a(k, k) += lambda * std::max(jtj(k, k), kDiagonalFloor);
            const Eigen::VectorXd delta = a.ldlt().solve(jtr);
            std::vector<double> w = v;
            for (Eigen::Index k = 0; k < dims; ++k)
                w[size_t(k)] = std::clamp(v[size_t(k)] + delta(k), lo[size_t(k)], hi[size_t(k)]);
            Eigen::VectorXd rw;
            const double cw = residuals(p_, w, rw);
            ++spent;
            if (delta.allFinite() && cw < c) {
                const double gain = (c - cw) / c;
                v = w;
                r = rw;
                c = cw;
                lambda = std::max(lambda / 4, kMinLambda);
                improved = gain > kMinGain;
                break;
            }
            lambda *= 8;
        }
        if (!improved)
            break;
    }
    return spent;
}

Fit Fitter::best(std::vector<Fit> starts, int evaluations)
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

bool Fitter::hinted(std::initializer_list<FindingKind> kinds) const
{
    return std::any_of(kinds.begin(), kinds.end(), [&](FindingKind kind) {
        return std::find(options_.hints.begin(), options_.hints.end(), kind) !=
               options_.hints.end();
    });
}

} // namespace idfit
} // namespace velmor
