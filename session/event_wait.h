#pragma once

#include "serial/blockserial.h"

#include <QObject>
#include <memory>
#include <utility>

class QSocketNotifier;

namespace velmor {

/// Waits for the port while the application keeps processing its events, so clicks, paints
/// and timers run within a frame during every receive. Needs a QCoreApplication.
///
/// Waits nest (a handler run meanwhile may receive too); each returns on data, on its own
/// timeout, or once the port is closed.
class EventPortWaiter : public QObject, public PortWaiter {
    Q_OBJECT

public:
    EventPortWaiter();
    ~EventPortWaiter() override;

    void portOpened(int fd) override;
    void portClosing(int fd) override;
    void waitReadable(int fd, int timeoutMs) override;

    /// Processes events for up to timeoutMs (or until `done` turns true), without a port.
    void waitForEvents(int timeoutMs, const bool *done = nullptr);

    /// While a stream flows (coalescing on), a wait lets this long pass after the port last
    /// became readable before it wakes for data again: one wake-up then takes several lines,
    /// where waking for each line cost more than the line. Events are processed meanwhile as
    /// they come. Off for request and reply, where it would only add latency.
    static constexpr int CoalesceMs = 8;
    /// Returns the previous setting, so that nested transactions can restore it.
    bool setCoalescing(bool on)
    {
        std::swap(coalescing_, on);
        return on;
    }

    /// When events were last processed by a wait (monotonic ms), so that a caller that pumps
    /// events itself can leave out a pump that would find nothing new.
    uint64_t lastEventsMs() const { return lastEventsMs_; }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    quint64 activations_ = 0; // bumped whenever the port becomes readable
    quint64 generation_ = 0;  // bumped at every open and close
    uint64_t lastEventsMs_ = 0;
    uint64_t lastDataMs_ = 0; // when the port last became readable
    bool coalescing_ = false;
};

} // namespace velmor
