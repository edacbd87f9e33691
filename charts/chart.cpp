#include "charts/chart.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// QCustomPlot ignores ranges wider than QCPRange::maxRange.
constexpr double DrawableLimit = 1e249;

QCPRange drawable(double lo, double hi)
{
    lo = std::clamp(lo, -DrawableLimit, DrawableLimit);
    hi = std::clamp(hi, -DrawableLimit, DrawableLimit);
    if (!(hi - lo > 1e-9 * std::max(1.0, std::abs(lo))))
        return QCPRange(lo - 1, hi + 1);
    return QCPRange(lo, hi);
}

} // namespace

int errorChartHeight(int panelClientHeight)
{
    const int h = panelClientHeight < 200 ? 400 : panelClientHeight;
    return h / 2;
}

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

void TLineSeries::Clear()
{
    graph_.data()->clear();
    // Clearing is a reset of the plot: the operator's zoom goes with it.
    chart_.ResetZoom();
}

void TLineSeries::SetColor(const QColor &color)
{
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

TChart::TChart(QWidget *parent)
    : QCustomPlot(parent), title_(new QCPTextElement(this)), series_(*this, *addGraph())
{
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
    sinceRedraw_.start();

    // One paint buffer for everything: the layer QCustomPlot keeps apart for selection
    // rectangles costs a fill and a blit of its own per redraw, and nothing here selects.
    layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);
    // Recorded runs lie under the current one.
    addLayer(QStringLiteral("overlays"), layer(QStringLiteral("main")), limBelow);
    overlayLayer_ = layer(QStringLiteral("overlays"));
    graph(0)->removeFromLegend();
    QFont legendFont = font();
    legendFont.setPointSizeF(std::max(6.0, legendFont.pointSizeF() - 1));
    legend->setFont(legendFont);
    legend->setBrush(QColor(255, 255, 255, 210));
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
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

int TChart::RedrawIntervalNow() const
{
    const double budgeted = costMs_ / RedrawBudget;
    return int(std::clamp(budgeted, double(RedrawIntervalMs), double(MaxRedrawIntervalMs)));
}

void TChart::Invalidate()
{
    if (!dirty_ || redrawTimer_.isActive())
        return;
    // A change after a quiet spell shows at once; while changes keep coming, redraws follow
    // each other no faster than their cost allows, and never pile up.
    const qint64 wait = RedrawIntervalNow() - sinceRedraw_.elapsed();
    redrawTimer_.start(int(std::max<qint64>(0, wait)));
}

void TChart::applyToolRanges()
{
    yAxis->setRange(drawable(leftMin_, leftMax_));
    bool found = false;
    QCPRange keys = graph(0)->data()->keyRange(found);
    for (const QCPGraph *overlay : overlays_) {
        if (found)
            break;
        keys = overlay->data()->keyRange(found);
    }
    if (found)
        xAxis->setRange(drawable(keys.lower, keys.upper));
}

void TChart::redrawNow()
{
    if (!dirty_)
        return;
    dirty_ = false;
    QElapsedTimer cost;
    cost.start();
    if (!zoomed_)
        applyToolRanges();
    graph(0)->setAntialiased(graph(0)->dataCount() <= AntialiasPointLimit);
    // Rendered now, painted with the next paint event instead of forcing a repaint.
    replot(QCustomPlot::rpQueuedRefresh);
    const double ms = cost.nsecsElapsed() / 1e6 + paintMs_;
    costMs_ = redraws_ == 0 ? ms : 0.7 * costMs_ + 0.3 * ms;
    sinceRedraw_.restart();
    ++redraws_;
}

void TChart::paintEvent(QPaintEvent *event)
{
    QElapsedTimer cost;
    cost.start();
    QCustomPlot::paintEvent(event);
    paintMs_ = cost.nsecsElapsed() / 1e6;
}

void TChart::SetOverlays(const QList<ChartOverlay> &overlays)
{
    for (QCPGraph *overlay : overlays_)
        removeGraph(overlay);
    overlays_.clear();
    for (const ChartOverlay &o : overlays) {
        QCPGraph *g = addGraph();
        g->setLayer(overlayLayer_);
        g->setName(o.name);
        g->setPen(QPen(o.color, 1.0));
        g->setAntialiased(o.x.size() <= AntialiasPointLimit);
        g->setData(o.x, o.y, true);
        overlays_.append(g);
    }
    legend->setVisible(!overlays_.isEmpty());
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
    return band_ && band_->visible();
}

void TChart::SetShowStepMarkers(bool on)
{
    showMarkers_ = on;
    placeMarkers();
    MarkChanged();
}

void TChart::placeMarkers()
{
    if (!band_) {
        band_ = new QCPItemRect(this);
        band_->setPen(Qt::NoPen);
        band_->setBrush(QColor(60, 170, 90, 40));
        for (QCPItemPosition *p : {band_->topLeft, band_->bottomRight})
            p->setTypeX(QCPItemPosition::ptAxisRectRatio);
        QPen dashed(QColor(90, 90, 90), 1, Qt::DashLine);
        for (QCPItemStraightLine **line : {&riseStart_, &riseEnd_, &settling_}) {
            *line = new QCPItemStraightLine(this);
            (*line)->setPen(dashed);
        }
        settling_->setPen(QPen(QColor(40, 140, 70), 1, Qt::DashLine));
    }
    const bool show = showMarkers_ && markers_.has_value();
    const bool bandOk =
        show && std::isfinite(markers_->bandLow) && std::isfinite(markers_->bandHigh);
    band_->setVisible(bandOk);
    if (bandOk) {
        band_->topLeft->setCoords(0, markers_->bandHigh);
        band_->bottomRight->setCoords(1, markers_->bandLow);
    }
    const std::pair<QCPItemStraightLine *, double> lines[] = {
        {riseStart_, show ? markers_->riseStartX : std::nan("")},
        {riseEnd_, show ? markers_->riseEndX : std::nan("")},
        {settling_, show ? markers_->settlingX : std::nan("")}};
    for (const auto &[line, x] : lines) {
        line->setVisible(std::isfinite(x));
        if (std::isfinite(x)) {
            line->point1->setCoords(x, 0);
            line->point2->setCoords(x, 1);
        }
    }
}

void TChart::ResetZoom()
{
    zoomed_ = false;
    applyToolRanges();
    MarkChanged();
}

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
    const double margin = 0.05 * (values.upper - values.lower);
    yAxis->setRange(drawable(values.lower - margin, values.upper + margin));
    MarkChanged();
}

bool TChart::SaveImage(const QString &path)
{
    redrawNow();
    if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return savePdf(path);
    return savePng(path);
}

void TChart::CopyImage()
{
    QGuiApplication::clipboard()->setPixmap(toPixmap());
}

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
    return menu;
}

void TChart::contextMenuEvent(QContextMenuEvent *event)
{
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
    axisRect()->setRangeZoom(zoom);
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
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        zoomed_ = true;
    QCustomPlot::mouseMoveEvent(event);
}

void TChart::mouseDoubleClickEvent(QMouseEvent *event)
{
    QCustomPlot::mouseDoubleClickEvent(event);
    ResetZoom();
}
