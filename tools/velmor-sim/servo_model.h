#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmorsim {

/// Timing of the simulated controller.
struct Physics {
    /// Base tick of the controller's timer; the servo loop runs every `ticks` of these.
    static constexpr double TickRateHz = 10000.0;
};

/// The simulated motor, its load and encoder, in SI units unless stated. The defaults are the
/// drive the simulator always had.
struct Drive {
    /// Rotor plus coupled load.
    double inertiaKgM2 = 2e-5;
    /// Viscous friction: torque opposing the shaft speed.
    double viscousNmPerRadPerS = 1e-4;
    /// Dry friction: a torque of this size opposes motion; a shaft at rest stays there while
    /// the torque driving it is no larger.
    double coulombNm = 0;
    /// Motor torque per ampere of winding current.
    double torqueConstantNmPerA = 0.05;
    /// The regulator output is a drive command; one unit drives this much current.
    double ampsPerOutputUnit = 0.01;
    /// Optical encoder lines per revolution: x2 decoding gives twice, x4 four times as
    /// many counts.
    int encoderLines = 500;
    /// Servo cycles between the regulator's output and the current it commands.
    int delayCycles = 0;
    /// Mechanical limit of the shaft speed, far above what the drive reaches.
    double maxSpeedRadPerS = 1e5;

    /// Empty when every value is usable, otherwise what is wrong.
    std::string validate() const;
};

/// Largest output delay a Drive accepts, in servo cycles.
inline constexpr int MaxDelayCycles = 1000;

/// Largest position, in counts, the model represents; differences of two stay in int64.
inline constexpr int64_t PositionLimit = int64_t(1) << 61;

/// The controller's parameters as the parameter commands set them.
struct Gains {
    double p = 1.0, i = 0.0, d = 16.0, ff0 = 0.0, ff1 = 0.0;
    double deadband = 2;      ///< counts; no output while |error| is within it
    double maxOutput = 255;   ///< output clamp
    double faultLimit = 1000; ///< counts; a larger |error| trips the fault
    int32_t multiplier = 1;   ///< counts per step unit of the test command
    int32_t ticks = 10;       ///< base ticks per servo cycle
    int encoderMode = 1;      ///< 0 = x2, 1 = x4
};

/// Counts an incremental encoder of `lines` lines reports for a shaft angle.
int64_t encoderCounts(double angleRad, int encoderMode, int lines = Drive{}.encoderLines);

/// A DC motor with inertia, viscous and dry friction, read by an incremental encoder and
/// driven by a PID regulator with velocity and acceleration feed-forward.
class ServoModel {
public:
    /// The drive must be valid (Drive::validate); an invalid one is replaced by the default.
    explicit ServoModel(uint64_t seed = 1, double noiseTorqueNm = 2e-6, const Drive &drive = {});

    Gains gains;

    const Drive &drive() const { return drive_; }

    /// Advances by whole base ticks; the regulator runs on every gains.ticks-th tick.
    void advance(int64_t ticks);
    /// Moves the commanded position; clears a fault.
    void step(int64_t counts);
    /// Clears a fault, as a parameter write does.
    void clearFault() { fault_ = false; }

    int64_t commanded() const { return commanded_; }
    int64_t measured() const
    {
        return encoderCounts(angle_, gains.encoderMode, drive_.encoderLines);
    }
    int64_t error() const { return commanded_ - measured(); }
    double output() const { return output_; }
    /// The output the motor currently receives: output() delayed by the drive's delay.
    double appliedOutput() const;
    bool fault() const { return fault_; }
    double angle() const { return angle_; }
    /// Servo cycles run so far.
    uint64_t cycles() const { return cycles_; }

private:
    void servoCycle();

    Drive drive_;
    double angle_ = 0, speed_ = 0;
    /// The last delayCycles + 1 outputs, the newest at delayed_[delayAt_].
    std::vector<double> delayed_;
    size_t delayAt_ = 0;
    double output_ = 0;
    int64_t commanded_ = 0, previousCommanded_ = 0, previousCommandVelocity_ = 0;
    int64_t previousError_ = 0;
    double errorSum_ = 0;
    bool fault_ = false;
    int64_t tickInCycle_ = 0;
    uint64_t cycles_ = 0;
    std::mt19937_64 rng_;
    std::normal_distribution<double> noise_;
    double noiseTorque_;
};

} // namespace velmorsim
