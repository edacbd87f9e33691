#include "servo_model.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmorsim {

int64_t encoderCounts(double angleRad, int encoderMode)
{
    const double countsPerRev = Physics::EncoderLines * (encoderMode == 0 ? 2.0 : 4.0);
    const double counts = std::floor(angleRad * countsPerRev / (2 * M_PI));
    // Positions are kept well inside the int64 range so that errors cannot overflow.
    constexpr double Limit = double(PositionLimit);
    return std::isfinite(counts) ? int64_t(std::clamp(counts, -Limit, Limit)) : 0;
}

ServoModel::ServoModel(uint64_t seed, double noiseTorqueNm)
    : rng_(seed), noise_(0.0, 1.0), noiseTorque_(noiseTorqueNm)
{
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
    for (int64_t k = 0; k < ticks; ++k) {
        if (++tickInCycle_ >= cycleTicks) {
            tickInCycle_ = 0;
            servoCycle();
        }
        const double torque = Physics::TorqueConstantNmPerA * Physics::AmpsPerOutputUnit * output_ -
                              Physics::ViscousNmPerRadPerS * speed_ +
                              (noiseTorque_ > 0 ? noiseTorque_ * noise_(rng_) : 0.0);
        // A huge max output could otherwise spin the model up to infinity.
        speed_ = std::clamp(speed_ + torque / Physics::InertiaKgM2 * dt, -Physics::MaxSpeedRadPerS,
                            Physics::MaxSpeedRadPerS);
        angle_ += speed_ * dt;
    }
}

} // namespace velmorsim
