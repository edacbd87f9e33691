#pragma once

#include "app/console_log.h"
#include "app/runs_panel.h"
#include "app/suggest_panel.h"
#include "app/tune_panel.h"
#include "app/timer.h"
#include "charts/chart_splitter.h"
#include "features/connection.h"
#include "features/controller_owner.h"
#include "features/window_services.h"
#include "serial/replywait.h"
#include "session/controller.h"
#include "session/recovery_file.h"
#include "session/window_settings.h"
#include "ui_form1.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

class QSettings;
class ChartSplitter;

/// The one window of the tool. Its handlers and private methods are spread over the
/// folders of their subsystems: app/ (start-up, console), features/ (connection, parameter
/// write, read-back, live monitoring, step test), charts/. The transactions themselves run
/// in velmor::Controller; the handlers read the boxes, call it and show the result.
///
/// All serial work runs on the GUI thread; every reply wait processes events, so handlers
/// nest. Closing the window inside a wait ends every running wait at its next pass; the
/// controller (port and command queue) is released once no wait uses it any more.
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

    enum class FileAction { SaveSession, OpenSession, ExportCsv, SaveImage };
    using FileNameFunction =
        std::function<QString(QWidget *parent, FileAction action, const QString &suggestion)>;
    /// Replaces the file dialogs (an empty name means the operator cancelled).
    void SetFileNameFunction(FileNameFunction ask);

    enum class SaveChoice { Save, Discard, Cancel };
    using SaveQuestion = std::function<SaveChoice(QWidget *parent, const QString &text)>;
    /// Replaces the Save / Discard / Cancel question asked before unsaved runs go.
    void SetSaveQuestion(SaveQuestion ask);
    velmor::TuningDocument &Document() { return FDoc; }
    QUndoStack &UndoStack() { return FDoc.undoStack(); }

    /// Runs panel geometry, in logical pixels.
    static constexpr int RunsPanelMinWidth = 280;
    static constexpr int RunsPanelMargin = 6;
    static constexpr int RunsPanelGap = 10;
    /// Lowest height of either chart that keeps its labels apart.
    static constexpr int ChartMinHeight = 120;
    /// Beside the charts (a window too narrow for the panel above), the charts keep this.
    static constexpr int ChartsMinWidth = 480;

    /// The screen area the window is fitted into, instead of its screen's (for tests).
    void SetAvailableArea(const QRect &area);
    /// Whether the runs panel sits beside the charts (a narrow window) instead of the console.
    bool RunsPanelBesideCharts() const;

    /// Remembered settings: loaded now over the defaults, saved when the window closes.
    void UseSettings(std::unique_ptr<QSettings> settings);
    velmor::WindowSettings CurrentSettings() const;

    /// Keeps the unsaved runs in this file after every change, so that a crash loses none.
    /// A file left by a killed window is offered for restoring (non-modal, default Restore);
    /// a damaged one is reported and kept aside. A save or a clean close removes it.
    void UseRecoveryFile(const QString &path);
    /// The restore offer, for tests: Restore or Discard of the runs found at start-up.
    void AnswerRecoveryOffer(bool restore);
    /// The offer made on connecting to a port whose tuning lost the device before its
    /// starting gains were back, for tests: Write back (true) or Forget.
    void AnswerLostTuningOffer(bool writeBack);

    /// The last short notice shown next to a button (for tests); empty for none.
    const QString &LastNotice() const { return FLastNotice; }

    /// Brings the runs of a session file into the runs panel; false (with a message) when
    /// the file is refused, the current runs then stay.
    bool OpenSessionFile(const QString &path);

    /// The "Suggest gains" panel for a run, replacing one open for another run.
    void OpenSuggestPanel(int runNumber);
    SuggestPanel *OpenedSuggestPanel() const { return FSuggestPanel.get(); }
    /// Shows the auto-tune panel (one per window), its step and prediv taken from the boxes
    /// unless a tuning runs.
    void OpenTunePanel();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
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
    void ScrollMemoToEnd();
    void MemoAppendLines(const QStringList &lines);

    // connection
    void ScanSerialPorts();
    void PortStateChanged(velmor::PortState from, velmor::PortState to);
    /// Releases the controller once the window has closed and no wait runs any more; true
    /// when the window has closed.
    bool ReleaseIfClosed();

    // features
    void ReadSettings();
    /// The parameter boxes and encoder buttons for the keys params has seen.
    void ShowParams(const velmor::ServoParams &params);
    velmor::ServoParams ParamsFromBoxes() const;
    /// The parameter boxes and their labels in the order of SettingKey.
    std::array<QLineEdit *, velmor::ParamCount - 1> ParamBoxes() const;
    std::array<QLabel *, velmor::ParamCount - 1> ParamLabels() const;
    void MarkParamBox(size_t index);
    void Timer1Timer();
    void SendAndReceive();
    /// One step test; a run of a repeated test carries its group. False when no run was
    /// kept (inputs refused, not connected, the window closed).
    bool RunStepTest(int repeatGroup = 0, int repeatIndex = 0, int repeatCount = 0);
    /// Up to `count` step tests with the same gains, as one group; Stop, a closed window or a
    /// lost port ends it after the current run.
    void RunRepeatedTests(int count);
    void PlotTestSample(const velmor::Sample &sample);
    void AdvanceTimeIndex();

    // remembered settings
    void ApplySettings(const velmor::WindowSettings &u);
    void SaveSettings();

    // runs panel, overlays and files
    void SetupRunsPanel();
    void PlaceRunsPanel();
    /// The available area of the screen that shows most of `r`, or the primary screen's.
    QRect AvailableAreaFor(const QRect &r) const;
    /// Fits the window's size and place into the available area, within its minimum size.
    void FitToScreen();
    void ShowOverlays();
    void ShowStepMarkers(int runNumber);
    void CopyGainsToBoxes(int runNumber);
    /// The file dialog, starting in the folder the last one ended in.
    QString AskFileName(FileAction action, const QString &suggestion);
    void DeleteRuns(const QList<int> &numbers);
    void ExportRunsCsv(const QList<int> &numbers);
    /// Saves to the document's file, or asks for one; false when cancelled or failed.
    bool SaveSession();
    void OpenSession();
    /// Save / Discard / Cancel when unsaved runs would be lost; true to go on.
    bool MaySetRunsAside(const QString &what);
    void ClearRuns();
    /// A short notice next to a control, gone by itself: no modal box for what is only a cue.
    void ShowNotice(QWidget *anchor, const QString &text);
    /// The message box with a second, informative text; a replaced message function gets
    /// the first text only, as before.
    void ShowMessageWithDetail(const QString &text, const QString &detail);
    void SaveChartImage(TChart *chart);

    // auto-tune
    /// For closeEvent: false while a tuning winds down (the panel closes the window again
    /// once the starting gains are back); true when the window may close.
    bool WindDownTuning();
    /// The device went away and a tuning's starting gains could not be written back.
    void RememberLostStart(const velmor::ServoParams &start);
    /// After a connect: offers the starting gains remembered for this port, if any.
    void OfferLostStart();
    void ForgetLostStart();

    // charts
    void SetupChartLayout();
    void SetupChartAxesFromMF();
    void EditMChange();
    void EditFChange();

    /// Owns the port (Ser), the command queue and the forward/reverse state.
    ControllerOwner Ctl;
    int32_t TimeIndex = 0;
    int32_t MaxPoints = 100;
    bool FTestAbort = false;
    bool FStopRepeats = false; // Stop was clicked during a repeated test
    ChartSplitter *SplitterCharts = nullptr; // owned by PanelCharts
    QRect FConsoleDesign, FClearDesign;       // where the form puts the console and its button
    TTimer Timer1;
    TLineSeries *SeriesError = nullptr;  // owned by Error
    TLineSeries *SeriesOutput = nullptr; // owned by Output

    std::unique_ptr<ConsoleLog> FConsole; // what MemoRaw shows, put in by batches
    MessageFunction FShowMessage;
    FileNameFunction FAskFileName;
    SaveQuestion FAskSave;
    bool FMessageReplaced = false;
    QString FLastFolder; // where the last file dialog ended
    QString FLastNotice;
    QPointer<QMessageBox> FRecoveryOffer;
    QPointer<QMessageBox> FLostStartOffer;
    std::optional<velmor::LostTuningStart> FLostStart; // kept in FSettings as well
    std::optional<QRect> FAvailableArea; // set by tests instead of the screen's
    bool FShownOnce = false;
    WindowServices FServices;
    std::unique_ptr<ConnectionFeature> FConnection;
    std::unique_ptr<QSettings> FSettings; // where the window's settings are kept, if anywhere
    velmor::TuningDocument FDoc;          // the step runs of this session, with their undo stack
    velmor::RecoveryFile FRecovery{FDoc}; // the unsaved runs kept for after a crash
    RunsPanel *FRunsPanel = nullptr;      // owned by PanelTop
    // Gains copied from a suggestion: the next runs made with them carry its prediction.
    std::optional<velmor::SuggestedGains> FSuggestedGains;
    std::unique_ptr<SuggestPanel> FSuggestPanel; // near the end: its worker stops before the rest goes
    // Last, so that it goes before the document and controller its tuner refers to.
    std::unique_ptr<TunePanel> FTunePanel;
};
