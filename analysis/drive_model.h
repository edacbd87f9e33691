#pragma once

#include "analysis/controller_law.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// A DC motor as seen from the controller, one servo cycle at a time: output units in,
// encoder counts out.

namespace velmor {

/// The drive's discrete model. With a = exp(-1 / tauCycles), the speed v (counts per cycle)
/// and position x (counts) follow
///     v[n+1] = a v[n] + (1 - a) k (u[n - delayCycles] - friction sgn)
///     x[n+1] = x[n] + (v[n] + v[n+1]) / 2
/// where sgn is the direction of motion. A shaft at rest stays at rest while |u| <= friction;
/// a shaft that friction would reverse stops at 0, unless |u| > friction, when it follows u
/// with friction against u.
struct DriveModel {
    double k = 1;           ///< steady speed per output unit, counts per cycle
    double tauCycles = 100; ///< mechanical time constant, servo cycles
    int delayCycles = 0;    ///< whole cycles before an output reaches the motor
    double friction = 0;    ///< output units the drive must exceed to move the shaft

    /// Finite positive k and tauCycles, delay from 0 to MaxDelay, friction finite and >= 0.
    bool valid() const;
    /// The speed pole a = exp(-1 / tauCycles).
    double pole() const;
    /// Speed gained per cycle per output unit from rest: (1 - a) k.
    double acceleration() const;

    static constexpr int MaxDelay = 64;
};

/// The drive's state, advanced one servo cycle at a time.
class DriveState {
public:
    /// At rest at `position` counts (0.5: the middle of the count the encoder shows).
    explicit DriveState(const DriveModel &model, double position = 0.5);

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
    double a_, b_, friction_;
    double x_, v_ = 0;
    std::vector<double> pending_; ///< outputs on their way to the motor, a ring
    size_t at_ = 0;
};

// Inline: the inner loop of every fit and prediction.
inline double DriveState::advance(double output)
{
    double u = output;
    if (!pending_.empty()) {
        u = pending_[at_];
        pending_[at_] = output;
        at_ = at_ + 1 == pending_.size() ? 0 : at_ + 1;
    }
    const double previous = v_;
    if (friction_ > 0) {
        if (v_ == 0) {
            if (std::abs(u) <= friction_)
                return x_;
            v_ = b_ * (u - std::copysign(friction_, u));
        } else {
            const double next = a_ * v_ + b_ * (u - std::copysign(friction_, v_));
            if ((next > 0) != (v_ > 0)) {
                // Stopped within the cycle: it stays stopped unless the drive overcomes the
                // friction, and then friction opposes the new direction (so that a vanishing
                // friction gives the frictionless drive).
                v_ = std::abs(u) > friction_ ? a_ * v_ + b_ * (u - std::copysign(friction_, u))
                                             : 0.0;
            } else {
                v_ = next;
            }
        }
    } else {
        v_ = a_ * v_ + b_ * u;
    }
    // The speed changes steadily through the cycle, so the shaft covers the mean of the two.
    x_ += 0.5 * (previous + v_);
    return x_;
}

inline int64_t DriveState::counts() const
{
    return toCounts(x_);
}

} // namespace velmor
