/*
 * Draws a live chart on QCustomPlot: the current run as graph 0, recorded runs under it, step
 * markers, and a cursor with a table of readings. A change goes through MarkChanged, which sets
 * dirty_ and arms a one-shot timer; redrawNow then applies ranges, time axis and cursor, replots,
 * and measures its cost to space the next redraw. While zoomed_ is set, the operator's ranges
 * stay; otherwise applyToolRanges sets them on each redraw. Marker labels are placed in pixels
 * after layout. Two charts can be aligned, sharing margins and the span of their keys.
 */
#include "charts/chart.h"

#include "analysis/step_metrics.h"
#include "app/run_cells.h"
#include "session/number_text.h"
#include "session/run_history.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMenu>
#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// QCustomPlot ignores ranges wider than QCPRange::maxRange.
constexpr double DrawableLimit = 1e249;

// Widens a flat range by 1 on each side, as an axis cannot show an empty one: 5 to 5 becomes 4 to
// 6. The threshold grows with lo, so at 1e6 a span under 0.001 counts as flat.
QCPRange drawable(double lo, double hi)
{
    lo = std::clamp(lo, -DrawableLimit, DrawableLimit);
    hi = std::clamp(hi, -DrawableLimit, DrawableLimit);
    if (!(hi - lo > 1e-9 * std::max(1.0, std::abs(lo))))
        return QCPRange(lo - 1, hi + 1);
    return QCPRange(lo, hi);
}

// Ticks at round times: X times `scale` is the time shown.
class TimeTicker : public QCPAxisTicker {
public:
    // Set by applyTimeAxis before the ticker is used. getTickStep divides by it, so it must not be
    // zero.
    double scale = 1;

protected:
    // The step is chosen on the scaled range and converted back to X. With a scale of 0.5, X from
    // 0 to 1000 is shown as 0 to 500; a step of 100 there puts ticks 200 X apart.
    double getTickStep(const QCPRange &range) override
    {
        return QCPAxisTicker::getTickStep(QCPRange(range.lower * scale, range.upper * scale)) /
               scale;
    }
    int getSubTickCount(double tickStep) override
    {
        // The base class derives the count from the step's digits, so it needs the step as shown,
        // not the one in X.
        return QCPAxisTicker::getSubTickCount(tickStep * scale);
    }
    QString getTickLabel(double tick, const QLocale &locale, QChar formatChar,
                         int precision) override
    {
        return QCPAxisTicker::getTickLabel(tick * scale, locale, formatChar, precision);
    }
};

// The last sample at or before x in a container sorted by key, or null.
const QCPGraphData *lastAtOrBefore(const QCPGraphDataContainer &data, double x)
{
    // Finds the first key greater than x, so the element before it is the wanted one. With keys 0,
    // 1, 2 and x = 1.5 it stops at 2 and the result is 1; with x = -0.5 it stops at the start and
    // the result is null, as for an empty container.
    const auto it = std::upper_bound(data.constBegin(), data.constEnd(), x,
                                     [](double key, const QCPGraphData &d) { return key < d.key; });
    return it == data.constBegin() ? nullptr : &*(it - 1);
}

} // namespace

QColor overlayColor(int index)
{
    // Okabe-Ito bluish green and orange, Tol purple, dark grey, black: no red or blue, and
    // apart in lightness where protan and deutan readers lose the hue.
    static constexpr QRgb colors[OverlayPaletteSize] = {0x009E73, 0xAA4499, 0xE69F00, 0x555555,
                                                        0x000000};
    // The second modulo brings negative indexes into range. With five colours, 7 gives entry 2,
    // and -1 gives (-1 + 5) % 5 = 4.
    return QColor::fromRgb(
        colors[(index % OverlayPaletteSize + OverlayPaletteSize) % OverlayPaletteSize]);
}

int errorChartHeight(int panelClientHeight)
{
    // A panel lower than 200 is treated as 400 high, so the chart gets 200 instead of a sliver; a
    // 500 high panel gives 250.
    const int h = panelClientHeight < 200 ? 400 : panelClientHeight;
    return h / 2;
}

// Adding a sample does not draw. MarkChanged arms the timer at most once, so a burst of samples
// shares one redraw.
void TLineSeries::Add(double x, double y)
{
    graph_.addData(x, y);
    chart_.MarkChanged();
}

void TLineSeries::DeleteFirst()
{
    auto data = graph_.data();
    if (data->isEmpty())
        return;
    // Removing the first key moves the container's start instead of shifting the points.
    data->remove(data->constBegin()->key);
    chart_.MarkChanged();
}

// The points go first, so that ResetZoom computes the X range without them and falls back to the
// overlays' keys. Dropping the name also drops the run number, which brings back the overlay
// hidden for that run.
void TLineSeries::Clear()
{
    graph_.data()->clear();
    // Clearing is a reset of the plot: the operator's zoom and the run's name go with it.
    chart_.SetCurrentName(QString());
    chart_.ResetZoom();
}

void TLineSeries::SetColor(const QColor &color)
{
    // Setting the same colour again costs no redraw.
    if (graph_.pen().color() == color)
        return;
    graph_.setPen(QPen(color));
    chart_.MarkChanged();
}

QVector<QPointF> TLineSeries::Points() const
{
    QVector<QPointF> points;
    for (auto it = graph_.data()->constBegin(); it != graph_.data()->constEnd(); ++it)
        points.append(QPointF(it->key, it->value));
    return points;
}

// addGraph runs in the initializer list, before any overlay exists, so the current run is
// graph(0). rebuildOverlays removes just the graphs it added itself, which keeps that index valid
// for the rest of the class.
TChart::TChart(QWidget *parent)
    : QCustomPlot(parent), title_(new QCPTextElement(this)), series_(*this, *addGraph())
{
    // The new row pushes the axis rect down to row 1 and leaves cell 0, 0 free for the title.
    plotLayout()->insertRow(0);
    plotLayout()->addElement(0, 0, title_);
    QFont titleFont = font();
    titleFont.setBold(true);
    title_->setFont(titleFont);
    legend->setVisible(false);
    yAxis->setVisible(true);
    yAxis->setSubTicks(false);
    yAxis->grid()->setVisible(true);
    xAxis->setVisible(false);
    xAxis->grid()->setVisible(false);
    redrawTimer_.setSingleShot(true);
    connect(&redrawTimer_, &QTimer::timeout, this, &TChart::redrawNow);
    // Started here so that Invalidate has a valid elapsed time before the first redraw.
    sinceRedraw_.start();

    // One paint buffer for everything: the layer QCustomPlot keeps apart for selection
    // rectangles costs a fill and a blit of its own per redraw, and nothing here selects.
    layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);
    // Recorded runs lie under the current one.
    addLayer(QStringLiteral("overlays"), layer(QStringLiteral("main")), limBelow);
    overlayLayer_ = layer(QStringLiteral("overlays"));
    // QCustomPlot enters new graphs in the legend by itself; syncLegend decides later whether this
    // one belongs there.
    graph(0)->removeFromLegend();
    QFont legendFont = font();
    legendFont.setPointSizeF(std::max(6.0, legendFont.pointSizeF() - 1));
    legend->setFont(legendFont);
    legend->setBrush(QColor(255, 255, 255, 210));
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);

    timeTicker_ = QSharedPointer<QCPAxisTicker>(new TimeTicker);
    // The cursor follows the mouse without a button pressed.
    setMouseTracking(true);
    cursorLine_ = new QCPItemStraightLine(this);
    // The overlay layer is drawn last, which keeps the cursor line and its readout on top of the
    // curves.
    cursorLine_->setLayer(QStringLiteral("overlay"));
    cursorLine_->setPen(QPen(QColor(0, 0, 0, 120), 1));
    cursorLine_->setVisible(false);
    readout_ = new QCPItemText(this);
    readout_->setLayer(QStringLiteral("overlay"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(legendFont.pointSizeF());
    readout_->setFont(fixed);
    readout_->setTextAlignment(Qt::AlignLeft);
    readout_->setPadding(QMargins(4, 2, 4, 2));
    readout_->setBrush(QColor(255, 255, 255, 225));
    readout_->setPen(QPen(QColor(150, 150, 150)));
    // Ratios of the axis rect keep the readout inside the plot whatever ranges the axes show.
    readout_->position->setType(QCPItemPosition::ptAxisRectRatio);
    readout_->setVisible(false);
    // Marker labels are placed in pixels, so after the layout of every replot, a resize's too.
    connect(this, &QCustomPlot::afterLayout, this, &TChart::afterLayoutDone);
}

QString TChart::title() const
{
    return title_->text();
}

void TChart::setTitle(const QString &title)
{
    title_->setText(title);
    MarkChanged();
}

void TChart::SetLeftRange(double min, double max)
{
    // rangeSet_ lets the first call through even if its bounds equal the initial member values;
    // later calls with unchanged bounds cost nothing.
    if (rangeSet_ && min == leftMin_ && max == leftMax_)
        return;
    rangeSet_ = true;
    leftMin_ = min;
    leftMax_ = max;
    // A zoomed chart keeps the operator's range; the tool's comes back with a double-click.
    if (!zoomed_)
        yAxis->setRange(drawable(min, max));
    MarkChanged();
}

void TChart::MarkChanged()
{
    dirty_ = true;
    Invalidate();
}

// Spaces redraws so that drawing takes about the RedrawBudget share of the time. If the budget
// were 0.25, a cost of 20 ms would ask for 80 ms between redraws, before clamping to the two
// limits.
int TChart::RedrawIntervalNow() const
{
    const double budgeted = costMs_ / RedrawBudget;
    return int(std::clamp(budgeted, double(RedrawIntervalMs), double(MaxRedrawIntervalMs)));
}

// An active timer already covers this change, so it is left alone. Restarting it on each sample
// would push the redraw back for as long as samples keep coming.
void TChart::Invalidate()
{
    if (!dirty_ || redrawTimer_.isActive())
        return;
    // A change after a quiet spell shows at once; while changes keep coming, redraws follow
    // each other no faster than their cost allows, and never pile up.
    const qint64 wait = RedrawIntervalNow() - sinceRedraw_.elapsed();
    // With an interval of 50 ms and 20 ms elapsed the wait is 30 ms. After 200 ms it would be
    // -150, which becomes 0: the redraw runs as soon as the event loop gets to it.
    redrawTimer_.start(int(std::max<qint64>(0, wait)));
}

// The first graph that has data decides: the current run, or else the first non-empty overlay. A
// long recorded run therefore does not stretch the axis while the current run has points. found
// stays false if nothing has data.
QCPRange TChart::keyRange(bool &found) const
{
    found = false;
    QCPRange keys = graph(0)->data()->keyRange(found);
    for (const QCPGraph *overlay : overlays_) {
        if (found)
            break;
        keys = overlay->data()->keyRange(found);
    }
    return keys;
}

void TChart::applyToolRanges()
{
    yAxis->setRange(drawable(leftMin_, leftMax_));
    bool found = false;
    // Own keys of 0 to 100 and an aligned chart's 1 to 120 give 0 to 120 on both. If just one
    // chart has data, its range is used; if neither has, the X axis stays as it is.
    QCPRange keys = keyRange(found);
    // Aligned charts span the keys of both: an output sample sits one X after its error.
    for (const TChart *other : aligned_) {
        bool theirs = false;
        const QCPRange k = other->keyRange(theirs);
        if (theirs && found)
            keys = QCPRange(std::min(keys.lower, k.lower), std::max(keys.upper, k.upper));
        else if (theirs)
            keys = k;
        found = found || theirs;
    }
    if (found)
        xAxis->setRange(drawable(keys.lower, keys.upper));
}

// Links two charts both ways, so each one reads the other's keys in applyToolRanges and passes on
// margin changes in afterLayoutDone. The margin group belongs to a.
void TChart::AlignTimeAxes(TChart &a, TChart &b)
{
    // The wider tick labels of one chart's values set both plots' left edge.
    auto *group = new QCPMarginGroup(&a);
    for (TChart *chart : {&a, &b})
        chart->axisRect()->setMarginGroup(QCP::msLeft | QCP::msRight, group);
    a.aligned_.append(&b);
    b.aligned_.append(&a);
    // The chart that outlives the other is the connection's context, so the lambda runs only while
    // the list it edits exists. Without this, aligned_ would keep a pointer to a deleted chart.
    connect(&b, &QObject::destroyed, &a, [&a, &b] { a.aligned_.removeAll(&b); });
    connect(&a, &QObject::destroyed, &b, [&a, &b] { b.aligned_.removeAll(&a); });
    a.MarkChanged();
    b.MarkChanged();
}

void TChart::afterLayoutDone()
{
    placeMarkerLabelsNow();
    const QMargins m = axisRect()->margins();
    // Unchanged margins end the exchange. Without this test two aligned charts would mark each
    // other changed after every layout and never stop redrawing.
    if (m.left() == lastLeftMargin_ && m.right() == lastRightMargin_)
        return;
    lastLeftMargin_ = m.left();
    lastRightMargin_ = m.right();
    // The other chart's margins come from this one's labels too: it lays out again.
    for (TChart *other : aligned_)
        other->MarkChanged();
}

// Runs from the timer, and directly from SaveImage. Ranges come before the cursor, because
// placeCursor turns the cursor's X into a pixel with the current range.
void TChart::redrawNow()
{
    // A direct call may have drawn the changes already while the timer was still running; its
    // timeout then ends here.
    if (!dirty_)
        return;
    // Cleared before the work, so a change marked during the replot sets it again and gets a
    // redraw of its own.
    dirty_ = false;
    QElapsedTimer cost;
    cost.start();
    if (!zoomed_)
        applyToolRanges();
    if (showTimeAxis_)
        applyTimeAxis();
    if (std::isfinite(cursorX_))
        placeCursor();
    // Smoothing is given up for long runs, where it makes drawing slow.
    graph(0)->setAntialiased(graph(0)->dataCount() <= AntialiasPointLimit);
    // Rendered now, painted with the next paint event instead of forcing a repaint.
    replot(QCustomPlot::rpQueuedRefresh);
    // The queued refresh paints later, so this adds the duration of the last paint event, taken in
    // paintEvent.
    const double ms = cost.nsecsElapsed() / 1e6 + paintMs_;
    // A moving average keeps one slow redraw from setting the pace: with 10 ms so far and 20 ms
    // now it becomes 7 + 6 = 13 ms. The first measurement is taken whole, as there is nothing to
    // average with.
    costMs_ = redraws_ == 0 ? ms : 0.7 * costMs_ + 0.3 * ms;
    sinceRedraw_.restart();
    ++redraws_;
}

// Measures the painting that redrawNow cannot time itself; the next redraw adds it to its cost.
void TChart::paintEvent(QPaintEvent *event)
{
    QElapsedTimer cost;
    cost.start();
    QCustomPlot::paintEvent(event);
    paintMs_ = cost.nsecsElapsed() / 1e6;
}

void TChart::SetOverlays(const QList<ChartOverlay> &overlays)
{
    // Keeps the full list, including a run that is not drawn now because it is the current one, so
    // rebuildOverlays can bring it back later.
    wanted_ = overlays;
    rebuildOverlays();
}

// Replaces the overlay graphs from wanted_. overlays_, overlayCycles_ and overlayOffsets_ share
// one index, so they are cleared and filled together; removeGraph deletes the graphs, so the old
// pointers must not outlive this step.
void TChart::rebuildOverlays()
{
    for (QCPGraph *overlay : overlays_)
        removeGraph(overlay);
    overlays_.clear();
    overlayCycles_.clear();
    overlayOffsets_.clear();
    for (const ChartOverlay &o : std::as_const(wanted_)) {
        // The current run is already drawn as graph 0. Overlays without a positive run number are
        // never skipped.
        if (o.run > 0 && o.run == currentRun_)
            continue;
        QCPGraph *g = addGraph();
        g->setLayer(overlayLayer_);
        g->setName(o.name);
        g->setPen(QPen(o.color, 1.0));
        g->setAntialiased(o.x.size() <= AntialiasPointLimit);
        // The last argument says that o.x is already ascending, so nothing is sorted here. The
        // binary search in lastAtOrBefore relies on that order.
        g->setData(o.x, o.y, true);
        overlays_.append(g);
        overlayCycles_.append(o.cyclesPerX);
        overlayOffsets_.append(o.offsetX);
    }
    syncLegend();
    // The readout lists what is drawn.
    if (std::isfinite(cursorX_))
        setCursorX(std::exchange(cursorX_, std::nan("")));
    MarkChanged();
}

QVector<QPointF> TChart::OverlayPoints(int index) const
{
    QVector<QPointF> points;
    const auto data = overlays_.at(index)->data();
    for (auto it = data->constBegin(); it != data->constEnd(); ++it)
        points.append(QPointF(it->key, it->value));
    return points;
}

void TChart::SetStepMarkers(const std::optional<StepMarkers> &markers)
{
    markers_ = markers;
    placeMarkers();
    MarkChanged();
}

bool TChart::StepMarkersShown() const
{
    // The items are created on first use, so band_ can be null. Marker lines shown without a band
    // do not count.
    return band_ && band_->visible();
}

void TChart::SetShowStepMarkers(bool on)
{
    showMarkers_ = on;
    placeMarkers();
    MarkChanged();
}

// Creates the marker items on the first call and afterwards just moves, shows or hides them from
// markers_ and showMarkers_. A value that is not finite hides its item. Labels get their
// visibility here but their position in placeMarkerLabelsNow.
void TChart::placeMarkers()
{
    if (!band_) {
        band_ = new QCPItemRect(this);
        band_->setPen(Qt::NoPen);
        band_->setBrush(QColor(60, 170, 90, 40));
        // X is a ratio of the plot's width and Y stays a value, so the coordinates 0 and 1 span
        // the whole plot at any zoom.
        for (QCPItemPosition *p : {band_->topLeft, band_->bottomRight})
            p->setTypeX(QCPItemPosition::ptAxisRectRatio);
        QPen dashed(QColor(90, 90, 90), 1, Qt::DashLine);
        // Pointers to the members, so that the loop can assign the new items to them.
        for (QCPItemStraightLine **line : {&riseStart_, &riseEnd_, &settling_}) {
            *line = new QCPItemStraightLine(this);
            (*line)->setPen(dashed);
        }
        settling_->setPen(QPen(QColor(40, 140, 70), 1, Qt::DashLine));
        target_ = new QCPItemStraightLine(this);
        target_->setPen(QPen(QColor(40, 140, 70, 160), 1));
        for (QCPItemPosition *p : {target_->point1, target_->point2})
            p->setTypeX(QCPItemPosition::ptAxisRectRatio);
        // Short labels at the top of the plot beside their lines, placed after each layout.
        const QFont small = legend->font();
        const std::tuple<QCPItemText **, QCPItemStraightLine *, const char *> labels[] = {
            {&riseStartLabel_, riseStart_, "rise 10 %"},
            {&riseEndLabel_, riseEnd_, "rise 90 %"},
            {&settlingLabel_, settling_, "settled"}};
        for (const auto &[label, line, text] : labels) {
            *label = new QCPItemText(this);
            (*label)->setText(QString::fromLatin1(text));
            (*label)->setFont(small);
            (*label)->setColor(line->pen().color());
            (*label)->setBrush(QColor(255, 255, 255, 200));
            (*label)->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
            (*label)->setPadding(QMargins(0, 0, 0, 0));
            (*label)->position->setType(QCPItemPosition::ptAbsolute);
        }
    }
    const bool show = showMarkers_ && markers_.has_value();
    // A finite target and half width take precedence: a target of 10 with 0.5 gives a band from
    // 9.5 to 10.5. Otherwise the given low and high are used, and no target line is drawn.
    // markers_ is read only when show is true, as it may be empty.
    const bool around =
        show && std::isfinite(markers_->target) && std::isfinite(markers_->bandHalfWidth);
    const double low = around ? markers_->target - std::abs(markers_->bandHalfWidth)
                              : (show ? markers_->bandLow : std::nan(""));
    const double high = around ? markers_->target + std::abs(markers_->bandHalfWidth)
                               : (show ? markers_->bandHigh : std::nan(""));
    const bool bandOk = std::isfinite(low) && std::isfinite(high);
    band_->setVisible(bandOk);
    if (bandOk) {
        band_->topLeft->setCoords(0, high);
        band_->bottomRight->setCoords(1, low);
    }
    target_->setVisible(around);
    if (around) {
        target_->point1->setCoords(0, markers_->target);
        target_->point2->setCoords(1, markers_->target);
    }
    const std::tuple<QCPItemStraightLine *, QCPItemText *, double> lines[] = {
        {riseStart_, riseStartLabel_, show ? markers_->riseStartX : std::nan("")},
        {riseEnd_, riseEndLabel_, show ? markers_->riseEndX : std::nan("")},
        {settling_, settlingLabel_, show ? markers_->settlingX : std::nan("")}};
    for (const auto &[line, label, x] : lines) {
        line->setVisible(std::isfinite(x));
        label->setVisible(std::isfinite(x));
        if (std::isfinite(x)) {
            // Two points with the same X and different Y make the line vertical; it runs over the
            // full height whatever the Y range.
            line->point1->setCoords(x, 0);
            line->point2->setCoords(x, 1);
        }
    }
}

// Places labels one after another in input order, each at its best spot not taken by an earlier
// one. For lines at 100 and 110, width 40, gap 3 and ample room, the first label right of its line
// would span 103 to 143 and be crossed by 110, so it goes left at 57; the second goes right at
// 113. Both fit in row 0.
std::vector<MarkerLabelPlace> placeMarkerLabels(const std::vector<double> &lineX,
                                                const std::vector<double> &widths, double left,
                                                double right, double gap, int rows)
{
    const size_t n = std::min(lineX.size(), widths.size());
    rows = std::max(rows, 1);
    std::vector<MarkerLabelPlace> out(n);
    std::vector<std::vector<std::pair<double, double>>> taken(static_cast<size_t>(rows));
    struct Option {
        double left;
        bool right;
        int crossings;
        double distance; // from its own line
    };
    for (size_t i = 0; i < n; ++i) {
        const double w = std::max(0.0, widths[i]);
        // Just past its line on either side, or past the lines beyond it where those crowd.
        std::vector<Option> options;
        // Line j offers a spot on its right if it is at or right of line i, and on its left if it
        // is at or left of it. Since j = i passes both tests, options is never empty.
        for (size_t j = 0; j < n; ++j) {
            for (bool rightSide : {true, false}) {
                if (rightSide ? lineX[j] < lineX[i] : lineX[j] > lineX[i])
                    continue;
                double l = rightSide ? lineX[j] + gap : lineX[j] - gap - w;
                // The inner max keeps clamp's bounds in order when the label is wider than the
                // plot; such a label starts at the left edge.
                l = std::clamp(l, left, std::max(left, right - w));
                int crossings = 0;
                // Counts lines that run through the label or within one pixel of it, its own line
                // included when clamping has pushed the label over it.
                for (size_t k = 0; k < n; ++k)
                    if (lineX[k] >= l - 1 && lineX[k] <= l + w + 1)
                        ++crossings;
                const double distance =
                    rightSide ? l - lineX[i] : lineX[i] - (l + w);
                options.push_back({l, rightSide, crossings, std::abs(distance)});
            }
        }
        // The stable sort keeps the right side ahead of the left where both are equally good for
        // the same line.
        std::stable_sort(options.begin(), options.end(), [](const Option &a, const Option &b) {
            if (a.crossings != b.crossings)
                return a.crossings < b.crossings;
            return a.distance < b.distance;
        });
        // Labels in one row keep the gap between them: after one from 57 to 97 with gap 3, the
        // next may start at 100.
        auto free = [&](int row, const Option &o) {
            for (const auto &[l, r] : taken[size_t(row)])
                if (o.left < r + gap && o.left + w + gap > l)
                    return false;
            return true;
        };
        // No line through a label comes first, then nearness to its line, then a low row.
        std::optional<std::pair<int, Option>> chosen;
        // All rows are tried for the better spot before a worse one is considered, so a label
        // moves down a row sooner than away from its line.
        for (const Option &o : options) {
            for (int row = 0; row < rows && !chosen; ++row)
                if (free(row, o))
                    chosen = std::pair{row, o};
            if (chosen)
                break;
        }
        // With no free spot left, the label takes its best option in the last row and may overlap
        // another.
        if (!chosen)
            chosen = std::pair{rows - 1, options.front()};
        const auto &[row, o] = *chosen;
        taken[size_t(row)].push_back({o.left, o.left + w});
        out[i] = MarkerLabelPlace{o.left, row, o.right};
    }
    return out;
}

// Called after layout, because coordToPixel and the plot's rectangle are not final before it.
void TChart::placeMarkerLabelsNow()
{
    if (!band_)
        return;
    QList<QCPItemText *> shown;
    std::vector<double> xs, widths;
    // shown, xs and widths grow together, so places[i] below belongs to shown[i]. Hidden labels
    // are left out and take up no room.
    for (auto [line, label] : {std::pair{riseStart_, riseStartLabel_},
                               std::pair{riseEnd_, riseEndLabel_},
                               std::pair{settling_, settlingLabel_}}) {
        if (!label->visible())
            continue;
        shown << label;
        xs.push_back(xAxis->coordToPixel(line->point1->coords().x()));
        widths.push_back(QFontMetrics(label->font())
                             .boundingRect(0, 0, 0, 0, Qt::TextDontClip | Qt::AlignLeft,
                                           label->text())
                             .width());
    }
    const QRect plot = axisRect()->rect();
    const int rowHeight = QFontMetrics(legend->font()).height();
    const std::vector<MarkerLabelPlace> places =
        placeMarkerLabels(xs, widths, plot.left() + 1, plot.right() - 1, 3, 3);
    for (int i = 0; i < shown.size(); ++i)
        shown[i]->position->setCoords(places[size_t(i)].left,
                                      plot.top() + 2 + places[size_t(i)].row * rowHeight);
}

// Rectangles of the visible labels in pixels, ordered by the X of their lines rather than by
// marker, as StepMarkerLabels orders its texts. The label pointers are null until placeMarkers has
// run.
QList<QRectF> TChart::StepMarkerLabelRects() const
{
    QList<std::pair<double, QRectF>> shown;
    for (auto [line, label] : {std::pair{riseStart_, riseStartLabel_},
                               std::pair{riseEnd_, riseEndLabel_},
                               std::pair{settling_, settlingLabel_}})
        if (label && label->visible())
            shown.append({line->point1->coords().x(),
                          QRectF(label->topLeft->pixelPosition(),
                                 label->bottomRight->pixelPosition())});
    std::stable_sort(shown.begin(), shown.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<QRectF> rects;
    for (const auto &item : shown)
        rects << item.second;
    return rects;
}

QList<double> TChart::StepMarkerLinePixels() const
{
    QList<double> xs;
    for (const QCPItemStraightLine *line : {riseStart_, riseEnd_, settling_})
        if (line && line->visible())
            xs << xAxis->coordToPixel(line->point1->coords().x());
    std::sort(xs.begin(), xs.end());
    return xs;
}

QStringList TChart::StepMarkerLabels() const
{
    QList<std::pair<double, QString>> shown;
    for (auto [line, label] : {std::pair{riseStart_, riseStartLabel_},
                               std::pair{riseEnd_, riseEndLabel_},
                               std::pair{settling_, settlingLabel_}})
        if (label && label->visible())
            shown.append({line->point1->coords().x(), label->text()});
    std::stable_sort(shown.begin(), shown.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList texts;
    for (const auto &item : shown)
        texts << item.second;
    return texts;
}

std::optional<QCPRange> TChart::SettlingBand() const
{
    if (!band_ || !band_->visible())
        return std::nullopt;
    // placeMarkers puts the upper value in topLeft and the lower one in bottomRight, hence the
    // order here.
    return QCPRange(band_->bottomRight->coords().y(), band_->topLeft->coords().y());
}

// Naming the line also ends its link to a numbered run, even when the name stays the same; the
// early return therefore needs both an equal name and no run.
void TChart::SetCurrentName(const QString &name)
{
    const int wasRun = std::exchange(currentRun_, 0);
    if (name == currentName_ && wasRun == 0)
        return;
    currentName_ = name;
    graph(0)->setName(name);
    if (wasRun != 0)
        rebuildOverlays(); // the run's own overlay is drawn again
    syncLegend();
    if (std::isfinite(cursorX_))
        setCursorX(std::exchange(cursorX_, std::nan("")));
    MarkChanged();
}

void TChart::SetCurrentRun(int number)
{
    if (number <= 0) {
        SetCurrentName(QString());
        return;
    }
    if (number == currentRun_)
        return;
    // Set before rebuildOverlays, which compares each overlay with it and leaves out this run, so
    // that it is not drawn twice.
    currentRun_ = number;
    currentName_ = QStringLiteral("Run %1 (current)").arg(number);
    graph(0)->setName(currentName_);
    rebuildOverlays();
}

// series_.Clear also resets the name, the run number and the zoom; the markers are the one thing
// left to remove.
void TChart::ClearRun()
{
    series_.Clear();
    SetStepMarkers(std::nullopt);
}

void TChart::syncLegend()
{
    // The current run first, then the overlays in their order.
    legend->clearItems();
    if (!currentName_.isEmpty())
        graph(0)->addToLegend();
    for (QCPGraph *g : overlays_)
        g->addToLegend();
    // A lone current run needs no legend, so it appears with the first overlay.
    legend->setVisible(!overlays_.isEmpty());
}

// cycles is the number of servo cycles in one X. A value that is not finite and positive means
// unknown, and the axis then counts samples. offsetX is taken off a sample's X to get its instant;
// a non-finite one counts as 0.
void TChart::SetCyclesPerX(double cycles, double offsetX)
{
    cyclesPerX_ = cycles;
    offsetX_ = std::isfinite(offsetX) ? offsetX : 0;
    if (showTimeAxis_)
        applyTimeAxis();
    MarkChanged();
}

// The source is asked each time a rate is needed, so with the time axis shown a new rate takes
// effect at the next redraw.
void TChart::SetServoRateSource(std::function<double()> source)
{
    servoRate_ = std::move(source);
    if (showTimeAxis_)
        applyTimeAxis();
    MarkChanged();
}

void TChart::SetServoRate(double hz)
{
    SetServoRateSource([hz] { return hz; });
}

// Gives 0 both without a source and for a rate that does not count as known, so callers need to
// test just for > 0.
double TChart::ServoRate() const
{
    const double hz = servoRate_ ? servoRate_() : 0;
    return velmor::servoRateKnown(hz) ? hz : 0;
}

QString TChart::TimeAxisLabel() const
{
    if (!(std::isfinite(cyclesPerX_) && cyclesPerX_ > 0))
        return QStringLiteral("Samples");
    return ServoRate() > 0 ? QStringLiteral("Time (ms)") : QStringLiteral("Time (cycles)");
}

void TChart::applyTimeAxis()
{
    xAxis->setVisible(showTimeAxis_);
    if (!showTimeAxis_)
        return;
    const double hz = ServoRate();
    const bool known = std::isfinite(cyclesPerX_) && cyclesPerX_ > 0;
    // Without a known cycle count the scale of 1 shows plain X values, matching the label
    // "Samples".
    const double scale = known ? velmor::cyclesInMs(cyclesPerX_, hz) : 1;
    // The cast holds because the constructor puts a TimeTicker into timeTicker_.
    static_cast<TimeTicker *>(timeTicker_.data())->scale = scale;
    if (xAxis->ticker() != timeTicker_)
        xAxis->setTicker(timeTicker_);
    xAxis->setLabel(TimeAxisLabel());
}

void TChart::SetShowTimeAxis(bool on)
{
    // Returning on an unchanged value lets a receiver of the signal set the same state back
    // without starting a loop.
    if (on == showTimeAxis_)
        return;
    showTimeAxis_ = on;
    applyTimeAxis();
    MarkChanged();
    emit showTimeAxisChanged(on);
    emit optionsChanged();
}

// Takes effect at the next RunFinished; the current view is not touched.
void TChart::SetFitEachRun(bool on)
{
    if (on == fitEachRun_)
        return;
    fitEachRun_ = on;
    emit fitEachRunChanged(on);
    emit optionsChanged();
}

void TChart::RunFinished()
{
    if (fitEachRun_)
        FitToData();
}

QString TChart::timeText(double time) const
{
    if (!std::isfinite(time))
        return QStringLiteral("?");
    // ms with one decimal as in the runs panel; cycles to four digits at most.
    return velmor::readableNumber(time, ServoRate() > 0 ? 1 : -1);
}

QString overlayLegendName(const velmor::RunRecord &record, const velmor::RunRecord *reference,
                          bool referenceIsBaseline)
{
    QString name = QStringLiteral("Run %1").arg(record.number);
    // The reference run itself, recognised by address or by number, has nothing to be compared
    // with and keeps its plain name.
    if (!reference || reference == &record || reference->number == record.number)
        return name;
    const QString changed = velmor::changedGains(
        record.run, reference->run,
        referenceIsBaseline ? QStringLiteral("baseline")
                            : QStringLiteral("run %1").arg(reference->number));
    return changed.isEmpty() ? name : name + QStringLiteral(": ") + changed;
}

// With maxChars 28, "Run 2: P 2 (baseline: 1), D 24" is cut after the comma, which leaves 25
// characters and the ellipsis. With 20 it becomes "Run 2:" and the ellipsis, since the colon
// inside the brackets is not a place to cut.
QString elideLegendName(const QString &name, int maxChars)
{
    if (name.size() <= maxChars)
        return name;
    // Cut only between items ("Run 2: P 2 (baseline: 1), D 24 ..."), never inside a number
    // or a bracket.
    const QString ellipsis = QStringLiteral("\u2026");
    qsizetype cut = -1, first = -1;
    int depth = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            depth = std::max(0, depth - 1);
        else if (depth == 0 && (c == QLatin1Char(',') || c == QLatin1Char(':'))) {
            if (first < 0)
                first = i;
            // Strictly less, which leaves one character for the ellipsis within maxChars.
            if (i + 1 < maxChars)
                cut = i + 1;
        }
    }
    // This result can be longer than maxChars; a name without any separator is returned unchanged.
    if (cut < 0) // not even the first item fits: it stays whole
        return first < 0 ? name : name.left(first + 1) + ellipsis;
    return name.left(cut) + ellipsis;
}

// NaN stands for no cursor. The method does not emit cursorMoved; the mouse handlers do, so a
// linked chart that passes the position on here does not send it back.
void TChart::setCursorX(double x)
{
    if (std::isnan(x) && std::isnan(cursorX_))
        return;
    cursorX_ = x;
    readings_.clear();
    if (std::isfinite(x)) {
        const double hz = ServoRate();
        // Work only here, on a move of the cursor: a binary search per line.
        // A sample's instant is its X less the line's offset: the error and the output taken
        // together read as one time on both charts.
        auto read = [&](const QString &name, const QCPGraph &g, double cyclesPerX,
                        double offset) {
            CursorReading r;
            r.name = name;
            // With an offset of 1 and the cursor at 10, the sample at or before 11 is taken, and
            // its time is counted from 11 - 1 = 10.
            if (const QCPGraphData *d = lastAtOrBefore(*g.data(), x + offset)) {
                r.found = true;
                r.x = d->key;
                r.value = d->value;
                const double cycles =
                    cyclesPerX > 0 ? (d->key - offset) * cyclesPerX : std::nan("");
                r.time = velmor::cyclesInMs(cycles, hz);
            }
            readings_.append(r);
        };
        // An empty current run gets no row, while an overlay without a sample that early is listed
        // as "none".
        if (graph(0)->dataCount() > 0)
            read(currentName_.isEmpty() ? title() : currentName_, *graph(0), cyclesPerX_,
                 offsetX_);
        for (int i = 0; i < overlays_.size(); ++i) {
            // NaN means the overlay has no scale of its own and uses this chart's.
            const double own = overlayCycles_.at(i);
            read(overlays_.at(i)->name(), *overlays_.at(i), std::isnan(own) ? cyclesPerX_ : own,
                 overlayOffsets_.at(i));
        }
        // After the loop, because CursorText builds the table from readings_.
        readout_->setText(CursorText());
    }
    placeCursor();
    MarkChanged();
}

// Builds a table padded with spaces, which lines up because the readout uses a fixed-width font.
// Where no time can be computed, X itself is shown after a "#", such as "#12.5" for the cursor.
QString TChart::CursorText() const
{
    if (!std::isfinite(cursorX_))
        return QString();
    const double cycles = cyclesPerX_ > 0 ? cursorX_ * cyclesPerX_ : std::nan("");
    const double hz = ServoRate();
    const double time = velmor::cyclesInMs(cycles, hz);
    const QString unit = hz > 0 ? QStringLiteral("ms") : QStringLiteral("cycles");
    QStringList lines;
    lines << QStringLiteral("at %1, last sample at or before")
                 .arg(std::isfinite(time) ? timeText(time) + QLatin1Char(' ') + unit
                                          : QStringLiteral("#") + QString::number(cursorX_, 'f', 1));
    QStringList names;
    for (const CursorReading &r : readings_)
        names << elideLegendName(r.name, CursorNameChars);
    const QString runHead = QStringLiteral("Run");
    // Each column is as wide as its longest entry, heading included, so widths are settled before
    // the first row is written.
    qsizetype nameWidth = runHead.size();
    for (const QString &n : names)
        nameWidth = std::max(nameWidth, n.size());
    const QString timeHead = QStringLiteral("Time (%1)").arg(unit);
    const QString valueHead = title();
    QStringList times, values;
    for (const CursorReading &r : readings_) {
        times << (!r.found ? QStringLiteral("none")
                           : std::isfinite(r.time) ? timeText(r.time)
                                                   : QStringLiteral("#") + QString::number(r.x));
        values << (r.found ? velmor::readableNumber(r.value, -1) : QString());
    }
    qsizetype timeWidth = timeHead.size(), valueWidth = valueHead.size();
    for (int i = 0; i < times.size(); ++i) {
        timeWidth = std::max(timeWidth, times[i].size());
        valueWidth = std::max(valueWidth, values[i].size());
    }
    auto row = [&](const QString &name, const QString &t, const QString &v) {
        return (name.leftJustified(int(nameWidth)) + QStringLiteral("  ") +
                t.rightJustified(int(timeWidth)) + QStringLiteral("  ") +
                v.rightJustified(int(valueWidth)));
    };
    lines << row(runHead, timeHead, valueHead);
    for (int i = 0; i < names.size(); ++i)
        lines << row(names[i], times[i], values[i]);
    return lines.join(QLatin1Char('\n'));
}

// Called when the cursor moves and again on each redraw, since a new range changes the side on
// which the readout fits.
void TChart::placeCursor()
{
    const bool shown = std::isfinite(cursorX_);
    cursorLine_->setVisible(shown);
    readout_->setVisible(shown && !readings_.isEmpty());
    if (!shown)
        return;
    cursorLine_->point1->setCoords(cursorX_, 0);
    cursorLine_->point2->setCoords(cursorX_, 1);
    // Beside the line at the bottom of the plot, on the side with more room.
    const QRect plot = axisRect()->rect();
    // For a plot starting at pixel 50 and 400 wide, a cursor at pixel 350 gives 0.75: the text
    // goes left of the line, with its right edge at 0.74. The clamp keeps a cursor outside the
    // range within the plot.
    const double ratio =
        plot.width() > 0
            ? std::clamp((xAxis->coordToPixel(cursorX_) - plot.left()) / plot.width(), 0.0, 1.0)
            : 0.0;
    const bool left = ratio > 0.5;
    readout_->setPositionAlignment((left ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignBottom);
    readout_->position->setCoords(left ? ratio - 0.01 : ratio + 0.01, 0.98);
}

// Once zoomed_ is false, each redraw follows the tool's range and the data again, until the next
// zoom or drag.
void TChart::ResetZoom()
{
    zoomed_ = false;
    applyToolRanges();
    MarkChanged();
}

// Covers all graphs, unlike keyRange, which stops at the first one with data. The result counts as
// a zoom, so redraws leave it alone until ResetZoom. With no data the view stays as it is.
void TChart::FitToData()
{
    bool anyKey = false, anyValue = false;
    QCPRange keys, values;
    auto unite = [](QCPRange &into, bool &any, const QCPRange &r) {
        into = any ? QCPRange(std::min(into.lower, r.lower), std::max(into.upper, r.upper)) : r;
        any = true;
    };
    for (int i = 0; i < graphCount(); ++i) {
        bool found = false;
        const QCPRange k = graph(i)->data()->keyRange(found);
        if (found)
            unite(keys, anyKey, k);
        const QCPRange v = graph(i)->data()->valueRange(found);
        if (found)
            unite(values, anyValue, v);
    }
    if (!anyKey)
        return;
    zoomed_ = true;
    xAxis->setRange(drawable(keys.lower, keys.upper));
    // Values from 0 to 10 are shown as -0.5 to 10.5. Equal values give no margin, and drawable
    // then widens the range by 1 each way.
    const double margin = 0.05 * (values.upper - values.lower);
    yAxis->setRange(drawable(values.lower - margin, values.upper + margin));
    MarkChanged();
}

bool TChart::SaveImage(const QString &path)
{
    // Draws pending changes now, so the file does not lag behind the data while the timer is
    // waiting.
    redrawNow();
    if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return savePdf(path);
    // Any ending other than .pdf is written as PNG.
    return savePng(path);
}

void TChart::CopyImage()
{
    QGuiApplication::clipboard()->setPixmap(toPixmap());
}

// The menu belongs to parent unless the caller deletes it sooner. Check marks are set before
// toggled is connected, so building the menu does not trigger the setters. The band entry appears
// only when there are markers to show.
QMenu *TChart::CreateContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Fit to data"), this, &TChart::FitToData);
    menu->addAction(QStringLiteral("Reset zoom"), this, &TChart::ResetZoom);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Save image\u2026"), this, &TChart::SaveImageRequested);
    menu->addAction(QStringLiteral("Copy image"), this, &TChart::CopyImage);
    if (markers_) {
        menu->addSeparator();
        QAction *band = menu->addAction(QStringLiteral("Show settling band"));
        band->setCheckable(true);
        band->setChecked(showMarkers_);
        connect(band, &QAction::toggled, this, &TChart::SetShowStepMarkers);
    }
    menu->addSeparator();
    QAction *axis = menu->addAction(QStringLiteral("Show time axis"));
    axis->setCheckable(true);
    axis->setChecked(showTimeAxis_);
    connect(axis, &QAction::toggled, this, &TChart::SetShowTimeAxis);
    QAction *fit = menu->addAction(QStringLiteral("Fit each new run"));
    fit->setCheckable(true);
    fit->setChecked(fitEachRun_);
    connect(fit, &QAction::toggled, this, &TChart::SetFitEachRun);
    return menu;
}

void TChart::contextMenuEvent(QContextMenuEvent *event)
{
    // The menu takes the mouse: the cursor goes, also from a linked chart.
    if (std::isfinite(cursorX_)) {
        setCursorX(std::nan(""));
        emit cursorMoved(cursorX_);
    }
    // Deletes the menu once exec returns; as a child of the chart it would otherwise stay until
    // the chart goes, one for each right click.
    std::unique_ptr<QMenu> menu(CreateContextMenu(this));
    menu->exec(event->globalPos());
}

void TChart::wheelEvent(QWheelEvent *event)
{
    // Over the plot both axes zoom; over an axis only that one.
    const QRect plot = axisRect()->rect();
    const QPointF at = event->position();
    Qt::Orientations zoom = Qt::Horizontal | Qt::Vertical;
    if (at.x() < plot.left())
        zoom = Qt::Vertical;
    else if (at.y() > plot.bottom())
        zoom = Qt::Horizontal;
    // Set before the base class handles the event, as that is where the zoom is carried out.
    axisRect()->setRangeZoom(zoom);
    // Without this the next redraw would put the tool's ranges back.
    zoomed_ = true;
    QCustomPlot::wheelEvent(event);
}

void TChart::mousePressEvent(QMouseEvent *event)
{
    dragging_ = event->button() == Qt::LeftButton;
    QCustomPlot::mousePressEvent(event);
}

void TChart::mouseMoveEvent(QMouseEvent *event)
{
    // A press alone does not count as zooming; the range is the operator's once the mouse moves
    // with the left button down.
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        zoomed_ = true;
    QCustomPlot::mouseMoveEvent(event);
    const QPointF at = event->position();
    const double x =
        axisRect()->rect().contains(at.toPoint()) ? xAxis->pixelToCoord(at.x()) : std::nan("");
    // NaN is unequal to itself, so moves outside the plot need their own test; without it each
    // would emit cursorMoved.
    if (x == cursorX_ || (std::isnan(x) && std::isnan(cursorX_)))
        return;
    setCursorX(x);
    emit cursorMoved(x);
}

void TChart::leaveEvent(QEvent *event)
{
    QCustomPlot::leaveEvent(event);
    if (std::isnan(cursorX_))
        return;
    // setCursorX stores the NaN, so the signal below tells linked charts to hide their cursor too.
    setCursorX(std::nan(""));
    emit cursorMoved(cursorX_);
}

void TChart::mouseDoubleClickEvent(QMouseEvent *event)
{
    QCustomPlot::mouseDoubleClickEvent(event);
    // Comes after the base class has handled the event, so the reset has the last word on the
    // ranges.
    ResetZoom();
}
