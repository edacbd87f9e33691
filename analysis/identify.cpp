#include "analysis/identify.h"

#include "analysis/closed_loop.h"
#include "analysis/identify_fit.h"

#include <QStringList>

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <numeric>

// identifyDrive's steps: refuse what cannot be fitted, find the starts, refine the rigid
// drive, try the effects, settle on the whole run, then the models alike and the residuals.

namespace velmor {

using namespace idfit;

namespace {

// Starts and the search run on at most this many samples of a long run (the motion is at
// its start; the rest is the axis at rest), the whole run has the last word.
constexpr size_t kSearchSamples = 1500;
// The fit stops this long after the last output: a fifth of the way to it, at least this
// many samples.
constexpr size_t kMinRestSamples = 50;
// On the whole run the best fit is refined with a quarter of the evaluations, in steps a
// tenth as long: it is near already.
constexpr int kWholeRunEvaluationShare = 4;
constexpr double kWholeRunStepScale = 0.1;
// Models alike: the cost's curvature by forward differences of this step (of the parameter, or
// of 1 for a small one), each direction's reach halved up to this many times until it fits
// alike, eigenvalues floored here.
constexpr double kCurvatureStep = 1e-3;
constexpr int kReachHalvings = 6;
constexpr double kEigenvalueFloor = 1e-12;

QString refusal(const StepResponse &run, const ControllerGains &gains,
                const IdentifyOptions &options, const std::vector<double> &y)
{
    const size_t n = run.error.size();
    if (run.step == 0)
        return QStringLiteral("zero step");
    if (run.prediv < 1)
        return QStringLiteral("prediv below 1");
    if (run.output.size() != n)
        return QStringLiteral("error and output sample counts differ");
    if (n < size_t(std::max(options.minSamples, 4)))
        return QStringLiteral("too few samples (%1, need %2)").arg(n).arg(options.minSamples);
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(run.error.begin(), run.error.end(), finite) ||
        !std::all_of(run.output.begin(), run.output.end(), finite))
        return QStringLiteral("non-finite sample");
    const double maxFault = std::isnan(run.maxFault) ? gains.maxFault : run.maxFault;
    if (std::any_of(run.error.begin(), run.error.end(),
                    [&](double e) { return std::abs(e) > maxFault; }))
        return QStringLiteral("run cut short by a fault");
    if (run.endedEarly)
        return QStringLiteral("run ended early");
    const double maxOutput = std::isnan(run.maxOutput) ? gains.maxOutput : run.maxOutput;
    const auto clamped = std::count_if(run.output.begin(), run.output.end(),
                                       [&](double u) { return std::abs(u) >= maxOutput; });
    if (double(clamped) > options.maxClampShare * double(n))
        return QStringLiteral("output clamped for most of the run (%1 %)")
            .arg(qRound(100.0 * double(clamped) / double(n)));
    const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    if (*hi - *lo < 2)
        return QStringLiteral("no motion");
    return {};
}

// The samples the fit covers: a long run spends most of its samples at rest, which adds
// little but time, so the fit stops a while after the last output; the fit figure covers the
// whole run.
size_t fittedSamples(const StepResponse &run, const IdentifyOptions &options)
{
    const size_t n = run.error.size();
    size_t lastActive = 0;
    for (size_t k = 0; k < n; ++k)
        if (run.output[k] != 0)
            lastActive = k;
    return std::min(n, std::max(lastActive + std::max(lastActive / 5, kMinRestSamples),
                                size_t(options.minSamples)));
}

// The rigid drive refined from its best starts; every refined fit goes to `fits`.
Fit fitRigid(Fitter &fitter, const std::vector<Fit> &starts, std::vector<Fit> &fits)
{
    Fit rigid;
    for (const Fit &st : rigidCandidates(starts)) {
        const Fit r = fitter.refine(st, fitter.options().maxEvaluations, 1.0);
        fits.push_back(r);
        if (r.cost < rigid.cost)
            rigid = r;
    }
    return rigid;
}

// The search ran on the first part of a long run; the whole of it has the last word.
Fit fitWholeRun(Fitter &fitter, Fit best, size_t used, std::vector<Fit> &fits)
{
    FitProblem &problem = fitter.problem();
    if (problem.used >= used)
        return best;
    problem.used = used;
    best = fitter.refine(best, fitter.options().maxEvaluations / kWholeRunEvaluationShare,
                         kWholeRunStepScale);
    for (Fit &f : fits)
        f.cost = fitter.evaluate(f);
    return best;
}

// Models that fit about as well: the other fits within the bound, and steps from the best
// along the directions its cost rises slowest (Gauss-Newton on the residuals).
std::vector<DriveModel> alikeModels(Fitter &fitter, const Fit &best, const std::vector<Fit> &fits)
{
    FitProblem &problem = fitter.problem();
    const IdentifyOptions &options = fitter.options();
    const std::vector<double> &y = *problem.y;
    std::vector<DriveModel> alike;
    double spreadUsed = 0;
    {
        const double mean =
            std::accumulate(y.begin(), y.begin() + long(problem.used), 0.0) / double(problem.used);
        for (size_t k = 0; k < problem.used; ++k)
            spreadUsed += (y[k] - mean) * (y[k] - mean);
    }
    const double within =
        std::sqrt(best.cost) + options.alikeFitPoints / 100 * std::sqrt(spreadUsed);
    const double bound = std::max((1 + options.alikeCost) * best.cost, within * within);
    for (const Fit &f : fits) {
        const DriveModel m = f.model();
        if (f.cost <= bound && f.cost > best.cost && m.valid())
            alike.push_back(m);
    }
    const std::vector<int> active = activeParams(best.structure);
    std::vector<double> base;
    simulate(problem, best.model(), base, best.speed());
    const Eigen::Index rows = Eigen::Index(problem.used), cols = Eigen::Index(active.size());
    Eigen::MatrixXd jacobian(rows, cols);
    for (Eigen::Index c = 0; c < cols; ++c) {
        Params x = best.x;
        const double h = kCurvatureStep * std::max(1.0, std::abs(x[size_t(active[size_t(c)])]));
        x[size_t(active[size_t(c)])] += h;
        std::vector<double> moved;
        simulate(problem, modelOf(x, best.delay, best.structure), moved,
                 speedOf(x, best.structure));
        for (Eigen::Index r = 0; r < rows; ++r)
            jacobian(r, c) = (moved[size_t(r)] - base[size_t(r)]) / h;
    }
    const Eigen::MatrixXd hessian = jacobian.transpose() * jacobian;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(hessian);
    if (eig.info() != Eigen::Success)
        return alike;
    for (Eigen::Index c = 0; c < cols; ++c) {
        const double lambda = std::max(eig.eigenvalues()(c), kEigenvalueFloor);
        double reach = std::sqrt((bound - best.cost) / lambda);
        for (double sign : {-1.0, 1.0}) {
            // The cost is not quadratic far out: halve until the step fits alike.
            for (int tries = 0; tries < kReachHalvings; ++tries, reach *= 0.5) {
                Fit f = best;
                for (Eigen::Index r = 0; r < cols; ++r)
                    f.x[size_t(active[size_t(r)])] += sign * reach * eig.eigenvectors()(r, c);
                const DriveModel m = f.model();
                if (m.valid() && fitter.evaluate(f) <= bound) {
                    alike.push_back(m);
                    break;
                }
            }
        }
    }
    return alike;
}

// The model's figures on the whole run: its positions and fit, each kept effect's fit without
// it, and what the residuals leave.
void judgeOnWholeRun(Identification &id, FitProblem &problem, const Fit &best)
{
    const std::vector<double> &y = id.position;
    problem.used = y.size();
    id.startSpeed = best.speed();
    Reading reading = readModel(problem, id.model, id.startSpeed);
    id.predicted = std::move(reading.position);
    id.fitPct = reading.fitPct;
    for (EffectTrial &trial : id.effects) {
        if (!trial.kept)
            continue;
        DriveModel without = id.model;
        if (trial.effect == DriveEffect::LoadTorque)
            without.load = 0;
        else
            without.motorShare = 1;
        trial.fitWithPct = id.fitPct;
        trial.fitWithoutPct =
            readModel(problem, without,
                      trial.effect == DriveEffect::LoadTorque ? 0.0 : id.startSpeed)
                .fitPct;
    }
    id.residualCorrelation = residualCorrelationOf(y, id.predicted);
    // The model's own loop with the gains the run applied: whether it hunts as the run does.
    const StepResponse &run = *problem.run;
    const StepResponse loop =
        predictStep(id.model, *problem.gains, run.step, run.prediv,
                    int32_t(std::min<size_t>(y.size() * size_t(run.prediv), INT32_MAX)), kHalfCount,
                    id.startSpeed);
    id.residuals = analyzeResiduals(run, id.predicted, measureNoise(loop));
}

} // namespace

QString driveEffectName(DriveEffect effect)
{
    switch (effect) {
    case DriveEffect::LoadTorque:
        return QStringLiteral("load torque");
    case DriveEffect::Backlash:
        return QStringLiteral("backlash");
    case DriveEffect::Coupling:
        return QStringLiteral("compliant coupling");
    }
    return {};
}

QString keptEffectsText(const Identification &id)
{
    QStringList kept;
    const DriveModel &m = id.model;
    for (const EffectTrial &t : id.effects) {
        if (!t.kept)
            continue;
        switch (t.effect) {
        case DriveEffect::LoadTorque:
            kept << QStringLiteral("%1 %2 output units")
                        .arg(driveEffectName(t.effect))
                        .arg(m.load, 0, 'f', 1);
            break;
        case DriveEffect::Backlash:
            kept << QStringLiteral("%1 %2 counts")
                        .arg(driveEffectName(t.effect))
                        .arg(m.backlash, 0, 'f', 1);
            break;
        case DriveEffect::Coupling:
            kept << QStringLiteral("%1 %2 rad/cycle (damping %3)")
                        .arg(driveEffectName(t.effect))
                        .arg(m.couplingRadPerCycle, 0, 'f', 3)
                        .arg(m.couplingDamping, 0, 'f', 3);
            break;
        }
    }
    return kept.join(QLatin1String(", "));
}

Identification identifyDrive(const StepResponse &run, const ControllerGains &applied,
                             const IdentifyOptions &options)
{
    Identification id;
    const size_t n = run.error.size();
    id.position.resize(n);
    for (size_t k = 0; k < n; ++k)
        id.position[k] = stepPosition(run.step, run.error[k]);
    id.reason = refusal(run, applied, options, id.position);
    if (!id.reason.isEmpty()) {
        id.position.clear();
        return id;
    }
    const double maxOutput =
        std::abs(std::isnan(run.maxOutput) ? applied.maxOutput : run.maxOutput);
    const size_t used = fittedSamples(run, options);
    FitProblem problem(run, applied, id.position, std::max(maxOutput, 1.0),
                       std::min(used, kSearchSamples));
    Fitter fitter(problem, options);

    const Starts starts = findStarts(fitter, std::clamp(options.maxDelay, 0, DriveModel::MaxDelay));
    std::vector<Fit> fits; // every refined fit, for the models that fit about as well
    Fit best = fitRigid(fitter, starts.rigid, fits);
    if (options.effects) {
        const size_t moving = movingPartOf(id.position, tailSpreadOf(measureNoise(run)));
        best = fitEffects(fitter, best, starts.withLoad, moving, fits, id.effects);
    }
    best = fitWholeRun(fitter, best, used, fits);
    id.model = best.model();
    if (!id.model.valid()) {
        id.model = {};
        id.reason = QStringLiteral("no model fits");
        return id;
    }
    id.alike = alikeModels(fitter, best, fits);
    judgeOnWholeRun(id, problem, best);
    id.ok = true;
    return id;
}

double modelFitPct(const StepResponse &run, const ControllerGains &applied, const DriveModel &model,
                   double startSpeed)
{
    const size_t n = run.error.size();
    std::vector<double> y(n);
    for (size_t k = 0; k < n; ++k)
        y[k] = stepPosition(run.step, run.error[k]);
    if (!refusal(run, applied, {}, y).isEmpty() || !model.valid())
        return std::numeric_limits<double>::quiet_NaN();
    FitProblem problem(run, applied, y, 1.0, n);
    return readModel(problem, model, startSpeed).fitPct;
}

} // namespace velmor
