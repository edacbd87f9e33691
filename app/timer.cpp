#include "app/timer.h"

#include <algorithm>
#include <climits>

namespace {
int toQtInterval(uint32_t ms)
{
    return int(std::min<uint32_t>(ms, INT_MAX));
}
} // namespace

TTimer::TTimer(uint32_t intervalMs, bool enabled, QObject *parent)
    : QObject(parent), enabled_(enabled), interval_(intervalMs)
{
    // Polls as short as 5 ms need the precise kind; a coarse timer may drift by 5 %.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(toQtInterval(interval_));
    connect(&timer_, &QTimer::timeout, this, &TTimer::Timer);
    if (enabled_)
        timer_.start();
}

void TTimer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    if (on)
        timer_.start();
    else
        timer_.stop();
}

void TTimer::SetInterval(uint32_t ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    // QTimer restarts a running timer on a new interval, which is what a change should do.
    timer_.setInterval(toQtInterval(ms));
}
