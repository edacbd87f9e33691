#pragma once

#include <QByteArray>

#include <algorithm>
#include <optional>

namespace velmor {

/// Bytes taken from the driver but not yet handed out, cut into lines ended by CR LF. No
/// descriptor: the port feeds it, and tests and fuzzers feed it directly.
///
/// A partial line longer than the cut (MaxLineLength unless given) is handed out in pieces of
/// that length, so a peer that never ends its line cannot grow the buffer without bound. The
/// cut is made only once the bytes after it are known, so a CR LF is never split and the lines
/// handed out do not depend on how the bytes were chunked.
class LineBuffer {
public:
    static constexpr qsizetype MaxLineLength = 64 * 1024;

    /// A shorter cut lets a fuzzer reach it in every input; the rules do not depend on it.
    explicit LineBuffer(qsizetype maxLineLength = MaxLineLength)
        : max_(std::max<qsizetype>(1, maxLineLength))
    {
    }

    void append(const char *data, qsizetype size);
    void append(const QByteArray &bytes) { append(bytes.constData(), bytes.size()); }

    /// The next line without its CR LF, or a cut piece; nothing when neither is complete.
    std::optional<QByteArray> takeLine();
    /// Whether takeLine() would hand out something now.
    bool hasLine();
    /// The first byte, or -1 when empty.
    int takeByte();

    qsizetype size() const { return data_.size() - head_; }
    bool isEmpty() const { return size() == 0; }
    void clear();

private:
    /// End of the next line (index of its CR) or -1; a cut piece reports head_ + max_.
    qsizetype findEnd();
    QByteArray take(qsizetype count, qsizetype skip);

    qsizetype max_;
    QByteArray data_;
    qsizetype head_ = 0;     // bytes before head_ were handed out
    qsizetype scanFrom_ = 0; // no CR LF starts before this index
};

} // namespace velmor
