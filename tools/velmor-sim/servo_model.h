#pragma once

#include <algorithm>
#include <cmath>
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
/// drive the simulator always had: one rigid mass.
struct Drive {
    /// Rotor plus coupled load; the motor's own inertia when loadInertiaKgM2 is set.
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
    /// A constant torque on the load, signed: gravity on a vertical or inclined axis.
    double loadTorqueNm = 0;
    /// Total play between motor and load, in radians of the motor shaft. Without a load
    /// inertia, inertiaKgM2 is shared half and half by motor and load.
    double backlashRad = 0;
    /// The load as a second mass, coupled to the motor by a spring and damper; 0 = rigid, no
    /// second mass. The encoder reads the motor; friction acts on the motor.
    double loadInertiaKgM2 = 0;
    /// The coupling of the two masses. The defaults are stiff: with the default inertia
    /// shared, its mode lies near 1 kHz, beyond what a 1 kHz servo loop reaches, and well
    /// damped.
    double couplingStiffnessNmPerRad = DefaultCouplingStiffness;
    double couplingDampingNmsPerRad = DefaultCouplingDamping;

    static constexpr double DefaultCouplingStiffness = 200;
    static constexpr double DefaultCouplingDamping = 0.02;
    /// Largest play accepted: a full turn.
    static constexpr double MaxBacklashRad = 2 * M_PI;
    static constexpr double MaxCouplingStiffness = 1e9;
    static constexpr double MaxCouplingDamping = 1e6;

    /// Motor and load are two bodies (a load inertia or play between them).
    bool twoBodies() const { return loadInertiaKgM2 > 0 || backlashRad > 0; }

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
/// driven by a PID regulator with velocity and acceleration feed-forward; optionally a load
/// of its own behind a compliant coupling with play, and a constant load torque.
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
    /// The motor shaft's angle, which the encoder reads.
    double angle() const { return angle_; }
    /// The load's angle in radians of the motor shaft; the motor's when rigid.
    double loadAngle() const { return drive_.twoBodies() ? loadAngle_ : angle_; }
    /// Sub-steps of the two-body integration per base tick (1 when rigid).
    int substeps() const { return substeps_; }
    /// Servo cycles run so far.
    uint64_t cycles() const { return cycles_; }
    /// Base ticks until the next servo cycle has run (at least 1).
    int64_t ticksToNextCycle() const
    {
        return std::max<int64_t>(std::max<int32_t>(gains.ticks, 1) - tickInCycle_, 1);
    }

private:
    void servoCycle();
    /// One base tick of the single rigid mass.
    void rigidTick(double driveTorque, double noise);
    /// One base tick of motor and load, in substeps_ implicit steps.
    void twoBodyTick(double driveTorque, double noise);

    Drive drive_;
    double angle_ = 0, speed_ = 0;
    // The second body: the load, and how motor and load share the inertia.
    double loadAngle_ = 0, loadSpeed_ = 0;
    double motorInertia_ = 0, loadInertia_ = 0;
    int substeps_ = 1;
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
