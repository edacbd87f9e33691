#include "app/form1.h"

#include "serial/protocol.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace {

// The form is laid out at 144 ppi; Qt works in logical pixels at 96 ppi and scales to the
// screen by itself.
constexpr double DesignScale = 96.0 / 144.0;
constexpr double MinFontPoints = 6.0;
constexpr int PushButtonPadding = 8;

QRect scaled(const QRect &r)
{
    return QRect(qRound(r.x() * DesignScale), qRound(r.y() * DesignScale),
                 qRound(r.width() * DesignScale), qRound(r.height() * DesignScale));
}

void showMessageBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmor"), text, QMessageBox::Ok, parent);
    box.exec();
}

TForm1::SaveChoice askSave(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Velmor"), text,
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Save);
    switch (box.exec()) {
    case QMessageBox::Save:
        return TForm1::SaveChoice::Save;
    case QMessageBox::Discard:
        return TForm1::SaveChoice::Discard;
    default:
        return TForm1::SaveChoice::Cancel;
    }
}

QString askFileName(QWidget *parent, TForm1::FileAction action, const QString &suggestion)
{
    switch (action) {
    case TForm1::FileAction::OpenSession:
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Open session"), suggestion,
                                            QStringLiteral("Velmor sessions (*.json)"));
    case TForm1::FileAction::SaveSession:
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Save session"), suggestion,
                                            QStringLiteral("Velmor sessions (*.json)"));
    case TForm1::FileAction::ExportCsv:
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Export CSV"), suggestion,
                                            QStringLiteral("CSV files (*.csv)"));
    case TForm1::FileAction::SaveImage:
        break;
    }
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Save image"), suggestion,
                                        QStringLiteral("PNG image (*.png);;PDF document (*.pdf)"));
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent), Ctl(velmor::steadyClock()), Timer1(500, true, this), FShowMessage(showMessageBox), FAskFileName(askFileName), FAskSave(askSave)
{
    setupUi(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    ScaleDesignGeometry();
    FitFontToDesign();
    SeriesError = &Error->Series();
    SeriesOutput = &Output->Series();
    for (QWidget *w : {static_cast<QWidget *>(LabelF), static_cast<QWidget *>(PanelTop),
                       static_cast<QWidget *>(PanelCharts)})
        w->installEventFilter(this);
    connect(&Timer1, &TTimer::Timer, this, &TForm1::Timer1Timer);
    FServices.message = [this](const QString &text) { FShowMessage(this, text); };
    FServices.messageWithDetail = [this](const QString &text, const QString &detail) {
        ShowMessageWithDetail(text, detail);
    };
    FServices.notice = [this](QWidget *anchor, const QString &text) { ShowNotice(anchor, text); };
    FServices.log = [this](const QStringList &lines) { MemoAppendLines(lines); };
    FServices.logAndScroll = [this](const QStringList &lines) {
        MemoAppendLines(lines);
        ScrollMemoToEnd();
    };
    FConnection = std::make_unique<ConnectionFeature>(
        ConnectionFeature::Widgets{ComboPort, ComboBaud, ComboData, ComboParity, ComboStop,
                                   ButtonConnect},
        Ctl, FServices);
    ConnectionFeature::Hooks connection;
    connection.readBack = [this] { ReadSettings(); };
    connection.connected = [this] { OfferLostStart(); };
    connection.disconnecting = [this] { Timer1.SetEnabled(false); };
    FConnection->setHooks(std::move(connection));
    MemoRaw->document()->setUndoRedoEnabled(false);
    FConsole = std::make_unique<ConsoleLog>(*MemoRaw);
    FormCreate();
}

TForm1::~TForm1()
{
    if (!Ctl.closed())
        FormClose();
    // The runs panel shows the document, a member that goes before the window's children do:
    // the panel goes first. The charts only read it when they redraw, which they no longer do.
    delete FRunsPanel;
    FRunsPanel = nullptr;
    for (TChart *chart : {Error, Output})
        chart->SetServoRateSource({});
}

void TForm1::SetMessageFunction(MessageFunction show)
{
    FShowMessage = std::move(show);
    FMessageReplaced = true;
}

void TForm1::ShowMessageWithDetail(const QString &text, const QString &detail)
{
    if (FMessageReplaced || detail.isEmpty()) {
        FShowMessage(this, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmor"), text, QMessageBox::Ok, this);
    box.setInformativeText(detail);
    box.exec();
}

void TForm1::ShowNotice(QWidget *anchor, const QString &text)
{
    FLastNotice = text;
    QToolTip::showText(anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height())), text,
                       anchor, QRect(), 4000);
}

void TForm1::SetFileNameFunction(FileNameFunction ask)
{
    FAskFileName = std::move(ask);
}

void TForm1::SetSaveQuestion(SaveQuestion ask)
{
    FAskSave = std::move(ask);
}

void TForm1::SetClock(velmor::MonotonicClock clock)
{
    Ctl.setClock(std::move(clock));
}

void TForm1::ScaleDesignGeometry()
{
    const QWidget *containers[] = {centralwidget, PanelTop,  PanelCharts,
                                   GroupParams,   GroupBox1, GroupBox2};
    for (const QWidget *container : containers)
        for (QWidget *child : container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->setGeometry(scaled(child->geometry()));
    setGeometry(scaled(geometry()));
}

void TForm1::FitFontToDesign()
{
    // The layout was designed around a narrower system font; shrink the window font until
    // every caption fits its designed box, so nothing is cut off on any platform.
    const auto controls = centralwidget->findChildren<QWidget *>();
    auto allFit = [&] {
        for (const QWidget *w : controls) {
            if (auto *button = qobject_cast<const QPushButton *>(w)) {
                // A push button's size hint has a minimum width; only the text must fit.
                const int text = button->fontMetrics().horizontalAdvance(button->text());
                if (text + PushButtonPadding > button->width())
                    return false;
            } else if ((qobject_cast<const QLabel *>(w) ||
                        qobject_cast<const QAbstractButton *>(w)) &&
                       w->sizeHint().width() > w->width()) {
                return false;
            }
        }
        return true;
    };
    // Check boxes and radio buttons have free room to their right: they grow instead.
    for (QWidget *w : controls)
        if (qobject_cast<QCheckBox *>(w) || qobject_cast<QRadioButton *>(w))
            w->resize(std::max(w->width(), w->sizeHint().width()), w->height());
    QFont f = font();
    if (f.pointSizeF() <= 0)
        return;
    while (!allFit() && f.pointSizeF() > MinFontPoints) {
        f.setPointSizeF(f.pointSizeF() - 0.5);
        setFont(f);
    }
}

void TForm1::FormCreate()
{
    velmor::Controller::Hooks hooks;
    hooks.pumpEvents = [] { QCoreApplication::processEvents(); };
    hooks.rawReceived = [this](const QByteArray &text) { LogRawChunk(text); };
    hooks.replyReceived = [this](const QByteArray &text) { LogReceived(text); };
    // Lines streamed in during a wait go in by batches; the rest at once.
    hooks.waitStarted = [this] { FConsole->setDeferring(true); };
    hooks.waitsEnded = [this] {
        FConsole->setDeferring(false);
        FConsole->flush();
    };
    hooks.portStateChanged = [this](velmor::PortState from, velmor::PortState to) {
        PortStateChanged(from, to);
    };
    Ctl.create().setHooks(std::move(hooks));
    TimeIndex = 0;
    MaxPoints = 100;
    FConnection->setUp();
    EditInterval->setText(QStringLiteral("250"));
    Timer1.SetEnabled(false);
    SeriesError->SetColor(QColor(255, 0, 0));
    SeriesOutput->SetColor(QColor(0, 0, 255));
    SetupChartLayout();
    connect(EditM, &QLineEdit::textChanged, this, &TForm1::EditMChange);
    connect(EditF, &QLineEdit::textChanged, this, &TForm1::EditFChange);
    SetupChartAxesFromMF();
    const auto boxes = ParamBoxes();
    for (size_t k = 0; k < boxes.size(); ++k)
        connect(boxes[k], &QLineEdit::textChanged, this, [this, k] { MarkParamBox(k); });
    SetupRunsPanel();
    // The designed size, on a screen that has room for it; else as much as the screen gives.
    FitToScreen();
    FConnection->startWatch();
}

void TForm1::FormClose()
{
    SaveSettings();
    Ctl.markClosed();
    FSuggestPanel.reset(); // stops its worker
    Timer1.SetEnabled(false);
    FConnection->stopWatch();
    // The tune panel's tuner refers to the controller, which may be released below.
    FTunePanel.reset();
    // The port is let go at once; the controller itself outlives any wait still running.
    Ctl.close();
}

bool TForm1::ReleaseIfClosed()
{
    return Ctl.releaseIfClosed();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A running tuning ends first: it stops after the current run, writes the starting gains
    // back, and the panel closes the window again.
    if (!Ctl.closed() && !WindDownTuning()) {
        event->ignore();
        return;
    }
    if (!Ctl.closed() && !MaySetRunsAside(QStringLiteral("The runs of this session are not saved. "
                                                     "Save them before closing?"))) {
        event->ignore();
        return;
    }
    if (!Ctl.closed()) {
        FormClose();
        // A clean close: nothing is left to recover (the operator saved or discarded).
        FRecovery.closedCleanly();
    }
    event->accept();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == PanelTop)
        PlaceRunsPanel();
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == LabelF)
            LabelFClick();
        else if (watched == PanelTop)
            PanelTopClick();
        else if (watched == PanelCharts)
            PanelChartsClick();
    }
    return QMainWindow::eventFilter(watched, event);
}

// Wired for completeness of the form; clicking these changes nothing.
void TForm1::LabelFClick() {}
void TForm1::PanelTopClick() {}
void TForm1::PanelChartsClick() {}
void TForm1::CB_auto_fw_rwChange() {}

void TForm1::ScanSerialPorts()
{
    FConnection->scanPorts();
}

void TForm1::PresetPort(const QString &name)
{
    FConnection->presetPort(name);
}

void TForm1::ButtonConnectClick()
{
    FConnection->connectClick();
}

void TForm1::PortStateChanged(velmor::PortState from, velmor::PortState to)
{
    if (FTunePanel && (to == velmor::PortState::Connected || to == velmor::PortState::Closed))
        FTunePanel->connectionChanged(to == velmor::PortState::Connected);
    FConnection->portStateChanged(from, to);
}
