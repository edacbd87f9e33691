#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>

// The reply wait loop every transaction runs after sending its command.

namespace velmor {

/// Milliseconds from a monotonic clock. Injected so that deadlines can be tested without
/// sleeping.
using MonotonicClock = std::function<uint64_t()>;
MonotonicClock steadyClock();

enum class StopRule {
    ElapsedAtLeast, ///< stop once elapsed >= deadline
    ElapsedMoreThan ///< stop once elapsed > deadline
};

struct ReplyWaitSpec {
    int readTimeoutMs;
    uint64_t deadlineMs;
    StopRule rule;
    QByteArray endMarker;
};

inline const ReplyWaitSpec SettingsWait{300, 2000, StopRule::ElapsedAtLeast, ">"};
inline const ReplyWaitSpec ParameterWait{200, 1000, StopRule::ElapsedMoreThan, ">\r"};
inline const ReplyWaitSpec PollWait{100, 100, StopRule::ElapsedMoreThan, ">"};
inline const ReplyWaitSpec TestWait{200, 8000, StopRule::ElapsedMoreThan, "END"};

struct ReplyWaitIo {
    /// Lets the GUI process pending events; returning false ends the wait at once.
    std::function<bool()> pump;
    /// Receives one line (without CR LF), or nothing after timeoutMs of silence.
    std::function<QByteArray(int timeoutMs)> receive;
    MonotonicClock now;
    /// When set, empty receives are not appended and each line is handed here first.
    std::function<void(const QByteArray &line)> onLine;
};

/// Runs passes of pump, receive, marker test and deadline test; returns the reply buffer
/// (the received lines joined without separator). The marker is tested before the
/// deadline, so a marker in the last pass counts.
QByteArray runReplyWait(const ReplyWaitSpec &spec, const ReplyWaitIo &io);

} // namespace velmor
