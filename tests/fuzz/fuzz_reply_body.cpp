// Reply bodies: splitLines, replyBodyLines and the console line paths on any received bytes.

#include "fuzz_support.h"
#include "serial/protocol.h"

namespace {

bool isBreak(char c)
{
    return c == '\r' || c == '\n';
}

// Lines must be free of breaks, and joined with LF they must give the text with each
// CR LF, lone CR and lone LF written as one LF, less a break at the very end.
void checkLines(const QList<QByteArray> &lines, const QByteArray &text)
{
    QByteArray expected;
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isBreak(text[i])) {
            expected += text[i];
            continue;
        }
        ++breaks;
        expected += '\n';
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    const bool endsWithBreak = !text.isEmpty() && isBreak(text.back());
    FUZZ_CHECK(lines.size() == breaks + (text.isEmpty() || endsWithBreak ? 0 : 1));
    for (const QByteArray &line : lines)
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\n'));
    FUZZ_CHECK(lines.join('\n') + (endsWithBreak ? "\n" : "") == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    checkLines(velmor::splitLines(input), input);

    const qsizetype prompt = input.indexOf('>');
    const QByteArray body = prompt >= 0 ? input.left(prompt) : input;
    const QList<QByteArray> bodyLines = velmor::replyBodyLines(input);
    checkLines(bodyLines, body);
    for (const QByteArray &line : bodyLines)
        FUZZ_CHECK(!line.contains('>'));

    // The console turns each CR into CR LF, so every CR and every LF ends a line.
    const QStringList raw = velmor::consoleRawLines(input);
    const qsizetype breaks = input.count('\r') + input.count('\n');
    const bool trailing = !input.isEmpty() && isBreak(input.back());
    FUZZ_CHECK(raw.size() == breaks + (input.isEmpty() || trailing ? 0 : 1));
    for (const QString &line : raw)
        FUZZ_CHECK(!line.contains(QLatin1Char('\r')) && !line.contains(QLatin1Char('\n')));

    const QStringList trimmed = velmor::consoleTrimmedLines(input);
    FUZZ_CHECK(trimmed.size() <= raw.size());
    for (const QString &line : trimmed) {
        FUZZ_CHECK(!line.isEmpty());
        FUZZ_CHECK(line.front().unicode() > 32 && line.back().unicode() > 32);
        FUZZ_CHECK(!line.contains(QLatin1Char('\r')) && !line.contains(QLatin1Char('\n')));
    }
    return 0;
}
