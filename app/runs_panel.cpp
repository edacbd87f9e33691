#include "app/runs_panel.h"

#include "serial/convert.h"

#include <QContextMenuEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>

using velmor::RunColumn;

RunsModel::RunsModel(velmor::RunHistory &history, QObject *parent)
    : QAbstractTableModel(parent), history_(history)
{
}

int RunsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : history_.size();
}

int RunsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(RunColumn::Count);
}

QVariant RunsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= history_.size())
        return {};
    const velmor::RunRecord &record = history_.runs().at(index.row());
    const auto column = RunColumn(index.column());
    const std::optional<int> baseline = history_.baseline();
    switch (role) {
    case Qt::DisplayRole: {
        const velmor::RunRecord *base = baseline ? history_.find(*baseline) : nullptr;
        return velmor::runCell(record, column, history_.servoRateHz(), base);
    }
    case Qt::FontRole:
        if (baseline && *baseline == record.number) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::ToolTipRole:
        if (!record.metrics.valid && !record.metrics.reason.isEmpty())
            return QStringLiteral("No metrics: %1").arg(record.metrics.reason);
        if (baseline && *baseline == record.number)
            return QStringLiteral("Baseline: every other row shows its differences to this run");
        return {};
    case Qt::TextAlignmentRole:
        return column == RunColumn::Mark ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                         : int(Qt::AlignRight | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant RunsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return velmor::runColumnTitle(RunColumn(section), history_.servoRateHz());
}

void RunsModel::runAdded(int sizeBefore)
{
    // The history drops its oldest run past its limit.
    if (history_.size() == sizeBefore) {
        beginRemoveRows({}, 0, 0);
        endRemoveRows();
    }
    beginInsertRows({}, history_.size() - 1, history_.size() - 1);
    endInsertRows();
}

int RunsModel::numberAt(int row) const
{
    return row >= 0 && row < history_.size() ? history_.runs().at(row).number : -1;
}

int RunsModel::rowOf(int number) const
{
    for (int row = 0; row < history_.size(); ++row)
        if (history_.runs().at(row).number == number)
            return row;
    return -1;
}

RunsPanel::RunsPanel(velmor::RunHistory &history, QWidget *parent)
    : QWidget(parent), history_(history), model_(history), rate_(new QLineEdit(this)),
      table_(new QTableView(this))
{
    auto *rateRow = new QHBoxLayout;
    rateRow->setContentsMargins(0, 0, 0, 0);
    auto *rateLabel = new QLabel(QStringLiteral("Servo rate (Hz):"), this);
    rateLabel->setBuddy(rate_);
    rate_->setObjectName(QStringLiteral("EditServoRate"));
    rate_->setPlaceholderText(QStringLiteral("cycles"));
    rate_->setToolTip(QStringLiteral("Servo cycles per second: times are then shown in ms"));
    rate_->setMaximumWidth(90);
    rateRow->addWidget(rateLabel);
    rateRow->addWidget(rate_);
    rateRow->addStretch(1);
    connect(rate_, &QLineEdit::editingFinished, this, &RunsPanel::applyServoRate);

    table_->setObjectName(QStringLiteral("TableRuns"));
    table_->setModel(&model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
    table_->horizontalHeader()->setHighlightSections(false);
    table_->setWordWrap(false);
    table_->setToolTip(QStringLiteral("Select runs to overlay them on the charts; right-click "
                                      "for more"));
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RunsPanel::overlaysChanged);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        std::unique_ptr<QMenu> menu(createRowMenu(this));
        menu->exec(table_->viewport()->mapToGlobal(at));
    });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addLayout(rateRow);
    layout->addWidget(table_, 1);
}

int RunsPanel::addRun(velmor::StepRun run)
{
    const int before = history_.size();
    const int number = history_.add(std::move(run));
    model_.runAdded(before);
    // Columns widen to fit the new row only: measuring every row again costs a frame once
    // a few hundred runs are kept.
    if (before == 0)
        table_->resizeColumnsToContents();
    else
        fitColumnsToRow(model_.rowCount() - 1);
    table_->scrollToBottom();
    emit overlaysChanged();
    return number;
}

void RunsPanel::replaceHistory(velmor::RunHistory history)
{
    model_.beginChange();
    history_ = std::move(history);
    model_.endChange();
    rate_->setText(history_.servoRateHz() > 0 ? QString::number(history_.servoRateHz())
                                              : QString());
    table_->resizeColumnsToContents();
    emit overlaysChanged();
}

void RunsPanel::fitColumnsToRow(int row)
{
    QHeaderView *header = table_->horizontalHeader();
    const int grid = table_->showGrid() ? 1 : 0;
    for (int column = 0; column < model_.columnCount(); ++column) {
        const int wanted =
            std::max(table_->sizeHintForIndex(model_.index(row, column)).width() + grid,
                     header->sectionSizeHint(column));
        if (wanted > header->sectionSize(column))
            header->resizeSection(column, wanted);
    }
}

QList<int> RunsPanel::selectedRuns() const
{
    QList<int> rows;
    for (const QModelIndex &index : table_->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    QList<int> numbers;
    for (int row : rows)
        numbers << model_.numberAt(row);
    return numbers;
}

void RunsPanel::selectRuns(const QList<int> &numbers)
{
    QItemSelection selection;
    for (int number : numbers) {
        const int row = model_.rowOf(number);
        if (row >= 0)
            selection.select(model_.index(row, 0), model_.index(row, model_.columnCount() - 1));
    }
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void RunsPanel::setBaseline(std::optional<int> number)
{
    model_.beginChange();
    history_.setBaseline(number);
    model_.endChange();
    // The baseline's row is bold, and the Δ columns fill in.
    table_->resizeColumnsToContents();
    emit overlaysChanged();
}

void RunsPanel::deleteRuns(const QList<int> &numbers)
{
    model_.beginChange();
    for (int number : numbers)
        history_.remove(number);
    model_.endChange();
    emit overlaysChanged();
}

QString RunsPanel::servoRateText() const
{
    return rate_->text();
}

void RunsPanel::setServoRateText(const QString &text)
{
    rate_->setText(text);
    applyServoRate();
}

void RunsPanel::applyServoRate()
{
    const auto rate = velmor::parseDecimal(velmor::trimControl(rate_->text().toStdString()));
    const double hz = rate && rate->value > 0 ? rate->value : 0;
    if (hz == history_.servoRateHz())
        return;
    model_.beginChange();
    history_.setServoRateHz(hz);
    model_.endChange();
    table_->resizeColumnsToContents();
}

QMenu *RunsPanel::createRowMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const QList<int> selected = selectedRuns();
    QAction *copy = menu->addAction(QStringLiteral("Copy gains to the boxes"), this,
                                    [this, selected] { emit copyGainsRequested(selected.last()); });
    copy->setEnabled(selected.size() == 1);
    const bool isBaseline = selected.size() == 1 && history_.baseline() == selected.first();
    QAction *pin = menu->addAction(
        isBaseline ? QStringLiteral("Unpin baseline") : QStringLiteral("Pin as baseline"), this,
        [this, selected, isBaseline] {
            setBaseline(isBaseline ? std::nullopt : std::optional<int>(selected.first()));
        });
    pin->setEnabled(selected.size() == 1);
    QAction *remove = menu->addAction(QStringLiteral("Delete run"), this,
                                      [this, selected] { deleteRuns(selected); });
    remove->setEnabled(!selected.isEmpty());
    menu->addSeparator();
    QAction *csv = menu->addAction(QStringLiteral("Export CSV\u2026"), this,
                                   [this, selected] { emit exportCsvRequested(selected); });
    csv->setEnabled(!selected.isEmpty());
    menu->addAction(QStringLiteral("Save session\u2026"), this, &RunsPanel::saveSessionRequested)
        ->setEnabled(history_.size() > 0);
    menu->addAction(QStringLiteral("Open session\u2026"), this, &RunsPanel::openSessionRequested);
    return menu;
}
