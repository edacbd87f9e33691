#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>

/// Periodic timer with on/off and interval properties. Setting either to the value it
/// already has changes nothing; switching on, or changing the interval while on, starts a
/// new full interval.
class TTimer : public QObject {
    Q_OBJECT

public:
    TTimer(uint32_t intervalMs, bool enabled, QObject *parent = nullptr);

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    uint32_t Interval() const { return interval_; }
    void SetInterval(uint32_t ms);
    /// Milliseconds to the next tick, -1 when off.
    int RemainingMs() const { return timer_.remainingTime(); }

signals:
    void Timer();

private:
    QTimer timer_;
    bool enabled_;
    uint32_t interval_;
};
