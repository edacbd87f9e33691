#pragma once

// Step tests on the simulated drive, fast: the model stepped directly instead of through the
// protocol, sampled exactly as the protocol samples (after each prediv-th servo cycle).

#include "analysis/controller_law.h"
#include "analysis/drive_model.h"
#include "analysis/step_metrics.h"
#include "servo_model.h"

#include <QStringList>
#include <cmath>
#include <limits>
#include <vector>

namespace simruns {

inline velmorsim::Gains simGains(const velmor::ControllerGains &g)
{
    velmorsim::Gains s;
    s.p = g.p;
    s.i = g.i;
    s.d = g.d;
    s.ff0 = g.ff0;
    s.ff1 = g.ff1;
    s.deadband = g.deadband;
    s.maxOutput = g.maxOutput;
    s.faultLimit = g.maxFault;
    return s;
}

/// A step test from rest. `applied` runs on the drive; the response carries its limits.
inline velmor::StepResponse stepTest(const velmorsim::Drive &drive,
                                     const velmor::ControllerGains &applied, int32_t step,
                                     int32_t prediv = 1, int cycles = 1000, uint64_t seed = 1)
{
    velmorsim::ServoModel m(seed, 2e-6, drive);
    m.gains = simGains(applied);
    m.step(step);
    velmor::StepResponse r;
    r.step = step;
    r.prediv = prediv;
    r.deadband = applied.deadband;
    r.maxOutput = applied.maxOutput;
    r.maxFault = applied.maxFault;
    for (int n = 1; n <= cycles; ++n) {
        m.advance(m.gains.ticks);
        if (n % prediv == 0) {
            r.error.push_back(double(m.error()));
            r.output.push_back(m.output());
        }
    }
    return r;
}

/// The drive's discrete model from its physics, at the default 10 base ticks per cycle: the
/// speed pole of the ticks' Euler steps over a cycle, and the steady speed per output unit.
inline velmor::DriveModel trueModel(const velmorsim::Drive &d)
{
    const int ticks = velmorsim::Gains{}.ticks;
    const double tick = 1.0 / velmorsim::Physics::TickRateHz;
    const double tickPole = 1 - d.viscousNmPerRadPerS / d.inertiaKgM2 * tick;
    const double countsPerRad = d.encoderLines * 4 / (2 * M_PI);
    velmor::DriveModel m;
    m.tauCycles = -1 / (ticks * std::log(tickPole));
    m.k = d.torqueConstantNmPerA * d.ampsPerOutputUnit / d.viscousNmPerRadPerS * ticks * tick *
          countsPerRad;
    m.delayCycles = d.delayCycles;
    m.friction = d.coulombNm / (d.torqueConstantNmPerA * d.ampsPerOutputUnit);
    return m;
}

/// The drives the analysis and the tuner are tested on.
enum class DriveKind {
    Default,
    Heavy,
    Friction,
    Delay,
    /// Gravity of 12 % of full torque (255 units x 0.01 A x 0.05 N*m/A) pulling down.
    Vertical,
    /// The same with about 4 counts of play between motor and load.
    VerticalBacklash,
    /// Motor and load of 1e-5 kg*m^2 each on a coupling that rings at 60 Hz with a damping
    /// ratio of 0.07.
    Compliant,
};

inline velmorsim::Drive drive(DriveKind kind)
{
    velmorsim::Drive d;
    switch (kind) {
    case DriveKind::Default:
        break;
    case DriveKind::Heavy:
        d.inertiaKgM2 *= 10;
        break;
    case DriveKind::Friction:
        d.coulombNm = 0.005; // 10 output units
        break;
    case DriveKind::Delay:
        d.delayCycles = 2;
        break;
    case DriveKind::VerticalBacklash:
        d.backlashRad = 0.0126; // 4 counts of 2 pi / 2000 rad
        [[fallthrough]];
    case DriveKind::Vertical:
        d.loadTorqueNm = -0.0153; // 30.6 output units
        break;
    case DriveKind::Compliant:
        d.inertiaKgM2 = 1e-5;
        d.loadInertiaKgM2 = 1e-5;
        d.couplingStiffnessNmPerRad = 0.71;
        d.couplingDampingNmsPerRad = 2.4e-4;
        break;
    }
    return d;
}

/// The compliant drive with its coupling retuned to ring at `hz` (motor and load as they are,
/// the same damping ratio).
inline velmorsim::Drive compliantAt(double hz)
{
    velmorsim::Drive d = drive(DriveKind::Compliant);
    const double reduced = d.inertiaKgM2 * d.loadInertiaKgM2 / (d.inertiaKgM2 + d.loadInertiaKgM2);
    const double was = std::sqrt(d.couplingStiffnessNmPerRad / reduced);
    const double w = 2 * M_PI * hz;
    d.couplingStiffnessNmPerRad = w * w * reduced;
    d.couplingDampingNmsPerRad *= w / was;
    return d;
}

/// velmor-sim's options for the same drive.
inline QStringList simArgs(DriveKind kind)
{
    switch (kind) {
    case DriveKind::Default:
        return {};
    case DriveKind::Heavy:
        return {"--inertia", "2e-4"};
    case DriveKind::Friction:
        return {"--coulomb", "0.005"};
    case DriveKind::Delay:
        return {"--delay", "2"};
    case DriveKind::Vertical:
        return {"--load-torque", "-0.0153"};
    case DriveKind::VerticalBacklash:
        return {"--load-torque", "-0.0153", "--backlash", "0.0126"};
    case DriveKind::Compliant:
        return {"--inertia", "1e-5", "--load-inertia", "1e-5", "--coupling-stiffness", "0.71",
                "--coupling-damping", "2.4e-4"};
    }
    return {};
}

/// Where a grid search looks: P and D log-spaced over their ranges, each I of the list, and
/// at most maxSwing for P + I + D (the output swing of a one-count change of the error).
struct GridRange {
    double pLo = 0.05, pHi = 20, dLo = 1, dHi = 400;
    std::vector<double> integrals = {0.0};
    double maxSwing = std::numeric_limits<double>::infinity();
    int points = 12; ///< of the coarse grid, along P and along D
};

/// The best deadband ITAE over a log-spaced P x D grid (for each I of the range): a coarse
/// grid, then a finer one around its best point. within(gains, itae) runs the gains, fills
/// in their ITAE and says whether they meet the goals. `base` gives everything but P, I, D.
template <class Within>
double gridBestItae(const Within &within, velmor::ControllerGains &best,
                    const GridRange &range = {}, const velmor::ControllerGains &base = {})
{
    double bestItae = std::numeric_limits<double>::infinity();
    const auto search = [&](double pLo, double pHi, double dLo, double dHi, double i, int n) {
        for (int a = 0; a < n; ++a)
            for (int c = 0; c < n; ++c) {
                velmor::ControllerGains g = base;
                g.p = pLo * std::pow(pHi / pLo, double(a) / (n - 1));
                g.d = dLo * std::pow(dHi / dLo, double(c) / (n - 1));
                g.i = i;
                if (g.p + g.i + g.d > range.maxSwing)
                    continue;
                double itae = 0;
                if (within(g, itae) && itae < bestItae) {
                    bestItae = itae;
                    best = g;
                }
            }
    };
    const int coarse = std::max(range.points, 3);
    for (double i : range.integrals)
        search(range.pLo, range.pHi, range.dLo, range.dHi, i, coarse);
    if (!std::isfinite(bestItae))
        return bestItae;
    const double pCell = std::pow(range.pHi / range.pLo, 1.0 / (coarse - 1));
    const double dCell = std::pow(range.dHi / range.dLo, 1.0 / (coarse - 1));
    const velmor::ControllerGains centre = best;
    search(std::max(centre.p / pCell, range.pLo), std::min(centre.p * pCell, range.pHi),
           std::max(centre.d / dCell, range.dLo), std::min(centre.d * dCell, range.dHi), centre.i,
           std::max(coarse * 3 / 4, 3));
    return bestItae;
}

} // namespace simruns
