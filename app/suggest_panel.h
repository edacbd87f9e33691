#pragma once

#include "session/run_history.h"
#include "session/run_suggestion.h"

#include <QDialog>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

/// A window's size within a screen's available area: the contents' wish, cut down to the
/// area less the window frame, never below the contents' minimum unless the area is smaller.
QSize fitWindowSize(const QSize &wanted, const QSize &minimum, const QRect &available,
                    const QMargins &frame);

class QCustomPlot;
class QLabel;
class QProgressBar;
class QTableWidget;

/// "Suggest gains" for one run, in a window of its own beside the main one (non-modal):
/// the measured position with the identified model's, the loop's frequency response for
/// the run's and the recommended gains with their margins, the three candidates with their
/// predicted step tests, and what the law check found. Identification and design run on a
/// worker thread started by the constructor; closing the panel cancels it, and destroying
/// the panel stops and joins it.
class SuggestPanel : public QDialog {
    Q_OBJECT

public:
    SuggestPanel(const velmor::RunRecord &record, QWidget *parent);
    ~SuggestPanel() override;

    int runNumber() const { return number_; }
    /// True until the worker's result (or its cancellation) has been shown.
    bool isWorking() const { return working_; }
    /// The worker's result once shown; nullopt while working.
    const std::optional<velmor::GainSuggestion> &suggestion() const { return suggestion_; }
    /// Times in ms and ITAE in counts·s² once the servo rate is known (0: cycles).
    void setServoRateHz(double hz);
    /// Asks the worker to stop at its next progress report.
    void cancel() { cancel_ = true; }
    /// Sizes the panel to its contents within an available area (its screen's by default)
    /// and keeps it on that area.
    void fitToArea(const QRect &available);

    /// The candidate's gains as the boxes take them and its prediction for the next run.
    struct Copy {
        velmor::SuggestedGains gains;
        QString candidate;
    };

signals:
    /// The operator chose a candidate's gains for the parameter boxes.
    void copyRequested(const SuggestPanel::Copy &copy);
    /// The worker's result has been shown.
    void suggestionShown();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Result {
        velmor::GainSuggestion suggestion;
        /// The loop of the run's gains, and of the recommended (or else the conservative) ones.
        std::vector<velmor::FrequencyPoint> current, proposed;
    };
    void showProgress(double share);
    void showResult(Result result);
    void plotPosition(const velmor::Identification &id);
    void plotLoop(const Result &result);
    void fillTable(const velmor::GainSuggestion &s);
    void fitTableHeight();
    QRect availableArea() const;

    const int number_;
    const int32_t step_, prediv_;
    bool working_ = true;
    std::optional<velmor::GainSuggestion> suggestion_;
    double servoRateHz_ = 0;

    QLabel *status_;
    QProgressBar *progress_;
    QLabel *law_;
    QCustomPlot *position_;
    QCustomPlot *loop_;
    QTableWidget *table_;
    int tableWidth_ = 0; // every column whole, with the frame

    std::atomic<bool> cancel_{false};
    std::atomic<int> shownPercent_{-1}; // the last share posted, so that few are
    std::thread worker_;                // last: started once everything above exists
};
