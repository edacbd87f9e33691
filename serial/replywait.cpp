/*
 * Gathers one command's reply by repeating a pump, receive, marker and deadline pass, with port,
 * clock and event handling all supplied through the io callbacks.
 */
#include "serial/replywait.h"

#include <chrono>

namespace velmor {

uint64_t monotonicMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

MonotonicClock steadyClock()
{
    return monotonicMs;
}

QByteArray runReplyWait(const ReplyWaitRule &rule, const ReplyWaitIo &io)
{
    QByteArray buffer;
    const uint64_t t0 = io.now();
    // Only the tail that can hold a new marker is searched, so long streams stay linear.
    qsizetype searchFrom = 0;
    for (;;) {
        if (!io.pump())
            break;
        const QByteArray line = io.receive(rule.readTimeoutMs);
        if (io.onLine) {
            if (!line.isEmpty()) {
                buffer.append(line);
                io.onLine(line);
            }
        } else {
            buffer.append(line);
        }
        if (buffer.indexOf(rule.endMarker, searchFrom) >= 0)
            break;
        // Steps back one byte less than the marker's length, so a marker split across two receives
        // is still found: with "END" and 10 bytes held, the next search starts at 8 and rereads
        // the last two bytes.
        searchFrom = std::max<qsizetype>(0, buffer.size() - rule.endMarker.size() + 1);
        const uint64_t elapsed = io.now() - t0;
        const bool due = rule.stop == StopRule::ElapsedAtLeast ? elapsed >= rule.deadlineMs
                                                               : elapsed > rule.deadlineMs;
        if (due)
            break;
    }
    return buffer;
}

} // namespace velmor
