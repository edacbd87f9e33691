#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>

namespace velmor {
/// How much earlier than its interval a timer is armed for a learned wake-up delay: never
/// more than a tenth of the interval or half a millisecond.
int64_t wakeCompensationNs(int64_t intervalNs, int64_t wakeDelayNs);
/// The learned wake-up delay after one more measured delay. A delay longer than a
/// millisecond counts as one: the thread was busy, which is no delay of waking.
int64_t nextWakeDelayNs(int64_t estimateNs, int64_t measuredNs);
} // namespace velmor

/// Periodic timer with on/off and interval properties. Setting either to the value it
/// already has changes nothing; switching on, or changing the interval while on, starts a
/// new full interval.
///
/// On Linux it runs on a timerfd, which wakes the event loop to the microsecond: the event
/// loop's own timers round to whole milliseconds and come about 0.15 ms late on average,
/// three per cent of a 5 ms poll interval. The thread still wakes some 0.1 ms after the
/// timerfd expires; the timer learns that delay and arms that much earlier, so that the
/// handler runs on time on average.
class TTimer : public QObject {
    Q_OBJECT

public:
    TTimer(uint32_t intervalMs, bool enabled, QObject *parent = nullptr);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    uint32_t Interval() const { return interval_; }
    void SetInterval(uint32_t ms);
    /// Milliseconds to the next tick, -1 when off.
    int RemainingMs() const;

signals:
    void Timer();

private:
    void arm();
    void expired();

    bool enabled_;
    uint32_t interval_;
    int64_t wakeDelayNs_ = 0; // learned: from the timerfd's expiry to the handler
    int64_t expiryNs_ = -1;   // when the first expiry after arming is due, -1 once measured
    int fd_ = -1;             // timerfd, or -1 where there is none: then timer_ is used
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timer_;
};
