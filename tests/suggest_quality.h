#pragma once

// What a suggestion is held to on the simulated drives: the gains each drive is run with,
// the bounds of step tests at 0.1x, 1x and 4x the run's step, the best gains a grid search
// on the simulator finds within the range one suggestion may move, and an ITAE that does not
// hang on luck.

#include "analysis/gain_design.h"
#include "sim_runs.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quality {

constexpr int32_t Step = 200;
constexpr double Scales[] = {0.1, 1, 4};

/// The gains an operator runs each drive with: the defaults, and on the loaded axes an
/// integral to hold the load.
inline velmor::ControllerGains runGains(simruns::DriveKind kind)
{
    velmor::ControllerGains g;
    if (kind == simruns::DriveKind::Vertical || kind == simruns::DriveKind::VerticalBacklash)
        g.i = 0.02;
    return g;
}

struct Measured {
    bool within = true;       ///< every bound at every scale, no fault
    double overshootPct[3] = {}; ///< against the command, at each of Scales
    double standing = 0;      ///< |steady-state error| at the run's step, counts
    velmor::StepMetrics atStep;
};

/// Step tests of `g` at each scale of `runStep` (within the fault limit): overshoot against the
/// command at most allowedOvershoot (5 % or the deadband and a count), no fault, and at the
/// run's step a standing error of at most the deadband and a count.
inline Measured measure(const velmorsim::Drive &drive, const velmor::ControllerGains &g,
                        uint64_t seed = 1, int32_t runStep = Step)
{
    Measured m;
    for (size_t k = 0; k < std::size(Scales); ++k) {
        const int32_t step = int32_t(std::lround(Scales[k] * runStep));
        // Such a step faults on its first cycle whatever the gains.
        if (std::abs(step) > g.maxFault)
            continue;
        const velmor::StepMetrics s =
            velmor::computeStepMetrics(simruns::stepTest(drive, g, step, 1, 1000, seed));
        m.overshootPct[k] = s.byCommand.overshootPct;
        const double over = s.byCommand.overshootPct / 100 * step;
        if (!s.valid || s.fault ||
            over > velmor::allowedOvershoot(velmor::DesignGoals{}, step, g.deadband))
            m.within = false;
        if (Scales[k] == 1) {
            m.atStep = s;
            m.standing = std::abs(s.steadyStateError);
            if (m.standing > g.deadband + 1)
                m.within = false;
        }
    }
    return m;
}

/// The deadband ITAE at the run's step as a median over P and D within 1.5 % of the gains:
/// where the tail hunts at the deadband's edge, the ITAE of one set of gains jumps by half
/// with the third digit of a gain, and the best point of a grid is the luckiest of them.
inline double localItae(const velmorsim::Drive &drive, const velmor::ControllerGains &g)
{
    std::vector<double> v;
    for (double fp : {0.985, 1.0, 1.015})
        for (double fd : {0.985, 1.0, 1.015}) {
            velmor::ControllerGains near = g;
            near.p *= fp;
            near.d *= fd;
            v.push_back(velmor::computeStepMetrics(simruns::stepTest(drive, near, Step))
                            .itaeDeadband);
        }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// The range one suggestion may move `run`'s gains in (DesignGoals' sane range), on the
/// grid: P and D, and I in five steps where the run has one.
inline simruns::GridRange saneRange(const velmor::ControllerGains &run, int points = 12)
{
    const velmor::DesignGoals goals;
    simruns::GridRange r;
    r.pLo = run.p / goals.maxGainFactor;
    r.pHi = run.p * goals.maxGainFactor;
    r.dLo = run.d / goals.maxGainFactor;
    r.dHi = run.d * goals.maxGainFactor;
    r.maxSwing = goals.maxCountSwing * run.maxOutput;
    if (run.i > 0)
        r.integrals = {run.i / 4, run.i / 2, run.i, run.i * 2, run.i * 4};
    r.points = points;
    return r;
}

/// The best gains within the sane range that keep every bound on the simulator (seed 1), by
/// their ITAE at the run's step; NaN when none does.
inline double referenceItae(const velmorsim::Drive &drive, const velmor::ControllerGains &run,
                            velmor::ControllerGains &best, int points = 12)
{
    return simruns::gridBestItae(
        [&](const velmor::ControllerGains &g, double &itae) {
            const Measured m = measure(drive, g);
            itae = m.atStep.itaeDeadband;
            return m.within;
        },
        best, saneRange(run, points), run);
}

} // namespace quality
