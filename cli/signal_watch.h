#pragma once

#include "serial/blockserial.h"

#include <csignal>

namespace velmor::cli {

/// SIGINT, SIGTERM and SIGHUP taken as data while it lives: blocked on this thread and read
/// from a signalfd, so no handler runs. As the port's waiter it wakes a receive as soon as one
/// arrives. The command line is single-threaded, so the mask covers the whole process.
class SignalWatch : public PortWaiter {
public:
    SignalWatch();
    ~SignalWatch() override;
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    /// Takes what has arrived; the first signal's number, 0 while none came.
    int first();
    /// Signals taken so far.
    int count() const { return count_; }

    void portOpened(int) override {}
    void portClosing(int) override {}
    void waitReadable(int fd, int timeoutMs) override;

private:
    void drain();

    int fd_ = -1;
    sigset_t old_{};
    int first_ = 0;
    int count_ = 0;
};

/// The exit status of a command ended by the signal: 128 + its number (130 for SIGINT).
inline int signalExitStatus(int signal)
{
    return 128 + signal;
}

} // namespace velmor::cli
