#include "session/event_wait.h"

#include "serial/replywait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <poll.h>

namespace velmor {

namespace {

// Wakes the event loop when a wait's time is up.
struct WaitTimer {
    QTimer timer;
    bool timedOut = false;
    explicit WaitTimer(int timeoutMs)
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] { timedOut = true; });
        timer.start(timeoutMs);
    }
};

} // namespace

EventPortWaiter::EventPortWaiter() = default;
EventPortWaiter::~EventPortWaiter() = default;

void EventPortWaiter::portOpened(int fd)
{
    ++generation_;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    notifier_->setEnabled(false);
    // Level-triggered: disabled at once so unread data cannot spin the loop while a nested
    // handler runs; every waiting frame enables it again before it sleeps.
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        ++activations_;
        lastDataMs_ = monotonicMs();
        notifier_->setEnabled(false);
    });
}

void EventPortWaiter::portClosing(int)
{
    ++generation_;
    // Before the descriptor closes: a notifier on a closed descriptor makes the event loop
    // spin.
    notifier_.reset();
}

void EventPortWaiter::waitReadable(int fd, int timeoutMs)
{
    if (!notifier_ || notifier_->socket() != fd) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, timeoutMs);
        return;
    }
    const quint64 generation = generation_;
    const uint64_t sinceData = monotonicMs() - lastDataMs_;
    if (coalescing_ && sinceData < uint64_t(CoalesceMs)) {
        const int pause = std::min<int>(timeoutMs, CoalesceMs - int(sinceData));
        waitForEvents(pause);
        if (generation_ != generation)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) {
            lastDataMs_ = monotonicMs();
            return;
        }
        timeoutMs -= pause;
        if (timeoutMs <= 0)
            return;
    }
    const quint64 seen = activations_;
    const WaitTimer wait(timeoutMs);
    while (activations_ == seen && !wait.timedOut && generation_ == generation) {
        notifier_->setEnabled(true);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    lastEventsMs_ = monotonicMs();
    if (notifier_ && generation_ == generation)
        notifier_->setEnabled(false);
}

void EventPortWaiter::waitForEvents(int timeoutMs, const bool *done)
{
    if (timeoutMs <= 0) {
        QCoreApplication::processEvents();
        lastEventsMs_ = monotonicMs();
        return;
    }
    const WaitTimer wait(timeoutMs);
    while (!wait.timedOut && !(done && *done))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    lastEventsMs_ = monotonicMs();
}

} // namespace velmor
