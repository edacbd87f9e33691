/*
 * Lets TForm1 write the parameters itself: boxes and labels are listed in SettingKey order, read
 * into a ServoParams and sent on the button's click. MarkParamBox() builds the command for a
 * single box to tint what would go out as 0. The click handler logs such values before the write
 * and counts acknowledgements after it.
 */
#include "app/form1.h"

#include <algorithm>
#include <iterator>

std::array<QLineEdit *, velmor::ParamCount - 1> TForm1::ParamBoxes() const
{
    // Position is the key: entry k supplies values[k] and is marked as SettingKey(k). An entry
    // left out would put a null pointer at the end, which ParamsFromBoxes() would dereference.
    return {EditP, EditI, EditD, Edit0, Edit1p, EditB, EditM, EditF, EditX, EditT};
}

std::array<QLabel *, velmor::ParamCount - 1> TForm1::ParamLabels() const
{
    return {LabelP, LabelI, LabelD, Label0, Label1p, Label5, LabelM, LabelF, Label2, Label3};
}

velmor::ServoParams TForm1::ParamsFromBoxes() const
{
    velmor::ServoParams params;
    const auto boxes = ParamBoxes();
    for (size_t k = 0; k < boxes.size(); ++k)
        params.values[k] = boxes[k]->text();
    // x2 is written exactly when its button is checked; otherwise x4.
    params.set(velmor::SettingKey::EncoderMode,
               Rb_x2->isChecked()   ? velmor::encoderModeText(velmor::EncoderMode::X2)
               : Rb_x4->isChecked() ? velmor::encoderModeText(velmor::EncoderMode::X4)
                                    : QString());
    return params;
}

void TForm1::MarkParamBox(size_t index)
{
    // What the controller would not want stays on the wire as the box's default (0), but the
    // operator sees it while it is so.
    QLineEdit *box = ParamBoxes()[index];
    const bool bad = !box->text().isEmpty() &&
                     velmor::buildParameterCommand(velmor::SettingKey(index), box->text(),
                                                   Ctl ? Ctl->groupSeparator() : QString())
                         .defaulted;
    // An unset property reads as false, so a box never marked returns here while its text is good;
    // palette and tooltip change only when the state flips.
    if (bad == box->property("notANumber").toBool())
        return;
    box->setProperty("notANumber", bad);
    QPalette palette;
    if (bad)
        palette.setColor(QPalette::Base, QColor(255, 205, 205));
    box->setPalette(palette);
    box->setToolTip(bad ? QStringLiteral("Not a number: Write EEPROM sends 0") : QString());
}

void TForm1::ButtonSendParamsClick()
{
    if (Ctl.closed())
        return;
    // Read once, since the boxes can change while the write processes events: notes, commands and
    // total must all refer to the same values.
    const velmor::ServoParams params = ParamsFromBoxes();
    if (Ctl->isOpen()) {
        const auto labels = ParamLabels();
        QStringList notes;
        for (velmor::SettingKey key :
             velmor::defaultedParameters(params.inputs(), Ctl->groupSeparator()))
            notes << QStringLiteral("%1 '%2' is not a number, sent 0")
                         .arg(labels[size_t(key)]->text(), params.value(key));
        if (!notes.isEmpty())
            MemoAppendLines({notes.join(QStringLiteral("; "))});
    }
    const velmor::WriteReport report = Ctl->writeParams(params);
    if (ReleaseIfClosed())
        return;
    if (!report.sent) {
        ShowNotice(ButtonSendParams, QStringLiteral("Not connected: nothing was written"));
        return;
    }
    const auto acknowledged =
        std::count_if(report.results.begin(), report.results.end(),
                      [](const velmor::CommandResult &r) { return r.acknowledged; });
    // The total counts the commands built from params, not the results, so a result that is absent
    // still shows as a shortfall.
    ShowNotice(ButtonSendParams, QStringLiteral("%1 of %2 commands acknowledged")
                                     .arg(acknowledged)
                                     .arg(velmor::paramCommands(params, Ctl->groupSeparator())
                                              .size()));
}
