#pragma once

#include "features/window_services.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class ChartFeed;
class ControllerOwner;
class ParamsFeature;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSettings;
class QWidget;
class TunePanel;

namespace velmor {
class TuningDocument;
struct LostTuningStart;
struct ServoParams;
} // namespace velmor

/// The auto-tune panel (one per window), and the starting gains of a tuning that lost its
/// device: remembered per port and offered for writing back on the next connect.
class AutoTuneFeature : public QObject {
public:
    struct Widgets {
        QPushButton *test, *write;
        QLineEdit *step, *prediv;
    };
    struct Hooks {
        /// The port as typed at the last successful open.
        std::function<QString()> connectedPort;
        /// The panel has wound a tuning down and the window may close now.
        std::function<void()> closeWindow;
    };

    AutoTuneFeature(QWidget *window, Widgets widgets, ControllerOwner &ctl,
                    velmor::TuningDocument &doc, ChartFeed &feed, ParamsFeature &params,
                    WindowServices &services, Hooks hooks);
    ~AutoTuneFeature() override;

    /// Where the lost starting gains are kept (not owned; null for nowhere); loads them.
    void useSettings(QSettings *settings);
    /// Shows the panel, its step and prediv taken from the boxes unless a tuning runs.
    void open();
    /// False while a tuning winds down (the window closes again once the starting gains are
    /// back); true when the window may close.
    bool windDown();
    void connectionChanged(bool connected);
    /// Ends the panel (its tuner refers to the controller).
    void close();
    /// After a connect: offers the starting gains remembered for this port, if any.
    void offerLostStart();
    /// The offer's answer: Write back (true) or Forget.
    void answerLostStartOffer(bool writeBack);

private:
    /// The device went away and a tuning's starting gains could not be written back.
    void rememberLostStart(const velmor::ServoParams &start);
    void forgetLostStart();

    QWidget *window_;
    Widgets w_;
    ControllerOwner &ctl_;
    velmor::TuningDocument &doc_;
    ChartFeed &feed_;
    ParamsFeature &params_;
    WindowServices &services_;
    Hooks hooks_;
    QSettings *settings_ = nullptr;
    std::unique_ptr<velmor::LostTuningStart> lostStart_; // kept in settings_ as well
    QPointer<QMessageBox> offer_;
    std::unique_ptr<TunePanel> panel_;
};
