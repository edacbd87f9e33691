#include "app/form1.h"

#include <iterator>

void TForm1::ReadSettings()
{
    const velmor::ServoParams params = Ctl->readSettings();
    if (FClosed)
        return;
    // The edit box of each key, in the order of SettingKey.
    QLineEdit *const boxes[] = {EditP, EditI, EditD, Edit0, Edit1p,
                                EditB, EditM, EditF, EditX, EditT};
    static_assert(size_t(velmor::SettingKey::EncoderMode) == std::size(boxes));
    for (size_t k = 0; k < std::size(boxes); ++k)
        if (params.seen[k])
            boxes[k]->setText(params.values[k]);
    if (!params.hasSeen(velmor::SettingKey::EncoderMode))
        return;
    const QString &mode = params.value(velmor::SettingKey::EncoderMode);
    // Auto-exclusive buttons refuse to become both unchecked.
    Rb_x2->setAutoExclusive(false);
    Rb_x4->setAutoExclusive(false);
    Rb_x2->setChecked(mode == QLatin1String("0"));
    Rb_x4->setChecked(mode == QLatin1String("1"));
    Rb_x2->setAutoExclusive(true);
    Rb_x4->setAutoExclusive(true);
}
