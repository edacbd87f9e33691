#include "features/live_monitor.h"

#include "app/timer.h"
#include "features/chart_feed.h"
#include "features/controller_owner.h"
#include "serial/protocol.h"
#include "session/controller.h"

#include <QLineEdit>
#include <QPushButton>

LiveMonitorFeature::LiveMonitorFeature(Widgets widgets, TTimer &timer, bool &testAbort,
                                       ChartFeed &feed, ControllerOwner &ctl,
                                       WindowServices &services)
    : w_(widgets), timer_(timer), testAbort_(testAbort), feed_(feed), ctl_(ctl), services_(services)
{
}

void LiveMonitorFeature::startClick()
{
    if (ctl_.closed())
        return;
    testAbort_ = false;
    feed_.clear();
    feed_.countPolls();
    timer_.SetInterval(uint32_t(velmor::pollIntervalMs(w_.interval->text())));
    timer_.SetEnabled(true);
    if (!ctl_->isOpen())
        services_.notice(w_.start, QStringLiteral("Not connected: nothing is polled until you "
                                                  "connect"));
}

void LiveMonitorFeature::stopClick()
{
    testAbort_ = true;
    timer_.SetEnabled(false);
}

void LiveMonitorFeature::tick()
{
    timer_.SetEnabled(false);
    if (testAbort_ || ctl_.closed())
        return;
    // A tick while another transaction waits would take its replies as the poll's own: it
    // is skipped, and the next tick polls again.
    if (!ctl_->busy())
        sendAndReceive();
    // No poll may be armed once the window has closed during the wait.
    if (!ctl_.releaseIfClosed())
        timer_.SetEnabled(true);
}

void LiveMonitorFeature::sendAndReceive()
{
    if (const std::optional<velmor::PollSample> sample = ctl_->poll())
        feed_.plotPoll(*sample);
}
