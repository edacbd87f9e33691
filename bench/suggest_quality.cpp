// How good one suggestion is on each simulated drive: fit, effects, findings, the ITAE of the
// run's gains, of the recommended set and of the best gains a grid search on the simulator
// finds within the same range, the recommended set's overshoot at 0.1x, 1x and 4x the step,
// and whether its measured result lies in its predicted band.
//
// velmor-suggest-quality [--seeds N] [--drive NAME]
// velmor-suggest-quality --threshold [--seeds N]
//     The data the fit threshold is chosen from: suggestions forced through below any
//     threshold, from models with and without their effects, on steps of 50 to 400 counts;
//     for each its fit and whether the recommended set keeps every bound on the simulator and
//     how its ITAE compares with the grid's best.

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

// Fit against what a recommendation forced through would have done.
int threshold(int seeds)
{
    std::printf("drive step effects seed | fit %% | residual correlation | within bounds | "
                "ITAE / grid (local medians, step 200)\n");
    struct Case {
        std::string name;
        velmorsim::Drive drive;
        ControllerGains run;
    };
    std::vector<Case> cases;
    for (const auto &[name, kind] : Drives)
        cases.push_back({name, simruns::drive(kind), quality::runGains(kind)});
    for (double hz : {40.0, 120.0})
        cases.push_back({"compliant-" + std::to_string(int(hz)) + "hz", simruns::compliantAt(hz), {}});
    for (const Case &c : cases) {
        double grid = NAN;
        bool gridDone = false;
        for (int32_t step : {50, 100, 200, 300}) {
            for (bool effects : {true, false}) {
                for (int seed = 1; seed <= seeds; ++seed) {
                    const StepResponse r = simruns::stepTest(c.drive, c.run, step, 1, 1000, seed);
                    DesignGoals goals;
                    goals.minFitPct = -1e9;
                    IdentifyOptions options;
                    options.effects = effects;
                    const GainSuggestion s = suggestGains(r, c.run, goals, {}, options);
                    const Suggestion *rec = s.find(SuggestionRole::Recommended);
                    const bool within =
                        rec && quality::measure(c.drive, rec->gains, 1, step).within;
                    double ratio = NAN;
                    if (rec && step == quality::Step) {
                        if (!gridDone) {
                            ControllerGains best;
                            const double itae = quality::referenceItae(c.drive, c.run, best, 8);
                            grid = std::isfinite(itae) ? quality::localItae(c.drive, best) : NAN;
                            gridDone = true;
                        }
                        ratio = quality::localItae(c.drive, rec->gains) / grid;
                    }
                    std::printf("%-18s %4d %-3s %d | %6.1f | %4.2f | %s | %s\n", c.name.c_str(),
                                step, effects ? "on" : "off", seed, s.identification.fitPct,
                                s.identification.residualCorrelation,
                                rec ? (within ? "yes" : "NO ") : "-  ",
                                std::isfinite(ratio) ? qPrintable(QString::number(ratio, 'f', 2))
                                                     : "-");
                    std::fflush(stdout);
                }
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
    return fitData ? threshold(seeds) : report(seeds, only);
}
