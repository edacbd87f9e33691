/*
 * Builds the controller's command texts from operator input and decodes its replies into settings
 * and samples. Outgoing values pass through the strict number parsers and leave in a fixed format
 * per parameter, with zero standing in for text that is not a number. Incoming buffers are cut at
 * the prompt, split into lines, classified by label or prefix, and then converted. The only state
 * that advances between calls is the direction flag of the step test, which the caller owns.
 */
#include "serial/protocol.h"

#include "serial/convert.h"

#include <QLocale>
#include <algorithm>
#include <array>

namespace velmor {

QList<QByteArray> splitLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        // Skipping the LF here makes CR LF a single break; otherwise it would add an empty line.
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

QList<QByteArray> replyBodyLines(const QByteArray &buffer)
{
    const qsizetype prompt = buffer.indexOf('>');
    return splitLines(prompt >= 0 ? buffer.left(prompt) : buffer);
}

namespace {

struct ParamFormat {
    char prefix;
    int decimals; // -1: a 32-bit integer
};

// By SettingKey, up to the encoder mode.
const ParamFormat ParamFormats[] = {{'p', 5}, {'i', 5}, {'d', 5}, {'0', 5},  {'1', 5},
                                    {'b', 0}, {'m', 2}, {'f', 0}, {'x', -1}, {'t', -1}};

// Returns a reference into the inputs, which must outlive its use. The encoder mode has no text
// box and falls through to the ticks text, so callers stop before that key.
const QString &inputText(const ParamInputs &in, SettingKey key)
{
    switch (key) {
    case SettingKey::P:
        return in.p;
    case SettingKey::I:
        return in.i;
    case SettingKey::D:
        return in.d;
    case SettingKey::FF0:
        return in.ff0;
    case SettingKey::FF1:
        return in.ff1;
    case SettingKey::Deadband:
        return in.deadband;
    case SettingKey::MaxOutput:
        return in.maxOutput;
    case SettingKey::MaxFault:
        return in.maxFault;
    case SettingKey::Multiplier:
        return in.multiplier;
    case SettingKey::Ticks:
    case SettingKey::EncoderMode:
        break;
    }
    return in.ticks;
}

} // namespace

ParamCommand buildParameterCommand(SettingKey key, const QString &text,
                                   const QString &groupSeparator)
{
    // The key is used as an index, so the table must keep the order of SettingKey. It has no entry
    // for the encoder mode, which must not be passed in.
    const ParamFormat format = ParamFormats[size_t(key)];
    const QString prefix = QString(QLatin1Char(format.prefix));
    if (format.decimals < 0) {
        // parseInt32 skips leading blanks but refuses trailing ones, so "10 " is defaulted here,
        // while the decimal parameters below accept it. The temporary string lives until the call
        // returns, which is long enough for the view.
        const auto value = parseInt32(text.toUtf8().toStdString());
        return {prefix + QString::number(value.value_or(0)), !value};
    }
    if (const auto parsed = parseDecimalDot(text, groupSeparator)) {
        const QString command = prefix + formatFixed(*parsed, format.decimals);
        // The limit includes the prefix. 1e300 with 5 decimals would need 308 characters, so it
        // falls through to the zero command and is reported as defaulted.
        if (command.size() <= MaxParamCommandLength)
            return {command, false};
    }
    // A default DecimalText has no digits and formats as zero with the usual decimals, for example
    // "p0.00000" or "m0.00".
    return {prefix + formatFixed(DecimalText{}, format.decimals), true};
}

TParamStrings buildParameterCommands(const ParamInputs &in, const QString &groupSeparator)
{
    auto command = [&](SettingKey key) {
        return buildParameterCommand(key, inputText(in, key), groupSeparator).text;
    };
    TParamStrings s;
    s.P = command(SettingKey::P);
    s.I_ = command(SettingKey::I);
    s.D = command(SettingKey::D);
    s.FF0 = command(SettingKey::FF0);
    s.FF1 = command(SettingKey::FF1);
    s.B = command(SettingKey::Deadband);
    s.M = command(SettingKey::MaxOutput);
    s.F = command(SettingKey::MaxFault);
    s.X = command(SettingKey::Multiplier);
    s.T = command(SettingKey::Ticks);
    // The encoder mode comes from a check box, so it has no number to format and no default to
    // report.
    s.E = in.x2Checked ? QStringLiteral("n0") : QStringLiteral("n1");
    return s;
}

QList<SettingKey> defaultedParameters(const ParamInputs &in, const QString &groupSeparator)
{
    QList<SettingKey> keys;
    for (int k = 0; k < int(SettingKey::EncoderMode); ++k) {
        const auto key = SettingKey(k);
        const QString &text = inputText(in, key);
        // An empty box is also sent as 0, but it is left out of the list: only text that was typed
        // and then not used counts.
        if (!text.isEmpty() && buildParameterCommand(key, text, groupSeparator).defaulted)
            keys.append(key);
    }
    return keys;
}

namespace {

struct KeyRule {
    const char *text;
    bool prefixOnly;
    SettingKey key;
};

// Rules are tried from top to bottom and the first hit wins. The texts must be lower case because
// they are compared with a lowered line. The one-letter labels match only at the start of a line,
// so the same letters further along do not count.
const std::array<KeyRule, 11> KeyTable{{
    {"(p)", true, SettingKey::P},
    {"(i)", true, SettingKey::I},
    {"(d)", true, SettingKey::D},
    {"ff(0)", false, SettingKey::FF0},
    {"ff(1)", false, SettingKey::FF1},
    {"dead(b)and", false, SettingKey::Deadband},
    {"(m)ax output", false, SettingKey::MaxOutput},
    {"(f)ault error", false, SettingKey::MaxFault},
    {"(x)pc cmd multiplier", false, SettingKey::Multiplier},
    {"(t)icks per servo cycle", false, SettingKey::Ticks},
    {"e(n)coder mode", false, SettingKey::EncoderMode},
}};

QByteArray asciiLower(QByteArray text)
{
    // Only A to Z change, so the bytes of UTF-8 characters stay as they are and the result does
    // not depend on a locale.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace

std::optional<SettingMatch> matchSettingsLine(const QByteArray &line)
{
    const QByteArray trimmed = trimControl(line);
    const qsizetype eq = trimmed.indexOf('=');
    if (eq < 0)
        return std::nullopt;
    const QByteArray lower = asciiLower(trimmed);
    for (const KeyRule &rule : KeyTable) {
        const bool hit = rule.prefixOnly ? lower.startsWith(rule.text) : lower.contains(rule.text);
        // The value is cut from the line in its received case, not from the lowered copy: "(P) =
        // 1.50" gives the key P and "1.50".
        if (hit)
            return SettingMatch{rule.key, trimControl(trimmed.mid(eq + 1))};
    }
    return std::nullopt;
}

SampleLine classifySampleLine(const QByteArray &line)
{
    const QByteArray trimmed = trimControl(line);
    // The length is checked first, since a line of one character has no second byte to compare.
    if (trimmed.size() < 2 || trimmed[1] != ':')
        return {};
    const char c = trimmed[0];
    if (c == 'e' || c == 'E')
        return {SampleKind::Error, trimmed.mid(2)};
    if (c == 'o' || c == 'O')
        return {SampleKind::Output, trimmed.mid(2)};
    return {};
}

SampleStyle pollSampleStyle()
{
    return SampleStyle{};
}

SampleStyle regionalSampleStyle()
{
    // The locale is read on each call, so a style keeps the separators that were in force when it
    // was made.
    const QLocale locale;
    return SampleStyle{locale.decimalPoint().toUtf8(), locale.groupSeparator().toUtf8(), false};
}

Sample decodeSampleLine(const QByteArray &line, const SampleStyle &style)
{
    const SampleLine s = classifySampleLine(line);
    Sample out;
    out.kind = s.kind;
    // The line was already trimmed as a whole, so the flag only matters for characters right after
    // the colon. A vertical tab before the digits is dropped when it is set; otherwise the number
    // is refused and the error becomes 0.
    if (s.kind == SampleKind::Error)
        out.error = toIntDef(style.trimErrorText ? trimControl(s.number) : s.number, 0);
    else if (s.kind == SampleKind::Output)
        out.output =
            toFloatRegionalDef(s.number, style.decimalPoint, style.groupSeparator, 0.0);
    return out;
}

PollSample parsePollReply(const QByteArray &buffer)
{
    // Built once, on the first call; it holds no locale data that could go stale.
    static const SampleStyle style = pollSampleStyle();
    PollSample sample;
    for (const QByteArray &line : replyBodyLines(buffer)) {
        const Sample s = decodeSampleLine(line, style);
        if (s.kind == SampleKind::Error) {
            // The flag tells a received 0 from a reply without an error line. A number that cannot
            // be read also arrives as 0 with the flag set.
            sample.error = s.error;
            sample.hasError = true;
        } else if (s.kind == SampleKind::Output) {
            sample.output = s.output;
            sample.hasOutput = true;
        }
    }
    return sample;
}

TestInputs checkTestInputs(const QString &predivText, const QString &stepText)
{
    TestInputs in;
    // -1 lies outside the permitted range, so text that is not an integer fails the same check as
    // a number out of range. The step below relies on this too.
    in.prediv = toIntDef(predivText, -1);
    if (!predivInRange(in.prediv)) {
        in.error = TestInputError::Prediv;
        // Only the first problem is reported; the step keeps its -1 because it has not been read
        // yet.
        return in;
    }
    in.step = toIntDef(stepText, -1);
    if (in.step < 2)
        in.error = TestInputError::Step;
    return in;
}

QString testInputMessage(TestInputError error)
{
    switch (error) {
    case TestInputError::Prediv:
        return QStringLiteral("Prediv: %1..%2!").arg(PredivMin).arg(PredivMax);
    case TestInputError::Step:
        return QStringLiteral("Step \u2265 2!");
    case TestInputError::None:
        break;
    }
    return {};
}

int32_t stepToSend(int32_t step, bool autoFwRw, bool &fwRwState)
{
    if (!autoFwRw)
        return step;
    // Validated steps are at least 2, so negation cannot overflow.
    const int32_t sent = fwRwState ? -step : step;
    // The flag changes only in automatic mode. Starting from false, a step of 50 goes out as 50,
    // then -50, then 50 again.
    fwRwState = !fwRwState;
    return sent;
}

QByteArray testCommand(int32_t prediv, int32_t step)
{
    // This text already carries its line ending, so nothing may be appended. Prediv 10 and step
    // -50 give "r10c-50ok" before the CR LF.
    return "r" + QByteArray::number(prediv) + "c" + QByteArray::number(step) + "ok\r\n";
}

bool predivInRange(int64_t prediv)
{
    return prediv >= PredivMin && prediv <= PredivMax;
}

QString predivRangeText()
{
    return QStringLiteral("%1 to %2").arg(PredivMin).arg(PredivMax);
}

int32_t pollIntervalMs(const QString &text)
{
    // The minimum applies after the default: "abc" gives 250, while "2" and "-1" both give 5.
    return std::max<int32_t>(toIntDef(text, 250), MinPollIntervalMs);
}

namespace {

// The console turns every CR into CR LF before splitting, so a received CR LF yields a line
// and an empty one.
QList<QByteArray> consoleSplit(QByteArray text)
{
    // "a", CR, LF, "b" becomes "a", CR, LF, LF, "b", which splits into "a", an empty line and "b".
    return splitLines(text.replace("\r", "\r\n"));
}

} // namespace

QString consoleLineText(const QByteArray &line)
{
    if (line.size() <= MaxConsoleLineBytes)
        return QString::fromUtf8(line);
    // The limit counts bytes, not characters, while the mark gives the full length of the line:
    // 5000 bytes show the first 4096 and "(5000 bytes)".
    return QString::fromUtf8(line.constData(), MaxConsoleLineBytes) +
           QStringLiteral("\u2026 (%1 bytes)").arg(line.size());
}

QStringList consoleRawLines(const QByteArray &chunk)
{
    // Nearly every received text is one line without a break: no copy, no split.
    if (!chunk.isEmpty() && chunk.indexOf('\r') < 0 && chunk.indexOf('\n') < 0)
        return {consoleLineText(chunk)};
    QStringList lines;
    for (const QByteArray &line : consoleSplit(chunk))
        lines.append(consoleLineText(line));
    return lines;
}

QStringList consoleTrimmedLines(const QByteArray &data)
{
    QStringList lines;
    for (const QByteArray &line : consoleSplit(data)) {
        // Trimming comes before the length cut, so blanks at the ends do not count towards the
        // limit. The empty lines made by doubling the breaks are dropped here.
        const QByteArray trimmed = trimControl(line);
        if (!trimmed.isEmpty())
            lines.append(consoleLineText(trimmed));
    }
    return lines;
}

} // namespace velmor
