#include "analysis/identify_fit.h"

#include <Eigen/Dense>

#include <algorithm>

// Where the fit starts: least squares on the run's first differences, and scans over the
// time constant in which the rest of the rigid drive comes in closed form.

namespace velmor {
namespace idfit {

namespace {

// Time constants scanned, from 1 cycle to 1e5 cycles in equal steps of log tau; the golden
// section then narrows the best cell in this many steps (a cell's 0.77 in log tau to 1e-3).
constexpr int kTauScan = 16;
constexpr double kTauScanSpan = 1e5;
constexpr int kGoldenSteps = 24;
// Per sample to per cycle, the pole is kept off 0 and 1 (quantization biases it low).
constexpr double kMinSamplePole = 0.05, kMaxSamplePole = 0.9999;
// Dry friction scanned, shares of the largest output; a start keeps at most the largest
// share of them as its friction.
constexpr double kFrictionShares[] = {0.0, 0.005, 0.01, 0.02, 0.04, 0.08, 0.15, 0.3};
constexpr double kMaxStartFriction = 0.3;

double scannedTau(int k)
{
    return std::exp(k * std::log(kTauScanSpan) / (kTauScan - 1));
}

// A start from the per-sample coefficients v[j] = a v[j-1] + b u - c sgn v[j-1].
bool finishStart(const StepResponse &run, double aSample, double bSample, double c, double &accel,
                 double &tau, double &friction)
{
    if (!std::isfinite(aSample) || !std::isfinite(bSample) || !std::isfinite(c) || !(bSample > 0))
        return false;
    const double p = run.prediv;
    // Per sample to per cycle; quantization biases a low, so it is kept off 0 and 1.
    aSample = std::clamp(aSample, kMinSamplePole, kMaxSamplePole);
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

class StartFinder {
public:
    StartFinder(Fitter &fitter) : fitter_(fitter), p_(fitter.problem()), run_(*p_.run), y_(*p_.y) {}

    Starts find(int maxDelay)
    {
        for (int delay = 0; delay <= maxDelay; ++delay) {
            leastSquares(delay);
            if (run_.prediv != 1)
                continue; // sampled runs: the refinement finds the rest
            p_.delay = delay;
            for (double share : kFrictionShares)
                scanTau(delay, share * p_.maxOutput, 0.0);
            if (fitter_.options().effects)
                loadStart(delay);
        }
        if (starts_.rigid.empty())
            add(0, 1e-3, 100, 0, 0); // nothing to go by: a slow drive without delay
        const auto byCost = [](const Fit &a, const Fit &b) { return a.cost < b.cost; };
        std::sort(starts_.rigid.begin(), starts_.rigid.end(), byCost);
        std::sort(starts_.withLoad.begin(), starts_.withLoad.end(), byCost);
        return starts_;
    }

private:
    void add(int delay, double accel, double tau, double friction, double load)
    {
        if (!(accel > 0) || !std::isfinite(accel))
            return;
        Fit f;
        f.delay = delay;
        f.x[Accel] = std::log(accel);
        f.x[Tau] = std::log(std::clamp(tau, kMinTau, kMaxTau));
        f.x[Friction] = std::clamp(friction, 0.0, kMaxStartFriction * p_.maxOutput);
        f.x[Load] = load;
        f.structure.load = load != 0;
        f.cost = fitter_.evaluate(f);
        (load != 0 ? starts_.withLoad : starts_.rigid).push_back(f);
    }

    void leastSquares(int delay)
    {
        // Sampled runs show no delay in the differences; the refinement finds it.
        const int lag = run_.prediv == 1 ? delay : 0;
        double accel = 0, tau = 0, friction = 0;
        if (leastSquaresStart(run_, y_, lag, true, accel, tau, friction))
            add(delay, accel, tau, friction, 0.0);
        if (leastSquaresStart(run_, y_, lag, false, accel, tau, friction))
            add(delay, accel, tau, 0.0, 0.0);
    }

    // For a given tau, friction and load the motion scales with the acceleration (both enter
    // as b (u - L - F sgn v), and when the shaft sticks does not depend on b), so the best
    // acceleration comes in closed form and a coarse scan is cheap.
    void scanTau(int delay, double friction, double load)
    {
        for (int k = 0; k < kTauScan; ++k) {
            const double t = scannedTau(k);
            Params x{};
            x[Tau] = std::log(t);
            x[Friction] = friction;
            x[Load] = load;
            Structure st;
            st.load = load != 0;
            simulate(p_, modelOf(x, delay, st), p_.yhat);
            double num = 0, den = 0;
            for (size_t j = 0; j < p_.used; ++j) {
                const double phi = p_.yhat[j] - p_.yhat[0];
                num += phi * (y_[j] - y_[0]);
                den += phi * phi;
            }
            if (den > 0)
                add(delay, num / den, t, friction, load);
        }
    }

    // Without friction the motion is linear in the acceleration b, in b times the load and in
    // the starting speed: all three in closed form for each tau (theta), the residual returned.
    double projected(int delay, double t, Eigen::Vector3d &theta)
    {
        Params x{};
        x[Tau] = std::log(t);
        Structure st;
        st.load = true;
        std::vector<double> byOutput, byLoad, bySpeed;
        simulate(p_, modelOf(x, delay, st), byOutput); // b = 1
        x[Load] = -1;
        simulateUndriven(p_, modelOf(x, delay, st), byLoad, 0.0);
        x[Load] = 0;
        simulateUndriven(p_, modelOf(x, delay, st), bySpeed, 1.0);
        const Eigen::Index rows = Eigen::Index(p_.used);
        Eigen::MatrixXd a(rows, 3);
        Eigen::VectorXd rhs(rows);
        for (Eigen::Index j = 0; j < rows; ++j) {
            const size_t i = size_t(j);
            a(j, 0) = byOutput[i] - byOutput[0];
            a(j, 1) = byLoad[i] - byLoad[0];
            a(j, 2) = bySpeed[i] - bySpeed[0];
            rhs(j) = y_[i] - y_[0];
        }
        theta = a.colPivHouseholderQr().solve(rhs);
        const double r = (a * theta - rhs).squaredNorm();
        return theta.allFinite() && std::isfinite(r) ? r : kInf;
    }

    // The load's start: tau by a scan and a golden section (a load makes the fit sharp in tau).
    void loadStart(int delay)
    {
        Eigen::Vector3d theta;
        double bestTau = 0, bestResidual = kInf;
        for (int k = 0; k < kTauScan; ++k) {
            const double t = scannedTau(k);
            const double r = projected(delay, t, theta);
            if (r < bestResidual) {
                bestResidual = r;
                bestTau = t;
            }
        }
        if (!(bestTau > 0))
            return;
        const double cell = std::log(kTauScanSpan) / (kTauScan - 1);
        double lo = std::log(bestTau) - cell, hi = std::log(bestTau) + cell;
        const double golden = 0.5 * (std::sqrt(5.0) - 1);
        double c = hi - golden * (hi - lo), d = lo + golden * (hi - lo);
        double fc = projected(delay, std::exp(c), theta), fd = projected(delay, std::exp(d), theta);
        for (int k = 0; k < kGoldenSteps; ++k) {
            if (fc < fd) {
                hi = d, d = c, fd = fc;
                c = hi - golden * (hi - lo);
                fc = projected(delay, std::exp(c), theta);
            } else {
                lo = c, c = d, fc = fd;
                d = lo + golden * (hi - lo);
                fd = projected(delay, std::exp(d), theta);
            }
        }
        const double t = std::exp(0.5 * (lo + hi));
        if (!std::isfinite(projected(delay, t, theta)) || !(theta(0) > 0))
            return;
        // theta = (b, -b L, starting speed)
        const double maxFriction = p_.maxOutput;
        Fit f;
        f.delay = delay;
        f.structure.load = true;
        f.x[Accel] = std::log(theta(0));
        f.x[Tau] = std::log(std::clamp(t, kMinTau, kMaxTau));
        f.x[Load] = std::clamp(-theta(1) / theta(0), -maxFriction, maxFriction);
        f.x[Speed] = theta(1) != 0 ? std::clamp(theta(2) / theta(1), 0.0, 1.0) : 0.0;
        f.cost = fitter_.evaluate(f);
        starts_.withLoad.push_back(f);
    }

    Fitter &fitter_;
    FitProblem &p_;
    const StepResponse &run_;
    const std::vector<double> &y_;
    Starts starts_;
};

} // namespace

Starts findStarts(Fitter &fitter, int maxDelay)
{
    return StartFinder(fitter).find(maxDelay);
}

std::vector<Fit> rigidCandidates(const std::vector<Fit> &starts)
{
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
    return chosen;
}

} // namespace idfit
} // namespace velmor
