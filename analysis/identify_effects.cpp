#include "analysis/identify_fit.h"

#include <algorithm>

// The effects beyond the rigid drive, each tried from the best model so far and kept when it
// pays: a load torque, then play or a compliant coupling, then a load again.

namespace velmor {
namespace idfit {

namespace {

// An effect must explain at least this much of the squared residual per sample (counts^2):
// a quarter count rms, beyond what fitting the encoder's steps gives.
constexpr double kMinDropPerSample = 0.05;
// A finding of the run that points to the effect halves what it must explain.
constexpr double kHintedScale = 0.5;
// The effects are refined twice as hard as the rigid drive: more parameters, narrower valleys;
// the fit without one from a step half as long, to stay near where the fit with it went.
constexpr int kEffectEvaluationFactor = 2;
constexpr double kWithoutStepScale = 0.5;
// Starts: loads as shares of the largest output (small either way, then larger once the two
// masses are in), the motor's share of the inertia, play in counts, and coupling frequencies
// in rad/cycle spread over the fit's range (kMinCoupling .. kMaxCoupling) at damping 0.1.
constexpr double kLoadShares[] = {-0.05, 0.05};
constexpr double kLaterLoadShares[] = {-0.25, -0.1, 0.1, 0.25};
constexpr double kMotorShares[] = {0.25, 0.6};
constexpr double kPlayStarts[] = {1.0, 2.0, 4.0, 8.0, 16.0};
constexpr double kCouplingStarts[] = {0.12, 0.18, 0.26, 0.36, 0.5, 0.7, 0.95};
constexpr double kCouplingDampingStart = 0.1;
// The best load starts the scan found that are refined beside the fit's own.
constexpr size_t kScannedLoadStarts = 2;

class EffectSearch {
public:
    EffectSearch(Fitter &fitter, const Fit &rigid, size_t moving, std::vector<Fit> &fits,
                 std::vector<EffectTrial> &trials)
        : fitter_(fitter), p_(fitter.problem()), moving_(moving), fits_(fits), trials_(trials),
          evaluations_(fitter.options().maxEvaluations * kEffectEvaluationFactor), best_(rigid)
    {
    }

    Fit run(const std::vector<Fit> &loadStarts)
    {
        const std::initializer_list<FindingKind> loadHints = {FindingKind::LoadTorque,
                                                              FindingKind::StandingError};
        const double maxFriction = p_.maxOutput;
        // A load: from the best scanned starts with one, and from the rigid fit.
        std::vector<Fit> withLoad(loadStarts.begin(),
                                  loadStarts.begin() +
                                      long(std::min(loadStarts.size(), kScannedLoadStarts)));
        for (double share : kLoadShares)
            withLoad.push_back(loaded(best_, share * maxFriction));
        tryEffect(DriveEffect::LoadTorque, fitter_.best(withLoad, evaluations_), loadHints);

        twoMasses();

        if (!best_.structure.load && (best_.structure.play || best_.structure.coupling)) {
            // A load may only show once the two masses are in the model.
            std::vector<Fit> again;
            for (double share : kLaterLoadShares)
                again.push_back(loaded(best_, share * maxFriction));
            tryEffect(DriveEffect::LoadTorque, fitter_.best(again, evaluations_), loadHints);
        }
        return best_;
    }

private:
    static Fit loaded(Fit f, double load)
    {
        f.structure.load = true;
        f.x[Load] = load;
        return f;
    }

    // Play or a coupling: motor and load apart, whichever fits better first; the other only
    // where the first is not kept, else reported beside it.
    void twoMasses()
    {
        std::vector<Fit> playStarts, couplingStarts;
        for (double share : kMotorShares) {
            for (double play : kPlayStarts) {
                Fit f = best_;
                f.structure.play = true;
                f.x[Share] = logit(share);
                f.x[Play] = std::log(play);
                playStarts.push_back(f);
            }
            for (double w : kCouplingStarts) {
                Fit f = best_;
                f.structure.coupling = true;
                f.x[Share] = logit(share);
                f.x[Coupling] = std::log(w);
                f.x[Damping] = std::log(kCouplingDampingStart);
                couplingStarts.push_back(f);
            }
        }
        const Fit withPlay = fitter_.best(playStarts, evaluations_);
        const Fit withCoupling = fitter_.best(couplingStarts, evaluations_);
        const bool playFirst = withPlay.cost <= withCoupling.cost;
        const Fit &first = playFirst ? withPlay : withCoupling;
        const Fit &second = playFirst ? withCoupling : withPlay;
        const DriveEffect firstEffect = playFirst ? DriveEffect::Backlash : DriveEffect::Coupling;
        const DriveEffect secondEffect = playFirst ? DriveEffect::Coupling : DriveEffect::Backlash;
        const std::initializer_list<FindingKind> playHint = {FindingKind::LimitCycle};
        const std::initializer_list<FindingKind> couplingHint = {FindingKind::Resonance};
        const Fit base = best_;
        if (!tryEffect(firstEffect, first, playFirst ? playHint : couplingHint)) {
            best_ = base;
            tryEffect(secondEffect, second, playFirst ? couplingHint : playHint);
            return;
        }
        // Reported beside the kept one, never kept with it.
        EffectTrial other;
        other.effect = secondEffect;
        other.fitWithoutPct = readModel(p_, base.model(), base.speed()).fitPct;
        other.fitWithPct = readModel(p_, second.model(), second.speed()).fitPct;
        other.model = modelOf(second.x, base.delay, second.structure);
        trials_.push_back(other);
        fits_.push_back(second);
    }

    bool tryEffect(DriveEffect effect, const Fit &with, std::initializer_list<FindingKind> hint)
    {
        // The same fit without the effect, refined as hard: what the effect adds, not what a
        // longer search found.
        Fit without = with;
        without.structure = best_.structure;
        if (!without.structure.load)
            without.x[Load] = without.x[Speed] = 0;
        without = fitter_.refine(without, evaluations_, kWithoutStepScale);
        fits_.push_back(without);
        if (without.cost < best_.cost)
            best_ = without;
        const Reading before = readModel(p_, best_.model(), best_.speed(), moving_);
        EffectTrial trial;
        trial.effect = effect;
        trial.fitWithoutPct = before.fitPct;
        trial.fitWithPct = readModel(p_, with.model(), with.speed()).fitPct;
        trial.model = with.model();
        // Markedly better, by more than fitting the encoder's steps could give, and only
        // where the model without it leaves more than those steps over the motion. (Not the
        // tail's spread: a tail that hunts is the drive's own motion, which an effect may be.)
        const double scale = fitter_.hinted(hint) ? kHintedScale : 1.0;
        const IdentifyOptions &options = fitter_.options();
        trial.kept = with.cost <= (1 - scale * options.minCostDrop) * best_.cost &&
                     best_.cost - with.cost >= scale * kMinDropPerSample * double(p_.used) &&
                     before.movingRms > ResidualAnalysis::ResidualFactor * kQuantization;
        trials_.push_back(trial);
        fits_.push_back(with);
        if (trial.kept)
            best_ = with;
        return trial.kept;
    }

    Fitter &fitter_;
    FitProblem &p_;
    size_t moving_;
    std::vector<Fit> &fits_;
    std::vector<EffectTrial> &trials_;
    int evaluations_;
    Fit best_;
};

} // namespace

Fit fitEffects(Fitter &fitter, const Fit &rigid, const std::vector<Fit> &loadStarts, size_t moving,
               std::vector<Fit> &fits, std::vector<EffectTrial> &trials)
{
    return EffectSearch(fitter, rigid, moving, fits, trials).run(loadStarts);
}

} // namespace idfit
} // namespace velmor
