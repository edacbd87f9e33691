#include "cli/options.h"

#include "analysis/step_metrics.h"
#include "serial/convert.h"
#include "serial/protocol.h"

#include <cmath>
#include <cstdlib>

namespace velmor::cli {

std::optional<int32_t> intOf(const QString &text)
{
    return parseInt32(text.toStdString());
}

std::optional<double> numberOf(const QString &text)
{
    const auto number = parseDecimal(trimControl(text.toStdString()));
    if (!number || !std::isfinite(number->value))
        return std::nullopt;
    return number->value;
}

bool isNonEmpty(const QString &text)
{
    return !text.isEmpty();
}

bool isPositiveInt(const QString &text)
{
    const auto n = intOf(text);
    return n && *n > 0;
}

bool isParity(const QString &text)
{
    return text.size() == 1 && QStringLiteral("NEOneo").contains(text);
}

bool isStopBits(const QString &text)
{
    return text == QLatin1String("1") || text == QLatin1String("2");
}

bool isPollInterval(const QString &text)
{
    // The window raises a short interval to its minimum; here a value it would change is
    // refused instead.
    const auto ms = intOf(text);
    return ms && pollIntervalMs(text) == *ms;
}

bool isPollCount(const QString &text)
{
    const auto n = intOf(text);
    return n && *n >= 1;
}

bool isStep(const QString &text)
{
    // The window takes a step of at least 2 and sends its negation for a reverse test, so
    // the controller gets |N| in that range either way. The magnitude goes through the same
    // check; -2147483648 has none within 32 bits and is refused there.
    const auto step = intOf(text);
    if (!step)
        return false;
    const QString magnitude = QString::number(std::llabs(int64_t(*step)));
    return checkTestInputs(QStringLiteral("1"), magnitude).error == TestInputError::None;
}

bool isPrediv(const QString &text)
{
    return intOf(text) &&
           checkTestInputs(text, QStringLiteral("2")).error == TestInputError::None;
}

bool isCycleRate(const QString &text)
{
    const auto hz = numberOf(text);
    // Its period must be a number too: seconds are cycles times 1 / hz.
    return hz && servoRateKnown(*hz) && std::isfinite(1.0 / *hz);
}

bool isRepeatCount(const QString &text)
{
    const auto n = intOf(text);
    return n && *n >= 1 && *n <= 100;
}

bool isLimit(const QString &text)
{
    const auto limit = numberOf(text);
    return limit && *limit >= 0;
}

} // namespace velmor::cli
