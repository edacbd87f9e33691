#pragma once

#include "serial/replywait.h"

#include <memory>

namespace velmor {
class Controller;
}

/// The window's controller from FormCreate on. Every reply wait processes events, so a
/// handler may still be inside one when the window closes: the port goes at once, the
/// controller itself once no wait uses it any more.
class ControllerOwner {
public:
    explicit ControllerOwner(velmor::MonotonicClock clock);
    ~ControllerOwner();
    ControllerOwner(const ControllerOwner &) = delete;
    ControllerOwner &operator=(const ControllerOwner &) = delete;

    /// A new controller on the current clock (the one made before goes).
    velmor::Controller &create();
    velmor::Controller *get() const { return ctl_.get(); }
    velmor::Controller *operator->() const { return ctl_.get(); }
    velmor::Controller &operator*() const { return *ctl_; }
    explicit operator bool() const { return bool(ctl_); }

    /// The clock every reply deadline reads, now and for a controller made later.
    void setClock(velmor::MonotonicClock clock);
    const velmor::MonotonicClock &clock() const { return clock_; }

    bool closed() const { return closed_; }
    /// The window is closing: nothing new starts from now on.
    void markClosed() { closed_ = true; }
    /// The window closed: the port is let go; the controller too unless a wait still runs.
    void close();
    /// Releases the controller once closed and no wait runs; true when closed.
    bool releaseIfClosed();

private:
    velmor::MonotonicClock clock_;
    std::unique_ptr<velmor::Controller> ctl_;
    bool closed_ = false;
};
