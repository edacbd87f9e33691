#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

// Number conversions for operator input and received samples. None of them fails: each
// takes the caller's default for anything that is not exactly a number of its kind.

namespace velmor {

/// Removes characters with codes 0 to 32 at both ends.
QByteArray trimControl(const QByteArray &text);
std::string_view trimControl(std::string_view text);

/// Optional leading spaces or tabs, an optional sign and decimal digits, nothing else, within
/// the signed 32-bit range. Base prefixes, fractions and trailing blanks are not integers.
std::optional<int32_t> parseInt32(std::string_view text);
int32_t toIntDef(const QString &text, int32_t def);
int32_t toIntDef(const QByteArray &text, int32_t def);

/// A decimal number as typed: sign, significant digits and the position of the decimal
/// point within them (may lie outside the digits). Kept as text so that rounding works on
/// the value the operator typed, not on its binary approximation.
struct DecimalText {
    bool negative = false;
    std::string digits;   // no leading zeros; empty for zero
    int64_t pointPos = 0; // value = 0.digits * 10^pointPos
    double value = 0.0;
};

/// The whole text (already trimmed) must be an optional sign, digits with an optional '.'
/// fraction and an optional exponent. Values beyond the range of a double are not numbers;
/// values too small for it are zero.
std::optional<DecimalText> parseDecimal(std::string_view text);

/// Decimal conversion with '.' as the separator. A text that holds the system's grouping
/// character (when that is not '.') is not a number; blanks at both ends are ignored.
std::optional<DecimalText> parseDecimalDot(const QString &text, const QString &groupSeparator);
double toFloatDotDef(const QString &text, const QString &groupSeparator, double def);
double toFloatDotDef(const QByteArray &text, double def);

/// Decimal conversion with the regional separators (UTF-8, as QLocale gives them): a text
/// holding the grouping character, or a '.' where the decimal separator is something else,
/// is not a number. Works on the received bytes so that a sample stream costs no text
/// conversions.
double toFloatRegionalDef(const QByteArray &text, const QByteArray &decimalPoint,
                          const QByteArray &groupSeparator, double def);

/// Fixed-point text of the number with the given decimals: '.' as point, no grouping,
/// halves rounded away from zero on the decimal digits, never an exponent and never "-0".
QString formatFixed(const DecimalText &number, int decimals);

} // namespace velmor
