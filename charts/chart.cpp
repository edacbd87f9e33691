#include "charts/chart.h"

#include <algorithm>
#include <cmath>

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
    chart_.MarkChanged();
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

void TChart::redrawNow()
{
    if (!dirty_)
        return;
    dirty_ = false;
    QElapsedTimer cost;
    cost.start();
    bool found = false;
    const QCPRange keys = graph(0)->data()->keyRange(found);
    if (found)
        xAxis->setRange(drawable(keys.lower, keys.upper));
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
