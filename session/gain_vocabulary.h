#pragma once

#include "analysis/controller_law.h"
#include "session/servo_params.h"

#include <QJsonObject>
#include <QString>
#include <array>
#include <optional>

// The five gains a tuning changes, P, I, D, FF0 and FF1: their keys, names and fields, how
// they become text and how texts become numbers again. The tuner, the suggestions, the
// panels, the command line and the JSON all list the gains through here, in this order.

namespace velmor {

inline constexpr int GainCount = 5;

/// The gains' parameter keys, in the order the runs panel, legends and tables show them.
inline constexpr std::array<SettingKey, GainCount> GainKeys = {
    SettingKey::P, SettingKey::I, SettingKey::D, SettingKey::FF0, SettingKey::FF1};

/// "P", "I", "D", "FF0", "FF1": the k-th gain as the window names it.
QString gainName(int k);
/// "p", "i", "d", "ff0", "ff1": the k-th gain on the command line, in files and as a JSON
/// key (its paramName).
QString gainJsonName(int k);

/// The k-th gain's field of ControllerGains.
double &gainField(ControllerGains &gains, int k);
double gainField(const ControllerGains &gains, int k);

/// {"p", "i", "d", "ff0", "ff1"} as numbers, NaN or infinity as null.
QJsonObject gainsJson(const ControllerGains &gains);

/// How much of a gain its text keeps. Never an exponent, and a value that rounds to zero has
/// no sign.
enum class GainDigits {
    Tuning,     ///< what a tuning writes: 3 significant digits, at most 5 decimals, zeros kept
    Controller, ///< the 5 decimals the controller keeps, trailing zeros dropped
};
/// The gain as text; "0" for zero, NaN or infinity.
QString gainText(double value, GainDigits digits);
/// A gain's text as a person reads it in every table, legend and message: a number as the
/// controller keeps it ("1" for "1.00000", "1.86664"), the same as a box shows it; a text that
/// is no number as it stands; "\u2013" for an empty one. A cell that shortens it further
/// carries this text in its tooltip.
QString gainText(const QString &text);
/// Whether two gain texts hold the same gain: as numbers when both are ("1.5" and
/// "1.50000"), otherwise as texts.
bool sameGainText(const QString &a, const QString &b);
/// The same for any parameter's text; the encoder mode compares as text.
bool sameParamText(SettingKey key, const QString &a, const QString &b);

/// P, I, D, FF0, FF1 as texts, in GainKeys order.
using GainTexts = std::array<QString, GainCount>;
GainTexts gainTexts(const ControllerGains &gains, GainDigits digits);

/// The regulator's numbers from parameter texts: the five gains, the deadband's magnitude (0
/// when it is not a number) and the limits (ControllerGains' defaults where they are not
/// numbers). Nothing when a gain is not a finite number; notNumber then holds the first
/// one's index.
std::optional<ControllerGains> gainsFromParams(const ServoParams &params,
                                               int *notNumber = nullptr);

} // namespace velmor
