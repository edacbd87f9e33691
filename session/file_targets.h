#pragma once

#include "session/file_store.h"

#include <QString>

// Checks of the files a step test will write, made before the motor moves, so that a run is
// not measured only to find it cannot be kept. No file is created or changed.

namespace velmor {

/// Empty when path can take an appended run: an existing regular, writable file that reads
/// as a session (or is empty), or a new name in an existing writable folder. Otherwise why
/// not ("... is a directory", "... is a FIFO", "... is not a Velmor session file", ...).
QString checkSessionTarget(const QString &path);
/// The same for a CSV file that will be replaced: any existing regular writable file.
QString checkCsvTarget(const QString &path);
/// True when both names lead to the same file (same device and inode when it exists, the
/// same canonical folder and name when it does not yet).
bool sameFileTarget(const QString &a, const QString &b);

} // namespace velmor
