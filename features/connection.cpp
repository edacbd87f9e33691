#include "app/form1.h"

#include "serial/connection.h"

#include <QSerialPortInfo>

void TForm1::ScanSerialPorts()
{
    ComboPort->clear();
    // Each name is only tried: opened without raising DTR or touching its line settings, so
    // no device the operator did not pick is ever configured.
    for (int i = 1; i <= velmor::ScannedPortCount; ++i) {
        const QString name = QStringLiteral("COM%1").arg(i);
        if (velmor::probePort(name) == 0)
            ComboPort->addItem(name);
    }
    // USB adapters and boards are listed from what the system reports, never opened here:
    // opening raises DTR, which resets many microcontroller boards.
    QStringList reported;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        reported.append(info.systemLocation());
    ComboPort->addItems(velmor::systemPortPaths(reported));
    if (ComboPort->count() > 0)
        ComboPort->setCurrentIndex(0);
}

void TForm1::PresetPort(const QString &name)
{
    ComboPort->insertItem(0, name);
    ComboPort->setCurrentIndex(0);
}

void TForm1::ButtonConnectClick()
{
    if (FClosed)
        return;
    if (Ctl->isOpen()) {
        Timer1.SetEnabled(false);
        Ctl->close();
        return;
    }
    const velmor::LineSettings line =
        velmor::parseLineSettings(ComboBaud->currentText(), ComboData->currentText(),
                                  ComboParity->currentText(), ComboStop->currentText());
    // The open's own failure is reported (2 missing, 13 no permission, 16 busy), not the
    // configure step's that follows it.
    if (const int err = Ctl->open(ComboPort->currentText(), line)) {
        ShowMessageWithDetail(QStringLiteral("Connection failed: Port open error: %1").arg(err),
                              velmor::portOpenAdvice(err));
        return;
    }
    FConnectedPort = ComboPort->currentText();
    MemoAppendLines({velmor::connectedLine(ComboPort->currentText(), ComboBaud->currentText(),
                                           ComboData->currentText(), ComboParity->currentText(),
                                           ComboStop->currentText())});
    ReadSettings();
    if (ReleaseIfClosed())
        return;
    // A Disconnect clicked during the read-back has already closed the port.
    Ctl->confirmConnected();
    OfferLostStart();
}

void TForm1::PortStateChanged(velmor::PortState from, velmor::PortState to)
{
    if (FTunePanel && (to == velmor::PortState::Connected || to == velmor::PortState::Closed))
        FTunePanel->connectionChanged(to == velmor::PortState::Connected);
    // The caption and colour follow the controller's port state, the one place it is held.
    if (to == velmor::PortState::Connected) {
        ButtonConnect->setText(QStringLiteral("Disconnect"));
        QPalette green = ButtonConnect->palette();
        green.setColor(QPalette::ButtonText, QColor(0, 128, 0));
        ButtonConnect->setPalette(green);
    } else if (to == velmor::PortState::Closed) {
        ButtonConnect->setText(QStringLiteral("Connect"));
        ButtonConnect->setPalette(QPalette());
        if (from != velmor::PortState::Closed)
            MemoAppendLines({QStringLiteral("Disconnected")});
    }
}

void TForm1::CheckPort()
{
    if (!FClosed && Ctl)
        Ctl->checkPortAlive();
}
