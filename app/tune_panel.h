#pragma once

#include "session/tuner.h"

#include <QWidget>
#include <array>
#include <functional>
#include <memory>

class QCustomPlot;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace velmor {
class TuningDocument;
}

/// What the panel says of a tuning that has ended: how it ended, whether a run beat the
/// starting gains, and once kept or restored, which gains the controller holds. Runs and ITAE
/// as the runs panel shows them (budget for their tags, the servo rate for the unit).
QString tuneOutcomeText(const velmor::TuneResult &result, int budget, double servoRateHz = 0);

/// A run's Source cell: "search, trial 4 run 2", "confirm 20, trial 4".
QString tuneRunSource(const velmor::TuneRun &run);
/// A run's Result cell: why it was rejected, the decision on its trial where this run made
/// it, or "accepted" (it held the bounds).
QString tuneRunVerdict(const velmor::TuneResult &result, const velmor::TuneRun &run);

/// The run tables' captions, units in parentheses, and what each column means (tooltips).
QStringList tuneColumnTitles();
QStringList tuneColumnDescriptions();
/// The gain bounds table's column captions ("min", "max") and their tooltips.
QStringList tuneBoundsColumnTitles();
QStringList tuneBoundsColumnDescriptions();

/// The auto-tune window: inputs, Start / Stop, progress, one row per run, an ITAE chart, and
/// at the end the choice between the best gains and the starting ones.
///
/// The tuner makes one step test per event-loop turn, so the window stays live; the
/// controller's waits process events meanwhile, which lets Stop and close arrive during a
/// run. They only ask: the run ends first, then the tuning ends and puts the starting gains
/// back. Closing the panel before a choice was made restores the starting gains too.
class TunePanel : public QWidget {
    Q_OBJECT

public:
    /// What the window does around the tuning; any may be left empty.
    struct Hooks {
        /// The first sample of a run is about to be plotted: the charts start over.
        std::function<void(int32_t prediv)> runStarting;
        std::function<void(const velmor::Sample &)> sample;
        /// A run is measured (and in the document when documentNumber > 0).
        std::function<void(const velmor::TuneRun &)> runDone;
        /// A tuning began (true) or ended (false): the window's own test and write wait.
        std::function<void(bool tuning)> tuningChanged;
        /// Keep or restore was written: the parameters the controller now holds.
        std::function<void(const velmor::ServoParams &)> gainsSettled;
        /// The device went away and the starting gains (given) could not be written back.
        std::function<void(const velmor::ServoParams &)> startLost;
    };

    TunePanel(velmor::Controller &controller, velmor::TuningDocument &document, Hooks hooks,
              QWidget *parent = nullptr);
    ~TunePanel() override;

    /// The port was connected (true) or closed. A new connection clears what an ended tuning
    /// showed; a close with the choice still open remembers the starting gains for the next
    /// connect to that port.
    void connectionChanged(bool connected);
    /// Sized to its contents within the screen's available area, and moved inside it.
    void fitToScreen();

    /// The step and prediv boxes' texts as defaults; ignored while a tuning runs.
    void setTestInputs(const QString &step, const QString &prediv);

    /// Starts a tuning with the panel's inputs; false (with a notice) when refused.
    bool start();
    /// Asks the tuning to end after the current run.
    void stop();
    /// Keep the best gains (true) or restore the starting ones.
    void finish(bool keep);

    /// A tuning runs (also between its runs).
    bool tuning() const;
    /// The tuning has ended and neither keep nor restore was chosen yet.
    bool undecided() const;
    /// For the window's close: true when the panel may go now (an undecided tuning has its
    /// starting gains back). Otherwise the tuning is stopped and readyToClose follows once
    /// it has ended and restored them.
    bool windDown();

    const velmor::Tuner *tuner() const { return tuner_.get(); }
    /// The last notice shown in the panel; empty for none.
    QString notice() const;

signals:
    /// windDown() returned false earlier and the tuning has wound down since.
    void readyToClose();
    /// next() returned false: the result is shown and the choice is open.
    void tuningEnded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildUi();
    std::optional<velmor::TunerSettings> settingsFromInputs();
    void scheduleNext();
    void nextRun();
    void runMeasured(const velmor::TuneRun &run);
    void showRuns();
    void tuningFinished();
    void afterCall();
    void showResult();
    void updateButtons();
    void setNotice(const QString &text);

    velmor::Controller &controller_;
    velmor::TuningDocument &document_;
    Hooks hooks_;
    std::unique_ptr<velmor::Tuner> tuner_;
    bool inCall_ = false;       // next() or finish() is on the stack
    bool newRun_ = false;       // the next sample is a run's first
    bool stopAsked_ = false;
    bool closeWhenDone_ = false;  // the panel was closed while busy
    bool windowWaiting_ = false;  // the window waits for readyToClose

    QLineEdit *step_ = nullptr;
    QLineEdit *prediv_ = nullptr;
    QSpinBox *budget_ = nullptr;
    QDoubleSpinBox *overshoot_ = nullptr;
    QDoubleSpinBox *clamp_ = nullptr;
    std::array<QLineEdit *, velmor::GainCount> min_{}, max_{};
    QPushButton *start_ = nullptr;
    QPushButton *stopButton_ = nullptr;
    QPushButton *keep_ = nullptr;
    QPushButton *restore_ = nullptr;
    QPushButton *close_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QLabel *notice_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QLabel *best_ = nullptr;
    QLabel *writes_ = nullptr;
    QCustomPlot *chart_ = nullptr;
    QTableWidget *runs_ = nullptr;
    QTableWidget *result_ = nullptr;
    QLabel *outcome_ = nullptr;
};
