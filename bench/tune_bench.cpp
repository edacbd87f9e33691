// Tunings against the simulated controller: runs, writes, deadband ITAE from the starting
// gains to the best (medians of each trial's runs at the step), whether the tuning called it
// an improvement, and wall time per tuning, a few seeds per drive.
// Usage: velmor-tune-bench [SPEED] [SEEDS]  (simulated seconds per real second, default 20)

#include "session/tuner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace velmor;

namespace {

// simArgs go to the simulator's command line and shape the drive, while prediv goes into the
// tuner's settings and the simulator is not told of it on that line.
struct Scenario {
    const char *name;
    QStringList simArgs;
    int32_t prediv = 1;
};

// Returns 0 for an empty vector; for an even count it takes the upper of the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString speed = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("20");
    // A count of 0 or unreadable text becomes 1, which keeps `walls` non-empty for the minimum and
    // maximum printed below.
    const int seeds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::vector<Scenario> scenarios = {
        {"default", {}},
        {"inertia x10", {"--inertia", "2e-4"}},
        {"dry friction", {"--coulomb", "0.005"}},
        {"delay 2", {"--delay", "2"}},
        {"nearly unstable", {"--inertia", "2e-6", "--delay", "2"}},
        {"noise x50", {"--noise", "1e-4"}},
        {"prediv 10", {}, 10},
    };
    std::printf("%-16s %4s %4s %6s %10s %10s %8s %8s %8s  %s\n", "drive", "seed", "runs",
                "writes", "ITAE start", "ITAE best", "improved", "min fit", "wall s", "end");
    for (const Scenario &sc : scenarios) {
        std::vector<double> walls;
        for (int seed = 1; seed <= seeds; ++seed) {
            QProcess sim;
            // Each seed gets a simulator process of its own, so no state is carried from one
            // tuning to the next.
            sim.start(QStringLiteral(VELMOR_SIM),
                      sc.simArgs + QStringList{"--speed", speed, "--seed", QString::number(seed)});
            if (!sim.waitForStarted(5000))
                return 1;
            // The simulator's first output line is the port to open. The loop ends once a whole
            // line is there, or when 5 s pass without new output.
            while (!sim.canReadLine() && sim.waitForReadyRead(5000)) {
            }
            const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();
            Controller c;
            if (c.open(port, LineSettings{115200, 8, 'N', 0}) != 0)
                return 1;
            TunerSettings settings;
            settings.prediv = sc.prediv;
            Tuner tuner(c, nullptr, settings);
            QElapsedTimer clock;
            clock.start();
            tuner.run();
            const TuneResult &r = tuner.finish(true);
            const double wall = clock.elapsed() / 1000.0;
            walls.push_back(wall);
            // NaN stands for "no fit yet". std::min(NaN, x) would return NaN, hence the separate
            // test: fits of NaN, 80 and 72 leave 72, and a tuning without a finite fit prints nan.
            double minFit = NAN;
            for (const TuneRun &t : r.runs)
                if (std::isfinite(t.fitPct))
                    minFit = std::isnan(minFit) ? t.fitPct : std::min(minFit, t.fitPct);
            // Either trial may be missing, in which case its ITAE is printed as nan.
            const TuneTrial *start = trialOf(r, r.startTrial);
            const TuneTrial *best = trialOf(r, r.bestTrial);
            std::printf("%-16s %4d %4zu %6d %10.0f %10.0f %8s %8.1f %8.2f  %s\n", sc.name, seed,
                        r.runs.size(), r.writes, start ? start->median() : NAN,
                        best ? best->median() : NAN, r.improved ? "yes" : "no", minFit, wall,
                        qPrintable(r.reason));
            std::fflush(stdout);
            // The port is closed while the simulator still holds the other side; only then is the
            // process told to stop, and waited for before the next seed starts.
            c.close();
            ::kill(pid_t(sim.processId()), SIGTERM);
            sim.waitForFinished(5000);
        }
        std::printf("%-16s wall s min %.2f median %.2f max %.2f\n", sc.name,
                    *std::min_element(walls.begin(), walls.end()), median(walls),
                    *std::max_element(walls.begin(), walls.end()));
    }
    return 0;
}
