/*
 * Converts between text and numbers without consulting the C locale, so the same bytes give the
 * same result on every system. Text is reduced to a byte view, trimmed where the format allows it,
 * and parsed strictly to its end; the wrappers with a default replace a failed parse by the
 * caller's value. Decimals keep their typed digits beside the double, and the fixed-point output
 * is rounded from those digits alone.
 */
#include "serial/convert.h"

#include <charconv>
#include <cmath>

namespace velmor {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isControlOrBlank(char c)
{
    // Without the cast, bytes above 127 would be negative where char is signed and would be
    // trimmed as blanks, damaging UTF-8 text.
    return static_cast<unsigned char>(c) <= 32;
}

std::string_view view(const QByteArray &bytes)
{
    // The view borrows the array's storage, so the array must outlive it and stay unchanged
    // meanwhile.
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

std::optional<DecimalText> parseTrimmed(const QByteArray &text)
{
    return parseDecimal(trimControl(view(text)));
}

// Exponents beyond this are far outside a double either way, also after a text of any
// possible length shifts them; clamping keeps the arithmetic on pointPos free of overflow.
constexpr long long ExponentClamp = 1'000'000'000'000'000LL;

} // namespace

std::string_view trimControl(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && isControlOrBlank(text[b]))
        ++b;
    // The bound is b, not 0: a text of blanks only ends with e equal to b and gives an empty view.
    while (e > b && isControlOrBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

QByteArray trimControl(const QByteArray &text)
{
    const std::string_view v = trimControl(view(text));
    return QByteArray(v.data(), qsizetype(v.size()));
}

std::optional<int32_t> parseInt32(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text, blanks alone and a lone sign end here.
    if (i >= text.size())
        return std::nullopt;
    int64_t magnitude = 0;
    // The negative side reaches one further, so -2147483648 is accepted while 2147483648 is not.
    const int64_t limit = negative ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
    for (; i < text.size(); ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checking after each digit stops the loop long before the 64-bit magnitude could
        // overflow, however long the text is.
        if (magnitude > limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t toIntDef(const QByteArray &text, int32_t def)
{
    return parseInt32(view(text)).value_or(def);
}

int32_t toIntDef(const QString &text, int32_t def)
{
    return toIntDef(text.toUtf8(), def);
}

std::optional<DecimalText> parseDecimal(std::string_view text)
{
    DecimalText out;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        out.negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    long intDigits = 0;
    size_t mantissaDigits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i, ++mantissaDigits, ++intDigits)
        digits += text[i];
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && isDigit(text[i]); ++i, ++mantissaDigits)
            digits += text[i];
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
    // not.
    if (mantissaDigits == 0)
        return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        if (i >= text.size() || !isDigit(text[i]))
            return std::nullopt;
        for (; i < text.size() && isDigit(text[i]); ++i)
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), ExponentClamp);
        if (expNegative)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;

    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
        ++lead;
    size_t trail = digits.size();
    while (trail > lead && digits[trail - 1] == '0')
        --trail;
    out.digits = digits.substr(lead, trail - lead);
    // intDigits still counts the leading zeros, so they are subtracted again. "0012.50" has 4
    // integer digits and 2 leading zeros: digits "125", pointPos 2, that is 0.125 * 10^2. "0.05"
    // gives "5" and 1 - 2 = -1.
    out.pointPos = out.digits.empty() ? 0 : int64_t(intDigits) - int64_t(lead) + exponent;

    if (out.digits.empty()) {
        out.value = 0.0;
        return out;
    }
    // Largest double is about 1.8e308, smallest subnormal about 4.9e-324.
    if (out.pointPos > 310)
        return std::nullopt;
    if (out.pointPos < -330) {
        out.value = 0.0;
        return out;
    }
    std::string canonical = "0." + out.digits + "e" + std::to_string(out.pointPos);
    double v = 0.0;
    auto res = std::from_chars(canonical.data(), canonical.data() + canonical.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same code, so the sign of pointPos
        // tells them apart. "1e309" has pointPos 310, passes the coarse check above and is refused
        // here.
        if (out.pointPos > 0)
            return std::nullopt;
        v = 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(v)) {
        return std::nullopt;
    }
    out.value = out.negative ? -v : v;
    return out;
}

std::optional<DecimalText> parseDecimalDot(const QString &text, const QString &groupSeparator)
{
    if (!groupSeparator.isEmpty() && groupSeparator != QLatin1String(".") &&
        text.contains(groupSeparator))
        return std::nullopt;
    return parseTrimmed(text.toUtf8());
}

double toFloatDotDef(const QString &text, const QString &groupSeparator, double def)
{
    auto parsed = parseDecimalDot(text, groupSeparator);
    return parsed ? parsed->value : def;
}

double toFloatDotDef(const QByteArray &text, double def)
{
    const auto parsed = parseTrimmed(text);
    return parsed ? parsed->value : def;
}

double toFloatRegionalDef(const QByteArray &text, const QByteArray &decimalPoint,
                          const QByteArray &groupSeparator, double def)
{
    if (!groupSeparator.isEmpty() && groupSeparator != decimalPoint &&
        text.contains(groupSeparator))
        return def;
    if (decimalPoint == ".")
        return toFloatDotDef(text, def);
    if (text.contains('.'))
        return def;
    QByteArray normalised = text;
    // Every separator is replaced, so "1,2,3" becomes "1.2.3", which the parser then refuses
    // because of the second point.
    normalised.replace(decimalPoint, ".");
    return toFloatDotDef(normalised, def);
}

QString formatFixed(const DecimalText &number, int decimals)
{
    // Digits of round(|value| * 10^decimals), built from the typed digits.
    const std::string &d = number.digits;
    // For "1.005" with 2 decimals, digits are "1005" and pointPos is 1, so cut is 3: "100" is
    // kept, the following 5 rounds it to "101", and the result is "1.01". The nearest double lies
    // just below 1.005 and would give "1.00".
    const int64_t cut = number.pointPos + decimals; // digits before the rounding position
    std::string whole;
    bool roundUp = false;
    if (!d.empty() && cut > 0) {
        for (long k = 0; k < cut; ++k)
            whole += k < long(d.size()) ? d[size_t(k)] : '0';
        roundUp = cut < long(d.size()) && d[size_t(cut)] >= '5';
    } else if (!d.empty() && cut == 0) {
        // The first digit sits right after the rounding position: 0.005 with 2 decimals becomes
        // 0.01. With a negative cut the value is below a tenth of the last place and rounds to
        // zero.
        roundUp = d[0] >= '5';
    }
    if (whole.empty())
        whole = "0";
    if (roundUp) {
        long k = long(whole.size()) - 1;
        for (; k >= 0 && whole[size_t(k)] == '9'; --k)
            whole[size_t(k)] = '0';
        // All digits were nines, so the carry needs a new place: 9.995 with 2 decimals goes from
        // "999" to "1000" and prints as "10.00".
        if (k < 0)
            whole.insert(whole.begin(), '1');
        else
            ++whole[size_t(k)];
    }
    // Leaves at least one digit before the point: "5" with 2 decimals becomes "005" and then
    // "0.05".
    if (whole.size() <= size_t(decimals))
        whole.insert(0, size_t(decimals) + 1 - whole.size(), '0');
    // Tested after rounding, so -0.001 with 2 decimals also loses its sign.
    const bool zero = whole.find_first_not_of('0') == std::string::npos;
    std::string text = (number.negative && !zero) ? "-" : "";
    text += whole.substr(0, whole.size() - size_t(decimals));
    if (decimals > 0)
        text += "." + whole.substr(whole.size() - size_t(decimals));
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace velmor
