#pragma once

#include "features/window_services.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>

class ControllerOwner;
class QLineEdit;
class QMainWindow;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class RunsPanel;
class TChart;

namespace velmor {
class RecoveryFile;
class TuningDocument;
struct ServoParams;
} // namespace velmor

/// The runs panel and what it asks for: session files, CSV export, chart images, delete,
/// clear, undo, the overlays of the selected runs, the window title, the recovery copy and
/// its offer. The panel sits right of the console, or beside the charts in a narrow window.
class RunsFeature : public QObject {
public:
    /// Geometry, in logical pixels.
    static constexpr int PanelMinWidth = 280;
    static constexpr int PanelMargin = 6;
    static constexpr int PanelGap = 10;
    /// Lowest height of either chart that keeps its labels apart.
    static constexpr int ChartMinHeight = 120;
    /// Beside the charts (a window too narrow for the panel above), the charts keep this.
    static constexpr int ChartsMinWidth = 480;

    enum class FileAction { SaveSession, OpenSession, ExportCsv, SaveImage };
    using FileNameFunction =
        std::function<QString(QWidget *parent, FileAction action, const QString &suggestion)>;
    enum class SaveChoice { Save, Discard, Cancel };
    using SaveQuestion = std::function<SaveChoice(QWidget *parent, const QString &text)>;

    struct Widgets {
        QMainWindow *window;
        QWidget *panelTop, *panelCharts;
        QPlainTextEdit *console;
        QPushButton *clearConsole;
        TChart *error, *output;
        QLineEdit *maxOutput;
    };
    struct Hooks {
        std::function<void(int runNumber)> suggest;
        std::function<void()> autoTune;
        /// "Copy gains": the gain boxes take a run's gains.
        std::function<void(const velmor::ServoParams &params)> copyGains;
    };

    RunsFeature(Widgets widgets, ControllerOwner &ctl, velmor::TuningDocument &doc,
                WindowServices &services, Hooks hooks);
    ~RunsFeature() override;

    /// The panel, its dividers and actions; the window's minimum size from the charts'
    /// divider handle.
    void setUp(int chartsHandleWidth);
    RunsPanel *panel() const { return panel_; }
    /// Whether the panel sits beside the charts (a narrow window) instead of the console.
    bool besideCharts() const;
    void place();

    void setFileNameFunction(FileNameFunction ask) { askFileName_ = std::move(ask); }
    void setSaveQuestion(SaveQuestion ask) { askSave_ = std::move(ask); }
    const QString &lastFolder() const { return lastFolder_; }
    void setLastFolder(const QString &folder) { lastFolder_ = folder; }

    /// False (with a message) when the file is refused; the current runs then stay.
    bool openSessionFile(const QString &path);
    /// Save / Discard / Cancel when unsaved runs would be lost; true to go on.
    bool maySetRunsAside(const QString &what);

    /// Keeps the unsaved runs in this file; offers the runs a killed window left there.
    void useRecoveryFile(const QString &path);
    void answerRecoveryOffer(bool restore);
    /// The window closed cleanly: nothing is left to recover.
    void closedCleanly();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showOverlays();
    void showTitle();
    void copyGains(int runNumber);
    /// The file dialog, starting in the folder the last one ended in.
    QString askFileName(FileAction action, const QString &suggestion);
    void exportCsv(const QList<int> &numbers);
    /// Saves to the document's file, or asks for one; false when cancelled or failed.
    bool saveSession();
    void openSession();
    void clearRuns();
    void saveChartImage(TChart *chart);

    Widgets w_;
    ControllerOwner &ctl_;
    velmor::TuningDocument &doc_;
    WindowServices &services_;
    Hooks hooks_;
    FileNameFunction askFileName_;
    SaveQuestion askSave_;
    std::unique_ptr<velmor::RecoveryFile> recovery_; // the unsaved runs kept for after a crash
    RunsPanel *panel_ = nullptr;                     // owned by panelTop or panelCharts
    QRect consoleDesign_, clearDesign_; // where the form puts the console and its button
    QString plainTitle_;
    QString lastFolder_; // where the last file dialog ended
    QPointer<QMessageBox> recoveryOffer_;
};
