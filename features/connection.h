#pragma once

#include "features/window_services.h"

#include <QObject>
#include <QTimer>
#include <functional>

class ControllerOwner;
class QComboBox;
class QPushButton;

namespace velmor {
enum class PortState;
}

/// Connect / Disconnect: the port list, the line settings, the button's caption and colour
/// following the port's state, and the watch that notices an unplugged device.
class ConnectionFeature : public QObject {
    Q_OBJECT

public:
    struct Widgets {
        QComboBox *port, *baud, *data, *parity, *stop;
        QPushButton *connect;
    };
    struct Hooks {
        /// After the port opened: the read-back of the controller's settings.
        std::function<void()> readBack;
        /// The connection is confirmed (the read-back did not lose it).
        std::function<void()> connected;
        /// Disconnect clicked, before the port closes.
        std::function<void()> disconnecting;
    };

    ConnectionFeature(Widgets widgets, ControllerOwner &ctl, WindowServices &services,
                      QObject *parent = nullptr);
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    /// The line-setting boxes with their choices and defaults (115200 8N1), and the ports.
    void setUp();
    void scanPorts();
    /// Puts a port name ahead of the scanned ports and selects it.
    void presetPort(const QString &name);
    /// The toggle: opens with the boxes' line settings and reads back, or closes.
    void connectClick();
    /// From the controller: the button's caption and colour, the "Disconnected" line.
    void portStateChanged(velmor::PortState from, velmor::PortState to);
    /// The port as typed at the last successful open.
    const QString &connectedPort() const { return connectedPort_; }
    void startWatch();
    void stopWatch();

private:
    void checkPort();

    Widgets w_;
    ControllerOwner &ctl_;
    WindowServices &services_;
    Hooks hooks_;
    QString connectedPort_;
    QTimer watch_; // notices an unplugged device while no transaction runs
};
