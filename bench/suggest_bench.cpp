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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmor;

namespace {

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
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
    velmorsim::ServoModel m(1, 2e-6, drive);
    const ControllerGains g;
    m.step(200);
    StepResponse r;
    r.step = 200;
    r.deadband = g.deadband;
    r.maxOutput = g.maxOutput;
    r.maxFault = g.maxFault;
    for (int n = 0; n < samples; ++n) {
        m.advance(m.gains.ticks);
        r.error.push_back(double(m.error()));
        r.output.push_back(m.output());
    }
    return r;
}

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
    std::string script = VELMOR_IDENTIFY_REF;
#else
    std::string script;
#endif
    // The system's python carries the Debian scipy.
    std::string python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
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
    std::vector<double> total, identify, design;
    GainSuggestion last;
    for (int k = 0; k < reps; ++k) {
        QElapsedTimer t;
        t.start();
        last = suggestGains(run, gains);
        total.push_back(double(t.nsecsElapsed()) * 1e-6);
        t.restart();
        const Identification id = identifyDrive(run, gains);
        identify.push_back(double(t.nsecsElapsed()) * 1e-6);
        t.restart();
        designGains(id.model, gains, run.step, 1, samples);
        design.push_back(double(t.nsecsElapsed()) * 1e-6);
    }
    if (!last.ok) {
        std::fprintf(stderr, "suggestion refused: %s\n", qPrintable(last.reason));
        return 1;
    }
    std::printf("Gain suggestion on a %d-sample step test (ten times the inertia), %d runs\n",
                samples, reps);
    print("identification + suggestion", spread(total), "ms");
    print("  identification", spread(identify), "ms");
    print("  design", spread(design), "ms");
    const Identification &id = last.identification;
    std::printf("  model K %.4f tau %.1f delay %d friction %.2f fit %.2f %%\n", id.model.k,
                id.model.tauCycles, id.model.delayCycles, id.model.friction, id.fitPct);

    if (script.empty()) {
        std::printf("scipy fit: no reference script given (--script)\n");
        return 0;
    }
    QTemporaryDir dir;
    const QString file = dir.filePath("run.json");
    QFile out(file);
    if (!dir.isValid() || !out.open(QIODevice::WriteOnly)) {
        std::printf("scipy fit: cannot write the run\n");
        return 0;
    }
    out.write(QJsonDocument(runJson(run, gains)).toJson(QJsonDocument::Compact));
    out.close();
    QProcess p;
    p.start(QString::fromStdString(python), {QString::fromStdString(script), "--time", file,
                                             "--reps", QString::number(std::min(reps, 5))});
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        std::printf("scipy fit: reference script failed (exit %d): %s\n", p.exitCode(),
                    p.readAllStandardError().constData());
        return 0;
    }
    const QJsonObject r = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    const Spread scipy{r["min_ms"].toDouble(), r["median_ms"].toDouble(), r["max_ms"].toDouble()};
    print("scipy least_squares fit (delays 0..3)", scipy, "ms");
    std::printf("  scipy fit K %.4f tau %.1f fit %.2f %%\n", r["k"].toDouble(),
                r["tau_cycles"].toDouble(), r["fit_pct"].toDouble());
    std::printf("ratio of medians: scipy fit / C++ identification %.1f, / C++ identification + "
                "suggestion %.1f\n",
                scipy.median / spread(identify).median, scipy.median / spread(total).median);
    return 0;
}
