// Parameter commands: buildParameterCommand and formatFixed on any box text. First byte:
// bits 0-2 the grouping character, bits 3-6 the decimals for formatFixed, bit 7 the x2 box.

#include "fuzz_support.h"
#include "serial/convert.h"
#include "serial/protocol.h"

#include <algorithm>

using velmor::SettingKey;

namespace {

const char *const Groups[] = {"", ",", ".", " ", "\xc2\xa0", "\xe2\x80\xaf", "'"};

struct Format {
    char prefix;
    int decimals; // -1: a 32-bit integer
};
// By SettingKey up to the encoder mode.
const Format Formats[] = {{'p', 5}, {'i', 5}, {'d', 5}, {'0', 5},  {'1', 5},
                          {'b', 0}, {'m', 2}, {'f', 0}, {'x', -1}, {'t', -1}};

// round(|0.digits * 10^pointPos| * 10^decimals), halves away from zero, as decimal digits
// without leading zeros ("0" for zero): floor of ten times the value, plus 5, less its last
// digit.
std::string roundedUnits(const std::string &digits, long long pointPos, int decimals)
{
    const long long before = pointPos + decimals; // digits before the point once scaled
    if (digits.empty() || before < 0)
        return "0";
    std::string t;
    for (long long k = 0; k <= before; ++k)
        t += k < (long long)digits.size() ? digits[size_t(k)] : '0';
    int carry = 5;
    for (size_t k = t.size(); k-- > 0 && carry;) {
        const int v = t[k] - '0' + carry;
        t[k] = char('0' + v % 10);
        carry = v / 10;
    }
    if (carry)
        t.insert(t.begin(), char('0' + carry));
    t.pop_back();
    const size_t first = t.find_first_not_of('0');
    return first == std::string::npos ? "0" : t.substr(first);
}

std::string fixedText(bool negative, std::string units, int decimals)
{
    if (units.size() <= size_t(decimals))
        units.insert(0, size_t(decimals) + 1 - units.size(), '0');
    std::string s = negative && units.find_first_not_of('0') != std::string::npos ? "-" : "";
    s += units.substr(0, units.size() - size_t(decimals));
    if (decimals > 0)
        s += "." + units.substr(units.size() - size_t(decimals));
    return s;
}

// Only '-', digits and '.'; no "-0"; no leading zeros before the point; exactly
// `decimals` digits after one '.', and no '.' for none.
void checkSyntax(const std::string &s, int decimals)
{
    FUZZ_CHECK(!s.empty());
    const size_t start = s[0] == '-' ? 1 : 0;
    const size_t point = s.find('.');
    const size_t intEnd = point == std::string::npos ? s.size() : point;
    FUZZ_CHECK(intEnd > start);
    for (size_t k = start; k < s.size(); ++k)
        FUZZ_CHECK(fuzz::isDigit(s[k]) || k == point);
    FUZZ_CHECK(s[start] != '0' || intEnd == start + 1);
    if (decimals > 0)
        FUZZ_CHECK(point != std::string::npos && s.size() - point - 1 == size_t(decimals));
    else
        FUZZ_CHECK(point == std::string::npos);
    if (start == 1)
        FUZZ_CHECK(s.find_first_not_of("0.", 1) != std::string::npos);
}

// Reading the formatted text back gives the value rounded by roundedUnits.
void checkRoundTrip(const std::string &s, bool negative, const std::string &units, int decimals)
{
    const auto back = velmor::parseDecimal(s);
    FUZZ_CHECK(back.has_value());
    const bool zero = units == "0";
    const size_t last = units.find_last_not_of('0');
    FUZZ_CHECK(back->digits == (zero ? std::string() : units.substr(0, last + 1)));
    FUZZ_CHECK(back->pointPos == (zero ? 0 : long(units.size()) - decimals));
    FUZZ_CHECK(back->negative == (negative && !zero));
}

std::string utf8(const QString &s)
{
    return s.toUtf8().toStdString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    const std::string_view text = fuzz::bytes(data + 1, size - 1);
    const QString group = QString::fromUtf8(Groups[(mode & 7) % std::size(Groups)]);
    const int decimals = int((mode >> 3) & 15);

    // formatFixed on its own, from whatever parseDecimal made of the text.
    if (const auto number = velmor::parseDecimal(fuzz::stripLow(text))) {
        const std::string s = utf8(velmor::formatFixed(*number, decimals));
        checkSyntax(s, decimals);
        const std::string units = roundedUnits(number->digits, number->pointPos, decimals);
        checkRoundTrip(s, number->negative, units, decimals);
        FUZZ_CHECK(s == fixedText(number->negative, units, decimals));
    }

    // Every box with the typed text, against the reference conversions.
    const QString typed = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const std::string typedUtf8 = utf8(typed);
    velmor::ParamInputs in;
    in.p = in.i = in.d = in.ff0 = in.ff1 = in.deadband = in.maxOutput = in.maxFault =
        in.multiplier = in.ticks = typed;
    in.x2Checked = mode & 128;
    const QStringList sent = velmor::buildParameterCommands(in, group).inSendOrder();
    FUZZ_CHECK(sent.size() == 11 && sent[10] == (in.x2Checked ? "n0" : "n1"));
    const QList<SettingKey> defaulted = velmor::defaultedParameters(in, group);
    QList<SettingKey> expectDefaulted;

    for (int k = 0; k < int(SettingKey::EncoderMode); ++k) {
        const Format f = Formats[k];
        const velmor::ParamCommand cmd = velmor::buildParameterCommand(SettingKey(k), typed, group);
        const std::string c = utf8(cmd.text);
        FUZZ_CHECK(QString::fromStdString(c) == sent[k]);
        FUZZ_CHECK(!c.empty() && c[0] == f.prefix);
        const std::string number = c.substr(1);
        checkSyntax(number, std::max(f.decimals, 0));
        if (!cmd.defaulted)
            FUZZ_CHECK(c.size() <= size_t(velmor::MaxParamCommandLength));
        if (cmd.defaulted && !typed.isEmpty())
            expectDefaulted.append(SettingKey(k));

        if (f.decimals < 0) {
            const auto ref = fuzz::referenceInt32(typedUtf8);
            FUZZ_CHECK(cmd.defaulted == !ref);
            FUZZ_CHECK(number == std::to_string(ref.value_or(0)));
            continue;
        }
        const bool grouped =
            !group.isEmpty() && group != QLatin1String(".") && typed.contains(group);
        std::optional<fuzz::RefDecimal> ref;
        if (!grouped)
            ref = fuzz::referenceDecimal(fuzz::stripLow(typedUtf8));
        std::string expected;
        if (ref) {
            const std::string units = roundedUnits(ref->digits, ref->pointPos, f.decimals);
            expected = f.prefix + fixedText(ref->negative, units, f.decimals);
            if (!cmd.defaulted)
                checkRoundTrip(number, ref->negative, units, f.decimals);
        }
        // Too long a command counts as no number: 0 goes out instead.
        if (ref && expected.size() <= size_t(velmor::MaxParamCommandLength)) {
            FUZZ_CHECK(!cmd.defaulted && c == expected);
        } else {
            FUZZ_CHECK(cmd.defaulted);
            FUZZ_CHECK(c == f.prefix + fixedText(false, "0", f.decimals));
        }
    }
    FUZZ_CHECK(defaulted == expectDefaulted);
    return 0;
}
