#pragma once

#include <cstdint>
#include <random>

namespace velmorsim {

/// Physical constants of the simulated drive, in SI units unless stated.
struct Physics {
    /// Base tick of the controller's timer; the servo loop runs every `ticks` of these.
    static constexpr double TickRateHz = 10000.0;
    /// Rotor plus coupled load.
    static constexpr double InertiaKgM2 = 2e-5;
    /// Viscous friction: torque opposing the shaft speed.
    static constexpr double ViscousNmPerRadPerS = 1e-4;
    /// Motor torque per ampere of winding current.
    static constexpr double TorqueConstantNmPerA = 0.05;
    /// The regulator output is a drive command; one unit drives this much current.
    static constexpr double AmpsPerOutputUnit = 0.01;
    /// Optical encoder lines per revolution: x2 decoding gives twice, x4 four times as
    /// many counts.
    static constexpr int EncoderLines = 500;
    /// Mechanical limit of the shaft speed, far above what the drive reaches.
    static constexpr double MaxSpeedRadPerS = 1e5;
};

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

/// Counts an incremental encoder reports for a shaft angle.
int64_t encoderCounts(double angleRad, int encoderMode);

/// A DC motor with inertia and viscous friction, read by an incremental encoder and driven
/// by a PID regulator with velocity and acceleration feed-forward.
class ServoModel {
public:
    explicit ServoModel(uint64_t seed = 1, double noiseTorqueNm = 2e-6);

    Gains gains;

    /// Advances by whole base ticks; the regulator runs on every gains.ticks-th tick.
    void advance(int64_t ticks);
    /// Moves the commanded position; clears a fault.
    void step(int64_t counts);
    /// Clears a fault, as a parameter write does.
    void clearFault() { fault_ = false; }

    int64_t commanded() const { return commanded_; }
    int64_t measured() const { return encoderCounts(angle_, gains.encoderMode); }
    int64_t error() const { return commanded_ - measured(); }
    double output() const { return output_; }
    bool fault() const { return fault_; }
    double angle() const { return angle_; }
    /// Servo cycles run so far.
    uint64_t cycles() const { return cycles_; }

private:
    void servoCycle();

    double angle_ = 0, speed_ = 0;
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
