#include "app/form1.h"

#include "serial/connection.h"

#include <QSerialPortInfo>

void TForm1::ScanSerialPorts()
{
    ComboPort->clear();
    for (int i = 1; i <= velmor::ScannedPortCount; ++i) {
        const QString name = QStringLiteral("COM%1").arg(i);
        Ser->Connect(name);
        if (Ser->LastError == 0)
            ComboPort->addItem(name);
        Ser->CloseSocket();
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
    if (Ser->InstanceActive()) {
        Timer1.SetEnabled(false);
        Ser->CloseSocket();
        ShowDisconnected();
        return;
    }
    const velmor::LineSettings line =
        velmor::parseLineSettings(ComboBaud->currentText(), ComboData->currentText(),
                                  ComboParity->currentText(), ComboStop->currentText());
    Ser->Connect(ComboPort->currentText());
    // Configured even after a failed open: its error code is the one reported.
    Ser->Config(line.baudRate, line.dataBits, line.parity, line.stopCode, false, false);
    if (Ser->LastError != 0) {
        FShowMessage(this,
                     QStringLiteral("Connection failed: Port open error: %1").arg(Ser->LastError));
        return;
    }
    MemoAppendLines({velmor::connectedLine(ComboPort->currentText(), ComboBaud->currentText(),
                                           ComboData->currentText(), ComboParity->currentText(),
                                           ComboStop->currentText())});
    ReadSettings();
    // A Disconnect clicked during the read-back has already closed the port.
    if (FClosed || !Ser->InstanceActive())
        return;
    ButtonConnect->setText(QStringLiteral("Disconnect"));
    QPalette green = ButtonConnect->palette();
    green.setColor(QPalette::ButtonText, QColor(0, 128, 0));
    ButtonConnect->setPalette(green);
    FConnectedShown = true;
}

void TForm1::ShowDisconnected()
{
    FConnectedShown = false;
    ButtonConnect->setText(QStringLiteral("Connect"));
    ButtonConnect->setPalette(QPalette());
    MemoAppendLines({QStringLiteral("Disconnected")});
}
