#include "session/number_text.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace velmor {

namespace {

const QString Missing = QStringLiteral("\u2013");

bool isZeroText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c == QLatin1Char('0') || c == QLatin1Char('.'); });
}

// A value that rounds to zero is shown without a sign, never as "-0.0".
QString fixed(double v, int decimals)
{
    QString text = QString::number(v, 'f', decimals);
    if (text.startsWith(QLatin1Char('-')) && isZeroText(text.mid(1)))
        text.remove(0, 1);
    return text;
}

QString withoutTrailingZeros(QString text)
{
    if (!text.contains(QLatin1Char('.')))
        return text;
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Decimals that give `digits` significant digits to a magnitude above zero (readableNumber's
// own rule, not a gain's).
int decimalsFor(double magnitude, int digits)
{
    const int exponent = int(std::floor(std::log10(magnitude)));
    return std::clamp(digits - 1 - exponent, 0, 12);
}

} // namespace

QString readableNumber(double value, int decimals)
{
    if (!std::isfinite(value))
        return Missing;
    const bool significant = decimals < 0;
    const double magnitude = std::abs(value);
    auto plain = [&](double v, int places) {
        const QString text = fixed(v, places);
        return significant ? withoutTrailingZeros(text) : text;
    };
    if (magnitude < 10000) {
        const int places =
            significant ? (magnitude > 0 ? decimalsFor(magnitude, 4) : 0) : std::min(decimals, 12);
        // 9999.96 with one decimal rounds to 10000.0: that one takes a prefix as well.
        if (std::abs(QString::number(magnitude, 'f', places).toDouble()) < 10000)
            return plain(value, places);
    }
    static const char Prefixes[] = "kMGTPE";
    double scaled = value / 1000;
    for (const char prefix : std::string_view(Prefixes)) {
        const int places = decimalsFor(std::max(std::abs(scaled), 1.0), 4);
        const QString text = withoutTrailingZeros(fixed(scaled, places));
        if (std::abs(text.toDouble()) < 1000)
            return text + QLatin1Char(prefix);
        scaled /= 1000;
    }
    return value > 0 ? QStringLiteral("> 999E") : QStringLiteral("< -999E");
}

} // namespace velmor
