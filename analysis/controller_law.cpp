/*
 * Steps the regulator by one servo cycle: a PID sum with velocity and acceleration feedforward,
 * clamped to the output limit. Each call leaves the command, error and integral that the next one
 * differences or adds to, so calls must follow the cycles in order.
 */
#include "analysis/controller_law.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmor {

int64_t toCounts(double x)
{
    constexpr double Limit = double(LawPositionLimit);
    return std::isnan(x) ? 0 : int64_t(std::clamp(std::floor(x), -Limit, Limit));
}

double ControllerLaw::cycle(int64_t commanded, int64_t measured)
{
    commanded = std::clamp(commanded, -LawPositionLimit, LawPositionLimit);
    measured = std::clamp(measured, -LawPositionLimit, LawPositionLimit);
    const int64_t e = commanded - measured;
    const int64_t commandVelocity = commanded - previousCommanded_;
    // A step of 100 from rest gives velocity 100 and acceleration 100, then 0 and -100, then
    // zeros.
    const int64_t commandAcceleration = commandVelocity - previousCommandVelocity_;
    previousCommanded_ = commanded;
    previousCommandVelocity_ = commandVelocity;
    const int64_t de = e - previousError_;
    // Stored before the early returns, so de spans one cycle even after idle or faulted ones.
    previousError_ = e;

    if (double(std::llabs(e)) > gains_.maxFault)
        fault_ = true;
    if (fault_) {
        output_ = 0;
        errorSum_ = 0;
        return output_;
    }
    if (double(std::llabs(e)) <= gains_.deadband) {
        output_ = 0;
        return output_;
    }
    errorSum_ += double(e);
    // Anti-windup: the integral alone never asks for more than the output can give.
    if (gains_.i != 0) {
        // With maxOutput 255 and i 0.5 the sum stops at 510, where i times the sum is 255.
        const double limit = std::abs(gains_.maxOutput / gains_.i);
        errorSum_ = std::clamp(errorSum_, -limit, limit);
    }
    const double u = gains_.p * double(e) + gains_.i * errorSum_ + gains_.d * double(de) +
                     gains_.ff0 * double(commandVelocity) +
                     gains_.ff1 * double(commandAcceleration);
    const double limit = std::abs(gains_.maxOutput);
    output_ = std::clamp(u, -limit, limit);
    return output_;
}

} // namespace velmor
