/*
 * Changes the settings named on the command line and checks that the controller took them. The
 * assignments are parsed before the port is opened, so a mistyped one sends nothing. The current
 * listing is then read, the changes are laid over it and the full set is written, followed by a
 * second listing to compare with. A value that reads back differently and a command that was not
 * acknowledged are collected separately, and either one makes the result ExitFailed.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"

#include <QJsonArray>

namespace velmor::cli {

namespace {

// The assignments of the command line; a usage error when one is not usable.
int parseChanges(const Context &ctx, const QString &group, ServoParams &changes)
{
    for (const QString &argument : ctx.arguments) {
        const qsizetype eq = argument.indexOf(QLatin1Char('='));
        // Catches both a missing '=' (-1) and an empty name (0). The split is at the first '=', so
        // "a=b=c" would give the name "a" and the value "b=c".
        if (eq <= 0)
            return ctx.usage(QStringLiteral("expected NAME=VALUE, not '%1'").arg(argument));
        const QString name = argument.left(eq);
        const QString value = argument.mid(eq + 1);
        const auto key = paramByName(name);
        if (!key)
            return ctx.usage(QStringLiteral("unknown parameter '%1'").arg(name));
        // The flags in changes double as the record of what was already given, so a repeated name
        // is refused instead of the last one winning.
        if (changes.hasSeen(*key))
            return ctx.usage(QStringLiteral("%1 given twice").arg(name));
        if (*key == SettingKey::EncoderMode) {
            const auto mode = encoderModeByName(value);
            if (!mode)
                return ctx.usage(QStringLiteral("encoder: x2 or x4, not '%1'").arg(value));
            // Stored in the form the controller lists, not as the x2 or x4 that was typed.
            changes.set(*key, encoderModeText(*mode));
            continue;
        }
        // The command is built only to learn whether the value can be used; nothing is sent here.
        if (buildParameterCommand(*key, value, group).defaulted) {
            const bool integer = *key == SettingKey::Multiplier || *key == SettingKey::Ticks;
            return ctx.usage(QStringLiteral("%1: '%2' is not %3")
                                 .arg(name, value,
                                      integer ? QStringLiteral("an integer")
                                              : QStringLiteral("a decimal number")));
        }
        changes.set(*key, value);
    }
    return ExitOk;
}

// Writing all eleven would send 0 for a setting the controller did not list, or for a listed
// text that is no number of its kind, unless the command line replaces it.
int checkWritable(const Context &ctx, const QString &group, const ServoParams &params,
                  const ServoParams &changes)
{
    // A setting missing from the listing stops the write even if the command line gives it. Only a
    // listed but unusable text can be replaced that way.
    if (!missingNames(params).isEmpty())
        return incompleteListing(ctx, params);
    for (int k = 0; k < ParamCount; ++k) {
        const auto key = SettingKey(k);
        const QString &text = params.value(key);
        const bool usable = key == SettingKey::EncoderMode
                                ? text == QLatin1String("0") || text == QLatin1String("1")
                                : !buildParameterCommand(key, text, group).defaulted;
        if (!usable && !changes.hasSeen(key))
            return ctx.fail(ExitError,
                            QStringLiteral("the controller listed %1 as '%2', which cannot be "
                                           "written back: give %1=VALUE as well")
                                .arg(paramName(key), text));
    }
    return ExitOk;
}

} // namespace

int writeCommand(const Context &ctx)
{
    Controller controller;
    const QString group = controller.groupSeparator();
    ServoParams changes;
    if (const int status = parseChanges(ctx, group, changes))
        return status;

    ServoParams params;
    if (const int status = openPort(controller, ctx))
        return status;
    if (const int status = readListing(controller, ctx, params))
        return status;
    // The last check before anything is written; up to here the controller has only been read.
    if (const int status = checkWritable(ctx, group, params, changes))
        return status;

    // Settings not named on the command line are written back with the text just listed.
    ServoParams written = params;
    for (int k = 0; k < ParamCount; ++k)
        if (changes.seen[size_t(k)])
            written.set(SettingKey(k), changes.values[size_t(k)]);
    const WriteReport report = controller.writeParams(written);
    if (!report.sent)
        return ctx.fail(ExitError, QStringLiteral("port lost before the write"));
    ServoParams back;
    if (const int status =
            readListing(controller, ctx, back, QStringLiteral("settings listing after the write")))
        return status;

    // Both sides are compared as commands, not as raw texts, so two spellings that build the same
    // command count as equal.
    const QStringList sentCommands = paramCommands(written, group);
    const QStringList backCommands = paramCommands(back, group);
    QJsonArray mismatches, unacknowledged;
    for (int k = 0; k < ParamCount; ++k) {
        const auto key = SettingKey(k);
        if (back.hasSeen(key) && sentCommands[k] == backCommands[k])
            continue;
        mismatches.append(paramName(key));
        ctx.note(back.hasSeen(key)
                     ? QStringLiteral("%1: wrote %2, read back %3")
                           .arg(paramName(key), listedText(written, key), listedText(back, key))
                     : QStringLiteral("%1: wrote %2, missing from the read-back")
                           .arg(paramName(key), listedText(written, key)));
    }
    // Results are matched to commands by position. If 11 commands have only 9 results, the last
    // two count as not acknowledged.
    for (int k = 0; k < sentCommands.size(); ++k) {
        if (k < report.results.size() && report.results[k].acknowledged)
            continue;
        unacknowledged.append(sentCommands[k]);
        ctx.note(QStringLiteral("not acknowledged: %1").arg(sentCommands[k]));
    }

    if (ctx.isSet("json")) {
        QJsonObject json;
        json.insert(QStringLiteral("written"), paramsToJson(written));
        json.insert(QStringLiteral("read_back"), listedJson(back));
        json.insert(QStringLiteral("mismatches"), mismatches);
        json.insert(QStringLiteral("unacknowledged"), unacknowledged);
        printJson(ctx.out, json);
    } else {
        // Shows what the controller reported after the write, also when it differs from what was
        // sent.
        printListing(ctx, back);
    }
    return mismatches.isEmpty() && unacknowledged.isEmpty() ? ExitOk : ExitFailed;
}

} // namespace velmor::cli
