#include "analysis/identify.h"

#include "analysis/closed_loop.h"

#include <Eigen/Core>
#include <Eigen/QR>
#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The encoder floors: the shaft is on average half a count past what it shows.
constexpr double kHalfCount = 0.5;
constexpr double kMinTau = 0.5, kMaxTau = 1e6;
constexpr int kTauScan = 16;
constexpr size_t kSearchSamples = 1500;

struct FitProblem {
    const StepResponse *run;
    const ControllerGains *gains;
    const std::vector<double> *y;
    int delay;
    double maxFriction;
    size_t used;              // samples fitted: the run up to where it comes to rest
    std::vector<double> yhat; // scratch, one per sample
};

DriveModel modelOf(const std::vector<double> &x, int delay)
{
    // x = (ln acceleration, ln tau, friction): the acceleration is what a short run shows best.
    DriveModel m;
    m.tauCycles = std::exp(x[1]);
    m.k = std::exp(x[0]) / -std::expm1(-1.0 / m.tauCycles);
    m.delayCycles = delay;
    m.friction = std::max(x[2], 0.0);
    return m;
}

// Model positions at the samples, plus half a count to compare with the floored y.
void simulate(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat)
{
    const StepResponse &run = *p.run;
    const size_t n = p.used;
    yhat.resize(n);
    if (run.prediv == 1) {
        // Open loop: every output the drive received is known.
        DriveState state(m, (*p.y)[0] + kHalfCount);
        for (size_t k = 0; k < n; ++k) {
            yhat[k] = state.position();
            state.advance(run.output[k]);
        }
        return;
    }
    // Closed loop: the law makes the outputs between the samples.
    ControllerLaw law(*p.gains);
    DriveState state(m, kHalfCount);
    const int64_t step = run.step;
    size_t k = 0;
    for (int64_t cycle = 1; k < n; ++cycle) {
        const double u = law.cycle(step, state.counts());
        if (cycle % run.prediv == 0)
            yhat[k++] = state.position();
        state.advance(u);
    }
}

double cost(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat)
{
    simulate(p, m, yhat);
    const std::vector<double> &y = *p.y;
    double s = 0;
    for (size_t k = 0; k < p.used; ++k) {
        const double r = y[k] + kHalfCount - yhat[k];
        s += r * r;
    }
    return std::isfinite(s) ? s : std::numeric_limits<double>::max();
}

double nloptCost(const std::vector<double> &x, std::vector<double> &, void *data)
{
    auto &p = *static_cast<FitProblem *>(data);
    return cost(p, modelOf(x, p.delay), p.yhat);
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

} // namespace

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
    FitProblem problem{
        &run, &applied, &y, 0, std::max(maxOutput, 1.0), std::min(used, kSearchSamples), {}};
    const int maxDelay = std::clamp(options.maxDelay, 0, DriveModel::MaxDelay);

    // Starting points for every delay, each with its cost; the best few are refined.
    struct Start {
        int delay;
        std::vector<double> x;
        double cost;
    };
    std::vector<Start> starts;
    const auto addStart = [&](int delay, double accel, double tau, double friction) {
        if (!(accel > 0) || !std::isfinite(accel))
            return;
        problem.delay = delay;
        std::vector<double> x = {std::log(accel), std::log(std::clamp(tau, kMinTau, kMaxTau)),
                                 std::clamp(friction, 0.0, 0.3 * problem.maxFriction)};
        starts.push_back({delay, x, cost(problem, modelOf(x, delay), problem.yhat)});
    };
    for (int delay = 0; delay <= maxDelay; ++delay) {
        // Sampled runs show no delay in the differences; the refinement finds it.
        const int lag = run.prediv == 1 ? delay : 0;
        double accel = 0, tau = 0, friction = 0;
        if (leastSquaresStart(run, y, lag, true, accel, tau, friction))
            addStart(delay, accel, tau, friction);
        if (leastSquaresStart(run, y, lag, false, accel, tau, friction))
            addStart(delay, accel, tau, 0.0);
        if (run.prediv == 1) {
            // For a given tau and friction the motion scales with the acceleration (friction
            // enters as b (u - F sgn v), and when the shaft sticks does not depend on b), so
            // the best acceleration comes in closed form and a coarse scan is cheap.
            problem.delay = delay;
            for (double frictionShare : {0.0, 0.005, 0.01, 0.02, 0.04, 0.08, 0.15, 0.3}) {
                const double f = frictionShare * problem.maxFriction;
                for (int k = 0; k < kTauScan; ++k) {
                    const double t = std::exp(k * std::log(1e5) / (kTauScan - 1));
                    simulate(problem, modelOf({0.0, std::log(t), f}, delay), problem.yhat);
                    double num = 0, den = 0;
                    for (size_t j = 0; j < problem.used; ++j) {
                        const double phi = problem.yhat[j] - problem.yhat[0];
                        num += phi * (y[j] - y[0]);
                        den += phi * phi;
                    }
                    if (den > 0)
                        addStart(delay, num / den, t, f);
                }
            }
        }
    }
    if (starts.empty())
        addStart(0, 1e-3, 100, 0);
    std::sort(starts.begin(), starts.end(),
              [](const Start &a, const Start &b) { return a.cost < b.cost; });
    // For each of the two best delays its best start and its best start without friction:
    // friction makes local minima that a start on the other side avoids.
    std::vector<Start> chosen;
    std::vector<int> delays;
    for (const Start &st : starts) {
        if (std::find(delays.begin(), delays.end(), st.delay) == delays.end())
            delays.push_back(st.delay);
        if (delays.size() == 2)
            break;
    }
    for (int delay : delays) {
        bool any = false, frictionless = false;
        for (const Start &st : starts) {
            if (st.delay != delay)
                continue;
            if (!any || (!frictionless && st.x[2] == 0)) {
                chosen.push_back(st);
                frictionless = frictionless || st.x[2] == 0;
                any = true;
            }
            if (frictionless)
                break;
        }
    }

    const auto refine = [&](std::vector<double> &x, int delay, int evaluations, double scale) {
        problem.delay = delay;
        nlopt::opt opt(nlopt::LN_SBPLX, 3);
        opt.set_lower_bounds({x[0] - 8, std::log(kMinTau), 0.0});
        opt.set_upper_bounds({x[0] + 8, std::log(kMaxTau), problem.maxFriction});
        opt.set_initial_step(
            {0.2 * scale, 0.5 * scale, scale * std::max(0.02 * problem.maxFriction, 0.5)});
        opt.set_min_objective(nloptCost, &problem);
        opt.set_xtol_rel(1e-5);
        opt.set_maxeval(std::max(evaluations, 10));
        double value = 0;
        try {
            opt.optimize(x, value);
        } catch (const std::exception &) {
            // NLopt gives up on a flat or odd surface; x still holds its best point.
            value = cost(problem, modelOf(x, delay), problem.yhat);
        }
        return value;
    };
    double bestCost = std::numeric_limits<double>::infinity();
    std::vector<double> bestX;
    int bestDelay = 0;
    for (Start &st : chosen) {
        const double value = refine(st.x, st.delay, options.maxEvaluations, 1.0);
        if (value < bestCost) {
            bestCost = value;
            bestX = st.x;
            bestDelay = st.delay;
        }
    }
    if (problem.used < used) {
        // The search ran on the first part of a long run; the whole of it has the last word.
        problem.used = used;
        refine(bestX, bestDelay, options.maxEvaluations / 4, 0.1);
    }
    const DriveModel best = modelOf(bestX, bestDelay);
    if (!best.valid()) {
        id.reason = QStringLiteral("no model fits");
        return id;
    }
    id.model = best;
    problem.used = n;
    cost(problem, best, id.predicted);
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / double(n);
    double spread = 0, residual = 0;
    for (size_t k = 0; k < n; ++k) {
        id.predicted[k] -= kHalfCount;
        spread += (y[k] - mean) * (y[k] - mean);
        residual += (y[k] - id.predicted[k]) * (y[k] - id.predicted[k]);
    }
    id.fitPct = 100.0 * (1.0 - std::sqrt(residual / spread));
    id.ok = true;
    return id;
}

} // namespace velmor
