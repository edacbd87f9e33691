#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// The controller's regulator law, one servo cycle at a time. Every prediction and check in
// analysis/ steps this class rather than restating the law.

namespace velmor {

/// The regulator's parameters as numbers, in the controller's units: gains per count,
/// deadband and fault limit in counts, output in output units.
struct ControllerGains {
    double p = 1.0;
    double i = 0.0;
    double d = 16.0;
    double ff0 = 0.0; ///< times the commanded velocity (counts per cycle)
    double ff1 = 0.0; ///< times the commanded acceleration (counts per cycle per cycle)
    double deadband = 2;
    double maxOutput = 255;
    double maxFault = 1000;
};

/// The regulator's state between servo cycles. Starts at rest with everything zero, as the
/// controller is after a run that settled at its command.
class ControllerLaw {
public:
    explicit ControllerLaw(const ControllerGains &gains = {}) : gains_(gains) {}

    /// One servo cycle: reads the commanded and measured positions (counts) and returns the
    /// output. Within the deadband the output is 0 and the sum keeps its value; an error
    /// beyond the fault limit latches the fault, which zeroes the output and the sum.
    double cycle(int64_t commanded, int64_t measured);

    /// Clears a latched fault, as a new step command does.
    void clearFault() { fault_ = false; }
    bool fault() const { return fault_; }
    double output() const { return output_; }
    double errorSum() const { return errorSum_; }
    const ControllerGains &gains() const { return gains_; }

private:
    ControllerGains gains_;
    int64_t previousCommanded_ = 0, previousCommandVelocity_ = 0, previousError_ = 0;
    double errorSum_ = 0;
    double output_ = 0;
    bool fault_ = false;
};

/// Positions are kept in this range so that differences of two cannot overflow.
inline constexpr int64_t LawPositionLimit = int64_t(1) << 61;

/// floor(x) as counts, clamped to the law's position range; 0 for NaN.
inline int64_t toCounts(double x)
{
    constexpr double Limit = double(LawPositionLimit);
    return std::isnan(x) ? 0 : int64_t(std::clamp(std::floor(x), -Limit, Limit));
}

// Inline: the inner loop of every closed-loop prediction.
inline double ControllerLaw::cycle(int64_t commanded, int64_t measured)
{
    commanded = std::clamp(commanded, -LawPositionLimit, LawPositionLimit);
    measured = std::clamp(measured, -LawPositionLimit, LawPositionLimit);
    const int64_t e = commanded - measured;
    const int64_t commandVelocity = commanded - previousCommanded_;
    const int64_t commandAcceleration = commandVelocity - previousCommandVelocity_;
    previousCommanded_ = commanded;
    previousCommandVelocity_ = commandVelocity;
    const int64_t de = e - previousError_;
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
