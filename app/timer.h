#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>

/// Periodic timer with on/off and interval properties. Setting either to the value it
/// already has changes nothing; switching on, or changing the interval while on, starts a
/// new full interval.
///
/// On Linux it runs on a timerfd, which wakes the event loop to the microsecond: the event
/// loop's own timers round to whole milliseconds and come about 0.15 ms late on average,
/// three per cent of a 5 ms poll interval.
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
    int fd_ = -1; // timerfd, or -1 where there is none: then timer_ is used
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timer_;
};
