/*
 * Holds the steps that commands share when they open the port, read the settings and show them.
 * Opening and reading return a status and print the reason for a failure through ctx.fail, so
 * callers just pass a nonzero status on. Whether a setting was listed is told by its seen flag,
 * not by its text.
 */
#include "cli/listing.h"

#include "cli/cli.h"
#include "cli/command.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor::cli {

namespace {

QString openErrorText(int err, const LineSettings &line)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: add yourself to the dialout group");
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("no such device");
    case EBUSY:
        return QStringLiteral("busy: another program holds it");
    case ENOTTY:
        return QStringLiteral("not a serial device");
    case EINVAL:
        // Shows the settings as in "115200 8 N 1"; a stop code of 0 is printed as 1 stop bit, any
        // other as 2.
        return QStringLiteral("the port refused the line settings %1 %2 %3 %4")
            .arg(line.baudRate)
            .arg(line.dataBits)
            .arg(QLatin1Char(line.parity))
            .arg(line.stopCode == 0 ? 1 : 2);
    default:
        return QString::fromLocal8Bit(std::strerror(err));
    }
}

} // namespace

int openPort(Controller &controller, const Context &ctx)
{
    // open() gives 0 on success, otherwise an errno value for openErrorText.
    if (const int err = controller.open(ctx.port, ctx.line))
        return ctx.fail(
            ExitError,
            QStringLiteral("cannot open %1: %2").arg(ctx.port, openErrorText(err, ctx.line)));
    return ExitOk;
}

int readListing(Controller &controller, const Context &ctx, ServoParams &params,
                const QString &what)
{
    params = controller.readSettings();
    // One setting is enough for ExitOk. A caller that needs them all has to check missingNames as
    // well.
    if (std::none_of(params.seen.begin(), params.seen.end(), [](bool seen) { return seen; }))
        return ctx.fail(ExitError,
                        QStringLiteral("no reply: the controller sent no %1 within the deadline")
                            .arg(what));
    return ExitOk;
}

QStringList missingNames(const ServoParams &params)
{
    QStringList names;
    for (int k = 0; k < ParamCount; ++k)
        if (!params.seen[size_t(k)])
            names.append(paramName(SettingKey(k)));
    return names;
}

int incompleteListing(const Context &ctx, const ServoParams &params)
{
    return ctx.fail(ExitError, QStringLiteral("incomplete listing: %1 missing")
                                   .arg(missingNames(params).join(QLatin1Char(' '))));
}

QJsonObject listedJson(const ServoParams &params)
{
    // Starts from the full object and takes out what was not listed, so such a key is absent
    // instead of carrying a value.
    QJsonObject json = paramsToJson(params);
    for (const QString &name : missingNames(params))
        json.remove(name);
    return json;
}

QString listedText(const ServoParams &params, SettingKey key)
{
    const QString &text = params.value(key);
    // An encoder text that stands for no known mode is returned unchanged, so the user sees what
    // the controller sent.
    if (key == SettingKey::EncoderMode)
        if (const auto mode = encoderModeOfText(text))
            return encoderModeName(*mode);
    return text;
}

void printListing(const Context &ctx, const ServoParams &params)
{
    for (int k = 0; k < ParamCount; ++k)
        if (params.seen[size_t(k)])
            ctx.out << paramName(SettingKey(k)) << ' ' << listedText(params, SettingKey(k)) << '\n';
}

} // namespace velmor::cli
