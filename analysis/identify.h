#pragma once

#include "analysis/controller_law.h"
#include "analysis/diagnosis.h"
#include "analysis/drive_model.h"
#include "analysis/noise.h"
#include "analysis/step_metrics.h"

#include <QString>
#include <limits>
#include <vector>

// Identification of the drive from one step test: an output-error fit of DriveModel to the
// positions y[k] = step - e[k] the run recorded.

namespace velmor {

/// The effects a drive model may carry beyond gain, time constant, delay and dry friction.
enum class DriveEffect {
    LoadTorque, ///< a constant torque the output must hold (gravity)
    Backlash,   ///< play between motor and load
    Coupling,   ///< a compliant coupling: motor and load ring against each other
};

/// "load torque", "backlash", "compliant coupling".
QString driveEffectName(DriveEffect effect);

struct IdentifyOptions {
    int maxDelay = 3;           ///< delays 0..maxDelay cycles are tried
    int maxEvaluations = 300;   ///< model simulations per start in the refinement
    int minSamples = 20;        ///< fewer samples are refused
    double maxClampShare = 0.5; ///< a larger share of clamped outputs is refused
    bool effects = true;        ///< try load torque, backlash and a compliant coupling
    /// An effect is kept when it takes at least this share off the squared residual of the
    /// model without it (and half of that when a finding of the run points to it).
    double minCostDrop = 0.2;
    /// Models whose squared residual is within this share of the best, or whose fit figure
    /// is within alikeFitPoints of it, fit about as well: the predictions' spread runs over
    /// them. (Where the fit is very good the residual is mostly the encoder's steps and what
    /// no model of this kind follows, and a fit a few hundredths of a point worse is as good.)
    double alikeCost = 0.1;
    double alikeFitPoints = 0.25;
    /// What the run shows by itself: a resonance suggests the coupling, a limit cycle the
    /// play, a standing error or a held load the load torque.
    std::vector<FindingKind> hints;
};

/// One effect tried on the run: the fit with and without it, and whether it was kept.
struct EffectTrial {
    DriveEffect effect = DriveEffect::LoadTorque;
    bool kept = false;
    double fitWithoutPct = std::numeric_limits<double>::quiet_NaN();
    double fitWithPct = std::numeric_limits<double>::quiet_NaN();
    DriveModel model; ///< the best model with it
};

/// What the model leaves of the run, judged against the run's own noise: over the moving
/// part (from the step to a while after the last motion beyond the tail's spread) the
/// residual y - yhat against the noise floor, its autocorrelation and its cross-correlation
/// with the controller's output against the 99 % bound of white noise, 2.58 / sqrt(N).
struct ResidualAnalysis {
    size_t movingSamples = 0; ///< the moving part: samples 0 .. movingSamples - 1
    double residualRms = std::numeric_limits<double>::quiet_NaN(); ///< counts
    /// The run's own noise, measureNoise's: the settled tail's spread and the limit cycle.
    NoiseFigures noise;
    /// The settled tail's spread (NoiseFigures::tailSpread, 0 without a tail), counts: a hunt
    /// the run keeps up is in it.
    double tailSpread = std::numeric_limits<double>::quiet_NaN();
    /// The run's loop hunts (loopHunts) and the model's loop, with the gains the run applied,
    /// hunts alike (an amplitude within a factor 2). A hunt counts as the run's noise (in
    /// tailSpread) where the model hunts alike or where it is the deadband's own (up to twice
    /// holdDistance); a larger hunt the model does not keep up is left in the residuals, named,
    /// and so is a tail that moves more than that without a period when the model's loop
    /// moves less than half as much.
    bool modelHunts = false;
    /// What no model of the drive can take out: the tail's spread and the encoder's
    /// quantization (1 / sqrt(12) count) together, counts.
    double noiseFloor = std::numeric_limits<double>::quiet_NaN();
    double autocorrelation = std::numeric_limits<double>::quiet_NaN(); ///< largest |r(lag)|
    int autocorrelationLag = 0;
    double crossCorrelation = std::numeric_limits<double>::quiet_NaN(); ///< with the output
    int crossCorrelationLag = 0;
    double bound = std::numeric_limits<double>::quiet_NaN(); ///< 2.58 / sqrt(N)
    /// The residual is within ResidualFactor times the noise floor and without structure.
    bool explained = false;
    /// What is left in the residuals when !explained, in words.
    QString left;

    /// A residual this many times the noise floor is still noise (quantization is not
    /// uniform where the shaft crawls through a count, and the tail's spread is one draw).
    static constexpr double ResidualFactor = 2.0;
    /// Lags the correlations are taken over: 1 .. Lags (0 .. Lags with the output).
    static constexpr int Lags = 10;
};

/// The residual analysis of a model's positions `predicted` (the encoder's reading, as
/// Identification::predicted) against the run's; `modelLoop`: the noise figures of the model's
/// own loop (its predicted step test with the gains the run applied), whether it hunts.
ResidualAnalysis analyzeResiduals(const StepResponse &run, const std::vector<double> &predicted,
                                  const NoiseFigures &modelLoop);
/// The same on positions y with the outputs u, taken as a step to where y ends (prediv 1, no
/// deadband), the model's loop as `predicted` shows it.
ResidualAnalysis analyzeResiduals(const std::vector<double> &y,
                                  const std::vector<double> &predicted,
                                  const std::vector<double> &u);

struct Identification {
    bool ok = false;
    QString reason; ///< why there is no model when !ok
    DriveModel model;
    /// 100 (1 - |y - yhat| / |y - mean y|) over the whole run, yhat as `predicted`: 100 is a
    /// perfect fit, 0 no better than the mean.
    double fitPct = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> position;  ///< y[k] = step - e[k], counts
    /// The model's position at each sample, counts: of the cycle after the regulator's
    /// reading (when the controller streams its sample), the position nearest the sample.
    std::vector<double> predicted;
    /// The axis' speed at the first sample, counts per cycle: 0 for a held axis, the pull of
    /// the load over part of a cycle for one the run started unheld.
    double startSpeed = 0;
    std::vector<EffectTrial> effects; ///< every effect tried, in the order tried
    /// Other models that fit about as well (IdentifyOptions::alikeCost): around the best
    /// along the directions the run pins down least, other delays and other effects.
    std::vector<DriveModel> alike;
    /// Largest |autocorrelation| of the residual at lags 1..20 cycles, over the lag-0 value:
    /// near 0 when what is left is noise, near 1 when the model misses a slow motion.
    double residualCorrelation = std::numeric_limits<double>::quiet_NaN();
    /// The final model's residuals against the run's noise: whether it explains the run.
    ResidualAnalysis residuals;
};

/// The effects the model kept, each with its value: "load torque 30.6 output units,
/// compliant coupling 0.377 rad/cycle (damping 0.020)"; empty when it kept none.
QString keptEffectsText(const Identification &id);

/// Fits K, tau, delay and friction to a run, then each effect the run may show (load torque,
/// then play or a compliant coupling), keeping an effect only when it makes the fit markedly
/// better (IdentifyOptions::minCostDrop). At prediv 1 the model is driven by the recorded
/// outputs; at a larger prediv, where most outputs are missing, the loop is closed cycle by
/// cycle with `applied` (the gains the controller applied: deadband, clamp and fault
/// included) and compared at the sampled cycles. Starts from least squares on the first
/// differences of y (the integrator's pole fixed at 1), then refines the output error with
/// NLopt for each delay and keeps the best. Refuses (ok false, reason set) a zero step,
/// mismatched or non-finite samples, too few samples, a run cut short by a fault or an early
/// end, an output clamped for most of the run, and a run without motion.
Identification identifyDrive(const StepResponse &run, const ControllerGains &applied,
                             const IdentifyOptions &options = {});

/// The fit figure of `model` on the run, started at `startSpeed` (NaN when the run is
/// refused).
double modelFitPct(const StepResponse &run, const ControllerGains &applied,
                   const DriveModel &model, double startSpeed = 0);

} // namespace velmor
