// Session files: sessionFromJson and the chunked readSession on any bytes.
//
// A text is taken whole or refused with a message. What is taken holds only what a file may
// hold (run numbers rising from 1, prediv 1 to 200, a step other than 0, at most the samples
// a run may have, a baseline among the runs) and is a fixed point of writing and reading: its
// text read again gives the same text. Read chunk by chunk (sizes from the input), the same
// text gives the same outcome as read whole, and the same as sessionFromJson (but for an
// empty text, which a file may be and a document may not).

#include "fuzz_support.h"
#include "session/session_format.h"
#include "session/session_reader.h"

#include <QByteArray>
#include <QString>
#include <algorithm>

namespace {

using Outcome = std::variant<velmor::RunHistory, QString>;

// What an outcome says, comparable: the message, or the history's text.
QByteArray said(const Outcome &outcome)
{
    if (const QString *message = std::get_if<QString>(&outcome))
        return "refused: " + message->toUtf8();
    return velmor::sessionToJson(std::get<velmor::RunHistory>(outcome));
}

// The text given out in pieces of 1 to maxPiece bytes, the sizes drawn from seed.
Outcome readInPieces(const QByteArray &text, size_t maxPiece, uint32_t seed)
{
    qsizetype at = 0;
    return velmor::readSession(
        [&](char *into, qint64 max, QString &) -> qint64 {
            seed = seed * 1664525u + 1013904223u;
            const qint64 piece = std::min<qint64>(
                {max, qint64(1 + (seed >> 8) % maxPiece), qint64(text.size() - at)});
            std::copy_n(text.constData() + at, piece, into);
            at += piece;
            return piece;
        },
        text.size(), QStringLiteral("The session"), 0, {});
}

void checkHistory(const velmor::RunHistory &history)
{
    int previous = 0;
    for (const velmor::RunRecord &record : history.runs()) {
        FUZZ_CHECK(record.number > previous);
        previous = record.number;
        FUZZ_CHECK(velmor::predivInRange(record.run.prediv));
        FUZZ_CHECK(record.run.step != 0);
        FUZZ_CHECK(record.run.error.size() <= velmor::MaxRunSamples);
        FUZZ_CHECK(record.run.output.size() <= velmor::MaxRunSamples);
        FUZZ_CHECK(velmor::unsavableRun(record).isEmpty());
    }
    if (history.baseline())
        FUZZ_CHECK(history.find(*history.baseline()) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view raw = fuzz::bytes(data, size);
    const QByteArray text(raw.data(), qsizetype(raw.size()));
    const Outcome whole = velmor::sessionFromJson(text);
    const QByteArray wholeSaid = said(whole);

    if (const auto *history = std::get_if<velmor::RunHistory>(&whole)) {
        checkHistory(*history);
        const Outcome again = velmor::sessionFromJson(wholeSaid);
        FUZZ_CHECK(std::holds_alternative<velmor::RunHistory>(again));
        FUZZ_CHECK(said(again) == wholeSaid);
    } else {
        FUZZ_CHECK(wholeSaid.startsWith("refused: The session "));
    }

    // Chunk boundaries change nothing, and a file reads as the same text in memory.
    uint32_t seed = 0x9e3779b9u;
    for (size_t k = 0; k < std::min<size_t>(size, 8); ++k)
        seed = seed * 31 + uint8_t(data[k]);
    const QByteArray inOne = said(readInPieces(text, size_t(1) << 30, seed));
    const QByteArray inPieces = said(readInPieces(text, 1 + seed % 64, seed));
    FUZZ_CHECK(inOne == inPieces);
    if (!text.isEmpty())
        FUZZ_CHECK(inOne == wholeSaid);
    return 0;
}
