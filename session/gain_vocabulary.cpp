/*
 * Maps a gain's index to its name, key and field, and converts gains between numbers and text. The
 * same index k runs through the name table, the field table and GainKeys, so all three must keep
 * one order. Parameter texts are trimmed and parsed into ControllerGains, and numbers go back to
 * text through one rounding routine that the text overload also uses. Comparisons work on the
 * parsed values, not on the rounded text.
 */
#include "session/gain_vocabulary.h"

#include "serial/convert.h"
#include "session/metrics_json.h"
#include "session/step_run.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor {

namespace {

const char *const Names[GainCount] = {"P", "I", "D", "FF0", "FF1"};

// Pointers to members let the const and the writable gainField share one table.
constexpr double ControllerGains::*Fields[GainCount] = {
    &ControllerGains::p, &ControllerGains::i, &ControllerGains::d, &ControllerGains::ff0,
    &ControllerGains::ff1};

// The controller keeps five decimals.
constexpr int ControllerDecimals = 5;

// The decimals follow from the significant digits wanted, capped at maxDecimals.
struct Rounding {
    int significant;
    int maxDecimals;
    bool dropZeros;
};

Rounding roundingOf(GainDigits digits)
{
    switch (digits) {
    case GainDigits::Tuning:
        return {3, ControllerDecimals, false};
    case GainDigits::Controller:
        // Every digit a double has, up to the controller's decimals.
        return {std::numeric_limits<double>::max_digits10, ControllerDecimals, true};
    }
    // Reached only by a value outside the enum, which is treated as Controller.
    return {std::numeric_limits<double>::max_digits10, ControllerDecimals, true};
}

size_t index(int k)
{
    // An index out of range lands on the nearest gain: -1 reads P and 7 reads FF1.
    return size_t(std::clamp(k, 0, GainCount - 1));
}

std::optional<double> finiteNumber(const QString &text)
{
    const auto parsed = parseDecimal(trimControl(text.toStdString()));
    if (!parsed || !std::isfinite(parsed->value))
        return std::nullopt;
    return parsed->value;
}

} // namespace

QString gainName(int k)
{
    return QLatin1String(Names[index(k)]);
}

QString gainJsonName(int k)
{
    return paramName(GainKeys[index(k)]);
}

double &gainField(ControllerGains &gains, int k)
{
    return gains.*Fields[index(k)];
}

double gainField(const ControllerGains &gains, int k)
{
    return gains.*Fields[index(k)];
}

QJsonObject gainsJson(const ControllerGains &gains)
{
    QJsonObject json;
    for (int k = 0; k < GainCount; ++k)
        json.insert(gainJsonName(k), jsonNumber(gainField(gains, k)));
    return json;
}

QString gainText(double value, GainDigits digits)
{
    // Zero has to leave here, since log10(0) is minus infinity and has no int value.
    if (!std::isfinite(value) || value == 0)
        return QStringLiteral("0");
    const Rounding r = roundingOf(digits);
    // The power of ten of the leading digit. In Tuning, 0.01234 gives -2, so 3 - 1 + 2 = 4
    // decimals and "0.0123"; 1234 gives 3, and -1 is clamped to 0 decimals, so "1234"; 0.000123
    // would need 6 and is held at 5, so "0.00012".
    const int magnitude = int(std::floor(std::log10(std::abs(value))));
    const int decimals = std::clamp(r.significant - 1 - magnitude, 0, r.maxDecimals);
    QString text = QString::number(value, 'f', decimals);
    // Without a decimal point the zeros belong to the number, and chopping them would change its
    // value.
    if (r.dropZeros && text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        // "1.00000" has become "1." by now.
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    // "-0.00" is a zero.
    const bool zero = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c == QLatin1Char('-') || c == QLatin1Char('0') || c == QLatin1Char('.');
    });
    if (zero && text.startsWith(QLatin1Char('-')))
        text.remove(0, 1);
    return text;
}

QString gainText(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("\u2013");
    const auto number = parseDecimal(trimControl(text.toStdString()));
    // The text comes back untrimmed. An infinite value must stop here too, or the number overload
    // would show it as "0".
    if (!number || !std::isfinite(number->value))
        return text;
    return gainText(number->value, GainDigits::Controller);
}

bool sameGainText(const QString &a, const QString &b)
{
    const auto x = parseDecimal(trimControl(a.toStdString()));
    const auto y = parseDecimal(trimControl(b.toStdString()));
    // Exact, with no tolerance: "1" and "1.000001" differ here although gainText shows both as
    // "1".
    if (x && y)
        return x->value == y->value;
    return a == b;
}

bool sameParamText(SettingKey key, const QString &a, const QString &b)
{
    return key == SettingKey::EncoderMode ? a == b : sameGainText(a, b);
}

GainTexts gainTexts(const ControllerGains &gains, GainDigits digits)
{
    GainTexts texts;
    for (int k = 0; k < GainCount; ++k)
        texts[size_t(k)] = gainText(gainField(gains, k), digits);
    return texts;
}

std::optional<ControllerGains> gainsFromParams(const ServoParams &params, int *notNumber)
{
    // Starts from the ControllerGains defaults, which stay in place for a limit that cannot be
    // read.
    ControllerGains g;
    for (int k = 0; k < GainCount; ++k) {
        const auto value = finiteNumber(params.value(GainKeys[size_t(k)]));
        if (!value) {
            // Written only on failure, so the caller's value is untouched when all five gains
            // parse.
            if (notNumber)
                *notNumber = k;
            return std::nullopt;
        }
        gainField(g, k) = *value;
    }
    const auto deadband =
        parseDecimal(trimControl(params.value(SettingKey::Deadband).toStdString()));
    // A deadband that does not parse becomes 0 and, unlike a gain, does not fail the conversion;
    // "-4" counts as 4.
    g.deadband = deadband ? std::abs(deadband->value) : 0;
    // The limits as the metrics read them.
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    const double maxOutput = paramLimit(params.value(SettingKey::MaxOutput), unknown);
    const double maxFault = paramLimit(params.value(SettingKey::MaxFault), unknown);
    // NaN marks a limit without a usable number, so the default is overwritten only by a finite
    // one.
    if (std::isfinite(maxOutput))
        g.maxOutput = maxOutput;
    if (std::isfinite(maxFault))
        g.maxFault = maxFault;
    return g;
}

} // namespace velmor
