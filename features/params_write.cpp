#include "app/form1.h"

#include <iterator>

velmor::ServoParams TForm1::ParamsFromBoxes() const
{
    velmor::ServoParams params;
    const QLineEdit *const boxes[] = {EditP, EditI, EditD, Edit0, Edit1p,
                                      EditB, EditM, EditF, EditX, EditT};
    for (size_t k = 0; k < std::size(boxes); ++k)
        params.values[k] = boxes[k]->text();
    // x2 is written exactly when its button is checked; otherwise x4.
    params.set(velmor::SettingKey::EncoderMode,
               Rb_x2->isChecked()   ? QStringLiteral("0")
               : Rb_x4->isChecked() ? QStringLiteral("1")
                                    : QString());
    return params;
}

void TForm1::ButtonSendParamsClick()
{
    if (FClosed)
        return;
    Ctl->writeParams(ParamsFromBoxes());
    ReleaseIfClosed();
}
