#pragma once

// Shared by the fuzz targets: a check that aborts (so libFuzzer and the corpus replay both
// report it) and reference conversions written independently of serial/convert.cpp.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::fuzz::fail(#cond, __FILE__, __LINE__);                                               \
    } while (0)

inline std::string_view bytes(const uint8_t *data, size_t size)
{
    return size ? std::string_view(reinterpret_cast<const char *>(data), size) : std::string_view();
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool isLow(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

/// Bytes 0 to 32 removed at both ends.
inline std::string_view stripLow(std::string_view s)
{
    while (!s.empty() && isLow(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isLow(s.back()))
        s.remove_suffix(1);
    return s;
}

/// Blanks/tabs, optional sign, digits only, in the signed 32-bit range; computed in int64
/// with the range checked after every digit.
inline std::optional<int32_t> referenceInt32(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    int64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        sign = s[i++] == '-' ? -1 : 1;
    if (i == s.size())
        return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (!isDigit(s[i]))
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > int64_t(1) << 31)
            return std::nullopt;
    }
    v *= sign;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return int32_t(v);
}

/// A decimal text checked by its grammar, normalised digit by digit, valued by the C
/// library's strtod (correctly rounded, independent of std::from_chars).
struct RefDecimal {
    bool negative = false;
    std::string digits;     // no leading or trailing zeros, empty for zero
    long long pointPos = 0; // value = 0.digits * 10^pointPos, exact (exponent saturated at 1e15)
    double value = 0.0;
};

inline std::optional<RefDecimal> referenceDecimal(std::string_view s)
{
    RefDecimal r;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        r.negative = s[i++] == '-';
    std::string all;
    long long intDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
        all += s[i++];
        ++intDigits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i]))
            all += s[i++];
    }
    if (all.empty())
        return std::nullopt;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        long long expSign = 1;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            expSign = s[i++] == '-' ? -1 : 1;
        if (i == s.size() || !isDigit(s[i]))
            return std::nullopt;
        while (i < s.size() && isDigit(s[i])) {
            if (exponent < 1000000000000000LL)
                exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        exponent *= expSign;
    }
    if (i != s.size())
        return std::nullopt;

    const size_t first = all.find_first_not_of('0');
    if (first != std::string::npos) {
        const size_t last = all.find_last_not_of('0');
        r.digits = all.substr(first, last - first + 1);
        r.pointPos = intDigits - (long long)first + exponent;
    }
    const std::string text(s);
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v))
        return std::nullopt;
    r.value = v;
    return r;
}

} // namespace fuzz
