#include "serial/linebuffer.h"

#include <algorithm>

namespace velmor {

void LineBuffer::append(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    // Drop what was handed out once it is at least half the storage: amortised linear.
    if (head_ > 0 && head_ >= data_.size() / 2) {
        data_.remove(0, head_);
        scanFrom_ = std::max<qsizetype>(0, scanFrom_ - head_);
        head_ = 0;
    }
    data_.append(data, size);
}

void LineBuffer::clear()
{
    data_.clear();
    head_ = scanFrom_ = 0;
}

qsizetype LineBuffer::findEnd()
{
    scanFrom_ = std::max(scanFrom_, head_);
    const qsizetype pos = data_.indexOf("\r\n", scanFrom_);
    if (pos >= 0) {
        scanFrom_ = pos;
        return pos - head_ <= max_ ? pos : head_ + max_;
    }
    // A CR at the very end may still get its LF.
    scanFrom_ = std::max(head_, data_.size() - 1);
    // A CR LF starting at or before the cut needs the two bytes after it to be known.
    return size() >= max_ + 2 ? head_ + max_ : -1;
}

bool LineBuffer::hasLine()
{
    return findEnd() >= 0;
}

std::optional<QByteArray> LineBuffer::takeLine()
{
    const qsizetype end = findEnd();
    if (end < 0)
        return std::nullopt;
    const bool complete =
        end + 1 < data_.size() && data_[end] == '\r' && data_[end + 1] == '\n' && end == scanFrom_;
    return take(end - head_, complete ? 2 : 0);
}

int LineBuffer::takeByte()
{
    if (isEmpty())
        return -1;
    const auto byte = static_cast<unsigned char>(data_[head_]);
    take(1, 0);
    return byte;
}

QByteArray LineBuffer::take(qsizetype count, qsizetype skip)
{
    QByteArray out = data_.mid(head_, count);
    head_ += count + skip;
    if (head_ >= data_.size())
        clear();
    return out;
}

} // namespace velmor
