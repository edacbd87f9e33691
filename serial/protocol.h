#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The controller's wire format: command texts, reply bodies, settings and sample lines.
// Pure functions; the window and the transactions call them.

namespace velmor {

/// Every command but the test command ends with a lone CR.
inline constexpr char CommandTerminator = '\r';
inline const QByteArray SettingsCommand = QByteArrayLiteral("l");
inline const QByteArray PollCommand = QByteArrayLiteral("h");

/// Cuts text into lines at CR LF (one break), lone CR and lone LF. A break at the very end
/// starts no further line; empty text gives no lines.
QList<QByteArray> splitLines(const QByteArray &text);

/// Reply body of the settings and poll transactions: the text before the first '>' cut into
/// lines (not yet trimmed).
QList<QByteArray> replyBodyLines(const QByteArray &buffer);

// ---- parameter write ----

/// The texts of the parameter boxes as the operator left them.
struct ParamInputs {
    QString p, i, d, ff0, ff1, deadband, maxOutput, maxFault, multiplier, ticks;
    bool x2Checked = false;
};

/// One complete parameter command per field, without terminator.
struct TParamStrings {
    QString P, I_, D, FF0, FF1, B, M, F, X, T, E;
    /// In the order the controller is written.
    QStringList inSendOrder() const { return {P, I_, D, FF0, FF1, B, M, F, X, T, E}; }
};

/// Keys in the order of the parameter boxes they fill; the encoder mode comes last.
enum class SettingKey {
    P,
    I,
    D,
    FF0,
    FF1,
    Deadband,
    MaxOutput,
    MaxFault,
    Multiplier,
    Ticks,
    EncoderMode
};

/// A decimal parameter command longer than this is not sent as typed: the text counts as
/// not a number (1e300 would otherwise become a 300-digit command).
inline constexpr int MaxParamCommandLength = 32;

struct ParamCommand {
    QString text;           ///< prefix and number text, no terminator
    bool defaulted = false; ///< the box text was not a number of its kind: 0 was sent
};

/// The command for one box (not the encoder mode). groupSeparator is the system's
/// digit-grouping character: a decimal text holding it (when it is not '.') is not a number.
ParamCommand buildParameterCommand(SettingKey key, const QString &text,
                                   const QString &groupSeparator);

TParamStrings buildParameterCommands(const ParamInputs &in, const QString &groupSeparator);

/// The boxes whose non-empty text is not a number and goes out as 0, in box order.
QList<SettingKey> defaultedParameters(const ParamInputs &in, const QString &groupSeparator);

// ---- settings read-back ----

struct SettingMatch {
    SettingKey key;
    QByteArray value; // after the first '=', trimmed, in its received case
};

/// Applies the key table to one reply-body line; the first matching key decides.
std::optional<SettingMatch> matchSettingsLine(const QByteArray &line);

// ---- samples ----

enum class SampleKind { None, Error, Output };

struct SampleLine {
    SampleKind kind = SampleKind::None;
    QByteArray number; // the text after "e:" / "o:", untrimmed
};

/// Classifies a line by its "e:" / "o:" prefix (either case) after trimming it.
SampleLine classifySampleLine(const QByteArray &line);

/// How the number of a sample line is read. The poll reads outputs with '.'; the step test
/// with the regional separators (UTF-8, as QLocale gives them).
struct SampleStyle {
    QByteArray decimalPoint = ".";
    QByteArray groupSeparator;
    /// The poll trims the text after "e:" of every control character; the step test allows
    /// only blanks before the digits.
    bool trimErrorText = true;
};
SampleStyle pollSampleStyle();
SampleStyle regionalSampleStyle();

/// A decoded sample line: an "e:" line gives an error (0 when not an integer), an "o:" line
/// an output (0 when not a number).
struct Sample {
    SampleKind kind = SampleKind::None;
    int32_t error = 0;
    double output = 0.0;
};
Sample decodeSampleLine(const QByteArray &line, const SampleStyle &style);

/// Values one poll reply carries; later lines win.
struct PollSample {
    bool hasError = false;
    int32_t error = 0;
    bool hasOutput = false;
    double output = 0.0;
};
PollSample parsePollReply(const QByteArray &buffer);

// ---- step test ----

enum class TestInputError { None, Prediv, Step };

struct TestInputs {
    TestInputError error = TestInputError::None;
    int32_t prediv = -1;
    int32_t step = -1;
};
TestInputs checkTestInputs(const QString &predivText, const QString &stepText);

/// Message box texts of a refused test.
QString testInputMessage(TestInputError error);

/// Step actually sent. With auto forward/reverse the sign alternates and the state advances.
int32_t stepToSend(int32_t step, bool autoFwRw, bool &fwRwState);

/// The prediv a test command may carry.
inline constexpr int32_t PredivMin = 1;
inline constexpr int32_t PredivMax = 200;
bool predivInRange(int64_t prediv);
/// "1 to 200": the range as the command line and the files state it.
QString predivRangeText();

/// "r<prediv>c<step>ok" CR LF.
QByteArray testCommand(int32_t prediv, int32_t step);

// ---- live monitoring ----

/// The shortest poll interval, in ms: a poll and its reply need about that long.
inline constexpr int32_t MinPollIntervalMs = 5;
/// Poll interval from the interval box: 250 when not an integer, at least MinPollIntervalMs.
int32_t pollIntervalMs(const QString &text);

// ---- console ----

/// The console shows at most this many bytes of a line, then a mark with the line's length:
/// laying out a very long line costs more than linear time, and nobody reads it there.
inline constexpr qsizetype MaxConsoleLineBytes = 4096;
/// The console keeps the newest this many lines.
inline constexpr int MaxConsoleLines = 100000;

/// One line as the console shows it: cut after MaxConsoleLineBytes with "… (N bytes)".
QString consoleLineText(const QByteArray &line);

/// Lines the raw console path shows: every CR becomes CR LF before splitting, so a received
/// CR LF yields the line and one empty line.
QStringList consoleRawLines(const QByteArray &chunk);

/// Lines the trimmed console path shows: non-empty trimmed lines only.
QStringList consoleTrimmedLines(const QByteArray &data);

} // namespace velmor
