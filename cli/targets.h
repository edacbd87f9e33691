#pragma once

#include <QString>

// Checks of the files a command will write, made before the port is opened so that a test
// is not run for nothing. Each returns an empty string or the reason in a few words.

namespace velmor::cli {

/// A regular file that may be replaced, or a name that may be created: not a device, FIFO,
/// directory or socket, in a folder that may be written.
QString csvTargetProblem(const QString &path);
/// The same, and an existing file must be a session file that loads.
QString sessionTargetProblem(const QString &path);
/// Both names lead to one file (also through links), existing or not.
bool sameTarget(const QString &a, const QString &b);

} // namespace velmor::cli
