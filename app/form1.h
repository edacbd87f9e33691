#pragma once

#include "app/timer.h"
#include "serial/blockserial.h"
#include "serial/replywait.h"
#include "ui_form1.h"

#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>

class QSplitter;

/// The one window of the tool. Its handlers and private methods are spread over the
/// folders of their subsystems: app/ (start-up, console), features/ (connection,
/// transactions, parameter write, read-back, live monitoring, step test), charts/.
///
/// All serial work runs on the GUI thread; every reply wait pumps events, so handlers nest.
/// Closing the window inside a wait ends every running wait at its next pass; the port
/// object and the command queue are released once no wait uses them any more.
class TForm1 : public QMainWindow, private Ui_TForm1 {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    using MessageFunction = std::function<void(QWidget *parent, const QString &text)>;
    /// Replaces the modal message box (for instance to record the texts instead).
    void SetMessageFunction(MessageFunction show);
    /// Replaces the monotonic clock that every reply deadline reads.
    void SetClock(velmor::MonotonicClock clock);
    /// Puts a port name ahead of the scanned ports and selects it.
    void PresetPort(const QString &name);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void ButtonConnectClick();
    void ButtonSendParamsClick();
    void Clear_consolClick();
    void ButtonStartClick();
    void ButtonStopClick();
    void TestClick();
    void CB_auto_fw_rwChange();

private:
    // start-up and close
    void FormCreate();
    void FormClose();
    void ScaleDesignGeometry();
    void FitFontToDesign();
    void LabelFClick();
    void PanelTopClick();
    void PanelChartsClick();

    // console
    void LogRawChunk(const QByteArray &s);
    void LogReceived(const QByteArray &data);
    void LogSent(const QByteArray &cmd);
    void ScrollMemoToEnd();
    void MemoAppendLines(const QStringList &lines);
    void ConsoleChanged();
    void FlushConsole();

    // connection and transactions
    void ScanSerialPorts();
    void ShowDisconnected();
    QByteArray RecvStringL(int timeoutMs);
    void FlushWaitingLogged();
    QByteArray WaitReply(const velmor::ReplyWaitRule &rule,
                         const std::function<void(const QByteArray &)> &onLine = {});
    void ReleaseOwned();

    // features
    void ReadSettings();
    void SendNextPending();
    void AckReceived(const QString &cmd);
    void Timer1Timer();
    void SendAndReceive();
    void ProcessTestData();
    void RunStepTest();
    void AdvanceTimeIndex();

    // charts
    void SetupChartLayout();
    void SetupChartAxesFromMF();
    void EditMChange();
    void EditFChange();

    std::unique_ptr<velmor::TBlockSerial> Ser;
    int32_t TimeIndex = 0;
    int32_t MaxPoints = 100;
    std::unique_ptr<QStringList> PendingCommands;
    bool FwRwState = false;
    bool FTestAbort = false;
    QSplitter *SplitterCharts = nullptr; // owned by PanelCharts
    TTimer Timer1;
    TLineSeries *SeriesError = nullptr;  // owned by Error
    TLineSeries *SeriesOutput = nullptr; // owned by Output

    bool FClosed = false;
    bool FConnectedShown = false; // the button reads "Disconnect"
    int FWaitDepth = 0;
    bool FMemoHasLines = true; // the console starts with one empty line
    QStringList FMemoPending;  // console lines not yet in the memo
    bool FMemoScrollPending = false;
    QTimer FMemoRedraw; // flushes the console while a reply wait streams lines in
    velmor::MonotonicClock FClock;
    MessageFunction FShowMessage;
};
