// How good one suggestion is on each simulated drive: fit, effects, findings, the ITAE of the
// run's gains, of the recommended set and of the best gains a grid search on the simulator
// finds within the same range, the recommended set's overshoot at 0.1x, 1x and 4x the step,
// and whether its measured result lies in its predicted band.
//
// velmor-suggest-quality [--seeds N] [--drive NAME]
// velmor-suggest-quality --threshold [--drive NAME]
//     The data the refusal rule is chosen from: each drive (and a noisy one a cycle late, and
//     the vertical axis with play run with its integral) at 100 and 500 encoder lines and
//     steps of 20 to 400 counts: the residual figures, recommended or refused, and a
//     recommendation forced past the rule, whether it keeps every bound on the simulator and
//     its ITAE (median of 5 repeats) against the current gains'.

#include "analysis/gain_design.h"
#include "suggest_quality.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace velmor;
using simruns::DriveKind;

namespace {

const std::pair<const char *, DriveKind> Drives[] = {
    {"default", DriveKind::Default},     {"heavy", DriveKind::Heavy},
    {"friction", DriveKind::Friction},   {"delay", DriveKind::Delay},
    {"vertical", DriveKind::Vertical},   {"vertical-backlash", DriveKind::VerticalBacklash},
    {"compliant", DriveKind::Compliant},
};

QString gainsText(const ControllerGains &g)
{
    return QStringLiteral("P %1 I %2 D %3").arg(g.p, 0, 'g', 4).arg(g.i, 0, 'g', 3).arg(g.d, 0, 'g', 4);
}

bool inBand(const Band &b, double v, double slack)
{
    return std::isfinite(v) && v >= b.lo - slack && v <= b.hi + slack;
}

int report(int seeds, const std::string &only)
{
    int missed = 0;
    for (const auto &[name, kind] : Drives) {
        if (!only.empty() && only != name)
            continue;
        const velmorsim::Drive drive = simruns::drive(kind);
        const ControllerGains run = quality::runGains(kind);
        ControllerGains best;
        const double grid = quality::referenceItae(drive, run, best);
        const double reference = std::isfinite(grid) ? quality::localItae(drive, best) : NAN;
        const double start = quality::localItae(drive, run);
        std::printf("== %s (run %s, step %d, prediv 1)\n", name, qPrintable(gainsText(run)),
                    quality::Step);
        if (std::isfinite(grid))
            std::printf("  grid reference: %s, ITAE %.0f (local median %.0f)\n",
                        qPrintable(gainsText(best)), grid, reference);
        else
            std::printf("  grid reference: none within the sane range\n");
        for (int seed = 1; seed <= seeds; ++seed) {
            const StepResponse r = simruns::stepTest(drive, run, quality::Step, 1, 1000, seed);
            QElapsedTimer timer;
            timer.start();
            const GainSuggestion s = suggestGains(r, run);
            const double ms = double(timer.nsecsElapsed()) * 1e-6;
            const Identification &id = s.identification;
            std::printf("  seed %d: fit %.1f %%, effects: %s; %.0f ms\n", seed, id.fitPct,
                        qPrintable(keptEffectsText(id)), ms);
            std::printf("    law check: %s\n",
                        qPrintable(!s.law.checked  ? QStringLiteral("not checked: ") + s.law.reason
                                   : s.law.reproduced ? QStringLiteral("applied as written")
                                                      : s.law.finding));
            for (const Finding &f : s.findings)
                std::printf("    finding: %s\n", qPrintable(findingText(f, 1000)));
            const Suggestion *rec = s.find(SuggestionRole::Recommended);
            if (!rec) {
                std::printf("    no recommended set: %s (try: %s)\n", qPrintable(s.reason),
                            qPrintable(s.advice));
                if (std::isfinite(grid))
                    ++missed;
                continue;
            }
            const quality::Measured m = quality::measure(drive, rec->gains);
            const double got = quality::localItae(drive, rec->gains);
            const ScalePrediction *p = rec->atScale(1);
            std::printf("    recommended %s%s\n", qPrintable(gainsText(rec->gains)),
                        rec->limits.isEmpty()
                            ? ""
                            : qPrintable(QStringLiteral(" [") + rec->limits.join("; ") + "]"));
            std::printf("    ITAE (local median) %.0f -> %.0f, grid %.0f: %.2f x the grid\n", start,
                        got, reference, got / reference);
            std::printf("    overshoot against the command at 0.1x / 1x / 4x: %.1f / %.1f / "
                        "%.1f %%, standing %.1f counts, within the bounds: %s\n",
                        m.overshootPct[0], m.overshootPct[1], m.overshootPct[2], m.standing,
                        m.within ? "yes" : "NO");
            const double measuredItae = m.atStep.itaeDeadband;
            std::printf("    predicted at the step: ITAE %.0f (%.0f-%.0f), measured %.0f%s; "
                        "overshoot %.1f (%.1f-%.1f) %%, measured %.1f %%%s\n",
                        p->itaeDeadband.nominal, p->itaeDeadband.lo, p->itaeDeadband.hi,
                        measuredItae,
                        inBand(p->itaeDeadband, measuredItae, 0.1 * p->itaeDeadband.hi)
                            ? ""
                            : " (outside)",
                        p->overshootPct.nominal, p->overshootPct.lo, p->overshootPct.hi,
                        m.overshootPct[1],
                        inBand(p->overshootPct, m.overshootPct[1], 100.0 / quality::Step)
                            ? ""
                            : " (outside)");
            if (!m.within || !(got <= 1.15 * reference))
                ++missed;
        }
    }
    std::printf("%d suggestion(s) missed a bound or the grid by more than 15 %%\n", missed);
    return 0;
}

// A step test on `drive` with a given torque noise (the simulator's default is 2e-6 N*m).
StepResponse noisyStep(const velmorsim::Drive &drive, const ControllerGains &g, int32_t step,
                       double noise, uint64_t seed, int cycles = 1000)
{
    velmorsim::ServoModel m(seed, noise, drive);
    m.gains = simruns::simGains(g);
    m.step(step);
    StepResponse r;
    r.step = step;
    r.deadband = g.deadband;
    r.maxOutput = g.maxOutput;
    r.maxFault = g.maxFault;
    for (int n = 1; n <= cycles; ++n) {
        m.advance(m.gains.ticks);
        r.error.push_back(double(m.error()));
        r.output.push_back(m.output());
    }
    return r;
}

double medianItae(const velmorsim::Drive &drive, const ControllerGains &g, int32_t step,
                  double noise, int repeats)
{
    std::vector<double> v;
    for (int seed = 1; seed <= repeats; ++seed)
        v.push_back(computeStepMetrics(noisyStep(drive, g, step, noise, uint64_t(seed))).itaeDeadband);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "yes", or "NO" with the overshoot against the command at each scale and the standing error.
QString boundsText(const quality::Measured &m, int32_t step)
{
    if (m.within)
        return QStringLiteral("yes");
    QString t = QStringLiteral("NO (");
    for (size_t k = 0; k < std::size(quality::Scales); ++k)
        t += QStringLiteral("%1x %2 % (%3 counts), ")
                 .arg(quality::Scales[k])
                 .arg(m.overshootPct[k], 0, 'f', 1)
                 .arg(m.overshootPct[k] / 100 * quality::Scales[k] * step, 0, 'f', 1);
    return t + QStringLiteral("standing %1)").arg(m.standing, 0, 'f', 1);
}

// The refusal rule's data: drive x encoder x step, the residual figures of one run (seed 1),
// the result, and a recommendation forced through past the rule: whether it keeps every
// bound on the simulator and its ITAE (median of 5 repeats) against the current gains'.
int table(const std::string &only)
{
    std::printf("drive lines step | fit %% | residual/floor counts | autocorr (bound) | "
                "crosscorr (bound) | result | ITAE rec/current predicted | measured (median "
                "of 5) | forced within bounds\n");
    struct Case {
        std::string name;
        velmorsim::Drive drive;
        ControllerGains run;
        double noise;
        int cycles = 1000;
    };
    std::vector<Case> cases;
    for (const auto &[name, kind] : Drives)
        cases.push_back({name, simruns::drive(kind), quality::runGains(kind), 2e-6});
    // A noisy drive a cycle late (the 100-line column is the case to meet).
    velmorsim::Drive late = simruns::drive(DriveKind::Default);
    late.delayCycles = 1;
    cases.push_back({"noisy-delay-1", late, {}, 2e-5});
    // The project's own axis: vertical, play, the integral it ran with, a long run.
    ControllerGains held;
    held.i = 0.1;
    cases.push_back({"vertical-backlash-i0.1", simruns::drive(DriveKind::VerticalBacklash), held,
                     2e-6, 8000});
    for (const Case &c : cases) {
        if (!only.empty() && only != c.name)
            continue;
        for (int lines : {100, 500}) {
            velmorsim::Drive drive = c.drive;
            drive.encoderLines = lines;
            for (int32_t step : {20, 50, 100, 200, 400}) {
                const StepResponse r = noisyStep(drive, c.run, step, c.noise, 1, c.cycles);
                DesignGoals forced;
                forced.requireExplained = false;
                const GainSuggestion f = suggestGains(r, c.run, forced);
                const Identification &id = f.identification;
                const ResidualAnalysis &a = id.residuals;
                const bool explained = id.ok && a.explained;
                const Suggestion *rec = f.find(SuggestionRole::Recommended);
                const Suggestion *cur = f.find(SuggestionRole::Current);
                QString result;
                if (!id.ok)
                    result = QStringLiteral("refused: ") + id.reason;
                else if (!explained)
                    result = QStringLiteral("refused (model)");
                else if (!rec)
                    result = QStringLiteral("refused: ") + f.reason;
                else
                    result = QStringLiteral("recommended");
                QString itae = QStringLiteral("-");
                QString measured = QStringLiteral("-");
                QString within = QStringLiteral("-");
                if (rec && cur) {
                    const ScalePrediction *p = rec->atScale(1), *q = cur->atScale(1);
                    itae = QStringLiteral("%1/%2").arg(p->itaeDeadband.nominal, 0, 'f', 0)
                               .arg(q->itaeDeadband.nominal, 0, 'f', 0);
                    const double recItae = medianItae(drive, rec->gains, step, c.noise, 5);
                    const double curItae = medianItae(drive, c.run, step, c.noise, 5);
                    measured =
                        QStringLiteral("%1/%2").arg(recItae, 0, 'f', 0).arg(curItae, 0, 'f', 0);
                    within = boundsText(quality::measure(drive, rec->gains, 1, step), step);
                    // Where the recommendation breaks a bound or measures worse, what the
                    // run's gains do at the same steps.
                    if (within != QLatin1String("yes") || recItae > curItae)
                        within += QStringLiteral("; current ")
                                  + boundsText(quality::measure(drive, c.run, 1, step), step);
                }
                std::printf("%-22s %3d %3d | %5.1f | %5.2f/%4.2f | %4.2f (%4.2f) | %4.2f (%4.2f) | "
                            "%s | %s | %s | %s\n",
                            c.name.c_str(), lines, step, id.fitPct, a.residualRms, a.noiseFloor,
                            a.autocorrelation, a.bound, a.crossCorrelation, a.bound,
                            qPrintable(result), qPrintable(itae), qPrintable(measured),
                            qPrintable(within));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seeds = 1;
    bool fitData = false;
    std::string only;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--threshold")
            fitData = true;
        else if (a == "--seeds" && k + 1 < argc)
            seeds = std::max(1, std::atoi(argv[++k]));
        else if (a == "--drive" && k + 1 < argc)
            only = argv[++k];
    }
    return fitData ? table(only) : report(seeds, only);
}
