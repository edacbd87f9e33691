// Number conversions of operator input and received samples, against the references in
// fuzz_support.h. First byte: grouping character and regional separators; the rest is text.

#include "fuzz_support.h"
#include "serial/convert.h"
#include "serial/protocol.h"

#include <algorithm>
#include <cmath>

namespace {

// Indexed by the low three bits of the first byte modulo the seven entries, so 7 wraps round to
// the empty entry, as 0 does.
const char *const Groups[] = {"", ",", ".", " ", "\xc2\xa0", "\xe2\x80\xaf", "'"};

struct Separators {
    const char *point;
    const char *group;
};
// Eight entries, so bits 3 to 5 of the first byte choose one. A first byte of 10 gives entry 1
// here and entry 2 of Groups.
const Separators Regionals[] = {
    {".", ","}, {",", "."}, {",", "\xc2\xa0"},        {",", "\xe2\x80\xaf"},
    {".", ""},  {",", ""},  {"\xd9\xab", "\xd9\xac"}, {".", "'"}};

// Borrows the bytes without copying, so the array must outlive the view. A temporary passed in
// lasts only to the end of the full expression.
std::string_view view(const QByteArray &b)
{
    return std::string_view(b.constData(), size_t(b.size()));
}

// NaN when the text is no number.
double referenceValue(std::string_view text)
{
    const auto r = fuzz::referenceDecimal(fuzz::stripLow(text));
    return r ? r->value : std::nan("");
}

// NaN stands for "no number" and never equals itself, so a refusal on both sides has to be matched
// explicitly.
bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

void checkDecimal(std::string_view text)
{
    const auto got = velmor::parseDecimal(text);
    const auto ref = fuzz::referenceDecimal(text);
    FUZZ_CHECK(got.has_value() == ref.has_value());
    if (!got)
        return;
    FUZZ_CHECK(std::isfinite(got->value));
    // Exact equality, not a tolerance: the reference rounds correctly, so a difference in the last
    // bit is a failure.
    FUZZ_CHECK(got->value == ref->value);
    FUZZ_CHECK(got->negative == ref->negative);
    FUZZ_CHECK(got->digits == ref->digits);
    // Zero has no digits left to place, so its position is fixed at 0. "-0.00" gives empty digits,
    // position 0 and still the negative flag.
    if (got->digits.empty())
        FUZZ_CHECK(got->pointPos == 0 && got->value == 0.0);
    // Far below the smallest double every position means zero; above it must be exact.
    else if (ref->pointPos >= -400)
        FUZZ_CHECK(got->pointPos == ref->pointPos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    const std::string_view text = fuzz::bytes(data + 1, size - 1);
    const QByteArray bytes(text.data(), qsizetype(text.size()));

    // Integers.
    const auto refInt = fuzz::referenceInt32(text);
    FUZZ_CHECK(velmor::parseInt32(text) == refInt);
    // The fallback alone cannot tell a refused text from a typed "-7"; comparing the optionals
    // above does.
    FUZZ_CHECK(velmor::toIntDef(bytes, -7) == refInt.value_or(-7));

    // Decoding replaces malformed UTF-8, so the typed text can differ from the raw bytes. The
    // QString overloads are therefore held against the re-encoded text, not the input.
    const QString typed = QString::fromUtf8(bytes);
    const QByteArray typedUtf8 = typed.toUtf8();
    const auto refTyped = fuzz::referenceInt32(view(typedUtf8));
    FUZZ_CHECK(velmor::toIntDef(typed, 99) == refTyped.value_or(99));
    // "abc" polls at the default 250, while "3" and "-10" are both raised to 5.
    FUZZ_CHECK(velmor::pollIntervalMs(typed) == std::max<int32_t>(refTyped.value_or(250), 5));

    // The first line feed parts the two boxes; without one the step box is empty and reads as -1.
    const qsizetype cut = typed.indexOf(QLatin1Char('\n'));
    const QString predivText = cut < 0 ? typed : typed.left(cut);
    const QString stepText = cut < 0 ? QString() : typed.mid(cut + 1);
    const velmor::TestInputs in = velmor::checkTestInputs(predivText, stepText);
    const int32_t prediv = fuzz::referenceInt32(view(predivText.toUtf8())).value_or(-1);
    const int32_t step = fuzz::referenceInt32(view(stepText.toUtf8())).value_or(-1);
    // Prediv is judged first, and the step is not compared when it fails. "300\n10" gives Prediv,
    // "10\n1" gives Step and "10\n2" gives None.
    if (prediv < 1 || prediv > 200)
        FUZZ_CHECK(in.error == velmor::TestInputError::Prediv);
    else
        FUZZ_CHECK(in.step == step && in.error == (step < 2 ? velmor::TestInputError::Step
                                                            : velmor::TestInputError::None));
    FUZZ_CHECK(in.prediv == prediv);

    // Decimals: the raw text, and trimmed as the boxes and samples are read.
    checkDecimal(text);
    checkDecimal(fuzz::stripLow(text));
    FUZZ_CHECK(sameValue(velmor::toFloatDotDef(bytes, std::nan("")), referenceValue(text)));

    const QString group = QString::fromUtf8(Groups[(mode & 7) % std::size(Groups)]);
    // A '.' chosen for grouping does not count as such, since it is the decimal point here. With
    // ',' chosen, "1,234" is no number.
    const bool grouped = !group.isEmpty() && group != QLatin1String(".") && typed.contains(group);
    const double refDot = grouped ? std::nan("") : referenceValue(view(typedUtf8));
    const auto dot = velmor::parseDecimalDot(typed, group);
    FUZZ_CHECK(dot.has_value() == !std::isnan(refDot));
    if (dot)
        FUZZ_CHECK(dot->value == refDot);
    FUZZ_CHECK(sameValue(velmor::toFloatDotDef(typed, group, std::nan("")), refDot));

    // Regional separators: grouping makes no number, nor does a '.' when the point is not '.'.
    const Separators sep = Regionals[(mode >> 3) % std::size(Regionals)];
    const QByteArray point(sep.point), regionalGroup(sep.group);
    double expected;
    if (!regionalGroup.isEmpty() && regionalGroup != point && bytes.contains(regionalGroup))
        expected = std::nan("");
    else if (point == ".")
        expected = referenceValue(text);
    else if (bytes.contains('.'))
        expected = std::nan("");
    else {
        QByteArray normalised = bytes;
        // Reached only when no '.' is present, so each one now in the text was a point. "1,5"
        // reads as 1.5, while "1,2,3" becomes "1.2.3" and is refused.
        normalised.replace(point, ".");
        expected = referenceValue(view(normalised));
    }
    const double regional = velmor::toFloatRegionalDef(bytes, point, regionalGroup, std::nan(""));
    FUZZ_CHECK(std::isnan(regional) || std::isfinite(regional));
    FUZZ_CHECK(sameValue(regional, expected));
    return 0;
}
