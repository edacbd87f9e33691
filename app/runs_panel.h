#pragma once

#include "session/tuning_document.h"

#include <QAbstractTableModel>
#include <QWidget>

class QLineEdit;
class QMenu;
class QTableView;

/// The rows of the runs panel over the tuning document. Rows change only when a run is
/// added, removed or loaded, never per sample.
class RunsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit RunsModel(const velmor::TuningDocument &document, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    int numberAt(int row) const;
    int rowOf(int number) const;

private:
    const velmor::RunHistory &history() const { return document_.history(); }

    const velmor::TuningDocument &document_;
};

/// The tuning workbench's list of step runs, next to the console: one row per run with its
/// gains and metrics, a servo rate that turns cycles into milliseconds, a baseline every row
/// is compared with, and the rows to overlay on the charts. What to do with files and the
/// parameter boxes it leaves to the window, through its signals.
class RunsPanel : public QWidget {
    Q_OBJECT

public:
    RunsPanel(velmor::TuningDocument &document, QWidget *parent = nullptr);

    /// The selected runs, oldest first.
    QList<int> selectedRuns() const;
    void selectRuns(const QList<int> &numbers);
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
    void suggestGainsRequested(int number);
    /// Delete goes through the window, which can undo it.
    void deleteRequested(const QList<int> &numbers);
    void clearRequested();
    void exportCsvRequested(const QList<int> &numbers);
    void saveSessionRequested();
    void openSessionRequested();

private:
    void applyServoRate();
    void showServoRate();
    void runAdded(int number);
    void fitColumnsToRow(int row);

    velmor::TuningDocument &document_;
    RunsModel model_;
    QLineEdit *rate_;
    QTableView *table_;
};
