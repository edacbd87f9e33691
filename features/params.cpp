/*
 * Moves parameter values between the edit boxes and the controller. readSettings() fills the boxes
 * from the device; writeClick() gathers a ServoParams from them, logs what will go out as 0, sends
 * it and reports the acknowledgements. One index serves boxes, labels, values and SettingKey
 * alike. Both exchanges can process events, so each checks for a closed window before it goes on.
 */
#include "features/params.h"

#include "features/controller_owner.h"
#include "session/controller.h"
#include "session/gain_vocabulary.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <tuple>

ParamsFeature::ParamsFeature(Widgets widgets, ControllerOwner &ctl, WindowServices &services)
    : w_(widgets), ctl_(ctl), services_(services)
{
}

void ParamsFeature::setUp()
{
    // The lambda holds k by value because it runs after the loop has ended. setText() in
    // showParams() and setGains() also emits textChanged when the text differs, so boxes filled by
    // code are marked too.
    for (size_t k = 0; k < w_.boxes.size(); ++k)
        connect(w_.boxes[k], &QLineEdit::textChanged, this, [this, k] { markBox(k); });
}

void ParamsFeature::readSettings()
{
    const velmor::ServoParams params = ctl_->readSettings();
    if (ctl_.closed())
        return;
    showParams(params);
}

void ParamsFeature::showParams(const velmor::ServoParams &params)
{
    // Ten boxes take keys 0 to 9 and the encoder mode is key 10, which lets k index boxes, seen
    // and values alike.
    static_assert(size_t(velmor::SettingKey::EncoderMode) == BoxCount);
    for (size_t k = 0; k < w_.boxes.size(); ++k)
        if (params.seen[k])
            w_.boxes[k]->setText(params.values[k]);
    if (!params.hasSeen(velmor::SettingKey::EncoderMode))
        return;
    const auto mode = velmor::encoderModeOfText(params.value(velmor::SettingKey::EncoderMode));
    // Auto-exclusive buttons refuse to become both unchecked.
    w_.x2->setAutoExclusive(false);
    w_.x4->setAutoExclusive(false);
    // A text that gives neither mode clears both buttons, and paramsFromBoxes() then yields an
    // empty encoder value.
    w_.x2->setChecked(mode == velmor::EncoderMode::X2);
    w_.x4->setChecked(mode == velmor::EncoderMode::X4);
    w_.x2->setAutoExclusive(true);
    w_.x4->setAutoExclusive(true);
}

velmor::ServoParams ParamsFeature::paramsFromBoxes() const
{
    velmor::ServoParams params;
    for (size_t k = 0; k < w_.boxes.size(); ++k)
        params.values[k] = w_.boxes[k]->text();
    // x2 is written exactly when its button is checked; otherwise x4.
    params.set(velmor::SettingKey::EncoderMode,
               w_.x2->isChecked()   ? velmor::encoderModeText(velmor::EncoderMode::X2)
               : w_.x4->isChecked() ? velmor::encoderModeText(velmor::EncoderMode::X4)
                                    : QString());
    return params;
}

void ParamsFeature::setGains(const velmor::ServoParams &params)
{
    for (velmor::SettingKey key : velmor::GainKeys)
        w_.boxes[size_t(key)]->setText(params.value(key));
}

void ParamsFeature::markBox(size_t index)
{
    // What the controller would not want stays on the wire as the box's default (0), but the
    // operator sees it while it is so.
    QLineEdit *box = w_.boxes[index];
    // An empty box stays unmarked even if its command would use the default. The separator is
    // empty while no controller exists.
    const bool bad = !box->text().isEmpty() &&
                     velmor::buildParameterCommand(velmor::SettingKey(index), box->text(),
                                                   ctl_ ? ctl_->groupSeparator() : QString())
                         .defaulted;
    if (bad == box->property("notANumber").toBool())
        return;
    box->setProperty("notANumber", bad);
    QPalette palette;
    if (bad)
        palette.setColor(QPalette::Base, QColor(255, 205, 205));
    box->setPalette(palette);
    box->setToolTip(bad ? QStringLiteral("Not a number: Write EEPROM sends 0") : QString());
}

void ParamsFeature::writeClick()
{
    if (ctl_.closed())
        return;
    const velmor::ServoParams params = paramsFromBoxes();
    if (ctl_->isOpen()) {
        QStringList notes;
        for (velmor::SettingKey key :
             velmor::defaultedParameters(params.inputs(), ctl_->groupSeparator()))
            notes << QStringLiteral("%1 '%2' is not a number, sent 0")
                         .arg(w_.labels[size_t(key)]->text(), params.value(key));
        if (!notes.isEmpty())
            services_.log({notes.join(QStringLiteral("; "))});
    }
    const velmor::WriteReport report = ctl_->writeParams(params);
    // The window may have closed during the write, and this call may then destroy the controller.
    // Nothing below may run in that case: the last notice still reads the separator through ctl_.
    if (ctl_.releaseIfClosed())
        return;
    if (!report.sent) {
        services_.notice(w_.write, QStringLiteral("Not connected: nothing was written"));
        return;
    }
    const auto acknowledged =
        std::count_if(report.results.begin(), report.results.end(),
                      [](const velmor::CommandResult &r) { return r.acknowledged; });
    services_.notice(w_.write,
                     QStringLiteral("%1 of %2 commands acknowledged")
                         .arg(acknowledged)
                         .arg(velmor::paramCommands(params, ctl_->groupSeparator()).size()));
}
