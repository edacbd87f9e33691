#include "features/connection.h"

#include "features/controller_owner.h"
#include "serial/connection.h"
#include "session/controller.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QStyle>
#include <algorithm>

namespace {

// An unplugged device is noticed within this, also while no transaction runs.
constexpr int PortWatchMs = 250;

// A path longer than its box shows its start while the box is not being edited, every
// character in the tooltip, and whole in the list.
void showPathStart(QComboBox &box)
{
    QLineEdit *edit = box.lineEdit();
    if (!edit)
        return;
    QObject::connect(edit, &QLineEdit::editingFinished, edit, [edit] { edit->home(false); });
    QObject::connect(&box, &QComboBox::currentTextChanged, edit, [&box, edit](const QString &text) {
        box.setToolTip(text);
        if (!edit->hasFocus())
            edit->home(false);
    });
    auto widenList = [&box] {
        int widest = 0;
        for (int i = 0; i < box.count(); ++i)
            widest = std::max(widest, box.fontMetrics().horizontalAdvance(box.itemText(i)));
        const int margin = 3 * box.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        box.view()->setMinimumWidth(widest + margin);
    };
    QObject::connect(box.model(), &QAbstractItemModel::rowsInserted, &box, widenList);
    QObject::connect(box.model(), &QAbstractItemModel::dataChanged, &box, widenList);
}

} // namespace

ConnectionFeature::ConnectionFeature(Widgets widgets, ControllerOwner &ctl,
                                     WindowServices &services, QObject *parent)
    : QObject(parent), w_(widgets), ctl_(ctl), services_(services)
{
    watch_.setInterval(PortWatchMs);
    connect(&watch_, &QTimer::timeout, this, &ConnectionFeature::checkPort);
}

void ConnectionFeature::setUp()
{
    w_.baud->addItems(QStringLiteral("9600,19200,38400,57600,115200").split(QLatin1Char(',')));
    w_.baud->setCurrentIndex(4);
    w_.data->addItems(QStringLiteral("7,8").split(QLatin1Char(',')));
    w_.data->setCurrentIndex(1);
    w_.parity->addItems(QStringLiteral("N,E,O").split(QLatin1Char(',')));
    w_.parity->setCurrentIndex(0);
    w_.stop->addItems(QStringLiteral("1,2").split(QLatin1Char(',')));
    w_.stop->setCurrentIndex(0);
    showPathStart(*w_.port);
    scanPorts();
}

void ConnectionFeature::scanPorts()
{
    w_.port->clear();
    // Each name is only tried: opened without raising DTR or touching its line settings, so
    // no device the operator did not pick is ever configured.
    for (int i = 1; i <= velmor::ScannedPortCount; ++i) {
        const QString name = QStringLiteral("COM%1").arg(i);
        if (velmor::probePort(name) == 0)
            w_.port->addItem(name);
    }
    // USB adapters and boards are listed from what the system reports, never opened here:
    // opening raises DTR, which resets many microcontroller boards.
    QStringList reported;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        reported.append(info.systemLocation());
    w_.port->addItems(velmor::systemPortPaths(reported));
    if (w_.port->count() > 0)
        w_.port->setCurrentIndex(0);
}

void ConnectionFeature::presetPort(const QString &name)
{
    w_.port->insertItem(0, name);
    w_.port->setCurrentIndex(0);
}

void ConnectionFeature::connectClick()
{
    if (ctl_.closed() || !ctl_)
        return;
    if (ctl_->isOpen()) {
        if (hooks_.disconnecting)
            hooks_.disconnecting();
        ctl_->close();
        return;
    }
    const velmor::LineSettings line =
        velmor::parseLineSettings(w_.baud->currentText(), w_.data->currentText(),
                                  w_.parity->currentText(), w_.stop->currentText());
    // The open's own failure is reported (2 missing, 13 no permission, 16 busy), not the
    // configure step's that follows it.
    if (const int err = ctl_->open(w_.port->currentText(), line)) {
        services_.messageWithDetail(
            QStringLiteral("Connection failed: Port open error: %1").arg(err),
            velmor::portOpenAdvice(err));
        return;
    }
    connectedPort_ = w_.port->currentText();
    services_.log({velmor::connectedLine(w_.port->currentText(), w_.baud->currentText(),
                                         w_.data->currentText(), w_.parity->currentText(),
                                         w_.stop->currentText())});
    if (hooks_.readBack)
        hooks_.readBack();
    if (ctl_.releaseIfClosed())
        return;
    // A Disconnect clicked during the read-back has already closed the port.
    ctl_->confirmConnected();
    if (hooks_.connected)
        hooks_.connected();
}

void ConnectionFeature::portStateChanged(velmor::PortState from, velmor::PortState to)
{
    // The caption and colour follow the controller's port state, the one place it is held.
    if (to == velmor::PortState::Connected) {
        w_.connect->setText(QStringLiteral("Disconnect"));
        QPalette green = w_.connect->palette();
        green.setColor(QPalette::ButtonText, QColor(0, 128, 0));
        w_.connect->setPalette(green);
    } else if (to == velmor::PortState::Closed) {
        w_.connect->setText(QStringLiteral("Connect"));
        w_.connect->setPalette(QPalette());
        if (from != velmor::PortState::Closed)
            services_.log({QStringLiteral("Disconnected")});
    }
}

void ConnectionFeature::startWatch()
{
    watch_.start();
}

void ConnectionFeature::stopWatch()
{
    watch_.stop();
}

void ConnectionFeature::checkPort()
{
    if (!ctl_.closed() && ctl_)
        ctl_->checkPortAlive();
}
