// LineBuffer: the same stream fed in chunks and all at once gives the same lines, and they
// match a direct model of the cutting rules.
//
// Header: byte 0 mode (bit 0: a run of filler bytes before the payload, long enough to end
// within 128 bytes of the 64 KiB cut either side; bit 1: filler and payload twice, past a
// second cut; bits 2-3: chunk size range; bit 4: a short cut of 1 + byte 1 % 64 bytes instead,
// which every input reaches, and no filler), byte 1 where the filler ends relative to the
// cut, byte 2 the filler byte, bytes 3-4 the seed of the chunk sizes. The rest is the payload.
//
// Inputs at the 64 KiB cut take about a millisecond each; LINE_BUFFER_SHORT_CUT=1 in the
// environment makes every input take the short cut, for long runs at full speed.

#include "fuzz_support.h"
#include "serial/linebuffer.h"

#include <QList>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t FullCut = size_t(velmor::LineBuffer::MaxLineLength);

struct Span {
    size_t offset, size;
};

// Lines end at CR LF; a line that is not ended within cut bytes goes out as a piece of cut
// bytes, but only once two bytes past the piece are known (a CR LF may start at its end).
// Spans into the stream, so that long streams cost no copies.
std::vector<Span> model(const std::string &s, size_t cut, size_t &consumed)
{
    std::vector<Span> lines;
    size_t pos = 0;
    for (;;) {
        const size_t crlf = s.find("\r\n", pos);
        if (crlf != std::string::npos && crlf - pos <= cut) {
            lines.push_back({pos, crlf - pos});
            pos = crlf + 2;
        } else if (s.size() - pos >= cut + 2) {
            lines.push_back({pos, cut});
            pos += cut;
        } else {
            break;
        }
    }
    consumed = pos;
    return lines;
}

std::optional<QByteArray> take(velmor::LineBuffer &buffer)
{
    const bool has = buffer.hasLine();
    auto line = buffer.takeLine();
    FUZZ_CHECK(has == line.has_value());
    return line;
}

bool sameText(const QByteArray &line, const std::string &s, Span span)
{
    return size_t(line.size()) == span.size &&
           std::memcmp(line.constData(), s.data() + span.offset, span.size) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const unsigned mode = data[0];
    static const bool alwaysShort = qEnvironmentVariableIntValue("LINE_BUFFER_SHORT_CUT") != 0;
    const bool shortCut = alwaysShort || (mode & 16);
    const size_t cut = shortCut ? 1 + data[1] % 64 : FullCut;
    const std::string payload(reinterpret_cast<const char *>(data) + 5, size - 5);
    std::string stream;
    // The inside of a filler run holds no break and goes in as one chunk: feeding it byte by
    // byte would cost much time and test nothing its last bytes do not.
    std::vector<Span> coarse;
    for (int copy = 0; copy < ((mode & 2) ? 2 : 1); ++copy) {
        if ((mode & 1) && !shortCut) {
            const size_t n = cut - 128 + data[1];
            coarse.push_back({stream.size(), n - 256});
            stream.append(n, char(data[2]));
        }
        stream += payload;
    }

    size_t consumed = 0;
    const std::vector<Span> expected = model(stream, cut, consumed);

    // All at once.
    velmor::LineBuffer whole{qsizetype(cut)};
    whole.append(stream.data(), qsizetype(stream.size()));
    QList<QByteArray> once;
    while (auto line = take(whole))
        once.append(*line);

    // Chunked: sizes from a xorshift generator, every line taken after each chunk.
    const size_t Ranges[] = {1, 16, 4096, 3 * cut};
    const size_t range = Ranges[(mode >> 2) & 3];
    uint32_t state = (uint32_t(data[3]) << 8 | data[4]) * 2654435761u | 1u;
    velmor::LineBuffer chunked{qsizetype(cut)};
    qsizetype count = 0;
    for (size_t at = 0; at < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        size_t n = std::min<size_t>(1 + state % range, stream.size() - at);
        for (const Span &run : coarse)
            if (at >= run.offset && at < run.offset + run.size)
                n = run.offset + run.size - at;
        chunked.append(stream.data() + at, qsizetype(n));
        at += n;
        while (auto line = take(chunked)) {
            FUZZ_CHECK(count < once.size() && *line == once[count]);
            ++count;
        }
    }
    FUZZ_CHECK(count == once.size());
    FUZZ_CHECK(chunked.size() == whole.size());

    FUZZ_CHECK(size_t(once.size()) == expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        FUZZ_CHECK(sameText(once[qsizetype(k)], stream, expected[k]));

    // The lines with their CR LF give back the consumed bytes; a piece is exactly cut long
    // and never ends with the CR of a CR LF.
    size_t offset = 0;
    for (const QByteArray &line : once) {
        FUZZ_CHECK(size_t(line.size()) <= cut);
        FUZZ_CHECK(sameText(line, stream, {offset, size_t(line.size())}));
        offset += size_t(line.size());
        if (stream.compare(offset, 2, "\r\n") == 0) {
            offset += 2;
        } else {
            FUZZ_CHECK(size_t(line.size()) == cut);
            FUZZ_CHECK(!(line.back() == '\r' && offset < stream.size() && stream[offset] == '\n'));
        }
    }
    FUZZ_CHECK(offset == consumed);
    FUZZ_CHECK(size_t(chunked.size()) == stream.size() - consumed);

    // The rest: its first bytes one by one, then the others ended by a CR LF.
    size_t k = consumed;
    for (; k < stream.size() && k < consumed + 16; ++k)
        FUZZ_CHECK(chunked.takeByte() == static_cast<unsigned char>(stream[k]));
    const std::string rest = stream.substr(k) + "\r\n";
    chunked.append("\r\n", 2);
    size_t restConsumed = 0;
    const std::vector<Span> restLines = model(rest, cut, restConsumed);
    FUZZ_CHECK(restConsumed == rest.size());
    for (const Span &span : restLines) {
        const auto line = take(chunked);
        FUZZ_CHECK(line && sameText(*line, rest, span));
    }
    FUZZ_CHECK(!take(chunked));
    FUZZ_CHECK(chunked.isEmpty() && chunked.takeByte() == -1);
    return 0;
}
