/*
 * Holds the controller's parameters as texts indexed by SettingKey and converts them for the other
 * users: input fields, JSON and the commands to send. Texts stay as given until a conversion needs
 * a number, so an unreadable one is kept and not lost. The encoder mode has two spellings, the
 * controller's "0" and "1" and the names "x2" and "x4", each with its own pair of functions.
 */
#include "session/servo_params.h"

#include <QLocale>
#include <cmath>

#include "serial/convert.h"

#include <QJsonValue>

namespace velmor {

namespace {

// Indexed by SettingKey's value, so the order must follow that enum; a name moved here would label
// another parameter in both lookups, the CSV header and the JSON.
const char *const Names[ParamCount] = {"p",          "i",        "d",          "ff0",
                                       "ff1",        "deadband", "max-output", "max-fault",
                                       "multiplier", "ticks",    "encoder"};

} // namespace

void ServoParams::set(SettingKey key, const QString &text)
{
    values[size_t(key)] = text;
    // Marks the parameter as given even when its text is empty, which the text alone could not
    // show.
    seen[size_t(key)] = true;
}

ParamInputs ServoParams::inputs() const
{
    ParamInputs in;
    in.p = value(SettingKey::P);
    in.i = value(SettingKey::I);
    in.d = value(SettingKey::D);
    in.ff0 = value(SettingKey::FF0);
    in.ff1 = value(SettingKey::FF1);
    in.deadband = value(SettingKey::Deadband);
    in.maxOutput = value(SettingKey::MaxOutput);
    in.maxFault = value(SettingKey::MaxFault);
    in.multiplier = value(SettingKey::Multiplier);
    in.ticks = value(SettingKey::Ticks);
    // True for "0" only; "1" and an unreadable text both leave it false.
    in.x2Checked = encoderModeOfText(value(SettingKey::EncoderMode)) == EncoderMode::X2;
    return in;
}

std::optional<EncoderMode> encoderModeOfText(const QString &text)
{
    if (text == QLatin1String("0"))
        return EncoderMode::X2;
    if (text == QLatin1String("1"))
        return EncoderMode::X4;
    return std::nullopt;
}

QString encoderModeText(EncoderMode mode)
{
    return mode == EncoderMode::X2 ? QStringLiteral("0") : QStringLiteral("1");
}

QString encoderModeName(EncoderMode mode)
{
    return mode == EncoderMode::X2 ? QStringLiteral("x2") : QStringLiteral("x4");
}

std::optional<EncoderMode> encoderModeByName(const QString &name)
{
    if (name == QLatin1String("x2"))
        return EncoderMode::X2;
    if (name == QLatin1String("x4"))
        return EncoderMode::X4;
    return std::nullopt;
}

double paramLimit(const QString &text, double fallback)
{
    if (text.isEmpty())
        return fallback;
    // The sign is dropped, so "-20" gives a limit of 20; an empty text has already returned the
    // fallback unchanged.
    return std::abs(toFloatDotDef(text, QLocale().groupSeparator(), fallback));
}

QString paramName(SettingKey key)
{
    return QLatin1String(Names[size_t(key)]);
}

std::optional<SettingKey> paramByName(const QString &name)
{
    for (int k = 0; k < ParamCount; ++k)
        if (name == QLatin1String(Names[k]))
            return SettingKey(k);
    return std::nullopt;
}

QJsonObject paramsToJson(const ServoParams &params)
{
    QJsonObject out;
    for (int k = 0; k < ParamCount; ++k) {
        const auto key = SettingKey(k);
        const QString &text = params.value(key);
        // Starts as the text and is replaced only when that can be read: "0.5" becomes the number
        // 0.5 and encoder "1" becomes "x4", while "abc" stays a string.
        QJsonValue v = text;
        if (key == SettingKey::EncoderMode) {
            if (const auto mode = encoderModeOfText(text))
                v = encoderModeName(*mode);
        } else if (const auto number = parseDecimal(trimControl(text.toStdString()))) {
            v = number->value;
        }
        out.insert(paramName(key), v);
    }
    return out;
}

QStringList paramCommands(const ServoParams &params, const QString &groupSeparator)
{
    // Goes through inputs(), so the encoder mode reaches the command builder only as x2 or not x2.
    return buildParameterCommands(params.inputs(), groupSeparator).inSendOrder();
}

} // namespace velmor
