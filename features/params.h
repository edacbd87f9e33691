#pragma once

#include "features/window_services.h"
#include "session/servo_params.h"

#include <QObject>
#include <array>

class ControllerOwner;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

/// The parameter boxes: the read-back of the controller's settings into them, "Write EEPROM"
/// of the eleven parameters from them, a box the controller would not take marked.
class ParamsFeature : public QObject {
public:
    static constexpr size_t BoxCount = velmor::ParamCount - 1;
    /// Boxes and their labels in the order of SettingKey; the encoder mode is the buttons.
    struct Widgets {
        std::array<QLineEdit *, BoxCount> boxes;
        std::array<QLabel *, BoxCount> labels;
        QRadioButton *x2, *x4;
        QPushButton *write;
    };

    ParamsFeature(Widgets widgets, ControllerOwner &ctl, WindowServices &services);

    /// Marks the boxes as their texts change.
    void setUp();
    /// Reads the controller's settings into the boxes.
    void readSettings();
    /// The boxes and encoder buttons for the keys params has seen.
    void showParams(const velmor::ServoParams &params);
    velmor::ServoParams paramsFromBoxes() const;
    /// The gain boxes only: writing stays the operator's click.
    void setGains(const velmor::ServoParams &params);
    /// "Write EEPROM".
    void writeClick();
    const std::array<QLineEdit *, BoxCount> &boxes() const { return w_.boxes; }

private:
    void markBox(size_t index);

    Widgets w_;
    ControllerOwner &ctl_;
    WindowServices &services_;
};
