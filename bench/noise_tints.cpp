// How often the runs panel tints a difference that is only noise: pairs of step tests with
// identical gains on the simulated default drive, compared the way the panel compares a row
// with its baseline. "before": every difference that does not show as zero is tinted (one run
// against one run). "after": the panel's rule (compareWithinNoise). Candidate rules on repeats
// of 3 beside it, and the same rules on gains that really differ (P 1 D 16 against P 2.5 D 30),
// to see what each rule still finds.
//
// The simulator runs on its steps clock: one drive per sequence, its tests back to back with
// the direction alternating (Auto Fw/Rev), each after an idle gap of a random 50 to 500 servo
// cycles, so that the hunt around the deadband meets each step at another phase, as wall-clock
// gaps between clicks do; each sequence has its own seed.
//
// velmor-noise-tints [--pairs N] [--repeats N] [--step COUNTS]

#include "app/run_cells.h"
#include "session/run_history.h"
#include "sim_runs.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace velmor;

namespace {

struct Gains {
    double p, d;
};

// A sequence of step tests on one drive, as the window runs them.
class Bench {
public:
    Bench(uint64_t seed, Gains gains)
        : model_(seed, 2e-6, simruns::drive(simruns::DriveKind::Default)), random_(seed * 7919),
          gains_(gains)
    {
        model_.gains.p = gains.p;
        model_.gains.d = gains.d;
    }

    /// Numbers apart: a run compared with itself has no difference.
    int nextNumber() { return ++number_; }

    StepRun test(int32_t step)
    {
        std::uniform_int_distribution<int> idle(50, 500);
        model_.advance(int64_t(idle(random_)) * model_.gains.ticks);
        StepRun run;
        run.step = sign_ * step;
        sign_ = -sign_;
        run.prediv = 1;
        run.paramsWritten = true;
        run.ended = RunEnd::End;
        run.params.set(SettingKey::P, QString::number(gains_.p));
        run.params.set(SettingKey::I, QStringLiteral("0"));
        run.params.set(SettingKey::D, QString::number(gains_.d));
        run.params.set(SettingKey::FF0, QStringLiteral("0"));
        run.params.set(SettingKey::FF1, QStringLiteral("0"));
        run.params.set(SettingKey::Deadband, QString::number(model_.gains.deadband));
        run.params.set(SettingKey::MaxOutput, QString::number(model_.gains.maxOutput));
        run.params.set(SettingKey::MaxFault, QString::number(model_.gains.faultLimit));
        model_.step(run.step);
        for (int n = 0; n < 1000; ++n) {
            model_.advance(model_.gains.ticks);
            run.error.push_back(int32_t(model_.error()));
            run.output.push_back(model_.output());
        }
        return run;
    }

private:
    velmorsim::ServoModel model_;
    std::mt19937_64 random_;
    Gains gains_;
    int32_t sign_ = 1;
    int number_ = 0;
};

const RunColumn Compared[] = {RunColumn::ItaeDeadband, RunColumn::Overshoot, RunColumn::Settling};
const char *const ComparedNames[] = {"ITAE", "overshoot", "settling"};

using Rule = NoiseVerdict (*)(const QList<double> &, const QList<double> &);

// Candidate: the medians differ by more than the wider range.
NoiseVerdict beyondRange(const QList<double> &a, const QList<double> &b)
{
    const ValueSpread x = valueSpread(a), y = valueSpread(b);
    if (x.count == 0 || y.count == 0)
        return NoiseVerdict::None;
    if (x.count < 2 && y.count < 2)
        return NoiseVerdict::NeedsRepeat;
    const double d = x.median - y.median;
    if (!(std::abs(d) > std::max(x.max - x.min, y.max - y.min)))
        return NoiseVerdict::WithinNoise;
    return d < 0 ? NoiseVerdict::Better : NoiseVerdict::Worse;
}

// Candidate: the two sides' ranges do not overlap, a side of one run being a point.
NoiseVerdict rangesApart(const QList<double> &a, const QList<double> &b)
{
    const ValueSpread x = valueSpread(a), y = valueSpread(b);
    if (x.count == 0 || y.count == 0)
        return NoiseVerdict::None;
    if (x.count < 2 && y.count < 2)
        return NoiseVerdict::NeedsRepeat;
    if (x.max < y.min)
        return NoiseVerdict::Better;
    if (x.min > y.max)
        return NoiseVerdict::Worse;
    return NoiseVerdict::WithinNoise;
}

// Candidate: the medians differ by more than half the wider range.
NoiseVerdict halfRange(const QList<double> &a, const QList<double> &b)
{
    const ValueSpread x = valueSpread(a), y = valueSpread(b);
    if (x.count == 0 || y.count == 0)
        return NoiseVerdict::None;
    if (x.count < 2 && y.count < 2)
        return NoiseVerdict::NeedsRepeat;
    const double d = x.median - y.median;
    if (!(std::abs(d) > std::max(x.max - x.min, y.max - y.min) / 2))
        return NoiseVerdict::WithinNoise;
    return d < 0 ? NoiseVerdict::Better : NoiseVerdict::Worse;
}

bool tinted(NoiseVerdict v)
{
    return v == NoiseVerdict::Better || v == NoiseVerdict::Worse;
}

// Runs of a group of `n`, measured; values per compared column.
struct Group {
    std::vector<RunRecord> runs;
    QList<double> values(RunColumn column) const
    {
        QList<double> out;
        for (const RunRecord &r : runs)
            out << runMetric(r, column, 0);
        return out;
    }
};

Group group(Bench &bench, int n, int32_t step)
{
    Group g;
    for (int k = 0; k < n; ++k) {
        RunRecord r;
        r.number = bench.nextNumber();
        r.run = bench.test(step);
        r.metrics = computeStepMetrics(r.run);
        g.runs.push_back(std::move(r));
    }
    return g;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int pairs = 20, repeats = 3;
    int32_t step = 200;
    for (int k = 1; k + 1 < argc; k += 2) {
        const QString option = QString::fromLocal8Bit(argv[k]);
        const int value = std::atoi(argv[k + 1]);
        if (option == QLatin1String("--pairs"))
            pairs = std::max(1, value);
        else if (option == QLatin1String("--repeats"))
            repeats = std::max(2, value);
        else if (option == QLatin1String("--step"))
            step = std::max(1, value);
    }
    const Gains defaults{1, 16}, stiff{2.5, 30};
    std::printf("default drive, step %d, %d pairs; steps clock, one seed per sequence\n\n", step,
                pairs);

    // One run against one run with the same gains.
    int before[3] = {}, after[3] = {}, beforeAny = 0, afterAny = 0;
    QList<double> itaes;
    for (int k = 0; k < pairs; ++k) {
        Bench bench(1000 + uint64_t(k), defaults);
        const Group a = group(bench, 1, step), b = group(bench, 1, step);
        itaes << runMetric(a.runs[0], RunColumn::ItaeDeadband, 0)
              << runMetric(b.runs[0], RunColumn::ItaeDeadband, 0);
        bool any = false, anyAfter = false;
        for (int c = 0; c < 3; ++c) {
            const bool was = runDeltaVerdict(a.runs[0], Compared[c], 0, &b.runs[0]) !=
                             DeltaVerdict::Same;
            const bool now = tinted(compareWithinNoise(a.values(Compared[c]),
                                                       b.values(Compared[c])));
            before[c] += was;
            after[c] += now;
            any = any || was;
            anyAfter = anyAfter || now;
        }
        beforeAny += any;
        afterAny += anyAfter;
    }
    const ValueSpread spread = valueSpread(itaes);
    std::printf("ITAE beyond deadband of the %d single runs at P 1 D 16: min %.0f, median %.0f, "
                "max %.0f counts*cycles^2\n\n",
                int(itaes.size()), spread.min, spread.median, spread.max);
    std::printf("one run against one run, identical gains: false tints of %d pairs\n", pairs);
    for (int c = 0; c < 3; ++c)
        std::printf("  %-10s before %2d  after %2d\n", ComparedNames[c], before[c], after[c]);
    std::printf("  %-10s before %2d  after %2d\n\n", "any", beforeAny, afterAny);

    // Repeats: identical gains (false tints) and different gains (tints found), per rule.
    const std::pair<const char *, Rule> rules[] = {
        {"chosen: both repeated, ranges apart", &compareWithinNoise},
        {"ranges apart, a lone run a point", &rangesApart},
        {"medians beyond the wider range", &beyondRange},
        {"medians beyond half the wider range", &halfRange}};
    constexpr int RuleCount = int(std::size(rules));
    for (const auto &[sizes, label] :
         {std::pair{std::pair{repeats, repeats}, "groups against groups"},
          std::pair{std::pair{1, repeats}, "one run against a group"}}) {
        int falseTints[RuleCount][3] = {}, found[RuleCount][3] = {};
        for (int k = 0; k < pairs; ++k) {
            Bench same(2000 + uint64_t(k), defaults), other(3000 + uint64_t(k), stiff);
            const Group a = group(same, sizes.first, step), b = group(same, sizes.second, step);
            const Group c = group(other, sizes.first, step);
            for (int r = 0; r < RuleCount; ++r)
                for (int m = 0; m < 3; ++m) {
                    falseTints[r][m] += tinted(
                        rules[r].second(a.values(Compared[m]), b.values(Compared[m])));
                    found[r][m] += tinted(
                        rules[r].second(c.values(Compared[m]), b.values(Compared[m])));
                }
        }
        std::printf("%s (%d vs %d runs), %d pairs: false tints on identical gains | tints "
                    "found for P 2.5 D 30 against P 1 D 16\n",
                    label, sizes.first, sizes.second, pairs);
        for (int r = 0; r < RuleCount; ++r) {
            std::printf("  %-38s", rules[r].first);
            for (int m = 0; m < 3; ++m)
                std::printf("  %s %2d | %2d", ComparedNames[m], falseTints[r][m], found[r][m]);
            std::printf("\n");
        }
        std::printf("\n");
    }
    return 0;
}
