#include "serial/protocol.h"

#include "serial/convert.h"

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

QString fixedOrZero(const QString &text, const QString &groupSeparator, int decimals)
{
    static const DecimalText zero;
    auto parsed = parseDecimalDot(text, groupSeparator);
    return formatFixed(parsed ? *parsed : zero, decimals);
}

} // namespace

TParamStrings buildParameterCommands(const ParamInputs &in, const QString &groupSeparator)
{
    auto gain = [&](const char *prefix, const QString &text) {
        return QLatin1String(prefix) + fixedOrZero(text, groupSeparator, 5);
    };
    TParamStrings s;
    s.P = gain("p", in.p);
    s.I_ = gain("i", in.i);
    s.D = gain("d", in.d);
    s.FF0 = gain("0", in.ff0);
    s.FF1 = gain("1", in.ff1);
    s.B = QLatin1String("b") + fixedOrZero(in.deadband, groupSeparator, 0);
    s.M = QLatin1String("m") + fixedOrZero(in.maxOutput, groupSeparator, 2);
    s.F = QLatin1String("f") + fixedOrZero(in.maxFault, groupSeparator, 0);
    s.X = QLatin1String("x") + QString::number(toIntDef(in.multiplier, 0));
    s.T = QLatin1String("t") + QString::number(toIntDef(in.ticks, 0));
    s.E = in.x2Checked ? QStringLiteral("n0") : QStringLiteral("n1");
    return s;
}

namespace {

struct KeyRule {
    const char *text;
    bool prefixOnly;
    SettingKey key;
};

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
        if (hit)
            return SettingMatch{rule.key, trimControl(trimmed.mid(eq + 1))};
    }
    return std::nullopt;
}

SampleLine classifySampleLine(const QByteArray &line)
{
    const QByteArray trimmed = trimControl(line);
    if (trimmed.size() < 2 || trimmed[1] != ':')
        return {};
    const char c = trimmed[0];
    if (c == 'e' || c == 'E')
        return {SampleKind::Error, trimmed.mid(2)};
    if (c == 'o' || c == 'O')
        return {SampleKind::Output, trimmed.mid(2)};
    return {};
}

PollSample parsePollReply(const QByteArray &buffer)
{
    PollSample sample;
    for (const QByteArray &line : replyBodyLines(buffer)) {
        const SampleLine s = classifySampleLine(line);
        if (s.kind == SampleKind::Error) {
            sample.error = toIntDef(trimControl(s.number), 0);
            sample.hasError = true;
        } else if (s.kind == SampleKind::Output) {
            sample.output = toFloatDotDef(s.number, 0.0);
            sample.hasOutput = true;
        }
    }
    return sample;
}

TestInputs checkTestInputs(const QString &predivText, const QString &stepText)
{
    TestInputs in;
    in.prediv = toIntDef(predivText, -1);
    if (in.prediv < 1 || in.prediv > 200) {
        in.error = TestInputError::Prediv;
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
        return QStringLiteral("Prediv: 1..200!");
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
    fwRwState = !fwRwState;
    return sent;
}

QByteArray testCommand(int32_t prediv, int32_t step)
{
    return "r" + QByteArray::number(prediv) + "c" + QByteArray::number(step) + "ok\r\n";
}

int32_t pollIntervalMs(const QString &text)
{
    return std::max<int32_t>(toIntDef(text, 250), 5);
}

namespace {

// The console turns every CR into CR LF before splitting, so a received CR LF yields a line
// and an empty one.
QList<QByteArray> consoleSplit(QByteArray text)
{
    return splitLines(text.replace("\r", "\r\n"));
}

} // namespace

QStringList consoleRawLines(const QByteArray &chunk)
{
    QStringList lines;
    for (const QByteArray &line : consoleSplit(chunk))
        lines.append(QString::fromUtf8(line));
    return lines;
}

QStringList consoleTrimmedLines(const QByteArray &data)
{
    QStringList lines;
    for (const QByteArray &line : consoleSplit(data)) {
        const QByteArray trimmed = trimControl(line);
        if (!trimmed.isEmpty())
            lines.append(QString::fromUtf8(trimmed));
    }
    return lines;
}

} // namespace velmor
