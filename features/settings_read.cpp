#include "app/form1.h"

#include "serial/protocol.h"

void TForm1::ReadSettings()
{
    if (!Ser->InstanceActive())
        return;
    Ser->SendString(velmor::SettingsCommand + velmor::CommandTerminator);
    const QByteArray reply = WaitReply(velmor::SettingsWait);
    if (FClosed)
        return;
    for (const QByteArray &line : velmor::replyBodyLines(reply)) {
        const auto match = velmor::matchSettingsLine(line);
        if (!match)
            continue;
        const QString value = QString::fromUtf8(match->value);
        QLineEdit *target = nullptr;
        switch (match->key) {
        case velmor::SettingKey::P:
            target = EditP;
            break;
        case velmor::SettingKey::I:
            target = EditI;
            break;
        case velmor::SettingKey::D:
            target = EditD;
            break;
        case velmor::SettingKey::FF0:
            target = Edit0;
            break;
        case velmor::SettingKey::FF1:
            target = Edit1p;
            break;
        case velmor::SettingKey::Deadband:
            target = EditB;
            break;
        case velmor::SettingKey::MaxOutput:
            target = EditM;
            break;
        case velmor::SettingKey::MaxFault:
            target = EditF;
            break;
        case velmor::SettingKey::Multiplier:
            target = EditX;
            break;
        case velmor::SettingKey::Ticks:
            target = EditT;
            break;
        case velmor::SettingKey::EncoderMode:
            // Auto-exclusive buttons refuse to become both unchecked.
            Rb_x2->setAutoExclusive(false);
            Rb_x4->setAutoExclusive(false);
            Rb_x2->setChecked(value == QLatin1String("0"));
            Rb_x4->setChecked(value == QLatin1String("1"));
            Rb_x2->setAutoExclusive(true);
            Rb_x4->setAutoExclusive(true);
            break;
        }
        if (target)
            target->setText(value);
    }
}
