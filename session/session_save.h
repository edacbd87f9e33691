#pragma once

#include "session/run_history.h"

#include <QList>
#include <QPair>
#include <QString>
#include <variant>

// Saving a session file whole: a new file renamed over the old one under the session lock,
// and the merge that keeps the runs other writers appended to the file meanwhile.

namespace velmor {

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
    /// How far numbers above knownUpTo moved up past the runs others appended (0: nobody
    /// appended, every number still names the run it named).
    int shift = 0;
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

/// The merge of such a save without the file: `appended` holds the file's runs above
/// knownUpTo, `highest` its highest number, `fileRate` its servo rate (0 for none). The
/// reason ("no run number left for run N") when the own runs cannot move up.
std::variant<SavedSession, QString> mergeSession(const RunHistory &history, int knownUpTo,
                                                 const RunHistory &appended, int highest,
                                                 double fileRate);

} // namespace velmor
