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

RunsModel::RunsModel(const velmor::TuningDocument &document, QObject *parent)
    : QAbstractTableModel(parent), document_(document)
{
    connect(&document, &velmor::TuningDocument::aboutToReset, this,
            &RunsModel::beginResetModel);
    connect(&document, &velmor::TuningDocument::reset, this, &RunsModel::endResetModel);
    connect(&document, &velmor::TuningDocument::runAdded, this, [this] {
        // Only the new last row: a few hundred rows are not rebuilt for one run.
        const int row = history().size() - 1;
        beginInsertRows({}, row, row);
        endInsertRows();
    });
}

int RunsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : history().size();
}

int RunsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(RunColumn::Count);
}

QVariant RunsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= history().size())
        return {};
    const velmor::RunRecord &record = history().runs().at(index.row());
    const auto column = RunColumn(index.column());
    const std::optional<int> baseline = history().baseline();
    switch (role) {
    case Qt::DisplayRole: {
        const velmor::RunRecord *base = baseline ? history().find(*baseline) : nullptr;
        return velmor::runCell(record, column, history().servoRateHz(), base);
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
    return velmor::runColumnTitle(RunColumn(section), history().servoRateHz());
}

int RunsModel::numberAt(int row) const
{
    return row >= 0 && row < history().size() ? history().runs().at(row).number : -1;
}

int RunsModel::rowOf(int number) const
{
    for (int row = 0; row < history().size(); ++row)
        if (history().runs().at(row).number == number)
            return row;
    return -1;
}

RunsPanel::RunsPanel(velmor::TuningDocument &document, QWidget *parent)
    : QWidget(parent), document_(document), model_(document), rate_(new QLineEdit(this)),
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
    connect(&document, &velmor::TuningDocument::reset, this, [this] {
        showServoRate();
        table_->resizeColumnsToContents();
    });
    connect(&document, &velmor::TuningDocument::runAdded, this, &RunsPanel::runAdded);
    connect(&document, &velmor::TuningDocument::changed, this, &RunsPanel::overlaysChanged);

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

void RunsPanel::runAdded(int)
{
    // Columns widen to fit the new row only: measuring every row again costs a frame once
    // a few hundred runs are kept.
    if (model_.rowCount() == 1)
        table_->resizeColumnsToContents();
    else
        fitColumnsToRow(model_.rowCount() - 1);
    table_->scrollToBottom();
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
    document_.setServoRateHz(rate && rate->value > 0 ? rate->value : 0);
}

void RunsPanel::showServoRate()
{
    // The box keeps what the operator typed while it means the document's rate.
    const auto typed = velmor::parseDecimal(velmor::trimControl(rate_->text().toStdString()));
    const double typedHz = typed && typed->value > 0 ? typed->value : 0;
    if (typedHz != document_.servoRateHz())
        rate_->setText(document_.servoRateHz() > 0 ? QString::number(document_.servoRateHz())
                                                   : QString());
}

QMenu *RunsPanel::createRowMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const QList<int> selected = selectedRuns();
    QAction *copy = menu->addAction(QStringLiteral("Copy gains to the boxes"), this,
                                    [this, selected] { emit copyGainsRequested(selected.last()); });
    copy->setEnabled(selected.size() == 1);
    menu->addAction(QStringLiteral("Suggest gains\u2026"), this,
                    [this, selected] { emit suggestGainsRequested(selected.last()); })
        ->setEnabled(selected.size() == 1);
    const bool isBaseline = selected.size() == 1 && document_.baseline() == selected.first();
    QAction *pin = menu->addAction(
        isBaseline ? QStringLiteral("Unpin baseline") : QStringLiteral("Pin as baseline"), this,
        [this, selected, isBaseline] {
            document_.setBaseline(isBaseline ? std::nullopt
                                             : std::optional<int>(selected.first()));
        });
    pin->setEnabled(selected.size() == 1);
    QAction *remove = menu->addAction(QStringLiteral("Delete run"), this,
                                      [this, selected] { emit deleteRequested(selected); });
    remove->setEnabled(!selected.isEmpty());
    menu->addAction(QStringLiteral("Clear all runs"), this, &RunsPanel::clearRequested)
        ->setEnabled(document_.history().size() > 0);
    menu->addSeparator();
    QAction *csv = menu->addAction(QStringLiteral("Export CSV\u2026"), this,
                                   [this, selected] { emit exportCsvRequested(selected); });
    csv->setEnabled(!selected.isEmpty());
    menu->addAction(QStringLiteral("Save session\u2026"), this, &RunsPanel::saveSessionRequested)
        ->setEnabled(document_.history().size() > 0);
    menu->addAction(QStringLiteral("Open session\u2026"), this, &RunsPanel::openSessionRequested);
    return menu;
}
