#include "app/form1.h"

#include "serial/protocol.h"

#include <iterator>

void TForm1::ReadSettings()
{
    if (!Ser->InstanceActive())
        return;
    Ser->SendString(velmor::SettingsCommand + velmor::CommandTerminator);
    const QByteArray reply = WaitReply(velmor::SettingsWait);
    if (FClosed)
        return;
    // The edit box of each key, in the order of SettingKey.
    QLineEdit *const boxes[] = {EditP, EditI, EditD, Edit0, Edit1p,
                                EditB, EditM, EditF, EditX, EditT};
    static_assert(size_t(velmor::SettingKey::EncoderMode) == std::size(boxes));
    for (const QByteArray &line : velmor::replyBodyLines(reply)) {
        const auto match = velmor::matchSettingsLine(line);
        if (!match)
            continue;
        const QString value = QString::fromUtf8(match->value);
        if (match->key != velmor::SettingKey::EncoderMode) {
            boxes[int(match->key)]->setText(value);
            continue;
        }
        // Auto-exclusive buttons refuse to become both unchecked.
        Rb_x2->setAutoExclusive(false);
        Rb_x4->setAutoExclusive(false);
        Rb_x2->setChecked(value == QLatin1String("0"));
        Rb_x4->setChecked(value == QLatin1String("1"));
        Rb_x2->setAutoExclusive(true);
        Rb_x4->setAutoExclusive(true);
    }
}
