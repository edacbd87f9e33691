/*
 * Owns the controller and delays its destruction: close() shuts it down at once, but
 * releaseIfClosed() destroys it only when it is no longer busy, so code that has waited calls that
 * again.
 */
#include "features/controller_owner.h"

#include "session/controller.h"

ControllerOwner::ControllerOwner(velmor::MonotonicClock clock) : clock_(std::move(clock)) {}

ControllerOwner::~ControllerOwner() = default;

velmor::Controller &ControllerOwner::create()
{
    ctl_ = std::make_unique<velmor::Controller>(clock_);
    return *ctl_;
}

void ControllerOwner::setClock(velmor::MonotonicClock clock)
{
    clock_ = std::move(clock);
    if (ctl_)
        ctl_->setClock(clock_);
}

void ControllerOwner::close()
{
    closed_ = true;
    if (ctl_)
        ctl_->shutdown();
    releaseIfClosed();
}

bool ControllerOwner::releaseIfClosed()
{
    if (closed_ && ctl_ && !ctl_->busy())
        ctl_.reset();
    return closed_;
}
