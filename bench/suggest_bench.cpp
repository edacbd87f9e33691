// Time of one gain suggestion (identification, then design) on a long step test, and the
// reference script's scipy fit of the same run beside it.
//
// velmor-suggest-bench [--samples N] [--reps N] [--script PATH] [--python PATH]

#include "analysis/gain_design.h"
#include "reference_json.h"
#include "servo_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmor;

namespace {

// spread() and the scipy figures fill this by position, so the order min, median, max must stay.
struct Spread {
    double min, median, max;
};

// The vector comes by value, so sorting leaves the caller's samples in run order. It must not be
// empty; main() ensures that with at least one repeat. An even count takes the upper middle: of
// four values, index 2.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// CPU time of this thread, ms: what the work costs whatever else the machine runs.
double threadCpuMs()
{
    // Seconds and nanoseconds are both brought to milliseconds: 2 s and 500,000,000 ns give 2000 +
    // 500 = 2500.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

void print(const char *what, const Spread &s, const char *unit)
{
    std::printf("%-44s min %8.2f  median %8.2f  max %8.2f %s\n", what, s.min, s.median, s.max,
                unit);
}

// The heavier drive with the defaults: a slow, overshooting run, the case to tune.
StepResponse longRun(int samples)
{
    velmorsim::Drive drive;
    drive.inertiaKgM2 *= 10;
    // The fixed seed 1 gives every repeat, and every start of the program with the same sample
    // count, the same run to work on.
    velmorsim::ServoModel m(1, 2e-6, drive);
    const ControllerGains g;
    m.step(200);
    StepResponse r;
    r.step = 200;
    r.deadband = g.deadband;
    r.maxOutput = g.maxOutput;
    r.maxFault = g.maxFault;
    for (int n = 0; n < samples; ++n) {
        // One pass advances the model by one control cycle and then reads both signals, so the
        // first sample lies one cycle after the step and both vectors end with exactly `samples`
        // entries.
        m.advance(m.gains.ticks);
        r.error.push_back(double(m.error()));
        r.output.push_back(m.output());
    }
    return r;
}

// These key names are the input format of the reference script, so a rename here has to be made
// there too.
QJsonObject runJson(const StepResponse &r, const ControllerGains &g)
{
    QJsonArray e, u;
    for (double v : r.error)
        e.append(v);
    for (double v : r.output)
        u.append(v);
    return {{"step", r.step},
            {"prediv", r.prediv},
            {"e", e},
            {"u", u},
            {"gains", referencejson::gainsJson(g)}};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int samples = 8000, reps = 15;
#ifdef VELMOR_IDENTIFY_REF
    // The build may supply a default script path, which --script replaces. With an empty path the
    // program stops after the C++ figures and still returns 0.
    std::string script = VELMOR_IDENTIFY_REF;
#else
    std::string script;
#endif
    // The system's python carries the Debian scipy.
    std::string python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Words are read in pairs: an unknown option also swallows the word after it, and a last
    // option without a value is ignored. Text that atoi cannot read becomes 0 and is then raised
    // to the lower limit, 20 samples or 1 repeat.
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        if (a == "--samples")
            samples = std::max(20, std::atoi(argv[k + 1]));
        else if (a == "--reps")
            reps = std::max(1, std::atoi(argv[k + 1]));
        else if (a == "--script")
            script = argv[k + 1];
        else if (a == "--python")
            python = argv[k + 1];
    }

    const ControllerGains gains;
    const StepResponse run = longRun(samples);
    std::vector<double> total, totalCpu, findings, identify, law, design;
    GainSuggestion last;
    for (int k = 0; k < reps; ++k) {
        QElapsedTimer t;
        // The wall clock starts before the CPU clock is read and is stopped before the CPU clock
        // is read again, so the two intervals nearly coincide.
        t.start();
        double cpu = threadCpuMs();
        last = suggestGains(run, gains);
        total.push_back(double(t.nsecsElapsed()) * 1e-6);
        totalCpu.push_back(threadCpuMs() - cpu);
        // The parts, each as suggestGains runs it (thread CPU time).
        cpu = threadCpuMs();
        const std::vector<Finding> found = diagnoseRun(run, gains);
        findings.push_back(threadCpuMs() - cpu);
        // The findings become hints for the identification. Filling them in happens between two
        // timed parts and counts towards neither.
        IdentifyOptions options;
        for (const Finding &f : found)
            options.hints.push_back(f.kind);
        cpu = threadCpuMs();
        const Identification id = identifyDrive(run, gains, options);
        identify.push_back(threadCpuMs() - cpu);
        cpu = threadCpuMs();
        // Only the time matters here; the result is dropped, as is that of designGains() below.
        checkLaw(run, gains);
        law.push_back(threadCpuMs() - cpu);
        cpu = threadCpuMs();
        designGains(id.model, gains, run.step, 1, samples, {}, {}, id.alike, id.startSpeed);
        design.push_back(threadCpuMs() - cpu);
    }
    // A refusal is judged on the last repeat, after the timing loop, and ends the program before
    // any figure is printed.
    if (!last.ok) {
        std::fprintf(stderr, "suggestion refused: %s\n", qPrintable(last.reason));
        return 1;
    }
    std::printf("Gain suggestion on a %d-sample step test (ten times the inertia), %d runs\n",
                samples, reps);
    print("identification + suggestion (wall clock)", spread(total), "ms");
    print("identification + suggestion (thread CPU)", spread(totalCpu), "ms");
    print("  findings (thread CPU)", spread(findings), "ms");
    print("  identification (thread CPU)", spread(identify), "ms");
    print("  law check (thread CPU)", spread(law), "ms");
    print("  design with the spread (thread CPU)", spread(design), "ms");
    const Identification &id = last.identification;
    std::printf("  model K %.4f tau %.1f delay %d friction %.2f fit %.2f %%, %zu models alike\n",
                id.model.k, id.model.tauCycles, id.model.delayCycles, id.model.friction, id.fitPct,
                id.alike.size());

    for (const Suggestion &c : last.suggestions) {
        // A suggestion may have no prediction at this scale; the null pointer is then printed as
        // nan.
        const ScalePrediction *at = c.atScale(1);
        std::printf("  %-12s P %.4g I %.3g D %.4g: ITAE %.0f, overshoot %.1f %% of the command\n",
                    qPrintable(suggestionRoleName(c.role)), c.gains.p, c.gains.i, c.gains.d,
                    at ? at->itaeDeadband.nominal : NAN, at ? at->overshootPct.nominal : NAN);
    }

    if (script.empty()) {
        std::printf("scipy fit: no reference script given (--script)\n");
        return 0;
    }
    // The directory is deleted when main() returns, which is after the script has finished reading
    // from it.
    QTemporaryDir dir;
    const QString file = dir.filePath("run.json");
    QFile out(file);
    // The scipy part is an extra: when it cannot run, the C++ figures are already out and the exit
    // code stays 0.
    if (!dir.isValid() || !out.open(QIODevice::WriteOnly)) {
        std::printf("scipy fit: cannot write the run\n");
        return 0;
    }
    out.write(QJsonDocument(runJson(run, gains)).toJson(QJsonDocument::Compact));
    // Closing flushes the buffered JSON, which the script would otherwise possibly find cut short.
    out.close();
    QProcess p;
    // The script repeats its fit at most five times, so the default of 15 repeats becomes 5 here.
    p.start(QString::fromStdString(python), {QString::fromStdString(script), "--time", file,
                                             "--reps", QString::number(std::min(reps, 5))});
    // The limit is ten minutes. A python that cannot be started also ends up in this branch.
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::printf("scipy fit: reference script failed (exit %d): %s\n", p.exitCode(),
                    p.readAllStandardError().constData());
        return 0;
    }
    // A key missing from the script's answer reads as 0 rather than as an error.
    const QJsonObject r = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    const Spread scipy{r["min_ms"].toDouble(), r["median_ms"].toDouble(), r["max_ms"].toDouble()};
    print("scipy least_squares fit (delays 0..3)", scipy, "ms");
    std::printf("  scipy fit K %.4f tau %.1f fit %.2f %%\n", r["k"].toDouble(),
                r["tau_cycles"].toDouble(), r["fit_pct"].toDouble());
    // Both divisors are medians of thread CPU time, not wall clock. A scipy median of 200 ms
    // against 50 ms of identification prints 4.0.
    std::printf("ratio of medians: scipy fit / C++ identification %.1f, / C++ identification + "
                "suggestion %.1f\n",
                scipy.median / spread(identify).median, scipy.median / spread(totalCpu).median);
    return 0;
}
