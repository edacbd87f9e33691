#pragma once

#include "analysis/closed_loop.h"
#include "analysis/identify.h"
#include "analysis/law_check.h"
#include "analysis/loop_margins.h"

#include <QString>
#include <functional>
#include <vector>

// Gains suggested for a drive: designed on the identified model, checked on predicted step
// tests (deadband, clamp, quantization, delay, fault) and on the linear loop's margins.

namespace velmor {

struct DesignGoals {
    double maxOvershootPct = 5; ///< or deadband + 1 count, whichever is more
    double minGainMargin = 2.5;
    double minPhaseMarginDeg = 45;
    double maxMs = 1.6;
    double modelSpread = 0.3; ///< K and tau may be off by this fraction either way
    int extraDelay = 1;       ///< and the delay by this many cycles more
    std::vector<double> stepScales = {0.1, 1, 4}; ///< steps, relative to the run's, that must
                                                  ///< stay within the overshoot, without fault
    int gridPoints = 12;        ///< loop frequencies of the coarse grid, 5 dampings each
    int refineEvaluations = 80; ///< per start of the local refinement
    /// Candidates are scored on at most this many cycles of a step test; the suggestions'
    /// predictions cover the run's whole length.
    int scoringCycles = 1000;
};

/// Called now and then with the share of the work done (0..1); returning false cancels.
using DesignProgress = std::function<bool(double done)>;

struct Suggestion {
    QString name;            ///< "recommended", "conservative" or "current"
    ControllerGains gains;   ///< what to write to the controller
    ControllerGains applied; ///< what the controller will apply (see LawCheck)
    StepMetrics predicted;   ///< of a step test like the run's, on the model
    LoopMargins margins;
    bool meetsGoals = false; ///< overshoot, fault and margin goals all hold on the model
};

struct DesignResult {
    bool ok = false;
    bool cancelled = false;
    QString reason;
    /// recommended, conservative, current, in this order; gains as the controller applies them
    /// (gains == applied here).
    std::vector<Suggestion> suggestions;
};

/// The overshoot allowed on a step, in counts.
double allowedOvershoot(const DesignGoals &goals, double step, double deadband);

/// SIMC-style PD for the model: an integrating drive with lag, tuned for a closed-loop time
/// constant of tauC cycles (default: the delay plus one cycle, at least 4 cycles). I is 0;
/// everything but p and d is taken from `base`.
ControllerGains simcPd(const DriveModel &drive, const ControllerGains &base, double tauC = 0);

/// Designs P and D (I only when P and D leave a steady-state error beyond the deadband) for a
/// step of `step` counts sampled like the run (prediv, cycles), minimizing the deadband-aware
/// ITAE of the predicted response (averaged over where in its count the shaft starts) under
/// the goals: overshoot and no fault at every step scale (a small step from anywhere in the
/// count; a fifth of a larger step's bound kept for model error), the margins, and a push of
/// P past the friction from one count outside the deadband.
/// - "recommended": that optimum, whose linear loop also stays stable with some margin on the
///   models around (K and tau off by the spread, the delay longer);
/// - "conservative": from there, the best worst-case ITAE over those models, each of which
///   must also keep the overshoot and fault goals at the run's step;
/// - "current": `current` itself, predicted.
/// Feed-forward, deadband, clamp and fault limit are those of `current`. The progress
/// callback may cancel (result.cancelled, no suggestions).
DesignResult designGains(const DriveModel &drive, const ControllerGains &current, int32_t step,
                         int32_t prediv, int32_t cycles, const DesignGoals &goals = {},
                         const DesignProgress &progress = {});

/// Everything the "Suggest gains" panel shows for one run.
struct GainSuggestion {
    bool ok = false;
    QString reason; ///< why there are no suggestions when !ok
    LawCheck law;
    Identification identification;
    /// recommended, conservative, current; gains in what to write (scaled when the law check
    /// found the controller applying other gains than written).
    std::vector<Suggestion> suggestions;
};

/// Law check, identification and design in one call, for a run made with `written`.
GainSuggestion suggestGains(const StepResponse &run, const ControllerGains &written,
                            const DesignGoals &goals = {}, const DesignProgress &progress = {},
                            const IdentifyOptions &identifyOptions = {});

} // namespace velmor
