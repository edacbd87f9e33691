#pragma once

#include "session/run_history.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

// The session format: the runs of a session with their samples, parameters and metrics, and
// the servo rate. Its constants and how it is written; session_reader.h reads it.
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
// null for a non-finite one; "metrics" a summary for readers of the file (namedMetrics'
// names), ignored on load where the metrics are computed again; "prediction"
// {"overshoot_pct", "settling_time_deadband"} (numbers or null) when the run's gains came
// from a suggestion; "box_parameters" and "tag" when the run has them; "repeat" {"group",
// "index", "count"} (integers, 1 <= index <= count) for a run of a repeated step test, absent
// for a run of its own (older readers ignore it, so the format stays 2). Members not listed are
// ignored.
//
// A file is loaded whole or not at all; at most 512 MiB, 10 million samples of each kind per
// run, prediv 1 to 200, a step other than 0, run numbers 1 to 2147483647.

namespace velmor {

inline constexpr int SessionFormat = 2;
inline constexpr qint64 MaxSessionBytes = qint64(512) * 1024 * 1024;
inline constexpr size_t MaxRunSamples = 10'000'000;
/// The header and meta lines are short: a first line longer than this is no header.
inline constexpr qint64 SessionHeaderProbe = 64 * 1024;

/// The first line of format 2.
QByteArray sessionHeaderLine(double servoRateHz, std::optional<int> baseline);
/// One run as a line with its '\n'; its metrics under namedMetrics' names with this rate.
QByteArray sessionRunLine(const RunRecord &record, double servoRateHz);
/// The meta line that gives a session without one its servo rate.
QByteArray sessionRateLine(double servoRateHz);

/// The session as format 2 text: exactly what a save writes.
QByteArray sessionToJson(const RunHistory &history);
/// The same text handed to write piece by piece (a megabyte at most besides one run's line);
/// false as soon as write is.
bool writeSessionText(const RunHistory &history,
                      const std::function<bool(const char *data, qint64 len)> &write);

/// Why a run would make a file that loading refuses ("run 3: prediv must be 1 to 200");
/// empty when it would not.
QString unsavableRun(const RunRecord &record);
/// "Cannot save NAME: ..." when a run of the history is unsavable or the text would exceed
/// the size a session file may have; empty when it can be saved.
QString checkSavable(const RunHistory &history, const QString &name);

/// `..."number":123}` at the end of a run line (without its '\n'): the number, or -1.
qint64 trailingRunNumber(const QByteArray &tail);

} // namespace velmor
