// The noise of a step test on the simulated drives at the default gains: repeats of the same
// step with the same gains against velmor-sim, on its wall clock (as a real controller runs)
// and on its steps clock, a few seeds each. Per drive and clock: the limit cycle measureNoise
// finds (how many runs, amplitude, frequency), the settled tail's spread, and the spread of
// the ITAE variants and settling times, min / median / max, so that the metrics the hunt
// decides can be told from those the response decides.
//
// velmor-noise-bench [--repeats N] [--seeds N] [--clock real|steps|both] [--drive NAME]

#include "analysis/noise.h"
#include "session/controller.h"
#include "session/step_run.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using namespace velmor;

namespace {

// Scales the limit cycle's frequency to Hz and appears in the header line; the ITAE and settling
// figures stay in servo cycles.
constexpr double ServoRateHz = 1000;
constexpr int32_t Step = 200;

// `name` is what --drive is matched against, exactly; `args` go to the simulator ahead of the
// clock and seed options.
struct DriveArgs {
    const char *name;
    QStringList args;
};

// As tests/sim_runs.h sets the drives up.
const DriveArgs Drives[] = {
    {"default", {}},
    {"heavy", {"--inertia", "2e-4"}},
    {"friction", {"--coulomb", "0.005"}},
    {"delay", {"--delay", "2"}},
    {"vertical", {"--load-torque", "-0.0153"}},
};

// The NAN defaults stand when no finite value was given; `count` is the number of finite values,
// not of values passed in.
struct Stats {
    double lo = NAN, mid = NAN, hi = NAN;
    int count = 0;
};

// Takes its own copy, since it erases and sorts. {3, NAN, 1, 2, 10} gives lo 1, mid 2.5, hi 10,
// count 4.
Stats stats(std::vector<double> v)
{
    // NAN marks a run without the figure. It has to go before the sort, because NAN has no
    // consistent order under `<` and std::sort requires one.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }),
            v.end());
    Stats s;
    s.count = int(v.size());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.lo = v.front();
    s.hi = v.back();
    // An even count has no middle value, so the two around the middle are averaged.
    const size_t h = v.size() / 2;
    s.mid = v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
    return s;
}

// "min / median / max (spread % of the median)".
std::string line(const std::vector<double> &v, int decimals = 1, bool spread = false)
{
    const Stats s = stats(v);
    if (s.count == 0)
        return "-";
    char text[160];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, s.lo, decimals, s.mid,
                  decimals, s.hi);
    std::string out = text;
    // A median of zero has no relative range, so the percentage is left out; dividing by it would
    // print inf or nan.
    if (spread && s.mid != 0) {
        std::snprintf(text, sizeof text, "  (range %.0f %% of median)",
                      100 * (s.hi - s.lo) / std::abs(s.mid));
        out += text;
    }
    // Shows that the figures cover only part of the runs: "[3 of 16]" means 13 runs had no finite
    // value.
    if (s.count != int(v.size()))
        out += "  [" + std::to_string(s.count) + " of " + std::to_string(v.size()) + "]";
    return out;
}

// ITAE (t and dt in servo cycles, errors within `band` counted as zero) up to sample `end`.
double itaeWithin(const StepRun &run, double band, size_t end)
{
    double itae = 0;
    // A prediv below 1 counts as one cycle per sample; with 0 the whole sum would vanish.
    const double dt = std::max<int32_t>(run.prediv, 1);
    // `end` is an exclusive sample index and may lie past the recording, hence the cap.
    for (size_t k = 0; k < std::min(end, run.error.size()); ++k) {
        const double err = std::abs(double(run.error[k]));
        // An error equal to the band still counts as zero; beyond it the full error counts, not
        // just the excess. With prediv 2 and band 2, an error of 5 at sample 3 adds 3 * 2 * 5 * 2
        // = 60.
        if (err > band)
            itae += double(k) * dt * err * dt;
    }
    return itae;
}

// One entry per run in each vector, with NAN where a run has no such figure, so that line() can
// tell how many runs lack it. A vector added here must also be filled in measure() and listed in
// main's merge, or its totals stay empty.
struct Figures {
    std::vector<double> found, amplitude, hz, reach, spread, itae, itaeDeadband, itaeHold,
        itaeMoving, itaeHuntBand, settling, settlingHuntBand, metricMoving, settlingHunt;
};

// Appends one run's figures to `f`: some taken from computeStepMetrics, others worked out here
// with different bands and end points for comparison.
void measure(const StepRun &run, Figures &f)
{
    const StepMetrics m = computeStepMetrics(run);
    const NoiseFigures &n = m.noise;
    const double deadband = stepSamples(run).deadband;
    f.found.push_back(n.limitCycle ? 1 : 0);
    // NAN rather than 0 for a run without a limit cycle, since zeros would pull the minimum and
    // median down.
    f.amplitude.push_back(n.limitCycle ? n.limitCycleAmplitude : NAN);
    f.hz.push_back(limitCycleHz(n, ServoRateHz));
    f.reach.push_back(n.limitCycle ? n.limitCycleReach : NAN);
    f.spread.push_back(n.tailSpread);
    f.itae.push_back(m.itae);
    f.itaeDeadband.push_back(m.itaeDeadband);
    // Errors within the hold distance (deadband + 1) counted like the deadband's.
    f.itaeHold.push_back(itaeWithin(run, holdDistance(deadband), run.error.size()));
    f.metricMoving.push_back(m.itaeMoving);
    f.settlingHunt.push_back(m.settlingTimeHunt);
    // The moving part: up to the deadband-aware settling time (the whole run without one).
    const double settle = m.byCommand.settlingTimeDeadband;
    // Converts servo cycles to a sample index, as itaeWithin expects: a settling time of 300 at
    // prediv 2 is sample 150. The finite check comes first because converting NAN to an integer is
    // undefined.
    const size_t settled = std::isfinite(settle) ? size_t(settle / std::max<int32_t>(run.prediv, 1))
                                                 : run.error.size();
    f.itaeMoving.push_back(itaeWithin(run, deadband, settled));
    // Errors within the hunt's reach counted like the deadband's.
    const double band = std::max(holdDistance(deadband), n.limitCycle ? n.limitCycleReach : 0.0);
    // Taken over the whole run, so unlike the moving part it doesn't depend on where settling was
    // found.
    f.itaeHuntBand.push_back(itaeWithin(run, band, run.error.size()));
    f.settling.push_back(settle);
    // Ends up one past the last sample outside the band, so later excursions push it on; it stays
    // 0 if no sample leaves the band.
    size_t last = 0;
    for (size_t k = 0; k < run.error.size(); ++k) {
        // The band is never narrower than 2 % of the step, 4 counts for a step of 200.
        if (std::abs(double(run.error[k])) > std::max(band, 0.02 * Step))
            last = k + 1;
    }
    // If the very last sample is still outside, `last` equals the run's length and the run never
    // settled, which is recorded as NAN.
    f.settlingHuntBand.push_back(last < run.error.size() ? double(last) * run.prediv : NAN);
}

// Starts a fresh simulator for one seed, does `repeats` steps over its port and adds each to `f`.
// Returns false if the simulator does not start, the port does not open or a run ends other than
// with End; `f` may then hold the runs before the failure.
bool runDrive(const DriveArgs &drive, const QString &clock, int seed, int repeats, Figures &f)
{
    QProcess sim;
    QStringList args = drive.args;
    args << "--clock" << clock << "--seed" << QString::number(seed);
    sim.start(QStringLiteral(VELMOR_SIM), args);
    if (!sim.waitForStarted(5000))
        return false;
    // The simulator's first output line names its port, so a complete line is awaited. The 5 s
    // limit applies to each wait for more output, not to the whole loop.
    while (!sim.canReadLine() && sim.waitForReadyRead(5000)) {
    }
    const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();
    Controller c;
    bool ok = c.open(port, LineSettings{115200, 8, 'N', 0}) == 0;
    if (ok) {
        StepRequest request;
        // The request carries the settings read back from the drive, so each repeat uses the gains
        // the simulator came up with.
        request.params = c.readSettings();
        request.step = Step;
        for (int k = 0; k < repeats && ok; ++k) {
            const StepRun run = c.runStepTest(request);
            ok = run.ended == RunEnd::End;
            if (ok)
                measure(run, f);
        }
        c.close();
    }
    ::kill(pid_t(sim.processId()), SIGTERM);
    sim.waitForFinished(5000);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int repeats = 8, seeds = 2;
    std::string clocks = "both", only;
    // Options come in name and value pairs; a last name without a value is ignored, and an unknown
    // name is skipped along with its value. Text that atoi cannot read gives 0, which std::max
    // raises to 1.
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        if (a == "--repeats")
            repeats = std::max(1, std::atoi(argv[k + 1]));
        else if (a == "--seeds")
            seeds = std::max(1, std::atoi(argv[k + 1]));
        else if (a == "--clock")
            clocks = argv[k + 1];
        else if (a == "--drive")
            only = argv[k + 1];
    }
    std::printf("Step %d counts at the default gains (P 1, D 16, deadband 2), %d repeats per "
                "seed, %d seeds; servo rate %.0f Hz. min / median / max over all runs.\n",
                Step, repeats, seeds, ServoRateHz);
    for (const DriveArgs &drive : Drives) {
        if (!only.empty() && only != drive.name)
            continue;
        for (const char *clock : {"real", "steps"}) {
            if (clocks != "both" && clocks != clock)
                continue;
            // Pools the runs of all seeds, while the range vectors below get one value per seed.
            // That keeps the scatter between repeats apart from differences between seeds.
            Figures all;
            std::vector<double> itaeRanges, holdRanges, movingRanges, huntRanges, metricRanges;
            for (int seed = 1; seed <= seeds; ++seed) {
                Figures f;
                if (!runDrive(drive, QString::fromLatin1(clock), seed, repeats, f)) {
                    std::printf("%s, %s clock, seed %d: the simulator did not run\n", drive.name,
                                clock, seed);
                    return 1;
                }
                // Range of one seed's repeats over their median, each variant.
                const auto range = [](const std::vector<double> &v) {
                    // Values of 90, 100 and 120 give 30 %. A zero median gives NAN, and so does a
                    // seed without finite values; line() then leaves that seed out.
                    const Stats s = stats(v);
                    return s.mid != 0 ? (s.hi - s.lo) / std::abs(s.mid) * 100 : NAN;
                };
                itaeRanges.push_back(range(f.itaeDeadband));
                holdRanges.push_back(range(f.itaeHold));
                metricRanges.push_back(range(f.metricMoving));
                movingRanges.push_back(range(f.itaeMoving));
                huntRanges.push_back(range(f.itaeHuntBand));
                // Appends each vector of this seed to its counterpart in `all`. Only the first
                // pair spells out its type; the others take it from there.
                for (auto [to, from] :
                     {std::pair{&all.found, &f.found}, {&all.amplitude, &f.amplitude},
                      {&all.hz, &f.hz}, {&all.reach, &f.reach}, {&all.spread, &f.spread},
                      {&all.itae, &f.itae}, {&all.itaeDeadband, &f.itaeDeadband}, {&all.itaeHold, &f.itaeHold},
                      {&all.itaeMoving, &f.itaeMoving}, {&all.itaeHuntBand, &f.itaeHuntBand},
                      {&all.settling, &f.settling}, {&all.metricMoving, &f.metricMoving}, {&all.settlingHunt, &f.settlingHunt}, {&all.settlingHuntBand, &f.settlingHuntBand}})
                    to->insert(to->end(), from->begin(), from->end());
            }
            int found = 0;
            for (double x : all.found)
                found += x > 0;
            std::printf("== %s, %s clock\n", drive.name, clock);
            // Amplitude and reach cover only the runs where a limit cycle was found, so their
            // count can be lower than the total printed here.
            std::printf("  limit cycle in %d of %zu runs: amplitude %s counts, %s Hz, reach %s "
                        "counts\n",
                        found, all.found.size(), line(all.amplitude).c_str(),
                        line(all.hz, 0).c_str(), line(all.reach).c_str());
            std::printf("  tail spread (RMS)        %s counts\n", line(all.spread, 2).c_str());
            std::printf("  itae                     %s\n", line(all.itae, 0, true).c_str());
            std::printf("  itae_deadband            %s\n", line(all.itaeDeadband, 0, true).c_str());
            std::printf("  itae, hold distance dead %s\n", line(all.itaeHold, 0, true).c_str());
            std::printf("  itae to settling         %s\n", line(all.itaeMoving, 0, true).c_str());
            std::printf("  itae, hunt band as dead  %s\n", line(all.itaeHuntBand, 0, true).c_str());
            // Here min / median / max run over the seeds; with two seeds the median is simply
            // their mean.
            std::printf("  range per seed, %% of median: itae_deadband %s; hold %s; to settling %s; "
                        "hunt band %s\n",
                        line(itaeRanges, 0).c_str(), line(holdRanges, 0).c_str(), line(movingRanges, 0).c_str(),
                        line(huntRanges, 0).c_str());
            std::printf("  itae_moving              %s\n", line(all.metricMoving, 0, true).c_str());
            std::printf("  range per seed, %% of median: itae_moving %s\n", line(metricRanges, 0).c_str());
            std::printf("  settling_time_hunt       %s cycles\n", line(all.settlingHunt, 0, true).c_str());
            std::printf("  settling_time_deadband   %s cycles\n", line(all.settling, 0, true).c_str());
            std::printf("  settling, hunt band      %s cycles\n",
                        line(all.settlingHuntBand, 0, true).c_str());
            // Output to a pipe or file is buffered in blocks; flushing shows each drive and clock
            // as soon as it is done.
            std::fflush(stdout);
        }
    }
    return 0;
}
