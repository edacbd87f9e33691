#pragma once

#include "app/run_cells.h"
#include "session/tuning_document.h"

#include <QAbstractTableModel>
#include <QSet>
#include <QWidget>
#include <array>
#include <optional>

class QLineEdit;
class QMenu;
class QTableView;

/// The rows of the runs panel over the tuning document. Rows change only when a run is
/// added, removed or loaded, never per sample.
class RunsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    /// The Gains cell's items as a QStringList, for shortening by whole items.
    static constexpr int GainItemsRole = Qt::UserRole + 1;

    explicit RunsModel(const velmor::TuningDocument &document, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    /// The run of a row; a group row's first run.
    int numberAt(int row) const;
    /// The row of a run: its own, or its group's while the group is folded; -1 for none.
    int rowOf(int number) const;
    /// The runs a row stands for: its run, or every run of its group.
    QList<int> runsAt(int row) const;
    bool isGroupRow(int row) const;
    /// A group row's runs show below it while it is expanded (groups start folded).
    bool isExpanded(int row) const;
    void setExpanded(int row, bool expanded);

private:
    const velmor::RunHistory &history() const { return document_.history(); }
    void rebuildRows();
    void rebuildIndices();
    /// The rows again, told to views as inserted or removed rows where that is all it is.
    void updateRows();

    const velmor::TuningDocument &document_;
    QList<velmor::RunRow> rows_;
    QList<int> indices_; // each row's run in the history
    QSet<int> expanded_; // groups whose runs are shown
};

/// The divider between the console and the runs panel: dragging it asks for a new border.
class RunsDivider : public QWidget {
    Q_OBJECT

public:
    explicit RunsDivider(QWidget *parent = nullptr);

signals:
    /// The mouse dragged the divider's middle to x, in the parent's coordinates.
    void dragged(int x);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<int> grab_; // where in the divider the mouse took it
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
    /// The header menu: a checkable action per column, and the default layout back.
    QMenu *createHeaderMenu(QWidget *parent);

    /// The columns' order and which the operator hid, as remembered text:
    /// "number,overshoot,...;hidden=time,step". Names it does not know, or a missing part,
    /// leave the default for what they concern.
    QString columnsState() const;
    void restoreColumnsState(const QString &state);
    /// Whether the operator wants a column (the Δ columns show only with a baseline besides).
    bool isColumnWanted(velmor::RunColumn column) const;
    void setColumnWanted(velmor::RunColumn column, bool wanted);

    /// The width the operator gave the panel with the divider; nullopt while never dragged
    /// (the panel takes what the console leaves).
    std::optional<int> preferredWidth() const { return preferredWidth_; }
    void setPreferredWidth(std::optional<int> width);

signals:
    /// The selection or the runs changed: overlays are to be redrawn.
    void overlaysChanged();
    void copyGainsRequested(int number);
    void suggestGainsRequested(int number);
    void autoTuneRequested();
    /// Delete goes through the window, which can undo it.
    void deleteRequested(const QList<int> &numbers);
    void clearRequested();
    void exportCsvRequested(const QList<int> &numbers);
    void saveSessionRequested();
    void openSessionRequested();
    void preferredWidthChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Gains as wide as their widest cell where the panel has the room.
    void fitGains();
    /// The box's rate, 0 when it holds none.
    double typedServoRate() const;
    void applyServoRate();
    void showServoRate();
    void runAdded(int number);
    void fitColumnsToRow(int row);
    void fitColumns();
    void fitRowHeight(int row);
    /// Hides what the operator hid, and the Δ columns without a baseline.
    void showWantedColumns();
    int widestAllowed(velmor::RunColumn column) const;

    velmor::TuningDocument &document_;
    RunsModel model_;
    QLineEdit *rate_;
    QTableView *table_;
    std::array<bool, size_t(velmor::RunColumn::Count)> wanted_{};
    std::optional<int> preferredWidth_;
};
