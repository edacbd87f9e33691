#pragma once

// The output-error fit behind identifyDrive, shared by its phases (identify_*.cpp): the
// parameters, the fit problem, the model's simulation of the run and the refinement.
// Internal to analysis/.

#include "analysis/identify.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace velmor {
namespace idfit {

// The encoder floors: the shaft is on average half a count past what it shows.
constexpr double kHalfCount = 0.5;
// Time constants the fit may choose, cycles: from half a cycle (faster is a step) to where a
// run of any length sees a pure integrator.
constexpr double kMinTau = 0.5, kMaxTau = 1e6;
// Play and coupling the fit may choose: a fraction of a count to a few hundred counts, a
// coupling from far below the loop's frequencies to well below the cycle's Nyquist frequency
// (above that a "coupling" fits how the encoder is read within a cycle, not the mechanics).
constexpr double kMinPlay = 0.2, kMaxPlay = 200;
constexpr double kMinShare = 0.05, kMaxShare = 0.95;
constexpr double kMinCoupling = 0.05, kMaxCoupling = 1.2;
constexpr double kMinDamping = 0.005, kMaxDamping = 1.0;
// The encoder's quantization, counts RMS: 1 / sqrt(12) of a uniform count.
constexpr double kQuantization = 0.2886751345948129;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fitted parameters, each on the scale the search moves it on.
// Speed: the share of a cycle the load pulled on the axis unheld before the first sample
// (0 to 1): a held axis starts at rest, a released one already moving with the load.
enum Param { Accel, Tau, Friction, Load, Speed, Play, Share, Coupling, Damping, ParamCount };
using Params = std::array<double, ParamCount>;

struct Structure {
    bool load = false, play = false, coupling = false;
    bool rigid() const { return !load && !play && !coupling; }
};

std::vector<int> activeParams(const Structure &s);
double logit(double p);
DriveModel modelOf(const Params &x, int delay, const Structure &s);
/// The axis' speed at the first sample, counts per cycle.
double speedOf(const Params &x, const Structure &s);

/// One model of the search: its structure, parameters and squared residual.
struct Fit {
    int delay = 0;
    Structure structure;
    Params x{};
    double cost = kInf;

    DriveModel model() const { return modelOf(x, delay, structure); }
    double speed() const { return speedOf(x, structure); }
};

struct FitProblem {
    FitProblem(const StepResponse &r, const ControllerGains &g,
               const std::vector<double> &positions, double outputLimit, size_t samples)
        : run(&r), gains(&g), y(&positions), maxOutput(outputLimit), used(samples)
    {
    }
    const StepResponse *run;
    const ControllerGains *gains;
    const std::vector<double> *y;
    double maxOutput;
    size_t used; // samples fitted: the run up to where it comes to rest
    int delay = 0;
    Structure structure;
    Params x{};               // the inactive parameters' values
    std::vector<int> active;  // what the search moves
    std::vector<double> yhat; // scratch, one per sample
};

/// Where the model is when the regulator reads the encoder (`matched`: the position of the
/// cycle after that nearest the sample), plus half a count, at the problem's samples.
void simulate(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat, double speed = 0,
              bool matched = false);
/// The model driven by nothing but its load, from `speed` (open loop, prediv 1 only).
void simulateUndriven(const FitProblem &p, const DriveModel &m, std::vector<double> &yhat,
                      double speed);

/// The model read as the run was: the simulation with the sample's timing matched, its
/// position as the encoder shows it, and how it fits y.
struct Reading {
    std::vector<double> position; ///< counts, one per fitted sample
    double fitPct = std::numeric_limits<double>::quiet_NaN();
    /// RMS of y - position over the first `moving` samples, counts.
    double movingRms = 0;
};
Reading readModel(const FitProblem &p, const DriveModel &m, double speed, size_t moving = 0);

/// 100 (1 - |y - yhat| / |y - mean y|) over the first n samples.
double fitPercent(const std::vector<double> &y, const std::vector<double> &yhat, size_t n);

/// The refinement: NLopt's subplex, after Levenberg-Marquardt where there is more than the
/// rigid drive.
class Fitter {
public:
    Fitter(FitProblem &problem, const IdentifyOptions &options) : p_(problem), options_(options) {}

    /// The squared residual of f on the problem.
    double evaluate(const Fit &f);
    /// Local refinement of the structure's parameters from f.
    Fit refine(Fit f, int evaluations, double scale);
    /// The best of a few starts of one structure, each refined (the best two of them).
    Fit best(std::vector<Fit> starts, int evaluations);
    /// Whether the run's findings point to one of `kinds`.
    bool hinted(std::initializer_list<FindingKind> kinds) const;

    FitProblem &problem() { return p_; }
    const IdentifyOptions &options() const { return options_; }

private:
    int levenbergMarquardt(std::vector<double> &v, const std::vector<double> &lo,
                           const std::vector<double> &hi, int budget);

    FitProblem &p_;
    const IdentifyOptions &options_;
};

/// The rigid drive's starts for every delay, each with its cost; with a load in `withLoad`.
struct Starts {
    std::vector<Fit> rigid, withLoad;
};
Starts findStarts(Fitter &fitter, int maxDelay);
/// The rigid starts worth refining (`starts` sorted by cost): for each of the two best delays
/// its best start and its best start without friction (friction makes local minima that a
/// start on the other side avoids).
std::vector<Fit> rigidCandidates(const std::vector<Fit> &starts);

/// The effects tried from the rigid fit, each kept when it pays (IdentifyOptions::minCostDrop);
/// every fit refined on the way goes to `fits`, every effect tried to `trials`. Returns the
/// best model. `moving`: the samples that hold the motion.
Fit fitEffects(Fitter &fitter, const Fit &rigid, const std::vector<Fit> &loadStarts, size_t moving,
               std::vector<Fit> &fits, std::vector<EffectTrial> &trials);

/// The settled tail's spread of measureNoise, 0 where it has none, counts.
double tailSpreadOf(const NoiseFigures &noise);
/// Where the motion ends: a while after the last sample beyond the tail's spread (and a
/// count) from the tail's mean.
size_t movingPartOf(const std::vector<double> &y, double spread);

/// Identification::residualCorrelation of the model's positions against y.
double residualCorrelationOf(const std::vector<double> &y, const std::vector<double> &predicted);

} // namespace idfit
} // namespace velmor
