#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>

// The reply wait loop every transaction runs after sending its command.

namespace velmor {

/// Milliseconds from a monotonic clock. Injected so that deadlines can be tested without
/// sleeping.
using MonotonicClock = std::function<uint64_t()>;
/// Milliseconds of the system's steady clock.
uint64_t monotonicMs();
MonotonicClock steadyClock();

enum class StopRule {
    ElapsedAtLeast, ///< stop once elapsed >= deadline
    ElapsedMoreThan ///< stop once elapsed > deadline
};

struct ReplyWaitRule {
    int readTimeoutMs;
    uint64_t deadlineMs;
    StopRule stop;
    QByteArray endMarker;
};

inline const ReplyWaitRule SettingsWait{300, 2000, StopRule::ElapsedAtLeast, ">"};
inline const ReplyWaitRule ParameterWait{200, 1000, StopRule::ElapsedMoreThan, ">\r"};
inline const ReplyWaitRule PollWait{100, 100, StopRule::ElapsedMoreThan, ">"};
inline const ReplyWaitRule TestWait{200, 8000, StopRule::ElapsedMoreThan, "END"};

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
QByteArray runReplyWait(const ReplyWaitRule &rule, const ReplyWaitIo &io);

} // namespace velmor
