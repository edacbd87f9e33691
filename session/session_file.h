#pragma once

#include "session/run_history.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <variant>

// Session files: the runs of a session with their samples, parameters and metrics, and the
// servo rate. Comma-separated exports of runs.
//
// Format 2, one JSON object per line, each line ended by '\n':
//   {"format": 2, "application": "velmor", "servo_rate_hz": hz or null, "baseline": n or null}
//   {"started_at": ..., "step", "prediv", "parameters", "parameters_written", "ended",
//    "metrics", "error": [...], "output": [...], "number": n}      one line per run
//   {"meta": {"servo_rate_hz": hz}}    fills in the rate when the session has none yet
// Runs come in increasing number; "number" is the last member so that an appender finds the
// highest number by reading only the end of the file. Appenders add lines under an exclusive
// flock on the file itself; a line without its '\n' is what a killed writer left: readers
// ignore it and the next appender cuts it off. A full save writes a new file and renames it
// over the old one under the same lock.
//
// Format 1 (read only, rewritten as format 2 by the first append): one JSON document
// {"format": 1, "application", "servo_rate_hz", "baseline", "runs": [run objects]}.
//
// The run fields: "started_at" ISO 8601 UTC with ms or null; "parameters" all eleven names,
// the text as in the run or null; "ended" runEndName; "error" integers; "output" numbers,
// null for a non-finite one; "metrics" a summary for readers of the file, ignored on load
// where the metrics are computed again; "prediction" {"overshoot_pct",
// "settling_time_deadband"} (numbers or null) when the run's gains came from a suggestion.
// Members not listed are ignored.
//
// A file is loaded whole or not at all; at most 512 MiB, 10 million samples of each kind per
// run, prediv 1 to 200, a step other than 0, run numbers 1 to 2147483647.

namespace velmor {

inline constexpr int SessionFormat = 2;

/// Called while loading with the bytes read so far and the file's size; false cancels.
using LoadProgress = std::function<bool(qint64 done, qint64 total)>;

/// The session as format 2 text: exactly what saveSession writes.
QByteArray sessionToJson(const RunHistory &history);

/// The history the text (format 1 or 2) holds, or a message for the operator saying why it
/// is refused.
std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json);

/// Replaces the file with exactly this history: written to a temporary file renamed over the
/// target, under the session lock. An error leaves the old file as it was. Returns an empty
/// string or the reason it failed. For "save as"; a document that was loaded from or saved to
/// path saves with the overload below.
QString saveSession(const QString &path, const RunHistory &history);

/// What a merging save wrote.
struct SavedSession {
    RunHistory history;                ///< the file's runs as now written: adopt it
    int knownUpTo = 0;                 ///< the highest number in the file: the next knownUpTo
    QList<QPair<int, int>> renumbered; ///< (old, new) for the history's runs that moved
};

/// Saves a history that was loaded from (or last saved to) path when the file's highest run
/// number was knownUpTo (0 for a history that never saw this file). Under the session lock:
/// runs the file holds with numbers above knownUpTo were appended by others since, and are
/// kept; the history decides about every run up to knownUpTo (a run it removed stays
/// removed); the history's runs above knownUpTo are its own new runs and move up past the
/// appended ones, keeping their order (old + highest - knownUpTo). The baseline follows its
/// run; the servo rate is the history's, or the file's when the history has none. Written
/// atomically; a file that cannot be read as a session is left as it is and the reason
/// returned.
std::variant<SavedSession, QString> saveSession(const QString &path, const RunHistory &history,
                                                int knownUpTo);

/// Only a regular file is read; its size is checked against the bytes actually read. The
/// progress callback may cancel ("Loading ... was cancelled").
std::variant<RunHistory, QString> loadSession(const QString &path,
                                              const LoadProgress &progress = {});

/// Adds one run to the session file at path (created when it does not exist) without
/// touching the runs already there, under the session lock; the cost does not grow with the
/// file. A servo rate > 0 is kept as the session's when it has none yet. Returns the run's
/// number (the file's highest + 1), or why it was not added.
std::variant<int, QString> appendRun(const QString &path, const StepRun &run,
                                     double servoRateHz = 0);
/// The same; returns an empty string or the reason.
QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz = 0);

/// One long table of the given runs: run,k,cycles,ms,error,output,position with a header
/// line; cycles = k * prediv, ms empty when the servo rate is unknown, output empty where a
/// sample has none, position = step - e[k]. Comma-separated with '.' decimals whatever the
/// locale, lines ended by CR LF, so that a spreadsheet opens it as is.
void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz);

/// One row per run: number,started_at,step,prediv, the eleven parameter texts (paramName
/// order) and the metrics under namedMetrics' names, computed with the servo rate when it is
/// known (then also the times in seconds). Empty cells for missing values; the same CSV rules
/// as writeRunsCsv.
void writeRunsSummaryCsv(QIODevice &out, const QList<const RunRecord *> &runs,
                         double servoRateHz);

} // namespace velmor
