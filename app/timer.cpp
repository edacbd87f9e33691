/*
 * Drives a periodic Qt signal from a Linux timerfd, or from a QTimer when there is no timerfd,
 * which a negative fd_ marks. arm() sets an absolute first expiry, brought forward by the learned
 * wake-up delay. The socket notifier then calls expired(), which empties the descriptor, refines
 * that delay from the first tick after arming and emits Timer().
 */
#include "app/timer.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <unistd.h>
#ifdef __linux__
#include <sys/timerfd.h>
#endif

namespace {
int toQtInterval(uint32_t ms)
{
    return int(std::min<uint32_t>(ms, INT_MAX));
}

#ifdef __linux__
int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec toTimespec(int64_t ns)
{
    timespec t{};
    t.tv_sec = time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}
#endif
} // namespace

namespace velmor {

int64_t wakeCompensationNs(int64_t intervalNs, int64_t wakeDelayNs)
{
    // At 2 ms a learned 300000 ns is cut to 200000, a tenth; from 5 ms on the 500000 ns cap rules.
    return std::clamp<int64_t>(wakeDelayNs, 0, std::min<int64_t>(intervalNs / 10, 500000));
}

int64_t nextWakeDelayNs(int64_t estimateNs, int64_t measuredNs)
{
    const int64_t sample = std::clamp<int64_t>(measuredNs, 0, 1000000);
    // Moves an eighth of the way: from 0, a sample of 80000 gives 10000, so one late wake-up
    // shifts little.
    return estimateNs + (sample - estimateNs) / 8;
}

} // namespace velmor

TTimer::TTimer(uint32_t intervalMs, bool enabled, QObject *parent)
    : QObject(parent), enabled_(enabled), interval_(intervalMs)
{
#ifdef __linux__
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
#endif
    if (fd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &TTimer::expired);
    } else {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(toQtInterval(interval_));
        connect(&timer_, &QTimer::timeout, this, &TTimer::Timer);
    }
    if (enabled_)
        arm();
}

TTimer::~TTimer()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void TTimer::arm()
{
    if (fd_ < 0) {
        if (enabled_)
            timer_.start();
        else
            timer_.stop();
        return;
    }
#ifdef __linux__
    itimerspec timing{};
    expiryNs_ = -1;
    if (enabled_) {
        // An interval of 0 still ticks, as fast as the event loop turns.
        const int64_t ns = std::max<int64_t>(int64_t(interval_) * 1000000, 1000);
        // Only the first expiry is moved; the repeats count from it and so keep the same lead.
        expiryNs_ = monotonicNs() + ns - velmor::wakeCompensationNs(ns, wakeDelayNs_);
        timing.it_value = toTimespec(expiryNs_);
        timing.it_interval = toTimespec(ns);
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &timing, nullptr);
#endif
}

void TTimer::expired()
{
    // Ticks missed while the thread was busy count once, as with the event loop's timers.
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
#ifdef __linux__
    // More than one expiry means the thread was busy, which would spoil the estimate.
    if (count == 1 && expiryNs_ >= 0)
        wakeDelayNs_ = velmor::nextWakeDelayNs(wakeDelayNs_, monotonicNs() - expiryNs_);
#endif
    expiryNs_ = -1;
    // count stays 0 when rearming has withdrawn the expiry that was to be read.
    if (enabled_ && count > 0)
        emit Timer();
}

int TTimer::RemainingMs() const
{
    if (!enabled_)
        return -1;
    if (fd_ < 0)
        return timer_.remainingTime();
#ifdef __linux__
    itimerspec timing{};
    if (::timerfd_gettime(fd_, &timing) == 0)
        return int(timing.it_value.tv_sec * 1000 + timing.it_value.tv_nsec / 1000000);
#endif
    return -1;
}

void TTimer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    arm();
}

void TTimer::SetInterval(uint32_t ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    if (fd_ < 0) {
        // QTimer restarts a running timer on a new interval, which is what a change should do.
        timer_.setInterval(toQtInterval(ms));
        return;
    }
    if (enabled_)
        arm();
}
