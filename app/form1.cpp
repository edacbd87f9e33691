/*
 * Builds the window, connects the behaviour classes to its controls and passes clicks, timer ticks
 * and controller callbacks on to them. The constructor scales the designed layout and fits the
 * font, then FormCreate builds the behaviours in the order they need each other, hooks them to the
 * controller and fills in the defaults. The behaviours share the controller owner Ctl, the
 * document FDoc and the callbacks in FServices. Closing runs through closeEvent, which can refuse,
 * and then FormClose, which stops the sources of activity before it closes the controller.
 */
#include "app/form1.h"

#include "app/runs_panel.h"
#include "charts/chart.h"
#include "charts/chart_splitter.h"
#include "features/auto_tune.h"
#include "features/chart_feed.h"
#include "features/connection.h"
#include "features/console.h"
#include "features/live_monitor.h"
#include "features/params.h"
#include "features/step_test.h"
#include "features/suggest.h"
#include "session/controller.h"
#include "session/gain_vocabulary.h"
#include "session/run_suggestion.h"
#include "ui_form1.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QToolTip>
#include <algorithm>

namespace {

// The form is laid out at 144 ppi; Qt works in logical pixels at 96 ppi and scales to the
// screen by itself.
constexpr double DesignScale = 96.0 / 144.0;
// In points. FitFontToDesign tests the size before it subtracts half a point, so a font that
// starts at 8.25 can pass 6.25 and end at 5.75.
constexpr double MinFontPoints = 6.0;
// In logical pixels, for both sides of the caption together: a caption 60 wide needs a button at
// least 68 wide.
constexpr int PushButtonPadding = 8;

// Each number is rounded by itself, so the right edge can land a pixel off: x 10 and width 100
// become 7 and 67, an edge at 74, while 110 scaled alone gives 73.
QRect scaled(const QRect &r)
{
    return QRect(qRound(r.x() * DesignScale), qRound(r.y() * DesignScale),
                 qRound(r.width() * DesignScale), qRound(r.height() * DesignScale));
}

// The default of FShowMessage. exec() returns after the box is gone, and its own event loop goes
// on delivering timer and other events to the window meanwhile.
void showMessageBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmor"), text, QMessageBox::Ok, parent);
    box.exec();
}

// The default answer to RunsFeature's save question. Whatever is neither Save nor Discard counts
// as Cancel, including Escape, so a dismissed box loses no runs.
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

// The default file dialog; it returns an empty string when the operator cancels. SaveImage leaves
// the switch for the return at the end, which gives the function a value on each path.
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

// The order of the steps matters: the controls must exist before they are scaled, the font is
// fitted against the scaled boxes, and FormCreate uses the two series pointers to set the line
// colours.
TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_TForm1>()), Ctl(velmor::steadyClock()),
      Timer1(500, true, this), FShowMessage(showMessageBox)
{
    ui->setupUi(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    ScaleDesignGeometry();
    FitFontToDesign();
    SeriesError = &ui->Error->Series();
    SeriesOutput = &ui->Output->Series();
    // These three get their clicks through eventFilter, which turns a mouse release on one of them
    // into a call of its handler.
    for (QWidget *w : {static_cast<QWidget *>(ui->LabelF), static_cast<QWidget *>(ui->PanelTop),
                       static_cast<QWidget *>(ui->PanelCharts)})
        w->installEventFilter(this);
    connect(&Timer1, &TTimer::Timer, this, &TForm1::Timer1Timer);
    FormCreate();
}

TForm1::~TForm1()
{
    // A window destroyed without a close event still goes through FormClose here; after a normal
    // close Ctl reports closed and the work is not done twice.
    if (!Ctl.closed())
        FormClose();
}

void TForm1::SetMessageFunction(MessageFunction show)
{
    FShowMessage = std::move(show);
    // Makes ShowMessageWithDetail use the replacement as well, instead of opening a box of its
    // own.
    FMessageReplaced = true;
}

void TForm1::ShowMessageWithDetail(const QString &text, const QString &detail)
{
    if (FMessageReplaced || detail.isEmpty()) {
        FShowMessage(this, text);
        return;
    }
    // Built here because a MessageFunction takes a single text and has no place for the detail.
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Velmor"), text, QMessageBox::Ok, this);
    box.setInformativeText(detail);
    box.exec();
}

void TForm1::ShowNotice(QWidget *anchor, const QString &text)
{
    FLastNotice = text;
    // The notice hangs below the middle of its control: for an anchor 80 by 25 the local point is
    // (40, 25), mapped to the screen. It disappears after 4000 ms.
    QToolTip::showText(anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height())), text,
                       anchor, QRect(), 4000);
}

void TForm1::SetFileNameFunction(FileNameFunction ask)
{
    // FRuns exists once the constructor has run FormCreate, so this replaces the askFileName set
    // there.
    FRuns->setFileNameFunction(std::move(ask));
}

void TForm1::SetSaveQuestion(SaveQuestion ask)
{
    FRuns->setSaveQuestion(std::move(ask));
}

void TForm1::SetClock(velmor::MonotonicClock clock)
{
    Ctl.setClock(std::move(clock));
}

// Takes the direct children of each listed container. A recursive search would reach a nested
// control once per listed ancestor and shrink it again, to 4/9 instead of 2/3. A new container in
// the form needs an entry in this list, or its children keep their design size.
void TForm1::ScaleDesignGeometry()
{
    const QWidget *containers[] = {ui->centralwidget, ui->PanelTop,  ui->PanelCharts,
                                   ui->GroupParams,   ui->GroupBox1, ui->GroupBox2};
    for (const QWidget *container : containers)
        for (QWidget *child : container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->setGeometry(scaled(child->geometry()));
    setGeometry(scaled(geometry()));
}

// Check boxes and radio buttons are widened first, at the starting font, so that they do not force
// the font down for everything else. Then the window font shrinks until the remaining captions
// fit.
void TForm1::FitFontToDesign()
{
    // The layout was designed around a narrower system font; shrink the window font until
    // every caption fits its designed box, so nothing is cut off on any platform.
    const auto controls = ui->centralwidget->findChildren<QWidget *>();
    // Reads the widgets' current fonts on each call, so the loop below sees the effect of its last
    // setFont.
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
    // Qt reports -1 for a font sized in pixels; there is no point size to reduce then.
    if (f.pointSizeF() <= 0)
        return;
    // Setting the window's font passes it on to the child controls that have no size of their own.
    // If the captions still do not fit at the lower limit, the loop ends and leaves them as they
    // are.
    while (!allFit() && f.pointSizeF() > MinFontPoints) {
        f.setPointSizeF(f.pointSizeF() - 0.5);
        setFont(f);
    }
}

// The services are filled before a behaviour receives them, and FChartFeed and FParams are built
// before the behaviours that take them by dereferenced pointer. Moving one of those lines up would
// dereference a null pointer.
void TForm1::FormCreate()
{
    // What the behaviours share: messages, notices and the console.
    FServices.message = [this](const QString &text) { FShowMessage(this, text); };
    // The lambdas look up FShowMessage and the other members when they are called, so a function
    // set later through SetMessageFunction takes effect here too.
    FServices.messageWithDetail = [this](const QString &text, const QString &detail) {
        ShowMessageWithDetail(text, detail);
    };
    FServices.notice = [this](QWidget *anchor, const QString &text) { ShowNotice(anchor, text); };
    FServices.log = [this](const QStringList &lines) { MemoAppendLines(lines); };
    FServices.logAndScroll = [this](const QStringList &lines) {
        MemoAppendLines(lines);
        ScrollMemoToEnd();
    };
    const Ui_TForm1 &u = *ui;

    // The behaviours, each with the controls it wires.
    FConsole = std::make_unique<ConsoleFeature>(ConsoleFeature::Widgets{u.MemoRaw, u.CB_LogAll});
    FChartFeed = std::make_unique<ChartFeed>(*u.Error, *u.Output, TimeIndex, MaxPoints, FDoc);
    FConnection = std::make_unique<ConnectionFeature>(
        ConnectionFeature::Widgets{u.ComboPort, u.ComboBaud, u.ComboData, u.ComboParity,
                                   u.ComboStop, u.ButtonConnect},
        Ctl, FServices);
    FParams = std::make_unique<ParamsFeature>(
        ParamsFeature::Widgets{{u.EditP, u.EditI, u.EditD, u.Edit0, u.Edit1p, u.EditB, u.EditM,
                                u.EditF, u.EditX, u.EditT},
                               {u.LabelP, u.LabelI, u.LabelD, u.Label0, u.Label1p, u.Label5,
                                u.LabelM, u.LabelF, u.Label2, u.Label3},
                               u.Rb_x2,
                               u.Rb_x4,
                               u.ButtonSendParams},
        Ctl, FServices);
    FLiveMonitor = std::make_unique<LiveMonitorFeature>(
        LiveMonitorFeature::Widgets{u.EditInterval, u.ButtonStart}, Timer1, FTestAbort, *FChartFeed,
        Ctl, FServices);
    FStepTest = std::make_unique<StepTestFeature>(
        StepTestFeature::Widgets{u.Test, u.SpinRepeats, u.Step, u.Prediv, u.CB_auto_fw_rw},
        *FParams, *FChartFeed, Ctl, FDoc, FServices);
    // These hooks lead to FSuggest and FAutoTune, which are built further down. The pointers are
    // read when a hook is called, so no hook may fire before both exist.
    FRuns = std::make_unique<RunsFeature>(
        RunsFeature::Widgets{this, u.PanelTop, u.PanelCharts, u.MemoRaw, u.Clear_consol, u.Error,
                             u.Output, u.EditM},
        Ctl, FDoc, FServices,
        RunsFeature::Hooks{
            [this](int number) { OpenSuggestPanel(number); }, [this] { OpenTunePanel(); },
            [this](const velmor::ServoParams &params) { FParams->setGains(params); }});
    FRuns->setFileNameFunction(askFileName);
    FRuns->setSaveQuestion(askSave);
    FSuggest = std::make_unique<SuggestFeature>(
        this, FDoc, FServices, [this](const velmor::SuggestedGains &gains) {
            // The boxes only: writing stays the operator's click.
            const auto &boxes = FParams->boxes();
            // Gain k goes into the box at the position of its SettingKey, so boxes() must follow
            // the order of SettingKey, and texts may hold no more entries than GainKeys.
            for (size_t k = 0; k < gains.texts.size(); ++k)
                boxes[size_t(velmor::GainKeys[k])]->setText(gains.texts[k]);
            FStepTest->carryPrediction(gains);
        });
    // The close hook finishes a close that closeEvent put off because a tuning was still running.
    FAutoTune = std::make_unique<AutoTuneFeature>(
        this, AutoTuneFeature::Widgets{u.Test, u.ButtonSendParams, u.Step, u.Prediv}, Ctl, FDoc,
        *FChartFeed, *FParams, FServices,
        AutoTuneFeature::Hooks{[this] { return FConnection->connectedPort(); },
                               [this] { close(); }});
    ConnectionFeature::Hooks connection;
    connection.readBack = [this] { ReadSettings(); };
    connection.connected = [this] { FAutoTune->offerLostStart(); };
    // Timer1 drives the live monitor; stopping it here keeps ticks from asking for data on a port
    // that is being closed.
    connection.disconnecting = [this] { Timer1.SetEnabled(false); };
    FConnection->setHooks(std::move(connection));

    velmor::Controller::Hooks hooks;
    // Keeps the window responsive during a reply wait. It also means that another click or tick
    // can run in the middle of a handler that is waiting.
    hooks.pumpEvents = [] { QCoreApplication::processEvents(); };
    hooks.rawReceived = [this](const QByteArray &text) { LogRawChunk(text); };
    hooks.replyReceived = [this](const QByteArray &text) { LogReceived(text); };
    hooks.waitStarted = [this] { FConsole->waitStarted(); };
    hooks.waitsEnded = [this] { FConsole->waitsEnded(); };
    hooks.portStateChanged = [this](velmor::PortState from, velmor::PortState to) {
        PortStateChanged(from, to);
    };
    // The behaviours above were handed the owner Ctl, not the controller itself, which is why they
    // could be built before this call.
    Ctl.create().setHooks(std::move(hooks));
    TimeIndex = 0;
    MaxPoints = 100;
    FConnection->setUp();
    u.EditInterval->setText(QStringLiteral("250"));
    Timer1.SetEnabled(false);
    SeriesError->SetColor(QColor(255, 0, 0));
    SeriesOutput->SetColor(QColor(0, 0, 255));
    SetupChartLayout();
    // textChanged fires for text set by code as well as for typing, so from here on filling either
    // box also runs its handler.
    connect(u.EditM, &QLineEdit::textChanged, this, &TForm1::EditMChange);
    connect(u.EditF, &QLineEdit::textChanged, this, &TForm1::EditFChange);
    SetupChartAxesFromMF();
    FParams->setUp();
    // SplitterCharts starts as null, so this line has to stay after SetupChartLayout.
    FRuns->setUp(SplitterCharts->handleWidth());
    // The designed size, on a screen that has room for it; else as much as the screen gives.
    FitToScreen();
    // Comes last, so that what the watch reports finds the behaviours, hooks and charts in place.
    FConnection->startWatch();
}

void TForm1::FormClose()
{
    SaveSettings();
    // From here closed() is true: OpenSuggestPanel and OpenTunePanel do nothing, and a further
    // close event is accepted without questions. It is set before the behaviours are stopped, so
    // nothing reopens in between.
    Ctl.markClosed();
    FSuggest->close(); // stops its worker
    Timer1.SetEnabled(false);
    FConnection->stopWatch();
    // The tune panel's tuner refers to the controller, which may be released below.
    FAutoTune->close();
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
    if (!Ctl.closed() && !FAutoTune->windDown()) {
        event->ignore();
        return;
    }
    if (!Ctl.closed() &&
        !FRuns->maySetRunsAside(QStringLiteral("The runs of this session are not saved. "
                                               "Save them before closing?"))) {
        event->ignore();
        return;
    }
    if (!Ctl.closed()) {
        FormClose();
        // A clean close: nothing is left to recover (the operator saved or discarded).
        FRuns->closedCleanly();
    }
    event->accept();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    // Watches without consuming: the event still goes on to the base class. The button is not
    // checked, so a release of the right button counts as a click too.
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == ui->LabelF)
            LabelFClick();
        else if (watched == ui->PanelTop)
            PanelTopClick();
        else if (watched == ui->PanelCharts)
            PanelChartsClick();
    }
    return QMainWindow::eventFilter(watched, event);
}

// Wired for completeness of the form; clicking these changes nothing.
void TForm1::LabelFClick() {}
void TForm1::PanelTopClick() {}
void TForm1::PanelChartsClick() {}
void TForm1::CB_auto_fw_rwChange() {}

// The handlers keep their names and forward to the behaviour that owns them.

void TForm1::MemoAppendLines(const QStringList &lines)
{
    FConsole->append(lines);
}

void TForm1::LogRawChunk(const QByteArray &s)
{
    FConsole->logRawChunk(s);
}

void TForm1::LogReceived(const QByteArray &data)
{
    FConsole->logReceived(data);
}

void TForm1::ScrollMemoToEnd()
{
    FConsole->scrollToEnd();
}

void TForm1::Clear_consolClick()
{
    FConsole->clear();
}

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
    // FAutoTune hears of two states, Connected as true and Closed as false, and hears of them
    // before FConnection does. Other states go to FConnection alone.
    if (to == velmor::PortState::Connected || to == velmor::PortState::Closed)
        FAutoTune->connectionChanged(to == velmor::PortState::Connected);
    FConnection->portStateChanged(from, to);
}

void TForm1::ReadSettings()
{
    FParams->readSettings();
}

void TForm1::ButtonSendParamsClick()
{
    FParams->writeClick();
}

void TForm1::ButtonStartClick()
{
    FLiveMonitor->startClick();
}

void TForm1::ButtonStopClick()
{
    // One button ends both activities, the live monitor and a series of repeated step tests.
    FLiveMonitor->stopClick();
    FStepTest->stopRepeats();
}

void TForm1::Timer1Timer()
{
    FLiveMonitor->tick();
}

void TForm1::SendAndReceive()
{
    FLiveMonitor->sendAndReceive();
}

void TForm1::TestClick()
{
    FStepTest->testClick();
}

bool TForm1::RunsPanelBesideCharts() const
{
    // FRuns is null until FormCreate has built it; a question asked earlier gets false.
    return FRuns && FRuns->besideCharts();
}

void TForm1::UseRecoveryFile(const QString &path)
{
    FRuns->useRecoveryFile(path);
}

void TForm1::AnswerRecoveryOffer(bool restore)
{
    FRuns->answerRecoveryOffer(restore);
}

bool TForm1::OpenSessionFile(const QString &path)
{
    return FRuns->openSessionFile(path);
}

void TForm1::OpenSuggestPanel(int runNumber)
{
    // FormClose has already shut the suggestions down, so a late request, for instance from the
    // runs panel, is dropped.
    if (!Ctl.closed())
        FSuggest->open(runNumber);
}

SuggestPanel *TForm1::OpenedSuggestPanel() const
{
    return FSuggest->panel();
}

void TForm1::OpenTunePanel()
{
    // A tuner started after the close would refer to a controller that may already be released.
    if (!Ctl.closed())
        FAutoTune->open();
}

void TForm1::AnswerLostTuningOffer(bool writeBack)
{
    FAutoTune->answerLostStartOffer(writeBack);
}
