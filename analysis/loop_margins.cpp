#include "analysis/loop_margins.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <complex>

namespace velmor {

namespace {

using Complex = std::complex<double>;
using Poly = std::vector<double>; // coefficients, lowest power first

// The frequency grid starts here, rad per cycle: far below any loop's crossover.
constexpr double kMinFrequency = 1e-4;
// A root this close to the unit circle counts as on it (unstable): rounding in the companion
// matrix's eigenvalues.
constexpr double kStabilityMargin = 1e-12;

Poly add(Poly a, const Poly &b)
{
    a.resize(std::max(a.size(), b.size()), 0.0);
    for (size_t i = 0; i < b.size(); ++i)
        a[i] += b[i];
    return a;
}

// L = num / den as polynomials in z.
void loopPolynomials(const DriveModel &drive, const ControllerGains &g, Poly &num, Poly &den)
{
    Poly cNum, cDen;
    if (g.i != 0) {
        // p z (z - 1) + i z^2 + d (z - 1)^2 over z (z - 1)
        cNum = {g.d, -g.p - 2 * g.d, g.p + g.i + g.d};
        cDen = {0.0, -1.0, 1.0};
    } else {
        // (p + d) z - d over z; no pole at 1 that the numerator would cancel
        cNum = {-g.d, g.p + g.d};
        cDen = {0.0, 1.0};
    }
    Poly gNum, gDen;
    driveTransferFunction(drive, gNum, gDen);
    num = multiplyPolynomials(cNum, gNum);
    den = multiplyPolynomials(cDen, gDen);
}

bool closedLoopStable(const Poly &num, const Poly &den)
{
    Poly c = add(den, num);
    while (c.size() > 1 && c.back() == 0)
        c.pop_back();
    const Eigen::Index degree = Eigen::Index(c.size()) - 1;
    if (degree < 1)
        return true;
    // Roots as the eigenvalues of the companion matrix.
    Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(degree, degree);
    for (Eigen::Index k = 0; k < degree; ++k) {
        companion(0, k) = -c[size_t(degree - 1 - k)] / c.back();
        if (k + 1 < degree)
            companion(k + 1, k) = 1.0;
    }
    const Eigen::VectorXcd roots = companion.eigenvalues();
    return roots.allFinite() && (roots.array().abs() < 1.0 - kStabilityMargin).all();
}

Complex evaluate(const Poly &p, Complex z)
{
    Complex r = 0;
    for (auto it = p.rbegin(); it != p.rend(); ++it)
        r = r * z + *it;
    return r;
}

std::vector<double> frequencies(int points)
{
    points = std::max(points, 2);
    std::vector<double> w(static_cast<size_t>(points));
    const double lo = std::log(kMinFrequency), hi = std::log(M_PI);
    for (int k = 0; k < points; ++k)
        w[size_t(k)] = std::exp(lo + (hi - lo) * k / (points - 1));
    return w;
}

// The frequency a share t of the way from w0 to w1 on the logarithmic grid.
double between(double w0, double w1, double t)
{
    return std::exp(std::log(w0) + t * (std::log(w1) - std::log(w0)));
}

// L on the grid, its phase unwrapped from the lowest frequency.
void response(const Poly &num, const Poly &den, const std::vector<double> &w,
              std::vector<Complex> &l, std::vector<double> &phase)
{
    l.resize(w.size());
    phase.resize(w.size());
    for (size_t k = 0; k < w.size(); ++k) {
        const Complex z = std::polar(1.0, w[k]);
        l[k] = evaluate(num, z) / evaluate(den, z);
        double ph = std::arg(l[k]);
        if (k > 0) {
            while (ph - phase[k - 1] > M_PI)
                ph -= 2 * M_PI;
            while (ph - phase[k - 1] < -M_PI)
                ph += 2 * M_PI;
        }
        phase[k] = ph;
    }
}

} // namespace

std::vector<FrequencyPoint> loopFrequencyResponse(const DriveModel &drive,
                                                  const ControllerGains &gains, int points)
{
    Poly num, den;
    loopPolynomials(drive, gains, num, den);
    const std::vector<double> w = frequencies(points);
    std::vector<Complex> l;
    std::vector<double> phase;
    response(num, den, w, l, phase);
    std::vector<FrequencyPoint> out(w.size());
    for (size_t k = 0; k < w.size(); ++k)
        out[k] = {w[k], 20 * std::log10(std::abs(l[k])), phase[k] * 180 / M_PI};
    return out;
}

LoopMargins loopMargins(const DriveModel &drive, const ControllerGains &gains, int points)
{
    LoopMargins m;
    Poly num, den;
    loopPolynomials(drive, gains, num, den);
    m.stable = closedLoopStable(num, den);
    const std::vector<double> w = frequencies(points);
    // Called for every candidate of a design: no logarithm or angle per point, only at the
    // crossings.
    Complex previous = 0;
    double previousW = 0;
    double ms = 0;
    for (size_t k = 0; k < w.size(); ++k) {
        const Complex z = std::polar(1.0, w[k]);
        const Complex l = evaluate(num, z) / evaluate(den, z);
        ms = std::max(ms, 1.0 / std::abs(1.0 + l));
        if (k > 0) {
            const double n0 = std::norm(previous), n1 = std::norm(l);
            if ((n0 >= 1) != (n1 >= 1)) {
                const double g0 = 0.5 * std::log(n0), g1 = 0.5 * std::log(n1);
                const double t = g0 / (g0 - g1);
                // The phase between two close points: the smaller turn from one to the other.
                const double turn = std::arg(l / previous);
                const double ph = std::arg(previous) + t * turn;
                // The angle between L and -1: past a resonance L can come round to -1
                // from either side.
                const double pm = std::abs(std::remainder(ph + M_PI, 2 * M_PI)) * 180 / M_PI;
                if (pm < m.phaseMarginDeg) {
                    m.phaseMarginDeg = pm;
                    m.gainCrossoverRadPerCycle = between(previousW, w[k], t);
                }
            }
            // The negative real axis crossed: a phase of -180 deg (mod 360).
            if ((previous.imag() >= 0) != (l.imag() >= 0) && previous.real() + l.real() < 0) {
                const double t = previous.imag() / (previous.imag() - l.imag());
                const double gain = std::abs(previous.real() + t * (l.real() - previous.real()));
                if (gain < 1 && 1.0 / gain < m.gainMargin) {
                    m.gainMargin = 1.0 / gain;
                    m.phaseCrossoverRadPerCycle = between(previousW, w[k], t);
                }
            }
        }
        previous = l;
        previousW = w[k];
    }
    m.ms = ms;
    return m;
}

} // namespace velmor
