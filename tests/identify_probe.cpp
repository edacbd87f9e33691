// Writes step tests of the simulated drives and what the analysis makes of them, one JSON file
// per run into the directory given, for tools/reference/identify_ref.py to check.
//
// File: {"name", "step", "prediv", "e": [...], "u": [...], "gains": {...},
//        "model": {"k", "tau_cycles", "delay_cycles", "friction", "load", "start_speed",
//                  "fit_pct"},
//        "margins": [{"gains": {...}, "stable", "gain_margin", "phase_margin_deg", "ms"}]}
// Infinite margins are written as null.

#include "analysis/identify.h"
#include "analysis/loop_margins.h"
#include "reference_json.h"
#include "session/metrics_json.h"
#include "session/step_run.h"
#include "session/suggest_json.h"
#include "sim_runs.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdio>

using namespace velmor;

// Each drive goes through a simulated step test, identification from that run, and margins of the
// identified model under three sets of gains. Exit code 2 means wrong usage or a file that cannot
// be written, 1 a run the analysis refused. Either stops the loop at once, leaving the files of
// earlier drives in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: identify_probe DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // The name goes into both the JSON and the file name, so it must be unique: a second drive of
    // the same name would overwrite the first one's file.
    const struct {
        const char *name;
        simruns::DriveKind kind;
    } drives[] = {{"default", simruns::DriveKind::Default},
                  {"heavy", simruns::DriveKind::Heavy},
                  {"friction", simruns::DriveKind::Friction},
                  {"delay", simruns::DriveKind::Delay},
                  {"vertical", simruns::DriveKind::Vertical}};
    for (const auto &entry : drives) {
        // A loaded axis is held by the integral.
        ControllerGains gains;
        // Set before the step test, so the run, its identification and the gains written out all
        // share this value.
        if (entry.kind == simruns::DriveKind::Vertical)
            gains.i = 0.02;
        const StepResponse run = simruns::stepTest(simruns::drive(entry.kind), gains, 200);
        const Identification id = identifyDrive(run, gains);
        if (!id.ok) {
            std::fprintf(stderr, "identify_probe: %s refused: %s\n", entry.name,
                         qPrintable(id.reason));
            return 1;
        }
        if (id.model.twoMass()) {
            // The reference has the rigid drive only.
            std::fprintf(stderr, "identify_probe: %s: a model of two masses, not written\n",
                         entry.name);
            // Skipping is no failure: the remaining drives are still written and the exit code can
            // be 0, so a drive may have no file.
            continue;
        }
        QJsonArray e, u, margins;
        for (double v : run.error)
            e.append(v);
        for (double v : run.output)
            u.append(v);
        // Both variants start from the gains of the run and change only what is set here. For the
        // vertical drive that lowers the integral from 0.02 to 0.001, while the stiff set keeps
        // 0.02.
        ControllerGains withIntegral = gains;
        withIntegral.i = 0.001;
        ControllerGains stiff = gains;
        stiff.p = 3;
        stiff.d = 40;
        // The gains of the run come first, so the first margins entry belongs to the loop that
        // produced the samples.
        for (const ControllerGains &g : {gains, withIntegral, stiff}) {
            const LoopMargins m = loopMargins(id.model, g, 2000);
            QJsonObject margin{{"gains", referencejson::gainsJson(g)}, {"stable", m.stable}};
            // The keys come from namedMargins, so renaming one there changes the file format. The
            // values pass through jsonNumber because JSON has no notation for infinity.
            for (const auto &[name, value] : namedMargins(m))
                margin.insert(name, jsonNumber(value));
            margins.append(margin);
        }
        const QJsonObject out{{"name", entry.name},
                              {"step", run.step},
                              {"prediv", run.prediv},
                              {"e", e},
                              {"u", u},
                              {"gains", referencejson::gainsJson(gains)},
                              {"model", QJsonObject{{"k", id.model.k},
                                                    {"tau_cycles", id.model.tauCycles},
                                                    {"delay_cycles", id.model.delayCycles},
                                                    {"friction", id.model.friction},
                                                    {"load", id.model.load},
                                                    {"start_speed", id.startSpeed},
                                                    {"fit_pct", id.fitPct}}},
                              {"margins", margins}};
        // The default drive goes to run_default.json. Opening for writing truncates a file left by
        // an earlier run, but does not create a missing directory, which ends in the error below.
        QFile file(dir.filePath(QStringLiteral("run_%1.json").arg(entry.name)));
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "identify_probe: cannot write %s\n", qPrintable(file.fileName()));
            return 2;
        }
        // The file is closed, and its buffer flushed, when it goes out of scope at the end of each
        // pass.
        file.write(QJsonDocument(out).toJson(QJsonDocument::Compact));
    }
    return 0;
}
