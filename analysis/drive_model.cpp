#include "analysis/drive_model.h"

#include "analysis/controller_law.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmor {

namespace {

using Poly = std::vector<double>; // coefficients, lowest power first
using Matrix4 = std::array<std::array<double, 4>, 4>;


// Substeps per cycle: the coupling's mode resolved in steps of at most 0.35 rad (about 18
// steps a period, where the explicit damping stays stable and the phase error small), from 4
// (what rigid contact needs to find the play) to 64 (a coupling at the Nyquist frequency).
constexpr double kMaxSubstepRad = 0.35;
constexpr int kMinSubsteps = 4, kMaxSubsteps = 64;

int substepsOf(const DriveModel &m)
{
    if (!m.twoMass())
        return 1;
    if (m.couplingRadPerCycle > 0) {
        const double rate = m.couplingRadPerCycle * std::max(1.0, 2 * m.couplingDamping);
        return std::clamp(int(std::ceil(rate / kMaxSubstepRad)), kMinSubsteps, kMaxSubsteps);
    }
    return kMinSubsteps;
}

// Characteristic polynomial det(zI - M) by Faddeev-LeVerrier, lowest power first.
Poly characteristic(const Matrix4 &m)
{
    constexpr int n = 4;
    Poly c(n + 1, 0.0);
    c[n] = 1;
    Matrix4 mk{}; // M_k
    for (int k = 1; k <= n; ++k) {
        Matrix4 next{};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int l = 0; l < n; ++l)
                    s += m[size_t(i)][size_t(l)] * mk[size_t(l)][size_t(j)];
                next[size_t(i)][size_t(j)] = s + (i == j ? c[size_t(n - k + 1)] : 0.0);
            }
        mk = next;
        double trace = 0;
        for (int i = 0; i < n; ++i)
            for (int l = 0; l < n; ++l)
                trace += m[size_t(i)][size_t(l)] * mk[size_t(l)][size_t(i)];
        c[size_t(n - k)] = -trace / k;
    }
    return c;
}

} // namespace

bool DriveModel::valid() const
{
    return std::isfinite(k) && k > 0 && std::isfinite(tauCycles) && tauCycles > 0 &&
           delayCycles >= 0 && delayCycles <= MaxDelay && std::isfinite(friction) &&
           friction >= 0 && std::isfinite(load) && std::isfinite(backlash) && backlash >= 0 &&
           backlash <= MaxBacklash && std::isfinite(motorShare) && motorShare > 0 &&
           motorShare <= 1 && std::isfinite(couplingRadPerCycle) && couplingRadPerCycle >= 0 &&
           couplingRadPerCycle <= M_PI && std::isfinite(couplingDamping) &&
           couplingDamping >= 0 && couplingDamping <= 2;
}

double DriveModel::pole() const
{
    return std::exp(-1.0 / tauCycles);
}

double DriveModel::acceleration() const
{
    // -expm1 keeps the digits when tau is long and a is close to 1.
    return -std::expm1(-1.0 / tauCycles) * k;
}

bool DriveModel::twoMass() const
{
    return motorShare < 1 && motorShare > 0 && (backlash > 0 || couplingRadPerCycle > 0);
}

DriveState::DriveState(const DriveModel &model, double position, double speed)
    : a_(model.pole()), b_(model.acceleration()), friction_(model.friction), load_(model.load),
      coast_(a_ / (1 - a_) + 0.5), x_(position), v_(std::isfinite(speed) ? speed : 0.0), pending_(size_t(std::clamp(model.delayCycles, 0, DriveModel::MaxDelay)), 0.0)
{
    if (!model.twoMass() || !model.valid())
        return;
    twoMass_ = true;
    substeps_ = substepsOf(model);
    const double h = 1.0 / substeps_;
    as_ = std::exp(-h / model.tauCycles);
    gs_ = -std::expm1(-h / model.tauCycles) * model.tauCycles;
    beta_ = model.k / model.tauCycles;
    share_ = model.motorShare;
    halfPlay_ = 0.5 * model.backlash;
    const double reduced = share_ * (1 - share_);
    spring_ = model.couplingRadPerCycle * model.couplingRadPerCycle * reduced;
    damper_ = 2 * model.couplingDamping * model.couplingRadPerCycle * reduced;
    // The load rests on the side where the motor holds it up.
    const int side = load_ > 0 ? 1 : load_ < 0 ? -1 : 0;
    xl_ = x_ - side * halfPlay_;
    vl_ = v_;
    if (spring_ == 0)
        contact_ = halfPlay_ > 0 ? side : 1;
}

void DriveState::twoMassCycle(double u)
{
    const double h = 1.0 / substeps_;
    const double r = share_;
    const double drive = beta_ * u, held = beta_ * load_, friction = beta_ * friction_;
    for (int s = 0; s < substeps_; ++s) {
        const double vm = v_, vl = vl_;
        if (spring_ > 0) {
            // Spring and damper, beyond the play: contact pushes, never pulls.
            const double delta = x_ - xl_;
            double force = 0;
            if (halfPlay_ > 0) {
                const double over = delta > halfPlay_    ? delta - halfPlay_
                                    : delta < -halfPlay_ ? delta + halfPlay_
                                                         : 0.0;
                if (over != 0) {
                    force = spring_ * over + damper_ * (vm - vl);
                    if ((force > 0) != (over > 0))
                        force = 0;
                }
            } else {
                force = spring_ * delta + damper_ * (vm - vl);
            }
            v_ = rigidSpeed(vm, (drive - force) / r, friction / r, as_, gs_);
            vl_ = as_ * vl + gs_ * (force - held) / (1 - r);
            x_ += 0.5 * h * (vm + v_);
            xl_ += 0.5 * h * (vl + vl_);
            continue;
        }
        if (contact_ != 0) {
            // Together: the contact holds while it pushes the load.
            const double sgn = vm > 0 ? 1.0 : vm < 0 ? -1.0 : 0.0;
            const double contact = (1 - r) * (drive - friction * sgn) + r * held;
            if (contact * contact_ >= 0 || halfPlay_ == 0) {
                v_ = rigidSpeed(vm, drive - held, friction, as_, gs_);
                vl_ = v_;
                x_ += 0.5 * h * (vm + v_);
                xl_ = x_ - contact_ * halfPlay_;
                continue;
            }
            contact_ = 0;
        }
        // Apart: each on its own until the play is taken up, then an inelastic impact.
        v_ = rigidSpeed(vm, drive / r, friction / r, as_, gs_);
        vl_ = as_ * vl + gs_ * -held / (1 - r);
        x_ += 0.5 * h * (vm + v_);
        xl_ += 0.5 * h * (vl + vl_);
        const double delta = x_ - xl_;
        if (std::abs(delta) >= halfPlay_) {
            // Momentum and centre of mass kept: with a vanishing play this is the rigid drive.
            const int side = delta > 0 ? 1 : -1;
            const double centre = r * x_ + (1 - r) * xl_;
            v_ = vl_ = r * v_ + (1 - r) * vl_;
            x_ = centre + (1 - r) * side * halfPlay_;
            xl_ = x_ - side * halfPlay_;
            contact_ = side;
        }
    }
}

bool DriveState::restsWithoutCoast() const
{
    if (std::any_of(pending_.begin(), pending_.end(), [](double u) { return u != 0; }))
        return false;
    if (twoMass_) {
        if (v_ != 0 || vl_ != 0)
            return false;
        if (spring_ > 0) {
            const double delta = x_ - xl_;
            return halfPlay_ > 0 ? std::abs(delta) <= halfPlay_ : delta == 0;
        }
        return contact_ != 0 || load_ == 0;
    }
    return true;
}

void driveTransferFunction(const DriveModel &drive, std::vector<double> &num,
                           std::vector<double> &den)
{
    if (drive.twoMass() && drive.couplingRadPerCycle > 0 && drive.valid()) {
        // The cycle's map of (x, v, xl, vl) and of u, from the substeps themselves: the
        // linear part is exactly what the predictions step.
        DriveModel linear = drive;
        linear.friction = 0;
        linear.load = 0;
        linear.backlash = 0;
        linear.delayCycles = 0;
        Matrix4 a{};
        std::array<double, 4> b{};
        for (int column = 0; column <= 4; ++column) {
            DriveState s(linear, 0.0);
            s.xl_ = 0;
            double *state[] = {&s.x_, &s.v_, &s.xl_, &s.vl_};
            if (column < 4)
                *state[column] = 1;
            s.advance(column < 4 ? 0.0 : 1.0);
            for (size_t row = 0; row < 4; ++row) {
                if (column < 4)
                    a[row][size_t(column)] = *state[row];
                else
                    b[row] = *state[row];
            }
        }
        // den = det(zI - A); num = C adj(zI - A) B = det(zI - A + B C) - det(zI - A).
        Matrix4 closed = a;
        for (size_t row = 0; row < 4; ++row)
            closed[row][0] -= b[row];
        den = characteristic(a);
        num = characteristic(closed);
        for (size_t k = 0; k < num.size(); ++k)
            num[k] -= den[k];
        num.pop_back(); // both monic: z^4 cancels
    } else {
        // b (z + 1) / (2 (z - 1)(z - a))
        const double a = drive.pole();
        const double b = drive.acceleration();
        num = {0.5 * b, 0.5 * b};
        den = multiplyPolynomials({-1.0, 1.0}, {-a, 1.0});
    }
    for (int k = 0; k < drive.delayCycles; ++k)
        den = multiplyPolynomials(den, {0.0, 1.0});
}

std::vector<double> multiplyPolynomials(const std::vector<double> &a,
                                        const std::vector<double> &b)
{
    if (a.empty() || b.empty())
        return {};
    std::vector<double> r(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            r[i + j] += a[i] * b[j];
    return r;
}

} // namespace velmor
