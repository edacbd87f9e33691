/*
 * Turns one command line into a call of a command's handler and an exit status. The line is parsed
 * against the options of all commands together, and --help and --version are answered first. Then
 * the options and arguments are checked against the chosen command's table entry, the port
 * settings are filled in, the output files are checked and the handler is called. The checks and
 * the handler share one Context, whose value lookup falls back to the table's defaults. A non-zero
 * status from a check ends the run before the handler.
 */
#include "cli/cli.h"

#include "cli/command.h"
#include "cli/help.h"
#include "cli/options.h"
#include "session/file_targets.h"

#include <QLocale>

namespace velmor::cli {

namespace {

// Searches the command's own options, then the port options if the command uses the port. nullptr
// means that the option does not belong to this command. The result points into the table's lists,
// so it stays valid after the call.
const OptionSpec *findOption(const Command &command, const QString &name)
{
    for (const OptionSpec &option : command.options)
        if (name == QLatin1String(option.name))
            return &option;
    if (command.usesPort)
        for (const OptionSpec &option : portOptions())
            if (name == QLatin1String(option.name))
                return &option;
    return nullptr;
}

// Every option of every command, once: which command takes it is checked after parsing.
void addOptions(QCommandLineParser &parser)
{
    QStringList added;
    const auto add = [&](const OptionSpec &option) {
        const QString name = QLatin1String(option.name);
        // Names such as json and save occur in several commands, and QCommandLineParser refuses a
        // name it already has. The first entry seen decides whether the option takes a value, so a
        // shared name must be a flag in every command or take a value in every command.
        if (added.contains(name))
            return;
        added.append(name);
        parser.addOption(option.value ? QCommandLineOption(name, QString(),
                                                           QLatin1String(option.value))
                                      : QCommandLineOption(name));
    };
    for (const OptionSpec &option : portOptions())
        add(option);
    for (const Command &command : commands())
        for (const OptionSpec &option : command.options)
            add(option);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    parser.addOption(QCommandLineOption(QStringLiteral("version")));
}

// Each option given applies to the command and has an allowed value; the required are there.
int checkOptions(const Context &ctx)
{
    const Command &command = ctx.command;
    for (const QString &name : ctx.parser.optionNames()) {
        // help and version are in no command's list and would be refused here; run answers them
        // before this check.
        const OptionSpec *option = findOption(command, name);
        if (!option)
            return ctx.usage(
                QStringLiteral("--%1 does not apply to %2").arg(name, QLatin1String(command.name)));
        // For an option given twice, value() returns the last one: --baud 9600 --baud 115200
        // checks and uses 115200.
        const QString value = ctx.parser.value(name);
        if (option->accepts && !option->accepts(value))
            return ctx.usage(QStringLiteral("--%1 '%2' is not allowed: %3")
                                 .arg(name, value, option->range));
    }
    // A copy, so that adding the port options leaves the table as it is. They are added because
    // --port is required too.
    QList<OptionSpec> all = command.options;
    if (command.usesPort)
        all += portOptions();
    for (const OptionSpec &option : all)
        if (option.required && !ctx.isSet(option.name))
            return ctx.usage(QStringLiteral("%1 needs --%2 %3")
                                 .arg(QLatin1String(command.name), QLatin1String(option.name),
                                      QLatin1String(option.value)));
    // A maximum of -1 turns the upper bound off. The synopsis is read through its first character,
    // so a command without arguments needs "" there, not nullptr.
    const int count = int(ctx.arguments.size());
    if (count < command.minArguments ||
        (command.maxArguments >= 0 && count > command.maxArguments))
        return ctx.usage(*command.arguments ? QStringLiteral("%1 takes %2")
                                                  .arg(QLatin1String(command.name),
                                                       QLatin1String(command.arguments))
                                            : QStringLiteral("%1 takes no arguments")
                                                  .arg(QLatin1String(command.name)));
    return ExitOk;
}

// The files the command will write: each writable, no two the same. Before the port opens,
// so that nothing is sent for a result that could not be kept.
int checkTargets(const Context &ctx)
{
    QList<const OptionSpec *> targets;
    for (const OptionSpec &option : ctx.command.options) {
        if (option.target == Target::None || !ctx.isSet(option.name))
            continue;
        const QString path = ctx.value(option.name);
        const QString problem = option.target == Target::Session ? checkSessionTarget(path)
                                                                 : checkCsvTarget(path);
        if (!problem.isEmpty())
            return ctx.fail(ExitError, QStringLiteral("cannot write --%1 %2: %3")
                                           .arg(QLatin1String(option.name), path, problem));
        // Comparing with the targets already accepted covers each pair once. The earlier one in
        // the command's option list is named first in the message.
        for (const OptionSpec *other : targets)
            if (sameFileTarget(path, ctx.value(other->name)))
                return ctx.usage(QStringLiteral("--%1 and --%2 name the same file %3")
                                     .arg(QLatin1String(other->name),
                                          QLatin1String(option.name), path));
        targets.append(&option);
    }
    return ExitOk;
}

} // namespace

bool Context::isSet(const char *option) const
{
    return parser.isSet(QLatin1String(option));
}

// Without --baud this gives "115200" from the table; an option with no default gives an empty
// string. Defaults do not pass through accepts(), since checkOptions looks at given options alone,
// so a default in the table must itself be an allowed text.
QString Context::value(const char *option) const
{
    if (isSet(option))
        return parser.value(QLatin1String(option));
    const OptionSpec *found = findOption(command, QLatin1String(option));
    return found && found->defaultValue ? QLatin1String(found->defaultValue) : QString();
}

// Text without an integer value becomes 0, the same as a given 0; isSet tells whether the option
// was there.
int32_t Context::intValue(const char *option) const
{
    return intOf(value(option)).value_or(0);
}

double Context::numberValue(const char *option) const
{
    return numberOf(value(option)).value_or(0);
}

int Context::fail(int status, const QString &message) const
{
    note(message);
    return status;
}

void Context::note(const QString &message) const
{
    err << "velmor-cli: " << message << Qt::endl;
}

int Context::usage(const QString &message) const
{
    return fail(ExitError, message + QStringLiteral(" (see velmor-cli --help)"));
}

int run(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // Scripts get the same number format whatever the system's language: '.' as the decimal
    // point in what is written, read and printed.
    QLocale::setDefault(QLocale::c());

    QCommandLineParser parser;
    addOptions(parser);
    const auto usage = [&err](const QString &message) {
        err << "velmor-cli: " << message << " (see velmor-cli --help)" << Qt::endl;
        return int(ExitError);
    };
    // parse() reports an error by returning false, whereas process() would print it and exit the
    // program by itself. The final full stop is cut because the pointer to --help follows on the
    // same line.
    if (!parser.parse(arguments)) {
        QString message = parser.errorText();
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        return usage(message);
    }
    const QStringList positional = parser.positionalArguments();
    const Command *command = positional.isEmpty() ? nullptr : findCommand(positional.first());
    // This comes before --help, so an unknown word is refused even with --help behind it.
    if (!positional.isEmpty() && !command)
        return usage(QStringLiteral("unknown command '%1'").arg(positional.first()));
    // Answered before checkOptions, so "step --help" works without the required --port and --step.
    if (parser.isSet(QStringLiteral("help"))) {
        out << (command ? commandHelp(*command) : programHelp());
        return ExitOk;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out << "velmor-cli " VELMOR_VERSION "\n";
        return ExitOk;
    }
    if (!command)
        return usage(QStringLiteral("no command given"));

    Context ctx{*command, parser, positional.mid(1), {}, {}, out, err};
    if (const int status = checkOptions(ctx))
        return status;
    // The texts are accepted values or defaults by now, so parseLineSettings gets no unchecked
    // input.
    if (command->usesPort) {
        ctx.port = ctx.value("port");
        ctx.line = parseLineSettings(ctx.value("baud"), ctx.value("data"), ctx.value("parity"),
                                     ctx.value("stop"));
    }
    if (const int status = checkTargets(ctx))
        return status;
    return command->handler(ctx);
}

} // namespace velmor::cli
