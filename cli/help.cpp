/*
 * Builds the help texts from the command and option tables, so a new table entry shows up without
 * a change here. programHelp prints a block for every command, commandHelp prints one command in
 * full, and both rest on synopsis, wrapped and optionsHelp. Only the fixed head and tail are
 * broken into lines by hand.
 */
#include "cli/help.h"

#include "cli/command.h"

#include <QStringList>

namespace velmor::cli {

namespace {

// Counted in characters with the indent but without the line break.
constexpr int Width = 79;

// Words of text on lines no longer than Width, each line after indent.
QString wrapped(const QString &text, int indent)
{
    const QString pad(indent, QLatin1Char(' '));
    QString result, line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the space before the word. With indent 6 and a line of 60, a word of 12 makes
        // 79 and still fits, while one of 13 starts a new line. A word too long for any line is
        // not split and stands alone.
        if (!line.isEmpty() && pad.size() + line.size() + 1 + word.size() > Width) {
            result += pad + line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // An empty text gives an empty result, without a blank line.
    if (!line.isEmpty())
        result += pad + line + QLatin1Char('\n');
    return result;
}

// A required option stands bare, any other in square brackets.
QString optionUse(const OptionSpec &option)
{
    QString use = QStringLiteral("--") + QLatin1String(option.name);
    if (option.value)
        use += QLatin1Char(' ') + QLatin1String(option.value);
    return option.required ? use : QLatin1Char('[') + use + QLatin1Char(']');
}

// prefix + "step --step N [--prediv N] ...", broken before an option that would pass the
// width; continued lines start under the first option.
QString synopsis(const Command &command, const QString &prefix)
{
    QStringList parts;
    // Looks at the first character, so arguments must point to a text; an empty one means the
    // command takes none.
    if (*command.arguments)
        parts.append(QLatin1String(command.arguments));
    for (const OptionSpec &option : command.options)
        parts.append(optionUse(option));
    QString line = prefix + QLatin1String(command.name);
    // One blank more than the command's own text, to match the space put before the first part: "
    // step" has 6 characters, so continued lines start after 7 blanks.
    const QString more(line.size() + 1, QLatin1Char(' '));
    QString result;
    for (const QString &part : parts) {
        // A part is never split; one that is too wide by itself runs past the width on its own
        // line.
        if (line.size() + 1 + part.size() > Width && line != more) {
            result += line + QLatin1Char('\n');
            line = more + part;
        } else {
            line += QLatin1Char(' ') + part;
        }
    }
    return result + line + QLatin1Char('\n');
}

QString optionsHelp(const QList<OptionSpec> &options, int indent)
{
    QString text;
    for (const OptionSpec &option : options) {
        QString use = QStringLiteral("--") + QLatin1String(option.name);
        if (option.value)
            use += QLatin1Char(' ') + QLatin1String(option.value);
        // The allowed range and the default are added to the description before wrapping, so they
        // flow on as its last sentences.
        QString about = option.description;
        if (!option.range.isEmpty())
            about += QStringLiteral(" Allowed: %1.").arg(option.range);
        if (option.defaultValue)
            about += QStringLiteral(" Default: %1.").arg(QLatin1String(option.defaultValue));
        text += QString(indent, QLatin1Char(' ')) + use + QLatin1Char('\n') +
                wrapped(about, indent + 4);
    }
    return text;
}

// Summary and option names share the indent of 6; optionsHelp sets the descriptions 4 further in,
// at 10.
QString commandBlock(const Command &command)
{
    return synopsis(command, QStringLiteral("  ")) + wrapped(command.summary, 6) +
           optionsHelp(command.options, 6);
}

const char Head[] =
    "Usage: velmor-cli --port PATH [--baud 115200] [--data 8] [--parity N] [--stop 1]\n"
    "                  COMMAND ...\n"
    "       velmor-cli COMMAND --help\n";

// These status meanings are plain text, not derived from the exit constants, so a change to either
// has to be made in both.
const char Tail[] =
    "Numbers are read and printed with '.' whatever the system's language; JSON and\n"
    "printed numbers have at most 10 significant digits. A value outside its allowed\n"
    "range is refused, nothing is sent and the status is 2.\n"
    "\n"
    "Exit status:\n"
    "  0  done, every threshold met\n"
    "  1  a threshold failed, or a written value was not acknowledged or did not read back\n"
    "     the same\n"
    "  2  usage error, a file that cannot be written, a port that does not open, no reply\n"
    "     from the controller in time (2 s for the settings listing, 8 s for a step test),\n"
    "     or the port lost\n";

} // namespace

QString programHelp()
{
    QString text = QLatin1String(Head);
    text += QStringLiteral("\nReads, writes and tests a servo controller on a serial port, for "
                           "test rigs and scripts.\nOptions may come before or after the "
                           "command word.\n\nCommands:\n");
    for (const Command &command : commands())
        text += commandBlock(command);
    text += QStringLiteral("\nPort and line settings (every command that uses the port):\n") +
            optionsHelp(portOptions(), 2);
    text += QStringLiteral("  --help, --version\n\n") + QLatin1String(Tail);
    return text;
}

QString commandHelp(const Command &command)
{
    // The prefix also sets the indent of continued lines, which therefore start further right for
    // a command that uses the port.
    QString text = synopsis(command, command.usesPort
                                         ? QStringLiteral("Usage: velmor-cli --port PATH ")
                                         : QStringLiteral("Usage: velmor-cli ")) +
                   QLatin1Char('\n');
    text += wrapped(command.summary, 0);
    if (!command.options.isEmpty())
        text += QStringLiteral("\nOptions:\n") + optionsHelp(command.options, 2);
    if (command.usesPort)
        text += QStringLiteral("\nPort and line settings:\n") + optionsHelp(portOptions(), 2);
    return text;
}

} // namespace velmor::cli
