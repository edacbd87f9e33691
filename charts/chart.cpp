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
    chart_.Invalidate();
}

void TLineSeries::DeleteFirst()
{
    auto data = graph_.data();
    if (data->isEmpty())
        return;
    // Removing the first key moves the container's start instead of shifting the points.
    data->remove(data->constBegin()->key);
    chart_.Invalidate();
}

void TLineSeries::Clear()
{
    graph_.data()->clear();
    chart_.Invalidate();
}

void TLineSeries::SetColor(const QColor &color)
{
    graph_.setPen(QPen(color));
    chart_.Invalidate();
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
    redrawTimer_.setInterval(RedrawIntervalMs);
    connect(&redrawTimer_, &QTimer::timeout, this, &TChart::redrawNow);
}

QString TChart::title() const
{
    return title_->text();
}

void TChart::setTitle(const QString &title)
{
    title_->setText(title);
    Invalidate();
}

void TChart::SetLeftRange(double min, double max)
{
    leftMin_ = min;
    leftMax_ = max;
    yAxis->setRange(drawable(min, max));
    Invalidate();
}

void TChart::Invalidate()
{
    if (!redrawTimer_.isActive())
        redrawTimer_.start();
}

void TChart::redrawNow()
{
    bool found = false;
    const QCPRange keys = graph(0)->data()->keyRange(found);
    if (found)
        xAxis->setRange(drawable(keys.lower, keys.upper));
    replot();
    ++redraws_;
}
