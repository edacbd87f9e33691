#pragma once

#include "session/run_history.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <variant>

// Session files: the runs of a session with their samples, parameters and metrics, and the
// servo rate, as JSON versioned by a "format" field. Comma-separated exports of runs.
//
// {"format": 1, "application": "velmor", "servo_rate_hz": hz or null, "baseline": run number
//  or null, "runs": [{"number", "started_at" (ISO 8601 UTC with ms, or null), "step",
//  "prediv", "parameters": {all eleven names: the text as in the run, null for one the run
//  does not have}, "parameters_written", "ended" (runEndName), "error": [integers],
//  "output": [numbers, null for a non-finite one], "metrics": {a summary for readers of the
//  file, in servo cycles; ignored on load, where the metrics are computed again}}, ...]}
//
// A file is loaded whole or not at all; at most 512 MiB, 500 runs and 10 million samples of
// each kind per run.

namespace velmor {

inline constexpr int SessionFormat = 1;

QByteArray sessionToJson(const RunHistory &history);

/// The history the text holds, or a message for the operator saying why it is refused
/// (not a session file, damaged or truncated, written by a newer version).
std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json);

/// Writes atomically (a temporary file renamed over the target): an error leaves the old
/// file as it was. Returns an empty string or the reason it failed.
QString saveSession(const QString &path, const RunHistory &history);
std::variant<RunHistory, QString> loadSession(const QString &path);
/// Adds one run to the session file at path (created when it does not exist). A servo rate
/// > 0 is kept as the session's when it has none yet.
QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz = 0);

/// One long table of the given runs: run,k,cycles,ms,error,output,position with a header
/// line; ms empty when the servo rate is unknown, output empty where a sample has none.
/// Comma-separated with '.' decimals whatever the locale, lines ended by CR LF, so that a
/// spreadsheet opens it as is.
void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz);

} // namespace velmor
