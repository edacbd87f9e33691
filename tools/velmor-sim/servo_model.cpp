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
    if (!std::isfinite(loadTorqueNm))
        return "load torque must be a number";
    if (!nonNegative(backlashRad) || backlashRad > MaxBacklashRad)
        return "backlash must be a number of radians from 0 to 6.283 (one turn)";
    if (!nonNegative(loadInertiaKgM2))
        return "load inertia must be a number of at least 0";
    if (!positive(couplingStiffnessNmPerRad) ||
        couplingStiffnessNmPerRad > MaxCouplingStiffness)
        return "coupling stiffness must be a positive number up to 1e9";
    if (!nonNegative(couplingDampingNmsPerRad) || couplingDampingNmsPerRad > MaxCouplingDamping)
        return "coupling damping must be a number from 0 to 1e6";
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

namespace {

// Implicit steps of the coupling are taken this short, in radians of its fastest motion, so
// that their numerical damping stays small against a lightly damped coupling's own.
constexpr double StepRadians = 0.01;
// Beyond this many sub-steps per tick the coupling is far stiffer than the loop can see; it
// stays stable (implicit), only more damped.
constexpr double MaxSubsteps = 64;

} // namespace

ServoModel::ServoModel(uint64_t seed, double noiseTorqueNm, const Drive &drive)
    : drive_(drive.validate().empty() ? drive : Drive{}),
      delayed_(size_t(drive_.delayCycles) + 1, 0.0), rng_(seed), noise_(0.0, 1.0),
      noiseTorque_(noiseTorqueNm)
{
    if (!drive_.twoBodies())
        return;
    const bool shared = drive_.loadInertiaKgM2 == 0;
    motorInertia_ = shared ? drive_.inertiaKgM2 / 2 : drive_.inertiaKgM2;
    loadInertia_ = shared ? drive_.inertiaKgM2 / 2 : drive_.loadInertiaKgM2;
    // The coupled mode's angular frequency and its damping rate set the sub-step.
    const double inverseInertia = 1 / motorInertia_ + 1 / loadInertia_;
    const double fastest =
        std::max(std::sqrt(drive_.couplingStiffnessNmPerRad * inverseInertia),
                 drive_.couplingDampingNmsPerRad * inverseInertia);
    const double n = std::ceil(fastest / Physics::TickRateHz / StepRadians);
    substeps_ = std::isnan(n) ? int(MaxSubsteps) : int(std::clamp(n, 1.0, MaxSubsteps));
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
    // Terms that overflow to opposite infinities give no number: they cancel.
    output_ = std::isnan(u) ? 0.0 : std::clamp(u, -limit, limit);
}

void ServoModel::advance(int64_t ticks)
{
    const int64_t cycleTicks = std::max<int32_t>(gains.ticks, 1);
    const Drive &dr = drive_;
    const bool twoBodies = dr.twoBodies();
    for (int64_t k = 0; k < ticks; ++k) {
        if (++tickInCycle_ >= cycleTicks) {
            tickInCycle_ = 0;
            servoCycle();
            delayAt_ = (delayAt_ + 1) % delayed_.size();
            delayed_[delayAt_] = output_;
        }
        const double noise = noiseTorque_ > 0 ? noiseTorque_ * noise_(rng_) : 0.0;
        const double drive = dr.torqueConstantNmPerA * dr.ampsPerOutputUnit * appliedOutput();
        if (twoBodies)
            twoBodyTick(drive, noise);
        else
            rigidTick(drive, noise);
    }
}

void ServoModel::rigidTick(double drive, double noise)
{
    constexpr double dt = 1.0 / Physics::TickRateHz;
    const Drive &dr = drive_;
    // Without a load torque every result is the one the drive always gave: adding 0 changes
    // no number.
    noise += dr.loadTorqueNm;
    if (dr.coulombNm > 0) {
        if (speed_ == 0) {
            // Stiction: the shaft breaks away only when driven harder than the friction.
            const double external = drive + noise;
            if (std::abs(external) <= dr.coulombNm)
                return;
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
        return;
    }
    const double torque = drive - dr.viscousNmPerRadPerS * speed_ + noise;
    // A huge max output could otherwise spin the model up to infinity.
    speed_ = std::clamp(speed_ + torque / dr.inertiaKgM2 * dt, -dr.maxSpeedRadPerS,
                        dr.maxSpeedRadPerS);
    angle_ += speed_ * dt;
}

void ServoModel::twoBodyTick(double drive, double noise)
{
    const Drive &dr = drive_;
    const double h = 1.0 / Physics::TickRateHz / substeps_;
    const double jm = motorInertia_, jl = loadInertia_;
    const double k = dr.couplingStiffnessNmPerRad, c = dr.couplingDampingNmsPerRad;
    const double halfPlay = dr.backlashRad / 2;
    const double onLoad = dr.loadTorqueNm + noise;
    const double limit = dr.maxSpeedRadPerS;
    const auto bounded = [limit](double v) {
        return std::isnan(v) ? 0.0 : std::clamp(v, -limit, limit);
    };

    for (int s = 0; s < substeps_; ++s) {
        // The coupling pushes once the twist has taken up the play on either side; within
        // the play it carries nothing.
        const double twist = angle_ - loadAngle_;
        int side = 0; // +1 / -1: in contact on that side, 0: in the play
        if (halfPlay == 0 || twist > halfPlay)
            side = 1;
        else if (twist < -halfPlay)
            side = -1;
        const double offset = halfPlay == 0 ? 0.0 : side * halfPlay;

        // Backward Euler on both speeds: stable for any stiffness. `engaged` couples them;
        // `held` keeps the motor at rest (dry friction).
        double wm = 0, wl = 0;
        const auto solve = [&](bool engaged, bool held, double motorTorque) {
            const double spring = engaged ? k * (twist - offset) : 0.0;
            const double kk = engaged ? h * (k * h + c) : 0.0;
            const double r2 = jl * loadSpeed_ + h * (onLoad + spring);
            if (held) {
                wm = 0;
                wl = r2 / (jl + kk);
            } else {
                const double a = jm + h * dr.viscousNmPerRadPerS;
                const double r1 = jm * speed_ + h * (motorTorque - spring);
                const double det = a * jl + kk * (a + jl);
                wm = (r1 * (jl + kk) + kk * r2) / det;
                wl = (r2 * (a + kk) + kk * r1) / det;
            }
            // With play the coupling only pushes: a pull means the bodies part.
            const double coupling = spring + (k * h + c) * (wm - wl);
            return !engaged || halfPlay == 0 || coupling * side >= 0;
        };
        const auto move = [&](bool held, double motorTorque) {
            if (side == 0 || !solve(true, held, motorTorque))
                solve(false, held, motorTorque);
        };

        if (dr.coulombNm > 0 && speed_ == 0) {
            // Stiction: the motor breaks away only when driven harder than the friction.
            double coupling = side != 0 ? k * (twist - offset) - c * loadSpeed_ : 0.0;
            if (halfPlay > 0 && coupling * side < 0)
                coupling = 0;
            const double external = drive - coupling;
            if (std::abs(external) <= dr.coulombNm) {
                move(true, 0);
            } else {
                move(false, drive - std::copysign(dr.coulombNm, external));
                if ((wm > 0) != (external > 0))
                    move(true, 0);
            }
        } else if (dr.coulombNm > 0) {
            const bool forward = speed_ > 0;
            move(false, drive - std::copysign(dr.coulombNm, speed_));
            // Friction stops the motor; it cannot reverse it.
            if ((wm > 0) != forward)
                move(true, 0);
        } else {
            move(false, drive);
        }
        speed_ = bounded(wm);
        loadSpeed_ = bounded(wl);
        angle_ += speed_ * h;
        loadAngle_ += loadSpeed_ * h;
    }
}

} // namespace velmorsim
