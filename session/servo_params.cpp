#include "session/servo_params.h"

#include "serial/convert.h"

#include <QJsonValue>

namespace velmor {

namespace {

const char *const Names[ParamCount] = {"p",          "i",        "d",          "ff0",
                                       "ff1",        "deadband", "max-output", "max-fault",
                                       "multiplier", "ticks",    "encoder"};

} // namespace

void ServoParams::set(SettingKey key, const QString &text)
{
    values[size_t(key)] = text;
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
    in.x2Checked = value(SettingKey::EncoderMode) == QLatin1String("0");
    return in;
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
        QJsonValue v = text;
        if (key == SettingKey::EncoderMode) {
            if (text == QLatin1String("0"))
                v = QStringLiteral("x2");
            else if (text == QLatin1String("1"))
                v = QStringLiteral("x4");
        } else if (const auto number = parseDecimal(trimControl(text.toStdString()))) {
            v = number->value;
        }
        out.insert(paramName(key), v);
    }
    return out;
}

QStringList paramCommands(const ServoParams &params, const QString &groupSeparator)
{
    return buildParameterCommands(params.inputs(), groupSeparator).inSendOrder();
}

} // namespace velmor
