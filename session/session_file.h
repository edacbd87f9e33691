#pragma once

#include "session/run_history.h"
#include "session/session_reader.h"

#include <QString>
#include <variant>

// Opening a session file and adding runs to it (the format: session_format.h; saving whole:
// session_save.h). Every file is read under the rules of session_reader.h.

namespace velmor {

/// Only a regular file is read; its size is checked against the bytes actually read. The
/// progress callback may cancel ("Loading ... was cancelled").
std::variant<RunHistory, QString> loadSession(const QString &path,
                                              const LoadProgress &progress = {});

/// A run appended with this repeat group takes its own number in the file as its group:
/// a group the command line appends run by run is named after its first run, a number no
/// other group of the file has.
inline constexpr int RepeatGroupOwnNumber = -1;

/// Adds one run to the session file at path (created when it does not exist) without
/// touching the runs already there, under the session lock; the cost does not grow with the
/// file. A servo rate > 0 is kept as the session's when it has none yet. Returns the run's
/// number (the file's highest + 1), or why it was not added. A repeatGroup of
/// RepeatGroupOwnNumber is written as that number.
std::variant<int, QString> appendRun(const QString &path, const StepRun &run,
                                     double servoRateHz = 0);
/// The same; returns an empty string or the reason.
QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz = 0);

} // namespace velmor
