#pragma once

#include "session/run_history.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <variant>

// Session files: the runs of a session with their samples, parameters and metrics, and the
// servo rate, as JSON versioned by a "format" field. Comma-separated exports of runs.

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
/// Adds one run to the session file at path (created when it does not exist).
QString appendRunToSession(const QString &path, const StepRun &run);

/// One long table of the given runs: run,k,cycles,ms,error,output,position with a header
/// line; ms empty when the servo rate is unknown, output empty where a sample has none.
/// Comma-separated with '.' decimals whatever the locale, lines ended by CR LF, so that a
/// spreadsheet opens it as is.
void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz);

} // namespace velmor
