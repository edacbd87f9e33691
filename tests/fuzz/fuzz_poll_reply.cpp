// Poll replies: parsePollReply on any received buffer.

#include "fuzz_support.h"
#include "serial/protocol.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray buffer(reinterpret_cast<const char *>(data), qsizetype(size));
    const velmor::PollSample s = velmor::parsePollReply(buffer);

    FUZZ_CHECK(std::isfinite(s.output));
    if (!s.hasError)
        FUZZ_CHECK(s.error == 0);
    if (!s.hasOutput)
        FUZZ_CHECK(s.output == 0.0);

    // The last line of each kind before the prompt gives the value.
    bool hasError = false, hasOutput = false;
    int32_t error = 0;
    double output = 0.0;
    for (const QByteArray &line : velmor::replyBodyLines(buffer)) {
        const velmor::Sample d = velmor::decodeSampleLine(line, velmor::pollSampleStyle());
        if (d.kind == velmor::SampleKind::Error) {
            hasError = true;
            error = d.error;
        } else if (d.kind == velmor::SampleKind::Output) {
            hasOutput = true;
            output = d.output;
        }
    }
    FUZZ_CHECK(s.hasError == hasError && s.error == error);
    FUZZ_CHECK(s.hasOutput == hasOutput && s.output == output);

    // Whatever follows the prompt does not belong to the reply.
    const qsizetype prompt = buffer.indexOf('>');
    const QByteArray body = prompt >= 0 ? buffer.left(prompt) : buffer;
    const velmor::PollSample again = velmor::parsePollReply(body + '>' + buffer);
    FUZZ_CHECK(again.hasError == s.hasError && again.error == s.error);
    FUZZ_CHECK(again.hasOutput == s.hasOutput && again.output == s.output);
    return 0;
}
