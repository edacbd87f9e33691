#pragma once

#include "app/timer.h"
#include "features/controller_owner.h"
#include "features/runs.h"
#include "features/window_services.h"
#include "session/tuning_document.h"
#include "session/window_settings.h"

#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>

class AutoTuneFeature;
class ChartFeed;
class ChartSplitter;
class ConnectionFeature;
class ConsoleFeature;
class LiveMonitorFeature;
class ParamsFeature;
class QSettings;
class StepTestFeature;
class SuggestFeature;
class SuggestPanel;
class TLineSeries;
class Ui_TForm1;

namespace velmor {
enum class PortState;
}

/// The one window of the tool, a composer: each behaviour is a class of its own in features/
/// (console, connection, parameters, live monitor, step test, runs, suggestions, auto-tune)
/// that gets the controls it wires, the controller and the tuning document; the handlers
/// below keep their names and forward to them. A new behaviour is a new class in features/
/// and one line in FormCreate. The controls come from form1.ui (ui, under their names); the
/// charts' layout and scales are in charts/chart_layout.cpp, remembered settings in
/// app/settings.cpp.
///
/// All serial work runs on the GUI thread; every reply wait processes events, so handlers
/// nest. Closing the window inside a wait ends every running wait at its next pass; the
/// controller (port and command queue) is released once no wait uses it any more.
class TForm1 : public QMainWindow {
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

    using FileAction = RunsFeature::FileAction;
    using FileNameFunction = RunsFeature::FileNameFunction;
    /// Replaces the file dialogs (an empty name means the operator cancelled).
    void SetFileNameFunction(FileNameFunction ask);

    using SaveChoice = RunsFeature::SaveChoice;
    using SaveQuestion = RunsFeature::SaveQuestion;
    /// Replaces the Save / Discard / Cancel question asked before unsaved runs go.
    void SetSaveQuestion(SaveQuestion ask);
    velmor::TuningDocument &Document() { return FDoc; }
    QUndoStack &UndoStack() { return FDoc.undoStack(); }

    /// Runs panel geometry, in logical pixels.
    static constexpr int RunsPanelMinWidth = RunsFeature::PanelMinWidth;
    static constexpr int RunsPanelMargin = RunsFeature::PanelMargin;
    static constexpr int RunsPanelGap = RunsFeature::PanelGap;
    /// Lowest height of either chart that keeps its labels apart.
    static constexpr int ChartMinHeight = RunsFeature::ChartMinHeight;
    /// Beside the charts (a window too narrow for the panel above), the charts keep this.
    static constexpr int ChartsMinWidth = RunsFeature::ChartsMinWidth;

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
    SuggestPanel *OpenedSuggestPanel() const;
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

    // connection, parameters, live monitor
    void ScanSerialPorts();
    void PortStateChanged(velmor::PortState from, velmor::PortState to);
    /// Releases the controller once the window has closed and no wait runs any more; true
    /// when the window has closed.
    bool ReleaseIfClosed();
    void ReadSettings();
    void Timer1Timer();
    void SendAndReceive();

    // remembered settings (app/settings.cpp)
    void ApplySettings(const velmor::WindowSettings &u);
    void SaveSettings();
    /// The available area of the screen that shows most of `r`, or the primary screen's.
    QRect AvailableAreaFor(const QRect &r) const;
    /// Fits the window's size and place into the available area, within its minimum size.
    void FitToScreen();

    // messages
    /// A short notice next to a control, gone by itself: no modal box for what is only a cue.
    void ShowNotice(QWidget *anchor, const QString &text);
    /// The message box with a second, informative text; a replaced message function gets
    /// the first text only, as before.
    void ShowMessageWithDetail(const QString &text, const QString &detail);

    // charts (charts/chart_layout.cpp)
    void SetupChartLayout();
    void SetupChartAxesFromMF();
    void EditMChange();
    void EditFChange();

    std::unique_ptr<Ui_TForm1> ui; // the controls of form1.ui, under their names
    /// Owns the port (Ser), the command queue and the forward/reverse state.
    ControllerOwner Ctl;
    int32_t TimeIndex = 0;
    int32_t MaxPoints = 100;
    bool FTestAbort = false;
    ChartSplitter *SplitterCharts = nullptr; // owned by PanelCharts
    TTimer Timer1;
    TLineSeries *SeriesError = nullptr;  // owned by Error
    TLineSeries *SeriesOutput = nullptr; // owned by Output

    MessageFunction FShowMessage;
    bool FMessageReplaced = false;
    QString FLastNotice;
    std::optional<QRect> FAvailableArea; // set by tests instead of the screen's
    bool FShownOnce = false;
    std::unique_ptr<QSettings> FSettings; // where the window's settings are kept, if anywhere
    velmor::TuningDocument FDoc;          // the step runs of this session, with their undo stack
    WindowServices FServices;             // what the behaviours below share

    // The behaviours, after the document and controller they refer to: they go first.
    std::unique_ptr<ConsoleFeature> FConsole;
    std::unique_ptr<ChartFeed> FChartFeed;
    std::unique_ptr<ConnectionFeature> FConnection;
    std::unique_ptr<ParamsFeature> FParams;
    std::unique_ptr<LiveMonitorFeature> FLiveMonitor;
    std::unique_ptr<StepTestFeature> FStepTest;
    std::unique_ptr<RunsFeature> FRuns;
    std::unique_ptr<SuggestFeature> FSuggest; // near the end: its worker stops before the rest goes
    // Last, so that it goes before the document and controller its tuner refers to.
    std::unique_ptr<AutoTuneFeature> FAutoTune;
};
