/*
 * Shows the run history of a TuningDocument as a table, one row per run or repeated test, with
 * columns the operator can hide and reorder. The model derives its rows from the history and turns
 * the document's signals into row changes. The panel listens to the same signals but connects
 * after the model, so its slots find the new rows in place when they fit widths and heights. A
 * second view over the same model and selection keeps the first column in sight. The panel itself
 * sets only the servo rate and the baseline in the document; copying, deleting, exporting and
 * session work leave it as signals.
 */
#include "app/runs_panel.h"

#include "serial/convert.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFont>
#include <QHash>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <limits>

using velmor::RunColumn;

namespace {

constexpr int ColumnCount = int(RunColumn::Count);

// What the panel shows before the operator chooses: what a tuning step is judged by. The
// rest stays one click away in the header menu; the defaults fit the panel at the window's
// default size.
bool wantedByDefault(RunColumn column)
{
    // A column not listed as false is shown, so a value added to RunColumn appears until it is
    // named here. The run column must stay off the list: setColumnWanted refuses to change it, so
    // its menu entry could not bring it back.
    switch (column) {
    case RunColumn::OvershootOfFinal:
    case RunColumn::Rise:
    case RunColumn::SteadyStateError:
    case RunColumn::Time:
    case RunColumn::Step:
    case RunColumn::Prediv:
        return false;
    default:
        return true;
    }
}

// Caption and unit on two lines: the panel is narrow and the units are long. A caption of
// two words and no unit ("Limit cycle") takes a word a line.
QString twoLineTitle(const QString &title)
{
    QString text = title;
    // Index 0 is refused together with -1, since a title that began with its unit would get an
    // empty first line.
    const qsizetype unit = text.indexOf(QStringLiteral(" ("));
    if (unit > 0) {
        text[unit] = QLatin1Char('\n');
        // "(counts·cycles²)" is wider than any ITAE figure: its product breaks too.
        const qsizetype dot = text.indexOf(QChar(0x00b7), unit);
        // The count runs from the line break to the end: "(counts·ms)" makes 12 with its break and
        // stays whole, "(counts·cycles²)" makes 17 and breaks after the dot, which gives that
        // title three lines.
        if (dot > 0 && text.size() - unit > 12)
            text.insert(dot + 1, QLatin1Char('\n'));
        return text;
    }
    if (text.endsWith(QStringLiteral(" %"))) {
        // The space stands two places from the end: "Overshoot %" has 11 characters, so index 9
        // becomes the break.
        text[text.size() - 2] = QLatin1Char('\n');
        return text;
    }
    const QStringList words = text.split(QLatin1Char(' '));
    const auto isWord = [](const QString &w) {
        // all_of holds for an empty string, so the empty pieces that a double space leaves in the
        // split are ruled out first. Digits and signs fail too, which keeps a title like "Gain 2"
        // on one line.
        return !w.isEmpty() && std::all_of(w.cbegin(), w.cend(), [](QChar c) { return c.isLetter(); });
    };
    if (words.size() == 2 && isWord(words[0]) && isWord(words[1]))
        return words.join(QLatin1Char('\n'));
    return text;
}

// Gains shortened by whole items ("P 1.5, D 24, …"): a gain cut mid-number would read as
// another value. The tooltip holds the whole text.
class GainsDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        QStyleOptionViewItem item = option;
        // Fills in the font, colours and selection state as the default delegate would, so that
        // only the text differs from an ordinary cell.
        initStyleOption(&item, index);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const QStringList items = index.data(RunsModel::GainItemsRole).toStringList();
        // Without items the text taken from the model stands, and the style elides it in the usual
        // way.
        if (!items.isEmpty()) {
            // The room the style leaves for text: the cell less a margin on either side.
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget);
            const QFontMetrics metrics(item.font);
            // One more pixel a side goes with the focus margin, as common Qt styles pad item text:
            // a cell 100 wide with a margin of 2 leaves 100 - 2 * 3 = 94 pixels. The widths are
            // measured with the cell's own font, so the bold baseline row is cut correctly as
            // well.
            item.text = velmor::elideItems(
                items, item.rect.width() - 2 * (margin + 1),
                [&metrics](const QString &text) { return metrics.horizontalAdvance(text); });
            // The text has been cut to fit already; a second cut by the style could fall inside a
            // number.
            item.textElideMode = Qt::ElideNone;
        }
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
    }
};

const QColor BetterTint(0xd6, 0xf0, 0xd6);
const QColor WorseTint(0xf6, 0xd5, 0xd5);

// The run column stays in view when the table scrolls sideways: a second view over the
// same model and selection shows only that column, laid over the first one.
class FrozenColumnTable : public QTableView {
public:
    // The frozen view is a child of the table, so it is deleted with it and placed in its
    // coordinates. It takes no focus: keys stay with the table, where moveCursor handles them.
    explicit FrozenColumnTable(QWidget *parent) : QTableView(parent), frozen_(new QTableView(this))
    {
        setHorizontalScrollMode(ScrollPerPixel);
        setVerticalScrollMode(ScrollPerPixel);
        frozen_->setObjectName(QStringLiteral("TableRunsFrozen"));
        frozen_->setFocusPolicy(Qt::NoFocus);
        frozen_->verticalHeader()->hide();
        frozen_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        frozen_->horizontalHeader()->setHighlightSections(false);
        frozen_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        frozen_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Both views must scroll by pixels. If one counted rows instead, the same scroll bar value
        // would mean different places and the linked bars would pull the rows apart.
        frozen_->setVerticalScrollMode(ScrollPerPixel);
        frozen_->setSelectionBehavior(SelectRows);
        frozen_->setSelectionMode(ExtendedSelection);
        frozen_->setEditTriggers(NoEditTriggers);
        frozen_->setWordWrap(false);
        frozen_->setStyleSheet(QStringLiteral("QTableView { border: none; }"));
        connect(verticalHeader(), &QHeaderView::sectionCountChanged, this,
                [this] { placeFrozen(); });
        // The viewport goes below the frozen view; otherwise the table's own cells would cover it.
        viewport()->stackUnder(frozen_);
        connect(horizontalHeader(), &QHeaderView::sectionResized, this,
                [this](int logical, int, int size) {
                    if (logical == 0) {
                        frozen_->setColumnWidth(0, size);
                        placeFrozen();
                    }
                });
        connect(verticalHeader(), &QHeaderView::sectionResized, this,
                [this](int logical, int, int size) { frozen_->setRowHeight(logical, size); });
        // The two bars drive each other without an endless loop, because a slider emits
        // valueChanged only when its value really changes. Wheel scrolling over the frozen column
        // therefore moves the whole table.
        connect(frozen_->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
                &QAbstractSlider::setValue);
        connect(verticalScrollBar(), &QAbstractSlider::valueChanged, frozen_->verticalScrollBar(),
                &QAbstractSlider::setValue);
        // A range that grows after the table scrolled (a row made taller) takes its place too.
        connect(frozen_->verticalScrollBar(), &QAbstractSlider::rangeChanged, this,
                [this] { frozen_->verticalScrollBar()->setValue(verticalScrollBar()->value()); });
    }

    QTableView *frozen() const { return frozen_; }

    // The selection model is shared only after both views have the model, since each setModel call
    // gives its view a fresh selection model and would undo the sharing. The model must not be
    // null: hideAllButFirst reads its column count.
    void setModel(QAbstractItemModel *model) override
    {
        QTableView::setModel(model);
        frozen_->setModel(model);
        frozen_->setSelectionModel(selectionModel());
        // Connected after both views made their own connections to the model. Slots run in that
        // order, so the headers have dealt with the reset before columns are hidden again.
        connect(model, &QAbstractItemModel::modelReset, this, &FrozenColumnTable::hideAllButFirst);
        hideAllButFirst();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTableView::resizeEvent(event);
        placeFrozen();
    }

    // Qt calls this when headers or scroll bars change the space left for the viewport, which can
    // happen without a resize of the table itself.
    void updateGeometries() override
    {
        QTableView::updateGeometries();
        placeFrozen();
    }

    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const QModelIndex current = QTableView::moveCursor(action, modifiers);
        // Moving left under the frozen column scrolls the column out from under it.
        if (action == MoveLeft && current.column() > 0 &&
            visualRect(current).topLeft().x() < frozen_->columnWidth(0)) {
            // The step is negative: with a frozen column 40 wide and a cell starting at 10, it is
            // -30, and scrolling back by 30 puts the cell at 40, just clear of the frozen column.
            const int by = visualRect(current).topLeft().x() - frozen_->columnWidth(0);
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() + by);
        }
        return current;
    }

    // For the first column the target is swapped for the cell of the same row that stands just
    // right of the frozen view. That one is in sight already, so the table follows the row and
    // keeps its sideways position.
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override
    {
        // The first column never scrolls sideways: only the rows follow.
        if (!model() || !index.isValid() || index.column() > 0)
            QTableView::scrollTo(index, hint);
        else
            QTableView::scrollTo(model()->index(index.row(), columnAt(frozen_->columnWidth(0))),
                                 hint);
    }

private:
    // Hides the other columns in the frozen view only; the table's own hidden columns are set
    // apart from this. The width is copied here because sectionResized reports later changes only.
    void hideAllButFirst()
    {
        for (int column = 1; column < model()->columnCount(); ++column)
            frozen_->setColumnHidden(column, true);
        frozen_->setColumnWidth(0, columnWidth(0));
        placeFrozen();
    }

    // Brings the frozen view in line with the table and may be called at any time. While rows come
    // or go, one view can know of them before the other, so only the rows both headers have are
    // compared. Heights that already match are left alone, which spares a relayout on each call.
    void placeFrozen()
    {
        // Each row as high as the table's: a default size set again would undo a row made
        // taller for a second line, and every number below it would stand one row too high.
        const int rows = std::min(verticalHeader()->count(), frozen_->verticalHeader()->count());
        for (int row = 0; row < rows; ++row)
            if (frozen_->rowHeight(row) != rowHeight(row))
                frozen_->setRowHeight(row, rowHeight(row));
        // The table's header grows with two- and three-line titles. The frozen header has to
        // match, or its rows would start at another height than the table's.
        frozen_->horizontalHeader()->setFixedHeight(horizontalHeader()->height());
        // The view covers header and rows together: with a frame of 1, a header of 30 and a
        // viewport of 400 it starts at y 1 and is 430 high.
        frozen_->setGeometry(viewport()->geometry().left(), frameWidth(),
                             columnWidth(0), viewport()->height() + horizontalHeader()->height());
        frozen_->setVisible(!isColumnHidden(0));
    }

    QTableView *frozen_;
};

} // namespace

RunsDivider::RunsDivider(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::SplitHCursor);
    setToolTip(QStringLiteral("Drag to share the room between the console and the runs"));
}

// Remembers where inside the divider it was taken hold of, so that it doesn't jump to the pointer
// on the first move.
void RunsDivider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        grab_ = event->position().toPoint().x();
}

// Reports where the divider's middle should go, in the parent's coordinates; the divider does not
// move itself. At x 300, 6 wide, grabbed at 2 with the pointer now at 12, it emits 300 + 12 - 2 +
// 3 = 313.
void RunsDivider::mouseMoveEvent(QMouseEvent *event)
{
    if (grab_ && (event->buttons() & Qt::LeftButton))
        emit dragged(x() + event->position().toPoint().x() - *grab_ + width() / 2);
}

void RunsDivider::mouseReleaseEvent(QMouseEvent *)
{
    grab_.reset();
}

void RunsDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    // A splitter between side-by-side widgets counts as horizontal in Qt, although the bar itself
    // stands upright.
    option.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_Splitter, &option, &painter, this);
}

// The document is held by reference and must outlive the model. It has to emit aboutToReset before
// each reset, since the two are mapped to beginResetModel and endResetModel, which Qt requires in
// pairs.
RunsModel::RunsModel(const velmor::TuningDocument &document, QObject *parent)
    : QAbstractTableModel(parent), document_(document)
{
    connect(&document, &velmor::TuningDocument::aboutToReset, this,
            &RunsModel::beginResetModel);
    connect(&document, &velmor::TuningDocument::reset, this, [this] {
        rebuildRows();
        endResetModel();
    });
    // Only the new rows: a few hundred rows are not rebuilt for one run.
    connect(&document, &velmor::TuningDocument::runAdded, this, &RunsModel::updateRows);
    rebuildRows();
}

// Refills rows_ and indices_ without telling any view, so callers must wrap it in a model reset or
// put the old rows back before signalling. The two lists run in parallel: indices_ holds the
// history position of the run each row is numbered by, or -1 if the history has no such run.
void RunsModel::rebuildRows()
{
    rows_.clear();
    indices_.clear();
    // Looking numbers up in a hash keeps the work in step with the number of runs, rather than
    // searching the history once per row.
    QHash<int, int> index;
    for (int k = 0; k < history().size(); ++k)
        index.insert(history().runs().at(k).number, k);
    for (const velmor::RunRow &row : velmor::runRows(history())) {
        // A group's runs show while it is expanded.
        if (row.group > 0 && !row.isGroup() && !expanded_.contains(row.group))
            continue;
        rows_.append(row);
        indices_.append(index.value(row.number, -1));
    }
}

// Finds the difference between the rows shown and the rows due, and announces it as insertions or
// removals where it can. Runs 1, 2 becoming 1, 2, 3 is one insertion at row 2. If rows were both
// added and dropped, it falls back to a full reset.
void RunsModel::updateRows()
{
    const QList<velmor::RunRow> before = rows_;
    // A group that gained or lost a member counts as another row. Such a change can't be told as
    // pure insertion or removal and usually ends in the reset below.
    const auto same = [](const velmor::RunRow &a, const velmor::RunRow &b) {
        return a.number == b.number && a.group == b.group && a.members == b.members;
    };
    rebuildRows();
    const QList<velmor::RunRow> after = rows_;
    // Rows only inserted, or only removed, keep the view's selection and row heights.
    const auto apply = [&](const QList<velmor::RunRow> &longer,
                           const QList<velmor::RunRow> &shorter, bool insert) {
        // Neighbouring rows are joined into one block. Folding a group at row 1 with runs at rows
        // 2 and 3 gives the single block (2, 2), so the views are told once.
        QList<std::pair<int, int>> blocks; // first row and count in `longer`
        qsizetype i = 0;
        for (qsizetype j = 0; j < longer.size(); ++j) {
            if (i < shorter.size() && same(longer[j], shorter[i])) {
                ++i;
                continue;
            }
            if (!blocks.isEmpty() && blocks.last().first + blocks.last().second == j)
                ++blocks.last().second;
            else
                blocks.append({int(j), 1});
        }
        // Some row of the shorter list found no partner in order, so this is not a plain insertion
        // or removal. Nothing has been changed or signalled yet, and the caller can still reset.
        if (i != shorter.size())
            return false;
        // The views still believe in the old rows, and Qt wants the model to hold them when
        // beginInsertRows or beginRemoveRows is called. The indices are renewed as well, because
        // data() may be asked between two blocks.
        rows_ = before;
        rebuildIndices();
        if (insert) {
            // Block positions refer to the finished list, so insertion goes front to back: by the
            // time a block is due, all rows before it are in place.
            for (const auto &[first, count] : blocks) {
                beginInsertRows({}, first, first + count - 1);
                for (int k = 0; k < count; ++k)
                    rows_.insert(first + k, after[first + k]);
                rebuildIndices();
                endInsertRows();
            }
        } else {
            // Here the positions refer to the old list, so removal goes from the back; taking out
            // an early block first would shift the later ones.
            for (auto it = blocks.crbegin(); it != blocks.crend(); ++it) {
                beginRemoveRows({}, it->first, it->first + it->second - 1);
                rows_.remove(it->first, it->second);
                rebuildIndices();
                endRemoveRows();
            }
        }
        return true;
    };
    // Lists of equal length pass only if every row matches. Then there are no blocks, and only the
    // dataChanged below goes out.
    if (after.size() >= before.size() ? apply(after, before, true) : apply(before, after, false))
    {
        // Rows kept in place may show new figures (a group's medians).
        if (!rows_.isEmpty())
            emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
        return;
    }
    // rows_ still holds the new list after a failed attempt; the old one returns so that
    // beginResetModel is called on what the views know.
    rows_ = before;
    beginResetModel();
    rebuildRows();
    endResetModel();
}

// Needed after each change to rows_ that does not come from rebuildRows, since data() reads both
// lists at the same row.
void RunsModel::rebuildIndices()
{
    indices_.clear();
    QHash<int, int> index;
    for (int k = 0; k < history().size(); ++k)
        index.insert(history().runs().at(k).number, k);
    for (const velmor::RunRow &row : rows_)
        indices_.append(index.value(row.number, -1));
}

bool RunsModel::isGroupRow(int row) const
{
    return row >= 0 && row < rows_.size() && rows_.at(row).isGroup();
}

bool RunsModel::isExpanded(int row) const
{
    return isGroupRow(row) && expanded_.contains(rows_.at(row).group);
}

// Expansion is kept by group number, not by row, so it survives rows moving. The early return also
// covers rows that are no group. updateRows then inserts or removes the group's runs, so the rest
// of the table keeps its selection.
void RunsModel::setExpanded(int row, bool expanded)
{
    if (!isGroupRow(row) || isExpanded(row) == expanded)
        return;
    const int group = rows_.at(row).group;
    if (expanded)
        expanded_.insert(group);
    else
        expanded_.remove(group);
    updateRows();
}

// Gives all members for a group row, folded or not, and an empty list for a row out of range.
QList<int> RunsModel::runsAt(int row) const
{
    if (row < 0 || row >= rows_.size())
        return {};
    return rows_.at(row).isGroup() ? rows_.at(row).members : QList<int>{rows_.at(row).number};
}

// A flat table: Qt asks with a valid parent when it looks for children of a cell, and the answer
// must then be 0.
int RunsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int RunsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(RunColumn::Count);
}

QVariant RunsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const velmor::RunRow &row = rows_.at(index.row());
    // The history position can be -1, or past the end if the history shrank before the rows were
    // renewed; such a row shows nothing.
    const int at = indices_.at(index.row());
    if (at < 0 || at >= history().size())
        return {};
    const velmor::RunRecord &record = history().runs().at(at);
    // The comparison is with the run recorded just before this one in the history, not with the
    // row above, which may be a group or belong to a folded one.
    const velmor::RunRecord *previous = at > 0 ? &history().runs().at(at - 1) : nullptr;
    const auto column = RunColumn(index.column());
    const std::optional<int> baseline = history().baseline();
    const double hz = history().servoRateHz();
    const velmor::RunRecord *base = baseline ? history().find(*baseline) : nullptr;
    // A group row counts as the baseline when any of its runs is pinned, so the bold mark remains
    // visible while the group is folded.
    const bool isBaseline =
        baseline && (*baseline == record.number || row.members.contains(*baseline));
    switch (role) {
    case Qt::DisplayRole:
        if (row.isGroup()) {
            const QString text = velmor::groupCell(history(), row, column, previous);
            if (column == RunColumn::Number)
                return (expanded_.contains(row.group) ? QStringLiteral("\u25be ")
                                                       : QStringLiteral("\u25b8 ")) +
                       text;
            return text;
        }
        return velmor::runCell(record, column, hz, base, previous);
    case Qt::FontRole:
        if (isBaseline) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::BackgroundRole:
    case Qt::ForegroundRole: {
        // Both colour roles depend on the same verdict, so a cell gets black text exactly when it
        // gets a tint; otherwise the view's palette applies.
        const velmor::NoiseVerdict verdict = velmor::rowNoiseVerdict(history(), row, column);
        if (verdict != velmor::NoiseVerdict::Better && verdict != velmor::NoiseVerdict::Worse)
            return {};
        // Dark text on the light tint, whatever the palette.
        if (role == Qt::ForegroundRole)
            return QColor(Qt::black);
        return verdict == velmor::NoiseVerdict::Better ? BetterTint : WorseTint;
    }
    case GainItemsRole:
        return column == RunColumn::Gains ? velmor::runGainItems(record, previous) : QStringList();
    case Qt::ToolTipRole: {
        QStringList lines;
        QString own = row.isGroup() ? velmor::groupCellToolTip(history(), row, column, previous)
                                    : velmor::runCellToolTip(record, column, hz, previous);
        // The cell may show only the first gains: the tooltip starts with all of them.
        if (column == RunColumn::Gains && !velmor::runGainItems(record, previous).isEmpty())
            own = velmor::runCell(record, column, hz, base, previous) + QStringLiteral("\n\n") +
                  own;
        if (!own.isEmpty())
            lines << own;
        const QString noise = velmor::rowNoiseToolTip(history(), row, column);
        if (!noise.isEmpty())
            lines << noise;
        if (!lines.isEmpty())
            return lines.join(QLatin1Char('\n'));
        // The remaining texts are fallbacks, used only when the cell has nothing of its own and no
        // noise remark. The first that applies wins, so a baseline group tells how to open it in
        // its run column and that it is the baseline elsewhere.
        if (!row.isGroup() && !record.metrics.valid && !record.metrics.reason.isEmpty())
            return QStringLiteral("No metrics: %1").arg(record.metrics.reason);
        if (row.isGroup() && column == RunColumn::Number)
            return isExpanded(index.row()) ? QStringLiteral("Click to fold the runs away")
                                           : QStringLiteral("Click to show each run");
        if (isBaseline)
            return QStringLiteral("Baseline: every other row shows its differences to this run");
        return {};
    }
    case Qt::TextAlignmentRole:
        return column == RunColumn::Mark || column == RunColumn::Gains
                   ? int(Qt::AlignLeft | Qt::AlignVCenter)
                   : int(Qt::AlignRight | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant RunsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    const double hz = history().servoRateHz();
    if (role == Qt::DisplayRole)
        return twoLineTitle(velmor::runColumnTitle(RunColumn(section), hz));
    if (role == Qt::ToolTipRole)
        return velmor::runColumnDescription(RunColumn(section), hz);
    return {};
}

int RunsModel::numberAt(int row) const
{
    return row >= 0 && row < rows_.size() ? rows_.at(row).number : -1;
}

// The search goes on after a group row matches, because an expanded group's run has its own row
// further down and that one is preferred. With runs 4 and 5 folded at row 2, run 5 gives 2; a
// number not shown at all gives -1.
int RunsModel::rowOf(int number) const
{
    // A run of a folded group is found at its group's row.
    int groupRow = -1;
    for (int row = 0; row < rows_.size(); ++row) {
        if (!rows_.at(row).isGroup() && rows_.at(row).number == number)
            return row;
        if (rows_.at(row).members.contains(number))
            groupRow = row;
    }
    return groupRow;
}

// model_ is built in the initialiser list and connects to the document there, ahead of the
// connections made in the body. Qt calls slots in connection order, so the model has its new rows
// before the panel's slots measure them. A connection to the document moved ahead of the model's
// would measure old rows.
RunsPanel::RunsPanel(velmor::TuningDocument &document, QWidget *parent)
    : QWidget(parent), document_(document), model_(document), rate_(new QLineEdit(this)),
      table_(new FrozenColumnTable(this))
{
    for (int column = 0; column < ColumnCount; ++column)
        wanted_[size_t(column)] = wantedByDefault(RunColumn(column));
    auto *rateRow = new QHBoxLayout;
    rateRow->setContentsMargins(0, 0, 0, 0);
    auto *rateLabel = new QLabel(QStringLiteral("Servo rate (Hz):"), this);
    rateLabel->setBuddy(rate_);
    rate_->setObjectName(QStringLiteral("EditServoRate"));
    rate_->setPlaceholderText(QStringLiteral("Hz"));
    rate_->setToolTip(QStringLiteral("Servo cycles per second: times are then shown in ms; "
                                     "empty, they are shown in servo cycles"));
    rate_->setMaximumWidth(90);
    rateRow->addWidget(rateLabel);
    rateRow->addWidget(rate_);
    rateRow->addStretch(1);
    connect(rate_, &QLineEdit::editingFinished, this, &RunsPanel::applyServoRate);
    connect(&document, &velmor::TuningDocument::reset, this, [this] {
        showServoRate();
        showWantedColumns();
        fitColumns();
        for (int row = 0; row < model_.rowCount(); ++row)
            fitRowHeight(row);
    });
    connect(&document, &velmor::TuningDocument::runAdded, this, &RunsPanel::runAdded);

    connect(&document, &velmor::TuningDocument::changed, this, &RunsPanel::overlaysChanged);

    table_->setObjectName(QStringLiteral("TableRuns"));
    // Must come before the selection model is used below: setModel creates it and shares it with
    // the frozen view.
    table_->setModel(&model_);
    // After the views: they know the rows by then.
    connect(&model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) {
                for (int row = first; row <= last; ++row)
                    fitRowHeight(row);
            });
    // The cast holds because the initialiser list creates table_ as a FrozenColumnTable.
    auto *frozen = static_cast<FrozenColumnTable *>(table_)->frozen();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
    table_->setWordWrap(false);
    table_->setToolTip(QStringLiteral("Select runs to overlay them on the charts; right-click "
                                      "for more"));
    frozen->setToolTip(table_->toolTip());
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RunsPanel::overlaysChanged);
    // The frozen view lies over the run column and receives the mouse there, so menus and clicks
    // have to be connected on both views.
    for (QTableView *view : {table_, frozen}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint &at) {
            // The unique_ptr deletes the menu once exec returns. Left to its parent alone, each
            // right click would add a menu that stays until the panel goes.
            std::unique_ptr<QMenu> menu(createRowMenu(this));
            menu->exec(view->viewport()->mapToGlobal(at));
        });
        QHeaderView *header = view->horizontalHeader();
        header->setHighlightSections(false);
        header->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(header, &QWidget::customContextMenuRequested, this,
                [this, header](const QPoint &at) {
                    std::unique_ptr<QMenu> menu(createHeaderMenu(this));
                    menu->exec(header->mapToGlobal(at));
                });
    }
    // The view does not take ownership of a delegate; the table as parent deletes it.
    table_->setItemDelegateForColumn(int(RunColumn::Gains), new GainsDelegate(table_));
    // A repeated test's row opens and folds from its run column.
    for (QTableView *view : {table_, frozen})
        connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex &index) {
            if (index.column() == int(RunColumn::Number) && model_.isGroupRow(index.row()))
                model_.setExpanded(index.row(), !model_.isExpanded(index.row()));
        });
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setDefaultAlignment(Qt::AlignCenter);
    // The last column takes what room is left: marks shorten before anything scrolls.
    header->setStretchLastSection(true);
    // The run column stays first: the frozen view covers exactly that place.
    connect(header, &QHeaderView::sectionMoved, this, [header] {
        // Moving the section back emits sectionMoved once more, but then the position is 0 and the
        // chain ends.
        const int at = header->visualIndex(int(RunColumn::Number));
        if (at != 0)
            header->moveSection(at, 0);
    });
    showWantedColumns();
    // The gains column depends on the width of the viewport, which also changes when a scroll bar
    // comes or goes, so the filter watches the viewport and not the panel.
    table_->viewport()->installEventFilter(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addLayout(rateRow);
    layout->addWidget(table_, 1);
}

void RunsPanel::runAdded(int number)
{
    // Columns widen to fit the new run's row only: measuring every row again costs a frame
    // once a few hundred runs are kept.
    if (model_.rowCount() == 1)
        fitColumns();
    else
        fitColumnsToRow(std::max(0, model_.rowOf(number)));
    fitGains();
    table_->scrollToBottom();
}

// This is a cap on what contents may ask for, not a width. Callers raise it to the header's own
// size hint, so the 0 for marks means as wide as the caption.
int RunsPanel::widestAllowed(RunColumn column) const
{
    // Gains and marks can grow long; their tooltips hold all of it. Gains shorten by whole
    // items, so one short one and the ellipsis are room enough. Marks come last by default,
    // where the stretch gives them whatever room is left: they ask for no more than their
    // caption.
    if (column == RunColumn::Gains)
        return table_->fontMetrics().horizontalAdvance(QStringLiteral("P 1.5, \u2026")) +
               12;
    if (column == RunColumn::Mark)
        return 0;
    return std::numeric_limits<int>::max();
}

void RunsPanel::fitRowHeight(int row)
{
    // A run with a prediction shows it on a second line in its metric cells.
    const int number = model_.numberAt(row);
    const velmor::RunRecord *record = document_.history().find(number);
    // Group rows stay at the default height even if the run they are numbered by has a prediction.
    // The table's sectionResized signal carries the new height to the frozen view.
    if (record && record->run.prediction && !model_.isGroupRow(row))
        table_->resizeRowToContents(row);
}

// The viewport already has its new width when the event arrives. The event is passed on rather
// than consumed, since the table needs it for its own layout.
bool RunsPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == table_->viewport() && event->type() == QEvent::Resize)
        fitGains();
    return QWidget::eventFilter(watched, event);
}

void RunsPanel::fitGains()
{
    // Gains take the room the other columns leave, up to their widest cell; the stretched
    // last column keeps its caption. Only a narrow panel shortens them by whole items.
    const int gains = int(RunColumn::Gains);
    QHeaderView *header = table_->horizontalHeader();
    // Finds the last visible column by position on screen, as the operator may have reordered
    // them; that is the one the header stretches.
    int last = -1;
    for (int visual = header->count() - 1; visual >= 0 && last < 0; --visual)
        if (!header->isSectionHidden(header->logicalIndex(visual)))
            last = header->logicalIndex(visual);
    // As the last column the gains are stretched by the header, and a width set here would work
    // against it. Without rows there are no gains to measure.
    if (header->isSectionHidden(gains) || last == gains || model_.rowCount() == 0)
        return;
    int others = 0;
    // The last column enters with its caption's width, not its present size: stretched, it fills
    // whatever is left and would leave no room for the gains to grow into.
    for (int column = 0; column < ColumnCount; ++column)
        if (column != gains && !header->isSectionHidden(column))
            others += column == last ? header->sectionSizeHint(column) : header->sectionSize(column);
    const int grid = table_->showGrid() ? 1 : 0;
    // The cast reaches sizeHintForColumn, which is public in QAbstractItemView but protected in
    // QTableView. The grid line takes a pixel of the section, so it is added to the text's width.
    const int wanted =
        std::max(static_cast<const QAbstractItemView *>(table_)->sizeHintForColumn(gains) + grid,
                 header->sectionSizeHint(gains));
    const int room = table_->viewport()->width() - others;
    const int least = std::min(wanted, widestAllowed(RunColumn::Gains));
    // Suppose the gains want 240 and need at least 70. With 800 pixels of viewport and 420 for the
    // others there is room for 380 and they get 240; at 600 they get the 180 left; at 450 only 30
    // is left, so they keep 70 and the table scrolls.
    const int width = std::max(least, std::min(wanted, room));
    if (header->sectionSize(gains) != width)
        header->resizeSection(gains, width);
}

// Measures all columns and then cuts back those with a cap, never below their caption. fitGains
// follows, since the gains may grow beyond their cap again if the panel has room.
void RunsPanel::fitColumns()
{
    table_->resizeColumnsToContents();
    QHeaderView *header = table_->horizontalHeader();
    for (int column = 0; column < ColumnCount; ++column) {
        const int allowed = widestAllowed(RunColumn(column));
        if (header->sectionSize(column) > allowed)
            header->resizeSection(column, std::max(allowed, header->sectionSizeHint(column)));
    }
    fitGains();
}

// Only ever widens, so a short new run doesn't make the columns jump. A cell asking 91 under a
// caption of 60 sets an uncapped column to 91; a mark asking 200 under a caption of 50 stays at
// 50.
void RunsPanel::fitColumnsToRow(int row)
{
    QHeaderView *header = table_->horizontalHeader();
    const int grid = table_->showGrid() ? 1 : 0;
    for (int column = 0; column < model_.columnCount(); ++column) {
        const int wanted = std::min(
            std::max(table_->sizeHintForIndex(model_.index(row, column)).width() + grid,
                     header->sectionSizeHint(column)),
            std::max(widestAllowed(RunColumn(column)), header->sectionSizeHint(column)));
        if (wanted > header->sectionSize(column))
            header->resizeSection(column, wanted);
    }
}

bool RunsPanel::isColumnWanted(RunColumn column) const
{
    const int k = int(column);
    return k >= 0 && k < ColumnCount && wanted_[size_t(k)];
}

void RunsPanel::setColumnWanted(RunColumn column, bool wanted)
{
    const int k = int(column);
    // The run column can't be switched off: it identifies the rows, and the frozen view and the
    // group arrows live in it.
    if (k < 0 || k >= ColumnCount || column == RunColumn::Number)
        return;
    wanted_[size_t(k)] = wanted;
    showWantedColumns();
    // A column that comes out with no width has not been given one yet, so it is measured now. One
    // that had a width before gets it back untouched.
    if (wanted && model_.rowCount() > 0 && table_->columnWidth(k) == 0)
        table_->resizeColumnToContents(k);
    fitGains();
}

void RunsPanel::showWantedColumns()
{
    for (int column = 0; column < ColumnCount; ++column) {
        const auto c = RunColumn(column);
        // The differences sit in the metric cells: the Δ columns stay for remembered layouts.
        const bool shown = wanted_[size_t(column)] && !velmor::isDeltaColumn(c);
        table_->setColumnHidden(column, !shown);
    }
}

// Writes all keys in screen order, then those switched off, as in "a,c,b;hidden=c". The second
// part comes from wanted_ rather than from the header, so a Δ column that is merely kept out of
// sight is not recorded as switched off. restoreColumnsState reads this form.
QString RunsPanel::columnsState() const
{
    QStringList order, hidden;
    const QHeaderView *header = table_->horizontalHeader();
    for (int visual = 0; visual < ColumnCount; ++visual)
        order << velmor::runColumnKey(RunColumn(header->logicalIndex(visual)));
    for (int column = 0; column < ColumnCount; ++column)
        if (!wanted_[size_t(column)])
            hidden << velmor::runColumnKey(RunColumn(column));
    return order.join(QLatin1Char(',')) + QStringLiteral(";hidden=") +
           hidden.join(QLatin1Char(','));
}

void RunsPanel::restoreColumnsState(const QString &state)
{
    const QStringList parts = state.split(QLatin1Char(';'));
    // The order as remembered; columns it does not name go after their default predecessor.
    QList<int> order;
    // Unknown keys and repeats are dropped, so every entry of the list is a real column and occurs
    // once, as the moves below require.
    for (const QString &key : parts.value(0).split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const auto column = velmor::runColumnByKey(key.trimmed()))
            if (!order.contains(int(*column)))
                order << int(*column);
    // Going upwards ensures the predecessor is in the list when it is looked up. With four columns
    // and "2,0" remembered, 1 goes after 0 and 3 after 2, giving 2, 3, 0, 1.
    for (int column = 0; column < ColumnCount; ++column)
        if (!order.contains(column))
            order.insert(column == 0 ? 0 : order.indexOf(column - 1) + 1, column);
    // The run column goes first here, whatever the state says. The handler on sectionMoved would
    // otherwise pull it back during the loop and upset the places already filled.
    order.removeAll(int(RunColumn::Number));
    order.prepend(int(RunColumn::Number));
    QHeaderView *header = table_->horizontalHeader();
    // Filling from the left keeps finished places intact: each section moved comes from the
    // current place or further right.
    for (int visual = 0; visual < ColumnCount; ++visual)
        header->moveSection(header->visualIndex(order[visual]), visual);
    // No hidden part keeps the default choice; an empty one shows every column.
    for (const QString &part : parts.mid(1)) {
        if (!part.trimmed().startsWith(QStringLiteral("hidden=")))
            continue;
        // All columns are switched on before the listed ones go off, so the result depends on the
        // state alone and not on what was shown before.
        for (int column = 0; column < ColumnCount; ++column)
            wanted_[size_t(column)] = true;
        const QString list = part.trimmed().mid(int(qstrlen("hidden=")));
        for (const QString &key : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (const auto column = velmor::runColumnByKey(key.trimmed()))
                if (*column != RunColumn::Number)
                    wanted_[size_t(*column)] = false;
    }
    showWantedColumns();
}

// A negative width means no preference and is stored as none. The comparison comes after that
// step, so passing -1 twice signals at most once.
void RunsPanel::setPreferredWidth(std::optional<int> width)
{
    if (width && *width < 0)
        width.reset();
    if (width == preferredWidth_)
        return;
    preferredWidth_ = width;
    emit preferredWidthChanged();
}

// The caller owns the menu or leaves it to the parent. The entries act on the panel, so the panel
// must exist while the menu is open.
QMenu *RunsPanel::createHeaderMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const QHeaderView *header = table_->horizontalHeader();
    const double hz = document_.servoRateHz();
    // In the order the table shows them, so the menu reads like the header.
    for (int visual = 0; visual < ColumnCount; ++visual) {
        const auto column = RunColumn(header->logicalIndex(visual));
        if (velmor::isDeltaColumn(column))
            continue;
        QAction *action = menu->addAction(velmor::runColumnTitle(column, hz));
        action->setCheckable(true);
        // Set before toggled is connected, so building the menu does not itself count as a choice
        // and relayout the table.
        action->setChecked(isColumnWanted(column));
        action->setEnabled(column != RunColumn::Number);
        connect(action, &QAction::toggled, this,
                [this, column](bool on) { setColumnWanted(column, on); });
    }
    menu->setToolTipsVisible(true);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Default columns"), this, [this] {
        // The default choice has to be in wanted_ first: with no state to read,
        // restoreColumnsState leaves the choice alone, puts the columns in enum order and shows
        // them.
        for (int column = 0; column < ColumnCount; ++column)
            wanted_[size_t(column)] = wantedByDefault(RunColumn(column));
        restoreColumnsState(QString());
        fitColumns();
    });
    return menu;
}

// Returns run numbers in ascending order, so last() is the highest. With an expanded group and one
// of its runs both selected, the run turns up twice and is kept once.
QList<int> RunsPanel::selectedRuns() const
{
    QList<int> numbers;
    for (const QModelIndex &index : table_->selectionModel()->selectedRows())
        for (int number : model_.runsAt(index.row()))
            if (!numbers.contains(number))
                numbers << number;
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Replaces the selection. Runs without a row are skipped, and a run in a folded group selects the
// group's row, so selectedRuns may then return more runs than were passed in. Whole rows are
// selected because selectedRows counts only complete ones.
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
    // setText does not emit editingFinished, so the rate has to be handed to the document here.
    applyServoRate();
}

// Gives 0 for text that can't be read as a number and for a rate servoRateKnown rejects, so the
// document is never handed such a value.
double RunsPanel::typedServoRate() const
{
    const auto rate = velmor::parseDecimal(velmor::trimControl(rate_->text().toStdString()));
    return rate && velmor::servoRateKnown(rate->value) ? rate->value : 0;
}

void RunsPanel::applyServoRate()
{
    document_.setServoRateHz(typedServoRate());
}

void RunsPanel::showServoRate()
{
    // The box keeps what the operator typed while it means the document's rate.
    if (typedServoRate() != document_.servoRateHz())
        rate_->setText(velmor::servoRateKnown(document_.servoRateHz())
                           ? QString::number(document_.servoRateHz())
                           : QString());
}

QMenu *RunsPanel::createRowMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // The actions capture this list by value and so work on the runs selected when the menu was
    // built, even if the selection changes before one is chosen.
    const QList<int> selected = selectedRuns();
    // last() needs a non-empty list. The action is enabled only for a single test, so it can't be
    // triggered with nothing selected.
    QAction *copy = menu->addAction(QStringLiteral("Copy gains to the boxes"), this,
                                    [this, selected] { emit copyGainsRequested(selected.last()); });
    // One run, or the runs of one repeated test: they all ran the same gains.
    bool oneTest = selected.size() == 1;
    if (selected.size() > 1) {
        const velmor::RunRecord *first = document_.history().find(selected.first());
        // Group 0 means the run was not repeated. It is ruled out below, since otherwise any two
        // single runs would pass as one test. A selection of only some of a group's runs does
        // count as one test.
        const int group = first ? first->run.repeatGroup : 0;
        oneTest = group > 0 && std::all_of(selected.cbegin(), selected.cend(), [&](int n) {
                      const velmor::RunRecord *r = document_.history().find(n);
                      return r && r->run.repeatGroup == group;
                  });
    }
    copy->setEnabled(oneTest);
    QAction *suggest =
        menu->addAction(QStringLiteral("Suggest gains\u2026"), this,
                        [this, selected] { emit suggestGainsRequested(selected.last()); });
    suggest->setEnabled(oneTest);
    // A greyed action says why.
    const QString oneRun = QStringLiteral("Select one run, or one repeated test: the gains are "
                                          "suggested for the gains of a single test");
    if (!oneTest) {
        suggest->setToolTip(oneRun);
        suggest->setStatusTip(oneRun);
    }
    menu->setToolTipsVisible(true);
    menu->addAction(QStringLiteral("Auto-tune\u2026"), this, &RunsPanel::autoTuneRequested);
    // Any selected run being the baseline turns the entry into unpinning. For a repeated test,
    // pinning takes its lowest run number, and the entry still reads as unpin for the whole group,
    // since the list holds all of its members.
    const bool isBaseline =
        oneTest && document_.baseline() && selected.contains(*document_.baseline());
    QAction *pin = menu->addAction(
        isBaseline ? QStringLiteral("Unpin baseline") : QStringLiteral("Pin as baseline"), this,
        [this, selected, isBaseline] {
            document_.setBaseline(isBaseline ? std::nullopt
                                             : std::optional<int>(selected.first()));
        });
    pin->setEnabled(oneTest);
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
