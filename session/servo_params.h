#pragma once

#include "serial/protocol.h"

#include <QJsonObject>
#include <QString>
#include <array>
#include <optional>

// The controller's eleven parameters as texts, the way the listing gives them and the
// parameter boxes hold them.

namespace velmor {

inline constexpr int ParamCount = 11;

/// The encoder's decoding: the controller's "0" and "1", named "x2" and "x4" on the command
/// line and in files.
enum class EncoderMode { X2, X4 };
/// The mode a listed or typed text selects ("0" x2, "1" x4); none for any other text.
std::optional<EncoderMode> encoderModeOfText(const QString &text);
/// "0" or "1".
QString encoderModeText(EncoderMode mode);
/// "x2" or "x4", and back.
QString encoderModeName(EncoderMode mode);
std::optional<EncoderMode> encoderModeByName(const QString &name);

struct ServoParams {
    /// Indexed by SettingKey. The encoder mode is "0" for x2 and "1" for x4; any other text
    /// selects neither.
    std::array<QString, ParamCount> values;
    /// Which keys a settings listing carried.
    std::array<bool, ParamCount> seen{};

    const QString &value(SettingKey key) const { return values[size_t(key)]; }
    bool hasSeen(SettingKey key) const { return seen[size_t(key)]; }
    /// Sets a value and marks its key seen.
    void set(SettingKey key, const QString &text);
    /// The texts as the parameter write reads them: x2 exactly when the encoder text is "0".
    ParamInputs inputs() const;

    bool operator==(const ServoParams &other) const { return values == other.values; }
    bool operator!=(const ServoParams &other) const { return !(*this == other); }
};

/// "Max output" or "Max encoder fault" as a limit: the magnitude of the text converted with
/// '.' decimals (grouping character of this system refused), fallback when the text is empty
/// or no number. The chart axes and the metrics read both limits through this.
double paramLimit(const QString &text, double fallback);

/// Names on the command line and in files: p i d ff0 ff1 deadband max-output max-fault
/// multiplier ticks encoder.
QString paramName(SettingKey key);
std::optional<SettingKey> paramByName(const QString &name);

/// One object keyed by the names above; numbers as numbers (a text that is not a number
/// stays a string), the encoder as "x2" or "x4" (a string as received otherwise).
QJsonObject paramsToJson(const ServoParams &params);

/// The commands a write of these texts sends, without terminators, in send order.
QStringList paramCommands(const ServoParams &params, const QString &groupSeparator);

} // namespace velmor
