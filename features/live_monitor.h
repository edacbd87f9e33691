#pragma once

#include "features/window_services.h"

class ChartFeed;
class ControllerOwner;
class QLineEdit;
class QPushButton;
class TTimer;

/// Start / Stop of the polling: one "h" per tick of the window's timer, a point per series.
class LiveMonitorFeature {
public:
    struct Widgets {
        QLineEdit *interval;
        QPushButton *start;
    };

    /// timer and testAbort are the window's Timer1 and FTestAbort.
    LiveMonitorFeature(Widgets widgets, TTimer &timer, bool &testAbort, ChartFeed &feed,
                       ControllerOwner &ctl, WindowServices &services);

    void startClick();
    void stopClick();
    /// The timer's tick: one poll unless another transaction waits.
    void tick();
    /// One poll.
    void sendAndReceive();

private:
    Widgets w_;
    TTimer &timer_;
    bool &testAbort_;
    ChartFeed &feed_;
    ControllerOwner &ctl_;
    WindowServices &services_;
};
