#pragma once

#include <QString>

namespace velmor::cli {

struct Command;

/// velmor-cli --help: every command of the table with its options.
QString programHelp();
/// velmor-cli COMMAND --help.
QString commandHelp(const Command &command);

} // namespace velmor::cli
