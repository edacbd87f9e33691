#pragma once

#include "analysis/closed_loop.h"
#include "analysis/diagnosis.h"
#include "analysis/identify.h"
#include "analysis/law_check.h"
#include "analysis/loop_margins.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <limits>
#include <vector>

// Gains suggested for a drive: designed on the identified model, checked on predicted step
// tests (deadband, clamp, quantization, delay, fault, load, play) and on the linear loop's
// margins, each prediction with its spread over the models that fit the run about as well.

namespace velmor {

struct DesignGoals {
    double maxOvershootPct = 5; ///< or deadband + 1 count, whichever is more
    double minGainMargin = 2.5;
    double minPhaseMarginDeg = 45;
    double maxMs = 1.6;
    double modelSpread = 0.3; ///< K and tau may be off by this fraction either way
    int extraDelay = 1;       ///< and the delay by this many cycles more
    /// Steps, relative to the run's, that must stay within the overshoot, without fault
    /// (those beyond the fault limit, which fault on their first cycle, are left out).
    std::vector<double> stepScales = {0.1, 1, 4};
    int gridPoints = 12;        ///< loop frequencies of the coarse grid, 5 dampings each
    int refineEvaluations = 40; ///< per start of the local refinement
    /// Candidates are scored on at most this many cycles of a step test; the suggestions'
    /// predictions cover the run's whole length.
    int scoringCycles = 1000;
    /// A recommended set only from a model that explains the run down to its noise
    /// (ResidualAnalysis::explained); false forces one through (for the quality bench's data).
    /// From forced suggestions on the simulated drives (velmor-suggest-quality --threshold,
    /// bench/suggest_fit_threshold.txt).
    bool requireExplained = true;
    /// No gain moves further than this factor from the run's in one suggestion.
    double maxGainFactor = 4;
    /// A change of the error by one count may swing the output by at most this share of max
    /// output (P + I + D per count).
    double maxCountSwing = 0.5;
    /// An integral the run did not have starts at most at P / this (cycles of integral time).
    double minIntegralCycles = 20;
};

/// Called now and then with the share of the work done (0..1); returning false cancels.
using DesignProgress = std::function<bool(double done)>;

enum class SuggestionRole {
    Recommended,  ///< the best the model predicts, within the goals
    Conservative, ///< within the goals on every model around, a smaller move
    Current,      ///< the run's own gains, predicted
};

/// "recommended", "conservative", "current".
QString suggestionRoleName(SuggestionRole role);

/// A figure over the models that fit about as well and the starts within a count.
struct Band {
    double nominal = std::numeric_limits<double>::quiet_NaN(); ///< on the identified model
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = std::numeric_limits<double>::quiet_NaN();
};

/// A predicted step test at one scale of the run's step.
struct ScalePrediction {
    double scale = 1;
    int32_t step = 0;
    Band overshootPct;     ///< against the commanded step (StepMetrics::byCommand)
    /// Counts past the command the design allowed at this step: allowedOvershoot(), or where
    /// no gains within the range keep that on a small step, the least they reach.
    double boundCounts = 0;
    Band itaeDeadband;
    Band settlingCycles;   ///< deadband-aware, against the command; NaN where it never settles
    bool fault = false;    ///< on any of the models
    bool hunts = false;    ///< the tail hunts beyond the hold distance (loopHunts)
};

struct Suggestion {
    SuggestionRole role = SuggestionRole::Recommended;
    ControllerGains gains;   ///< what to write to the controller
    ControllerGains applied; ///< what the controller will apply (see LawCheck)
    StepMetrics predicted;   ///< of a step test like the run's, on the model
    /// At each of DesignGoals::stepScales within the fault limit, with their spread; the run's
    /// step among them.
    std::vector<ScalePrediction> scales;
    LoopMargins margins;
    bool meetsGoals = false; ///< overshoot, fault and margin goals all hold on the model
    /// The sane-range limits the gains sit at, in words ("D held to 64: 4 x the run's").
    QStringList limits;

    /// The prediction at `scale` of the run's step, or nullptr.
    const ScalePrediction *atScale(double scale) const;
};

/// The predicted overshoot at each step scale with its spread, in words: "overshoot at 0.1x,
/// 1x, 4x the step 0.0 (0.0-5.0), 1.2 (0.8-2.1), 0.4 (0.3-0.6) % of the command".
QString spreadText(const Suggestion &s);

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

/// Designs P and D, and I where the model leaves a standing error beyond the deadband (a
/// load, friction), for a step of `step` counts sampled like the run (prediv, cycles),
/// minimizing the deadband-aware ITAE of the predicted response (averaged over where in its
/// count the shaft starts) under the goals: overshoot against the command and no fault at
/// every step scale (a small step from anywhere in the count, within the least overshoot the
/// range reaches where no gains keep its bound), no hunting beyond the deadband and a count,
/// the margins, a push of P past the friction from one count outside the deadband, and never
/// a worse ITAE or overshoot than `current` at any step scale. Every gain stays within the sane range around `current`
/// (DesignGoals::maxGainFactor, maxCountSwing, minIntegralCycles).
/// - "recommended": that optimum, whose linear loop also stays stable with some margin on the
///   models around (K and tau off by the spread, the delay longer);
/// - "conservative": from there, the best worst-case ITAE over those models and `alike`, each
///   of which must also keep the overshoot and fault goals at the run's step;
/// - "current": `current` itself, predicted.
/// Each prediction's band runs over `alike` (models that fit about as well; those within a
/// percent of the model or of one another count once). Feed-forward,
/// deadband, clamp and fault limit are those of `current`. The progress callback may cancel
/// (result.cancelled, no suggestions).
DesignResult designGains(const DriveModel &drive, const ControllerGains &current, int32_t step,
                         int32_t prediv, int32_t cycles, const DesignGoals &goals = {},
                         const DesignProgress &progress = {},
                         const std::vector<DriveModel> &alike = {}, double startSpeed = 0);

/// Everything the "Suggest gains" panel shows for one run: candidates, or a refusal with its
/// reasons, what to try and what the run shows.
struct GainSuggestion {
    /// A recommended set is among the suggestions.
    bool ok = false;
    /// The work was cancelled (nothing else is filled).
    bool cancelled = false;
    /// Why there is no recommended set, when !ok.
    QString reason;
    /// What to do instead, when !ok, as instructions ("run a step of 200 counts", "set I to 0
    /// and repeat the step"): the findings' actions, else the refusal's own.
    QString advice;
    /// What the run shows by itself, strongest first.
    std::vector<Finding> findings;
    /// Where the recommended set is predicted worse than the current gains at the run's step:
    /// the bound the current gains break and at which step, and what the recommended set
    /// pays for keeping it ("current overshoots a 20-count step by 25 % (bound 3 counts);
    /// recommended keeps it within 3 counts at 13 % more ITAE at 200"); empty otherwise.
    QString tradeOff;
    LawCheck law;
    Identification identification;
    /// recommended (when ok), conservative (when one is safe), current; gains in what to
    /// write (scaled when the law check found the controller applying other gains than
    /// written).
    std::vector<Suggestion> suggestions;

    /// The suggestion of that role, or nullptr.
    const Suggestion *find(SuggestionRole role) const;
};

/// Findings, identification, law check and design in one call, for a run made with `written`.
GainSuggestion suggestGains(const StepResponse &run, const ControllerGains &written,
                            const DesignGoals &goals = {}, const DesignProgress &progress = {},
                            const IdentifyOptions &identifyOptions = {});

} // namespace velmor
