/*
 * Identifies a drive model from one recorded run on a worker thread and shows the gains designed
 * from it in a non-modal dialog. The constructor builds the widgets and starts the worker, which
 * sends progress and the finished result back as queued calls, so widgets are touched only on the
 * GUI thread. showResult then writes the status, draws the position and loop plots, fills the
 * candidate table and fits the window to the screen. A later servo rate change refills the table
 * from the kept suggestion. Destruction cancels the worker and waits for it.
 */
#include "app/suggest_panel.h"

#include "session/number_text.h"

#include <QCloseEvent>
#include <QScreen>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include "charts/qcp.h"

using namespace velmor;

namespace {

// Blue stands for the run as it was in both plots: its measured position, and the loop with its
// current gains.
const QColor MeasuredColor(0, 114, 178);
const QColor ModelColor(213, 94, 0);
const QColor CurrentColor(0, 114, 178);
const QColor RecommendedColor(0, 158, 115);

// A number for the loop plot's legend. NaN becomes a dash and an infinity of either sign the
// infinity symbol; both are tested first because QString::number would print them as words.
QString cell(double v, int decimals)
{
    if (std::isnan(v))
        return QStringLiteral("\u2013");
    if (std::isinf(v))
        return QStringLiteral("\u221e");
    return QString::number(v, 'f', decimals);
}

// Draws an arrow from (x0, y0) to (x1, y1) in the coordinates of one axis rect. The plot owns the
// item. Clip rect and axes are set explicitly because an item otherwise takes the plot's first
// axis rect and default axes, which would put the phase arrows in the wrong place.
void markLine(QCustomPlot *plot, QCPAxisRect *rect, double x0, double y0, double x1, double y1,
              const QColor &color)
{
    auto *line = new QCPItemLine(plot);
    line->setClipAxisRect(rect);
    for (QCPItemPosition *p : {line->start, line->end})
        p->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    line->start->setCoords(x0, y0);
    line->end->setCoords(x1, y1);
    line->setPen(QPen(color, 2));
    line->setHead(QCPLineEnding::esSpikeArrow);
}

} // namespace

// The wanted size is raised to the minimum and then cut to the room, so the screen wins over the
// minimum. With 1366 x 728 available and a frame of 8 left, 31 top, 8 right and 8 bottom, the room
// is 1350 x 689; a wanted 1500 x 600 with a minimum of 800 x 700 becomes 1350 x 689.
QSize fitWindowSize(const QSize &wanted, const QSize &minimum, const QRect &available,
                    const QMargins &frame)
{
    const QSize room(std::max(0, available.width() - frame.left() - frame.right()),
                     std::max(0, available.height() - frame.top() - frame.bottom()));
    return QSize(std::min(std::max(wanted.width(), minimum.width()), room.width()),
                 std::min(std::max(wanted.height(), minimum.height()), room.height()));
}

// The record is needed only during construction: its number, step and prediv are copied here and
// its run goes into the worker's closure. The worker starts last, since it uses this object and
// may post to it at once.
SuggestPanel::SuggestPanel(const RunRecord &record, QWidget *parent)
    : QDialog(parent),
      number_(record.number),
      step_(record.run.step),
      prediv_(record.run.prediv),
      status_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      law_(new QLabel(this)),
      position_(new QCustomPlot(this)),
      loop_(new QCustomPlot(this)),
      table_(new QTableWidget(this))
{
    setObjectName(QStringLiteral("SuggestPanel"));
    setModal(false);
    setWindowTitle(QStringLiteral("Suggest gains \u2014 run %1").arg(number_));
    status_->setObjectName(QStringLiteral("SuggestStatus"));
    status_->setWordWrap(true);
    status_->setText(QStringLiteral("Identifying the drive from run %1 (step %2, prediv %3)\u2026")
                         .arg(number_)
                         .arg(step_)
                         .arg(prediv_));
    progress_->setObjectName(QStringLiteral("SuggestProgress"));
    // In percent, the unit showProgress converts a share to.
    progress_->setRange(0, 100);
    law_->setObjectName(QStringLiteral("SuggestLaw"));
    law_->setWordWrap(true);
    position_->setObjectName(QStringLiteral("SuggestPosition"));
    loop_->setObjectName(QStringLiteral("SuggestLoop"));
    table_->setObjectName(QStringLiteral("SuggestTable"));
    for (QCustomPlot *plot : {position_, loop_}) {
        plot->setMinimumSize(360, 260);
        plot->setEnabled(false); // nothing to show until the worker is done
    }
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->verticalHeader()->hide();
    table_->setEnabled(false);

    auto *plots = new QHBoxLayout;
    plots->addWidget(position_, 1);
    plots->addWidget(loop_, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addWidget(progress_);
    layout->addLayout(plots, 1);
    layout->addWidget(law_);
    layout->addWidget(table_);
    // As tall as its rows: the room left goes to the plots.
    table_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A first size while the table has no rows; showResult fits again once the columns are known.
    fitToArea(availableArea());

    // The worker gets copies: the run may be deleted while it works.
    worker_ = std::thread([this, run = record.run] {
        // Called on the worker thread, so it touches no widget. Returning false asks the design to
        // stop, which makes cancelling take effect at the next progress report rather than at
        // once.
        const DesignProgress progress = [this](double share) {
            if (cancel_)
                return false;
            // Clamped, so a share outside 0 to 1 still gives a percentage the bar accepts.
            const int percent = int(std::lround(100 * std::clamp(share, 0.0, 1.0)));
            // Posts only when the whole percentage changes: shares 0.412 and 0.414 both round to
            // 41, and the second one queues nothing. Frequent reports therefore do not flood the
            // event loop.
            if (shownPercent_.exchange(percent) != percent)
                QMetaObject::invokeMethod(
                    this, [this, percent] { showProgress(percent / 100.0); },
                    Qt::QueuedConnection);
            return true;
        };
        Result result;
        result.suggestion = suggestForRun(run, progress);
        const GainSuggestion &s = result.suggestion;
        // Both pointers refer into result.suggestion, so they must not be used after result is
        // moved into the posted call below.
        const Suggestion *current = s.find(SuggestionRole::Current);
        const Suggestion *proposed = s.find(SuggestionRole::Recommended);
        // The conservative set stands in when there is no recommended one. showResult and plotLoop
        // make the same choice; if one of them differed, the proposed curve would be labelled with
        // another candidate's name and margins.
        if (!proposed)
            proposed = s.find(SuggestionRole::Conservative);
        // Without a model or the run's own gains both curves stay empty, and the suggestion alone
        // is delivered.
        if (s.identification.ok && current) {
            const DriveModel &model = s.identification.model;
            // The linear loop sees the gains the controller applies.
            result.current = loopFrequencyResponse(model, current->applied);
            if (proposed)
                result.proposed = loopFrequencyResponse(model, proposed->applied);
        }
        // Posted events die with the panel, so this never reaches a deleted one.
        QMetaObject::invokeMethod(
            this, [this, r = std::make_shared<Result>(std::move(result))] { showResult(*r); },
            Qt::QueuedConnection);
    });
}

// The order matters: the flag lets the worker leave at its next progress report, and the join
// keeps this object's members alive until it has. Destroying a std::thread that is still joinable
// would end the program. The GUI thread waits here meanwhile.
SuggestPanel::~SuggestPanel()
{
    cancel_ = true;
    if (worker_.joinable())
        worker_.join();
}

// Without a screen a 1280 x 720 area is assumed, so that the fitting still has bounds to work
// with.
QRect SuggestPanel::availableArea() const
{
    const QScreen *shown = screen();
    return shown ? shown->availableGeometry() : QRect(0, 0, 1280, 720);
}

// Sizes the dialog for its contents within the available area and, if it is visible, moves it so
// that the frame lies inside too. It depends on tableWidth_, so fillTable has to run first for the
// columns to count.
void SuggestPanel::fitToArea(const QRect &available)
{
    // Brings the layout up to date first; otherwise the size hint could still describe the
    // contents before the last change.
    if (QLayout *l = layout())
        l->activate();
    QSize wanted = sizeHint();
    // Zero until the table is filled. Afterwards the dialog asks for the full column width plus
    // the layout's margins, because a table's own size hint does not promise to show every column.
    if (tableWidth_ > 0) {
        const QMargins m = layout()->contentsMargins();
        wanted.setWidth(std::max(wanted.width(), tableWidth_ + m.left() + m.right()));
    }
    const QRect frame = frameGeometry(), inner = geometry();
    const QMargins frameMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                                frame.right() - inner.right(), frame.bottom() - inner.bottom());
    resize(fitWindowSize(wanted, minimumSizeHint(), available, frameMargins));
    if (!isVisible())
        return; // placed over the window when shown
    QRect placed = frameGeometry();
    // QRect::right() is the last pixel inside, hence the + 1. With an area 1366 wide from x 0 and
    // a dialog 900 wide at x 600, the upper bound is 466 and the dialog moves there. The max keeps
    // the upper bound from falling below the lower one, which std::clamp does not allow; a dialog
    // too wide for the area keeps its left edge visible.
    placed.moveLeft(std::clamp(placed.left(), available.left(),
                               std::max(available.left(), available.right() + 1 - placed.width())));
    placed.moveTop(std::clamp(placed.top(), available.top(),
                              std::max(available.top(), available.bottom() + 1 - placed.height())));
    move(placed.topLeft());
}

// A new width can make the table's horizontal scroll bar appear or go, which changes the height
// the table needs.
void SuggestPanel::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    fitTableHeight();
}

// Fixes the table's height at its frame, header and rows, plus a scroll bar if the columns do not
// fit. With a frame of 1, a header of 24 and three rows of 30 that is 116 pixels; a 17-pixel bar
// makes it 133. An empty table is left alone.
void SuggestPanel::fitTableHeight()
{
    const int rows = table_->rowCount();
    if (rows == 0)
        return;
    int height = 2 * table_->frameWidth() + table_->horizontalHeader()->height();
    for (int row = 0; row < rows; ++row)
        height += table_->rowHeight(row);
    // Room for the scroll bar only where the columns need it.
    if (tableWidth_ > table_->width())
        height += table_->horizontalScrollBar()->sizeHint().height();
    // A new fixed height makes the layout run again, which can resize the dialog and lead back
    // here; skipping an unchanged height lets that settle.
    if (table_->height() != height)
        table_->setFixedHeight(height);
}

void SuggestPanel::closeEvent(QCloseEvent *event)
{
    // Nothing of the work is wanted any more; the destructor joins the worker.
    cancel();
    QDialog::closeEvent(event);
}

void SuggestPanel::showProgress(double share)
{
    // The bar is hidden once a result has arrived, so later calls have nothing to update. Rounding
    // matters: 29 percent arrives as 0.29, and 100 * 0.29 is slightly below 29 in floating point,
    // so truncation would show 28.
    if (working_)
        progress_->setValue(int(std::lround(100 * share)));
}

// Runs on the GUI thread when the worker is done. A cancelled design or a failed identification
// changes only the status, and the plots and the table stay disabled. An identified run without
// recommended gains still gets its plots and table, with the reason in red. suggestionShown is
// emitted in each case.
void SuggestPanel::showResult(Result result)
{
    working_ = false;
    progress_->hide();
    const GainSuggestion &s = result.suggestion;
    // Kept so that setServoRateHz can refill the table without designing again.
    suggestion_ = s;
    // What the run shows by itself, in words, below the law check.
    QStringList shown;
    for (const Finding &f : s.findings)
        shown << findingText(f);
    const QString findings =
        shown.isEmpty() ? QString() : QStringLiteral("\nThe run shows: %1.").arg(shown.join("; "));
    // A refusal says what the run shows, nothing included, then what to do.
    const QString refusal =
        QStringLiteral("\nFindings: %1.")
            .arg(shown.isEmpty() ? QStringLiteral("none (no hunting, ring, standing error, load, "
                                                  "clamped or coarse output)")
                                 : shown.join(QLatin1String("; "))) +
        (s.advice.isEmpty() ? QString() : QStringLiteral("\nTry: %1.").arg(s.advice));
    if (s.cancelled || !s.identification.ok) {
        // The + binds tighter than ?:, so the findings and the advice follow only the "No
        // suggestion" text; a cancelled run says just that.
        status_->setText(s.cancelled ? QStringLiteral("Cancelled.")
                                     : QStringLiteral("No suggestion for run %1: %2")
                                               .arg(number_)
                                               .arg(s.reason) +
                                           refusal);
        status_->setStyleSheet(QStringLiteral("color: #b00020"));
        emit suggestionShown();
        return;
    }
    const Identification &id = s.identification;
    const DriveModel &m = id.model;
    // The model's parameters are given only when its residuals are explained; otherwise the text
    // keeps to the fit and says that the model falls short.
    QString status =
        !id.residuals.explained
            ? QStringLiteral("Run %1 (step %2, prediv %3): the model does not explain the run "
                             "down to its noise; fit %4 %")
                  .arg(number_)
                  .arg(step_)
                  .arg(prediv_)
                  .arg(id.fitPct, 0, 'f', 1)
            : QStringLiteral("Run %1 (step %2, prediv %3): model K %4 counts/cycle per "
                                    "output unit, \u03c4 %5 cycles, delay %6 cycles, friction "
                                    "%7; fit %8 %")
                         .arg(number_)
                         .arg(step_)
                         .arg(prediv_)
                         .arg(m.k, 0, 'g', 4)
                         .arg(m.tauCycles, 0, 'f', 1)
                         .arg(m.delayCycles)
                         .arg(QStringLiteral("%1 output units").arg(m.friction, 0, 'g', 3))
                         .arg(id.fitPct, 0, 'f', 1);
    if (const QString effects = keptEffectsText(id);
        id.residuals.explained && !effects.isEmpty())
        status += QStringLiteral("; %1").arg(effects);
    // The proposed set's prediction over the models that fit about as well, and what holds it.
    const Suggestion *proposed = s.find(SuggestionRole::Recommended);
    if (!proposed)
        proposed = s.find(SuggestionRole::Conservative);
    // The spread covers one model more than alike holds: with four entries the text reads "over 5
    // models".
    if (proposed) {
        status += QStringLiteral("\n%1: %2 (over %3 models that fit about as well)")
                      .arg(suggestionRoleName(proposed->role), spreadText(*proposed))
                      .arg(id.alike.size() + 1);
        if (!proposed->limits.isEmpty())
            status += QStringLiteral("; held by: %1")
                          .arg(proposed->limits.join(QLatin1String("; ")));
    }
    if (!s.tradeOff.isEmpty())
        status += QStringLiteral("\nWhy: %1.").arg(s.tradeOff);
    if (!s.ok) {
        status += QStringLiteral("\nNo recommended gains: %1.").arg(s.reason) + refusal;
        status_->setStyleSheet(QStringLiteral("color: #b00020"));
    }
    status_->setText(status);
    const LawCheck &law = s.law;
    // Three outcomes: not checked with the reason, no finding, or a finding put on one line by
    // replacing its line breaks in a copy. The run's findings are added only when the suggestion
    // is ok, since the refusal text in the status lists them otherwise.
    law_->setText((!law.checked ? QStringLiteral("Law check: not checked (%1).").arg(law.reason)
                   : law.finding.isEmpty()
                       ? QStringLiteral("Gains applied as written")
                       : QStringLiteral("Law check: %1; the suggested gains allow for it.")
                             .arg(QString(law.finding).replace(QLatin1Char('\n'),
                                                               QStringLiteral("; ")))) +
                  (s.ok ? findings : QString()));
    plotPosition(id);
    plotLoop(result);
    // Must come before fitToArea, which widens the dialog by the tableWidth_ measured here.
    fillTable(s);
    fitToArea(availableArea());
    emit suggestionShown();
}

// Draws the measured and the modelled position over servo cycles. Each call adds two more graphs,
// so it relies on showResult running once per panel.
void SuggestPanel::plotPosition(const Identification &id)
{
    position_->setEnabled(true);
    QVector<double> x, measured, model;
    for (size_t k = 0; k < id.position.size(); ++k) {
        x << sampleCycle(k, prediv_);
        measured << id.position[k];
        // A prediction shorter than the measurement is padded with NaN, which keeps the vectors
        // equally long and leaves a gap in the curve instead of a false value.
        model << (k < id.predicted.size() ? id.predicted[k] : std::nan(""));
    }
    QCPGraph *a = position_->addGraph();
    a->setName(QStringLiteral("measured"));
    a->setPen(QPen(MeasuredColor, 1.5));
    // The last argument says that the keys already ascend, so no sorting takes place; the cycles
    // must therefore be in sample order.
    a->setData(x, measured, true);
    QCPGraph *b = position_->addGraph();
    b->setName(QStringLiteral("model (fit %1 %)").arg(id.fitPct, 0, 'f', 1));
    b->setPen(QPen(ModelColor, 1.5, Qt::DashLine));
    b->setData(x, model, true);
    position_->xAxis->setLabel(QStringLiteral("servo cycles"));
    position_->yAxis->setLabel(QStringLiteral("position (counts)"));
    position_->legend->setVisible(true);
    position_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignBottom | Qt::AlignRight);
    // Needs the data of both graphs in place, as the ranges are taken from them.
    position_->rescaleAxes();
    position_->replot();
}

// Draws the open loop's magnitude above its phase for the current and the proposed gains, with the
// margins as arrows. Candidates and curves both come from result, which has to outlive the call
// because the curve table below holds references into it.
void SuggestPanel::plotLoop(const Result &result)
{
    loop_->setEnabled(true);
    // This removes the default axis rect, and with it the plot's default axes and legend. From
    // here on, axes have to be reached through the two new rects.
    loop_->plotLayout()->clear();
    auto *magnitude = new QCPAxisRect(loop_);
    auto *phase = new QCPAxisRect(loop_);
    loop_->plotLayout()->addElement(0, 0, magnitude);
    loop_->plotLayout()->addElement(1, 0, phase);
    auto logTicker = QSharedPointer<QCPAxisTickerLog>::create();
    for (QCPAxisRect *rect : {magnitude, phase}) {
        QCPAxis *bottom = rect->axis(QCPAxis::atBottom);
        bottom->setScaleType(QCPAxis::stLogarithmic);
        bottom->setTicker(logTicker);
        // A logarithmic axis needs a positive lower end. The upper end, pi rad per cycle, is the
        // highest frequency that sampling once per cycle can represent.
        bottom->setRange(1e-4, M_PI);
    }
    // The frequency axes move together.
    connect(magnitude->axis(QCPAxis::atBottom), qOverload<const QCPRange &>(&QCPAxis::rangeChanged),
            phase->axis(QCPAxis::atBottom), qOverload<const QCPRange &>(&QCPAxis::setRange));
    phase->axis(QCPAxis::atBottom)->setLabel(QStringLiteral("rad per servo cycle"));
    magnitude->axis(QCPAxis::atLeft)->setLabel(QStringLiteral("|L| (dB)"));
    phase->axis(QCPAxis::atLeft)->setLabel(QStringLiteral("phase (deg)"));

    // Only the magnitude curves are named; the low end of the magnitude plot stays free.
    loop_->setAutoAddPlottableToLegend(false);
    // Replaces the legend that went with the default axis rect. It has to join the magnitude
    // rect's inset layout before setLayer, because a layer is looked up by name in the plot the
    // legend belongs to.
    auto *legend = new QCPLegend;
    magnitude->insetLayout()->addElement(legend, Qt::AlignBottom | Qt::AlignLeft);
    legend->setLayer(QStringLiteral("legend"));

    const GainSuggestion &s = result.suggestion;
    const Suggestion *proposed = s.find(SuggestionRole::Recommended);
    if (!proposed)
        proposed = s.find(SuggestionRole::Conservative);
    const struct {
        const std::vector<FrequencyPoint> &points;
        const Suggestion *candidate;
        QColor color;
    } curves[] = {{result.current, s.find(SuggestionRole::Current), CurrentColor},
                  {result.proposed, proposed, RecommendedColor}};
    // Starting limits that the data can only widen, so a flat or empty curve still gets a readable
    // axis.
    double lowDb = -40, highDb = 40, lowPhase = -270;
    for (const auto &curve : curves) {
        if (!curve.candidate)
            continue;
        // Names the curve's parts again with the candidate as a reference, now that null has been
        // ruled out.
        const struct {
            const std::vector<FrequencyPoint> &points;
            const Suggestion &candidate;
            QColor color;
        } c{curve.points, *curve.candidate, curve.color};
        QVector<double> w, db, deg;
        for (const FrequencyPoint &p : c.points) {
            w << p.radPerCycle;
            db << p.magnitudeDb;
            deg << p.phaseDeg;
        }
        const LoopMargins &m = c.candidate.margins;
        QCPGraph *g = loop_->addGraph(magnitude->axis(QCPAxis::atBottom),
                                      magnitude->axis(QCPAxis::atLeft));
        g->setData(w, db, true);
        g->setPen(QPen(c.color, 1.5));
        // The gain margin is a ratio here, not dB; an infinite one shows as the infinity symbol.
        g->setName(QStringLiteral("%1: GM %2, PM %3\u00b0, Ms %4")
                       .arg(suggestionRoleName(c.candidate.role), cell(m.gainMargin, 2),
                            cell(m.phaseMarginDeg, 0),
                            cell(m.ms, 2)));
        // Added by hand, as automatic legend entries are off; the phase graph gets none, so each
        // candidate is listed once.
        legend->addItem(new QCPPlottableLegendItem(legend, g));
        QCPGraph *p = loop_->addGraph(phase->axis(QCPAxis::atBottom), phase->axis(QCPAxis::atLeft));
        p->setData(w, deg, true);
        p->setPen(QPen(c.color, 1.5));
        // Margins as arrows: phase margin up from -180 deg at the gain crossover, gain
        // margin down from 0 dB at the phase crossover.
        const double wGain = m.gainCrossoverRadPerCycle;
        // A phase margin of 50 degrees draws the arrow from -180 up to -130. A loop without a gain
        // crossover has no finite frequency to draw at and gets no arrow.
        if (std::isfinite(wGain) && std::isfinite(m.phaseMarginDeg))
            markLine(loop_, phase, wGain, -180, wGain, -180 + m.phaseMarginDeg, c.color);
        const double wPhase = m.phaseCrossoverRadPerCycle;
        // A gain margin of 2.5 ends the arrow at -20 * log10(2.5), about -8 dB. An infinite margin
        // has no end point and is skipped.
        if (std::isfinite(wPhase) && std::isfinite(m.gainMargin))
            markLine(loop_, magnitude, wPhase, 0, wPhase, -20 * std::log10(m.gainMargin),
                     c.color);
        // Non-finite values are left out, and a peak counts as 200 dB at most, so that one extreme
        // point cannot squash the rest of the curve. The phase below is limited to -720 degrees in
        // the same way.
        for (double v : db) {
            if (std::isfinite(v)) {
                highDb = std::max(highDb, std::min(v, 200.0));
                lowDb = std::min(lowDb, v);
            }
        }
        for (double v : deg)
            if (std::isfinite(v))
                lowPhase = std::min(lowPhase, std::max(v, -720.0));
    }
    // Dotted reference lines at 0 dB and -180 degrees, the levels the margin arrows start from.
    // The first point lies at 1e-4 because a logarithmic axis has no place for 0.
    for (auto [rect, level] : {std::pair{magnitude, 0.0}, std::pair{phase, -180.0}}) {
        auto *line = new QCPItemStraightLine(loop_);
        line->setClipAxisRect(rect);
        for (QCPItemPosition *p : {line->point1, line->point2})
            p->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
        line->point1->setCoords(1e-4, level);
        line->point2->setCoords(M_PI, level);
        line->setPen(QPen(Qt::gray, 1, Qt::DotLine));
    }
    // The lower end never goes below -80 dB: a curve falling to -95 is cut there. With no data
    // beyond the starting limits the axis runs from -40 to 45.
    magnitude->axis(QCPAxis::atLeft)->setRange(std::max(lowDb, -80.0), highDb + 5);
    phase->axis(QCPAxis::atLeft)->setRange(lowPhase - 10, 0);
    loop_->replot();
}

// An unknown rate is stored as 0, which makes the table count in cycles. Before a result arrives
// the rate is only remembered, and fillTable picks it up later.
void SuggestPanel::setServoRateHz(double hz)
{
    servoRateHz_ = servoRateKnown(hz) ? hz : 0;
    if (suggestion_ && suggestion_->ok)
        fillTable(*suggestion_);
}

// Rebuilds the whole table, so it can be called again for another rate. The headings, the cells
// and the tooltips are separate lists matched by position; a column added to one has to be added
// at the same place in the others. It ends by measuring the columns for fitToArea and
// fitTableHeight.
void SuggestPanel::fillTable(const GainSuggestion &s)
{
    table_->setEnabled(true);
    table_->clear();
    const double hz = servoRateHz_;
    // The runs panel's names, units and number style, so that the same run reads the same.
    struct Column {
        QString title, tip;
    };
    QList<Column> columns = {
        {QStringLiteral("Candidate"), QStringLiteral("What the gains were designed for; a "
                                                     "name's tooltip says when a goal is missed")},
        {QString(), QStringLiteral("Fills the parameter boxes with the candidate's gains; "
                                   "writing stays your click")}};
    for (int k = 0; k < GainCount; ++k)
        columns.append({gainName(k), QStringLiteral("%1 as it will be written (the cell's "
                                                    "tooltip has every digit)")
                                         .arg(gainName(k))});
    // Short headings, so that every column shows on a 1366 px screen; units in the tooltips.
    const bool inMs = servoRateKnown(hz);
    const QString unit = inMs ? QStringLiteral("ms") : QStringLiteral("cycles");
    const QString model = QStringLiteral("On the identified model, a step test like the run's: ");
    columns.append({QStringLiteral("Overshoot %"),
                    model + QStringLiteral("overshoot past the command, in % of the step. The "
                                           "cell's tooltip has the overshoot of final (past "
                                           "the final position, in % of the travel to it)")});
    columns.append({QStringLiteral("Rise (%1)").arg(unit),
                    model + QStringLiteral("time from 10 % to 90 % of the final position, in "
                                           "%1")
                                .arg(inMs ? unit : QStringLiteral("servo cycles"))});
    columns.append({QStringLiteral("Settling (%1)").arg(unit),
                    model + QStringLiteral("first time after which the axis stays within the "
                                           "deadband plus one count (or 2 %) of the command, "
                                           "in %1")
                                .arg(inMs ? unit : QStringLiteral("servo cycles"))});
    columns.append({QStringLiteral("ITAE"),
                    model + QStringLiteral("time-weighted absolute error beyond the deadband, "
                                           "in %1 (k: thousands)")
                                .arg(inMs ? QStringLiteral("counts\u00b7s\u00b2")
                                          : QStringLiteral("counts\u00b7cycles\u00b2"))});
    columns.append({QStringLiteral("Gain margin"),
                    QStringLiteral("How many times the loop gain may grow before the loop "
                                   "oscillates, with the same in dB; at least 2.5 is the goal")});
    columns.append({QStringLiteral("Phase margin (\u00b0)"),
                    QStringLiteral("Phase lag the loop may gain at its crossover before it "
                                   "oscillates, in degrees; at least 45 is the goal")});
    columns.append({QStringLiteral("Ms"),
                    QStringLiteral("Peak of the sensitivity function: how much disturbances "
                                   "are amplified at worst; at most 1.6 is the goal")});
    table_->setColumnCount(int(columns.size()));
    for (int column = 0; column < int(columns.size()); ++column) {
        auto *head = new QTableWidgetItem(columns[column].title);
        head->setToolTip(columns[column].tip);
        table_->setHorizontalHeaderItem(column, head);
    }
    const bool ms = servoRateKnown(hz);
    // Cycles become milliseconds when the rate is known: 30 cycles at 2000 Hz are 15 ms.
    auto time = [&](double cycles) {
        return readableNumber(ms ? cycles * 1000.0 / hz : cycles, ms ? 1 : 0);
    };
    // The decibel value needs a positive finite ratio, so infinity gets its symbol and NaN, zero
    // or a negative ratio a dash. A ratio of 2.5 is shown with its 7.96 dB, rounded.
    auto margin = [](double ratio) {
        if (std::isinf(ratio))
            return QStringLiteral("\u221e");
        if (!std::isfinite(ratio) || ratio <= 0)
            return QStringLiteral("\u2013");
        return QStringLiteral("%1 (%2 dB)")
            .arg(readableNumber(ratio, 2), readableNumber(20 * std::log10(ratio), 1));
    };
    table_->setRowCount(int(s.suggestions.size()));
    for (int row = 0; row < int(s.suggestions.size()); ++row) {
        const Suggestion &c = s.suggestions[size_t(row)];
        const GainTexts texts = gainTexts(c.gains, GainDigits::Controller);
        const StepInfo &info = c.predicted.byLastSample;
        const QString name = suggestionRoleName(c.role);
        // Time enters ITAE squared, so the rate divides it twice: 8,000,000 counts·cycles² at 2000
        // Hz are 2 counts·s².
        const double itae = ms ? c.predicted.itaeDeadband / (hz * hz) : c.predicted.itaeDeadband;
        QStringList cells = {name, QString()};
        QStringList tips = {QString(), QString()};
        // As the boxes will hold them once copied.
        for (const QString &t : texts) {
            cells << t;
            tips << t;
        }
        // Follows the name, the button and the gains in tips, so it lands on the overshoot column.
        // The columns after it have no tooltip, which is why the size of tips is checked below.
        tips << QStringLiteral("Overshoot of final: %1 %")
                    .arg(readableNumber(info.overshootPct, 1));
        cells << readableNumber(c.predicted.byCommand.overshootPct, 1) << time(info.riseTime)
              << time(info.settlingTimeDeadband) << readableNumber(itae, -1)
              << margin(c.margins.gainMargin) << readableNumber(c.margins.phaseMarginDeg, 0)
              << readableNumber(c.margins.ms, 2);
        for (int column = 0; column < int(cells.size()); ++column) {
            // The button goes here as a cell widget, so the column needs no item.
            if (column == 1)
                continue;
            auto *item = new QTableWidgetItem(cells[column]);
            if (column > 1)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (column < tips.size() && !tips[column].isEmpty())
                item->setToolTip(tips[column]);
            if (column == 0 && !c.meetsGoals)
                item->setToolTip(QStringLiteral("Misses a goal on the model (overshoot, fault "
                                                "or margins)"));
            table_->setItem(row, column, item);
        }
        // Beside the name: clicking it never scrolls the names out of view.
        auto *copy = new QPushButton(QStringLiteral("Copy gains to the boxes"), table_);
        copy->setObjectName(QStringLiteral("Copy_%1").arg(name));
        copy->setMinimumWidth(copy->sizeHint().width());
        // Captured by value, because the click comes long after this loop and must carry the texts
        // shown in this row. The run's step and prediv travel with the gains.
        const Copy chosen{SuggestedGains{texts, step_, prediv_, predictionOf(c)}, name};
        connect(copy, &QPushButton::clicked, this, [this, chosen] { emit copyRequested(chosen); });
        table_->setCellWidget(row, 1, copy);
    }
    table_->resizeColumnsToContents();
    table_->resizeRowsToContents();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Taken after the columns were sized to their contents and before fitTableHeight, which
    // compares it with the table's width to decide whether a scroll bar needs room.
    tableWidth_ = 2 * table_->frameWidth() + table_->horizontalHeader()->length();
    fitTableHeight();
}
