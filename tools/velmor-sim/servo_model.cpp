#include "servo_model.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmorsim {

std::string Drive::validate() const
{
    const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    const auto nonNegative = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!positive(inertiaKgM2))
        return "inertia must be a positive number";
    if (!nonNegative(viscousNmPerRadPerS))
        return "viscous friction must be a number of at least 0";
    if (!nonNegative(coulombNm))
        return "dry friction must be a number of at least 0";
    if (!positive(torqueConstantNmPerA))
        return "torque constant must be a positive number";
    if (!positive(ampsPerOutputUnit))
        return "current per output unit must be a positive number";
    if (encoderLines < 1 || encoderLines > 10000000)
        return "encoder lines must be a whole number from 1 to 10000000";
    if (delayCycles < 0 || delayCycles > MaxDelayCycles)
        return "delay must be a whole number of cycles from 0 to " + std::to_string(MaxDelayCycles);
    if (!positive(maxSpeedRadPerS))
        return "maximum speed must be a positive number";
    return {};
}

int64_t encoderCounts(double angleRad, int encoderMode, int lines)
{
    const double countsPerRev = double(lines) * (encoderMode == 0 ? 2.0 : 4.0);
    const double counts = std::floor(angleRad * countsPerRev / (2 * M_PI));
    // Positions are kept well inside the int64 range so that errors cannot overflow.
    constexpr double Limit = double(PositionLimit);
    return std::isfinite(counts) ? int64_t(std::clamp(counts, -Limit, Limit)) : 0;
}

ServoModel::ServoModel(uint64_t seed, double noiseTorqueNm, const Drive &drive)
    : drive_(drive.validate().empty() ? drive : Drive{}),
      delayed_(size_t(drive_.delayCycles) + 1, 0.0), rng_(seed), noise_(0.0, 1.0),
      noiseTorque_(noiseTorqueNm)
{
}

double ServoModel::appliedOutput() const
{
    // The oldest entry of the ring is the output of delayCycles cycles ago.
    return delayed_.size() == 1 ? output_ : delayed_[(delayAt_ + 1) % delayed_.size()];
}

void ServoModel::step(int64_t counts)
{
    // Saturates instead of overflowing; a fault stops the motor long before that.
    commanded_ = std::clamp(commanded_ + std::clamp(counts, -PositionLimit, PositionLimit),
                            -PositionLimit, PositionLimit);
    fault_ = false;
}

void ServoModel::servoCycle()
{
    ++cycles_;
    const int64_t e = error();
    const int64_t commandVelocity = commanded_ - previousCommanded_;
    const int64_t commandAcceleration = commandVelocity - previousCommandVelocity_;
    previousCommanded_ = commanded_;
    previousCommandVelocity_ = commandVelocity;
    const int64_t de = e - previousError_;
    previousError_ = e;

    if (std::llabs(e) > gains.faultLimit)
        fault_ = true;
    if (fault_) {
        output_ = 0;
        errorSum_ = 0;
        return;
    }
    if (std::llabs(e) <= gains.deadband) {
        output_ = 0;
        return;
    }
    errorSum_ += double(e);
    // Anti-windup: the integral alone never asks for more than the output can give.
    if (gains.i != 0) {
        const double limit = std::abs(gains.maxOutput / gains.i);
        errorSum_ = std::clamp(errorSum_, -limit, limit);
    }
    const double u = gains.p * e + gains.i * errorSum_ + gains.d * de +
                     gains.ff0 * commandVelocity + gains.ff1 * commandAcceleration;
    const double limit = std::abs(gains.maxOutput);
    output_ = std::clamp(u, -limit, limit);
}

void ServoModel::advance(int64_t ticks)
{
    constexpr double dt = 1.0 / Physics::TickRateHz;
    const int64_t cycleTicks = std::max<int32_t>(gains.ticks, 1);
    const Drive &dr = drive_;
    for (int64_t k = 0; k < ticks; ++k) {
        if (++tickInCycle_ >= cycleTicks) {
            tickInCycle_ = 0;
            servoCycle();
            delayAt_ = (delayAt_ + 1) % delayed_.size();
            delayed_[delayAt_] = output_;
        }
        const double noise = noiseTorque_ > 0 ? noiseTorque_ * noise_(rng_) : 0.0;
        const double drive = dr.torqueConstantNmPerA * dr.ampsPerOutputUnit * appliedOutput();
        if (dr.coulombNm > 0) {
            if (speed_ == 0) {
                // Stiction: the shaft breaks away only when driven harder than the friction.
                const double external = drive + noise;
                if (std::abs(external) <= dr.coulombNm)
                    continue;
                const double torque = external - std::copysign(dr.coulombNm, external);
                speed_ = std::clamp(torque / dr.inertiaKgM2 * dt, -dr.maxSpeedRadPerS,
                                    dr.maxSpeedRadPerS);
            } else {
                const double torque = drive - dr.viscousNmPerRadPerS * speed_ + noise -
                                      std::copysign(dr.coulombNm, speed_);
                const double next = speed_ + torque / dr.inertiaKgM2 * dt;
                // Friction stops the shaft; it cannot reverse it.
                speed_ = (next > 0) == (speed_ > 0)
                             ? std::clamp(next, -dr.maxSpeedRadPerS, dr.maxSpeedRadPerS)
                             : 0.0;
            }
            angle_ += speed_ * dt;
            continue;
        }
        const double torque = drive - dr.viscousNmPerRadPerS * speed_ + noise;
        // A huge max output could otherwise spin the model up to infinity.
        speed_ = std::clamp(speed_ + torque / dr.inertiaKgM2 * dt, -dr.maxSpeedRadPerS,
                            dr.maxSpeedRadPerS);
        angle_ += speed_ * dt;
    }
}

} // namespace velmorsim
