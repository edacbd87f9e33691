// Sample lines: classifySampleLine and decodeSampleLine with the poll style and a regional
// style (',' as decimal point, '.' for grouping) on any received line.

#include "fuzz_support.h"
#include "serial/protocol.h"

#include <cmath>

using velmor::SampleKind;

namespace {

std::string_view view(const QByteArray &b)
{
    return std::string_view(b.constData(), size_t(b.size()));
}

double referenceOutput(std::string_view number)
{
    const auto r = fuzz::referenceDecimal(fuzz::stripLow(number));
    return r ? r->value : 0.0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view raw = fuzz::bytes(data, size);
    const QByteArray line(raw.data(), qsizetype(raw.size()));

    // Kind from the first two bytes after trimming; the number is everything after them.
    const std::string_view t = fuzz::stripLow(raw);
    SampleKind kind = SampleKind::None;
    if (t.size() >= 2 && t[1] == ':') {
        if (t[0] == 'e' || t[0] == 'E')
            kind = SampleKind::Error;
        else if (t[0] == 'o' || t[0] == 'O')
            kind = SampleKind::Output;
    }
    const std::string_view number = kind == SampleKind::None ? std::string_view() : t.substr(2);

    const velmor::SampleLine s = velmor::classifySampleLine(line);
    FUZZ_CHECK(s.kind == kind);
    FUZZ_CHECK(view(s.number) == number);

    const velmor::Sample poll = velmor::decodeSampleLine(line, velmor::pollSampleStyle());
    velmor::SampleStyle regional;
    regional.decimalPoint = ",";
    regional.groupSeparator = ".";
    regional.trimErrorText = false;
    const velmor::Sample reg = velmor::decodeSampleLine(line, regional);

    for (const velmor::Sample &d : {poll, reg}) {
        FUZZ_CHECK(d.kind == kind);
        FUZZ_CHECK(std::isfinite(d.output));
        if (kind != SampleKind::Error)
            FUZZ_CHECK(d.error == 0);
        if (kind != SampleKind::Output)
            FUZZ_CHECK(d.output == 0.0);
    }

    if (kind == SampleKind::Error) {
        // The poll trims every control byte; the regional path allows only blanks and tabs.
        FUZZ_CHECK(poll.error == fuzz::referenceInt32(fuzz::stripLow(number)).value_or(0));
        FUZZ_CHECK(reg.error == fuzz::referenceInt32(number).value_or(0));
    } else if (kind == SampleKind::Output) {
        FUZZ_CHECK(poll.output == referenceOutput(number));
        // With ',' as the point, a '.' is grouping and makes no number; otherwise the line
        // reads as the poll reads the same line with ',' written as '.'.
        if (number.find('.') != std::string_view::npos) {
            FUZZ_CHECK(reg.output == 0.0);
        } else {
            QByteArray swapped = line;
            swapped.replace(',', '.');
            const velmor::Sample viaPoll =
                velmor::decodeSampleLine(swapped, velmor::pollSampleStyle());
            FUZZ_CHECK(viaPoll.kind == SampleKind::Output);
            FUZZ_CHECK(reg.output == viaPoll.output);
        }
    }
    return 0;
}
