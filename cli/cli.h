#pragma once

#include <QStringList>

class QTextStream;

namespace velmor::cli {

/// Exit statuses of velmor-cli.
enum ExitStatus {
    ExitOk = 0,     ///< done, every threshold met
    ExitFailed = 1, ///< a threshold failed or a written value did not read back the same
    ExitError = 2,  ///< usage error, a port that does not open, or no reply in time
};

/// Runs one command line (arguments()[0] is the program): results go to out, messages to err.
/// Returns the exit status.
int run(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace velmor::cli
