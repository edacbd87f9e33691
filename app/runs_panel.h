#pragma once

#include "session/run_history.h"

#include <QAbstractTableModel>
#include <QWidget>

class QLineEdit;
class QMenu;
class QTableView;

/// The rows of the runs panel over a RunHistory. Rows change only when a run is added,
/// removed or loaded, never per sample.
class RunsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit RunsModel(velmor::RunHistory &history, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    /// Call around changes of the history.
    void beginChange() { beginResetModel(); }
    void endChange() { endResetModel(); }
    /// After RunHistory::add: inserts the last row (and drops the first if the history did).
    void runAdded(int sizeBefore);

    int numberAt(int row) const;
    int rowOf(int number) const;

private:
    velmor::RunHistory &history_;
};

/// The tuning workbench's list of step runs, next to the console: one row per run with its
/// gains and metrics, a servo rate that turns cycles into milliseconds, a baseline every row
/// is compared with, and the rows to overlay on the charts. What to do with files and the
/// parameter boxes it leaves to the window, through its signals.
class RunsPanel : public QWidget {
    Q_OBJECT

public:
    RunsPanel(velmor::RunHistory &history, QWidget *parent = nullptr);

    /// Adds the run as a new row; returns its number.
    int addRun(velmor::StepRun run);
    /// Replaces every run (a session opened).
    void replaceHistory(velmor::RunHistory history);

    /// The selected runs, oldest first.
    QList<int> selectedRuns() const;
    void selectRuns(const QList<int> &numbers);
    void setBaseline(std::optional<int> number);
    void deleteRuns(const QList<int> &numbers);
    /// The servo rate box's text (remembered for the session; settings may restore it).
    QString servoRateText() const;
    void setServoRateText(const QString &text);

    QTableView *table() const { return table_; }
    RunsModel &model() { return model_; }
    /// The row menu for the selected rows (also used by tests).
    QMenu *createRowMenu(QWidget *parent);

signals:
    /// The selection or the runs changed: overlays are to be redrawn.
    void overlaysChanged();
    void copyGainsRequested(int number);
    void exportCsvRequested(const QList<int> &numbers);
    void saveSessionRequested();
    void openSessionRequested();

private:
    void applyServoRate();
    void fitColumnsToRow(int row);

    velmor::RunHistory &history_;
    RunsModel model_;
    QLineEdit *rate_;
    QTableView *table_;
};
