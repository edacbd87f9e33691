// Settings read-back: matchSettingsLine on any received line.

#include "fuzz_support.h"
#include "serial/protocol.h"

#include <algorithm>

namespace {

// Tokens must be written in lower case, because they are searched for in a lowered copy of the
// line.
struct Key {
    std::string_view token;
    bool atStart; // the token must begin the trimmed line
    velmor::SettingKey key;
};

// In the order the controller's table is tried; the first hit decides.
const Key Keys[] = {
    {"(p)", true, velmor::SettingKey::P},
    {"(i)", true, velmor::SettingKey::I},
    {"(d)", true, velmor::SettingKey::D},
    {"ff(0)", false, velmor::SettingKey::FF0},
    {"ff(1)", false, velmor::SettingKey::FF1},
    {"dead(b)and", false, velmor::SettingKey::Deadband},
    {"(m)ax output", false, velmor::SettingKey::MaxOutput},
    {"(f)ault error", false, velmor::SettingKey::MaxFault},
    {"(x)pc cmd multiplier", false, velmor::SettingKey::Multiplier},
    {"(t)icks per servo cycle", false, velmor::SettingKey::Ticks},
    {"e(n)coder mode", false, velmor::SettingKey::EncoderMode},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view raw = fuzz::bytes(data, size);
    const auto match = velmor::matchSettingsLine(QByteArray(raw.data(), qsizetype(raw.size())));

    // Only A to Z are folded, so the result depends on no locale and bytes above 127 stay as
    // received.
    std::string lower(fuzz::stripLow(raw));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; });
    // Searched in the untrimmed line because the value is later cut from it at this position.
    // Trimming could not remove a '=' anyway.
    const size_t eq = raw.find('=');
    const Key *expected = nullptr;
    if (eq != std::string_view::npos) {
        for (const Key &k : Keys) {
            // A miss gives npos, which is not 0, so both kinds of token fail on it. "x (p) = 1"
            // finds "(p)" at 2 and is passed over, while "x ff(0) = 1" matches FF0.
            const size_t at = lower.find(k.token);
            if (k.atStart ? at == 0 : at != std::string::npos) {
                expected = &k;
                break;
            }
        }
    }

    FUZZ_CHECK(match.has_value() == (expected != nullptr));
    // Past this point the expected key is not null, as the check above has tied the two together.
    if (!match)
        return 0;
    FUZZ_CHECK(eq != std::string_view::npos);
    FUZZ_CHECK(match->key == expected->key);
    const QByteArray &value = match->value;
    FUZZ_CHECK(value.isEmpty() || (!fuzz::isLow(value.front()) && !fuzz::isLow(value.back())));
    // The value is what follows the first '=', in its received case.
    const std::string_view after = fuzz::stripLow(raw.substr(eq + 1));
    // "FF(0) = 2E1" must give "2E1" with its capital E, and an '=' further on stays part of the
    // value.
    FUZZ_CHECK(std::string_view(value.constData(), size_t(value.size())) == after);
    return 0;
}
