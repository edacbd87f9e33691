#pragma once

#include "analysis/controller_law.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// A DC motor and its load as seen from the controller, one servo cycle at a time: output
// units in, encoder counts (on the motor) out.

namespace velmor {

/// The drive's discrete model. With a = exp(-1 / tauCycles), the speed v (counts per cycle)
/// and position x (counts) of a rigid drive follow
///     v[n+1] = a v[n] + (1 - a) k (u[n - delayCycles] - load - friction sgn)
///     x[n+1] = x[n] + (v[n] + v[n+1]) / 2
/// where sgn is the direction of motion. A shaft at rest stays at rest while
/// |u - load| <= friction; a shaft that friction would reverse stops at 0, unless
/// |u - load| > friction, when it follows with friction against the drive.
///
/// With motorShare < 1 and play or a coupling frequency, motor and load are two masses (the
/// motor motorShare of the inertia, each with the same viscous time constant): the motor
/// takes u and the friction, the load takes the load torque, and the encoder reads the
/// motor. Between them either a spring and damper (couplingRadPerCycle > 0: the lightly
/// damped mode seen as ringing, acting only beyond the play when there is play) or, with
/// play and no coupling frequency, rigid contact: the motor crosses the play alone and meets
/// the load in an inelastic impact. Integrated in substeps of a cycle.
struct DriveModel {
    double k = 1;           ///< steady speed per output unit, counts per cycle
    double tauCycles = 100; ///< mechanical time constant, servo cycles
    int delayCycles = 0;    ///< whole cycles before an output reaches the motor
    double friction = 0;    ///< output units the drive must exceed to move the shaft
    /// Output that holds the axis still against a constant torque such as gravity (signed,
    /// output units); 0 for none.
    double load = 0;
    /// Play between motor and load, counts of the motor's encoder; 0 for none.
    double backlash = 0;
    /// The motor's share of the whole inertia when motor and load are two masses; 1: one.
    double motorShare = 1;
    /// Frequency of motor against load on their coupling, rad per servo cycle; 0: rigid.
    double couplingRadPerCycle = 0;
    double couplingDamping = 0; ///< damping ratio of that mode

    /// Finite positive k and tauCycles, delay from 0 to MaxDelay, friction finite and >= 0,
    /// load finite, play from 0 to MaxBacklash, motorShare in (0, 1], coupling from 0 to pi
    /// (below the cycle's Nyquist frequency), damping from 0 to 2.
    bool valid() const;
    /// The speed pole a = exp(-1 / tauCycles).
    double pole() const;
    /// Speed gained per cycle per output unit from rest: (1 - a) k.
    double acceleration() const;
    /// Motor and load move apart: play or a compliant coupling with a load of its own.
    bool twoMass() const;

    static constexpr int MaxDelay = 64;
    static constexpr double MaxBacklash = 1e4;
};

/// The linear part of the drive from output to encoder position (no friction, load or play;
/// contact held), one cycle per sample and the delay included: num / den in powers of z,
/// lowest first.
void driveTransferFunction(const DriveModel &drive, std::vector<double> &num,
                           std::vector<double> &den);

/// The product of two polynomials, coefficients lowest power first.
std::vector<double> multiplyPolynomials(const std::vector<double> &a,
                                        const std::vector<double> &b);

/// The drive's state, advanced one servo cycle at a time.
class DriveState {
public:
    /// At `position` counts (0.5: the middle of the count the encoder shows), moving at
    /// `speed` counts per cycle (motor and load together). A load rests against the motor on
    /// the side that holds it against the load torque, otherwise in the middle of the play.
    explicit DriveState(const DriveModel &model, double position = 0.5, double speed = 0);

    /// Hands the motor this cycle's output and runs the cycle; returns the new position.
    double advance(double output);

    double position() const { return x_; }
    double speed() const { return v_; }
    /// What the encoder shows: floor(position).
    int64_t counts() const;
    /// No output on its way to the motor, and the shaft cannot coast into another count:
    /// with no more output, counts() stays as it is for good.
    bool restsInCount() const;

private:
    friend void driveTransferFunction(const DriveModel &, std::vector<double> &,
                                      std::vector<double> &);
    double rigidSpeed(double v, double drive, double friction, double a, double b) const;
    void twoMassCycle(double u);
    /// restsInCount beyond the coast: no output on its way, two masses at rest together.
    bool restsWithoutCoast() const;

    double a_, b_, friction_, load_;
    double coast_; ///< a / (1 - a) + 1/2: how far a rigid drive coasts per count per cycle of speed
    double x_, v_ = 0;
    std::vector<double> pending_; ///< outputs on their way to the motor, a ring
    size_t at_ = 0;
    // Two masses: the load's position and speed, the substep's pole and gain, the coupling.
    bool twoMass_ = false;
    int substeps_ = 1;
    double xl_ = 0, vl_ = 0;
    double as_ = 0, gs_ = 0, beta_ = 0, share_ = 1, halfPlay_ = 0, spring_ = 0, damper_ = 0;
    int contact_ = 0; ///< rigid contact: the side the motor holds the load on, 0 apart
};

// Speed after one step of length 1 (rigid) or a substep: `a` the pole over the step, `b` the
// gain of a steady drive over it, friction against the motion or the drive.
inline double DriveState::rigidSpeed(double v, double drive, double friction, double a,
                                     double b) const
{
    if (friction > 0) {
        if (v == 0) {
            if (std::abs(drive) <= friction)
                return 0.0;
            return b * (drive - std::copysign(friction, drive));
        }
        const double next = a * v + b * (drive - std::copysign(friction, v));
        if ((next > 0) != (v > 0)) {
            // Stopped within the step: it stays stopped unless the drive overcomes the
            // friction, and then friction opposes the new direction (so that a vanishing
            // friction gives the frictionless drive).
            return std::abs(drive) > friction ? a * v + b * (drive - std::copysign(friction, drive))
                                              : 0.0;
        }
        return next;
    }
    return a * v + b * drive;
}

// Inline: the inner loop of every fit and prediction.
inline double DriveState::advance(double output)
{
    double u = output;
    if (!pending_.empty()) {
        u = pending_[at_];
        pending_[at_] = output;
        at_ = at_ + 1 == pending_.size() ? 0 : at_ + 1;
    }
    if (twoMass_) {
        twoMassCycle(u);
        return x_;
    }
    const double previous = v_;
    v_ = rigidSpeed(v_, u - load_, friction_, a_, b_);
    // The speed changes steadily through the cycle, so the shaft covers the mean of the two.
    x_ += 0.5 * (previous + v_);
    return x_;
}

// Inline: asked every idle cycle of a prediction, the cheap tests first.
inline bool DriveState::restsInCount() const
{
    // A load the friction cannot hold moves the axis without any output.
    if (std::abs(load_) > friction_)
        return false;
    if (!twoMass_ && v_ != 0) {
        // The speeds still to come sum to at most |v| a / (1 - a); the mean of two steps adds
        // half of |v| more.
        const double coast = std::abs(v_) * coast_;
        // Half a count is as far as the shaft can be from the count's edges.
        if (!(coast < 0.5))
            return false;
        const double inCount = x_ - std::floor(x_);
        if (!(std::isfinite(coast) && coast < std::min(inCount, 1 - inCount)))
            return false;
    }
    return restsWithoutCoast();
}

inline int64_t DriveState::counts() const
{
    return toCounts(x_);
}

} // namespace velmor
