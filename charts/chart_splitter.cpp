/*
 * Divides the height between two stacked charts by a remembered fraction rather than by pixels.
 * Resizing, showing and both setters end in applyShare, which turns the fraction into two heights
 * through shareChartHeights; a drag runs the other way and rewrites the fraction from the current
 * sizes. A remembered pixel height waits in pending_ until the splitter is visible and high
 * enough, and then becomes the fraction.
 */
#include "charts/chart_splitter.h"

#include <QResizeEvent>
#include <algorithm>
#include <cmath>

std::pair<int, int> shareChartHeights(int total, double errorShare, int minError, int minOutput)
{
    total = std::max(total, 0);
    if (!std::isfinite(errorShare))
        errorShare = 0.5;
    errorShare = std::clamp(errorShare, 0.0, 1.0);
    // Share 0 has to return before the clamp to minError below, which would reopen a collapsed
    // Error.
    if (errorShare == 0.0)
        return {0, total};
    if (total < minError + minOutput) {
        // Too low for both minimums: Output keeps its own, Error gets the rest.
        const int output = std::min(total, minOutput);
        return {total - output, output};
    }
    // With total 400, share 0.25 and both minimums 120, rounding gives 100, the clamp lifts it to
    // 120 and Output gets 280. The branch above keeps the clamp's lower bound from passing its
    // upper one.
    const int error = std::clamp(int(std::lround(errorShare * total)), minError, total - minOutput);
    return {error, total - error};
}

ChartSplitter::ChartSplitter(QWidget *parent) : QSplitter(Qt::Vertical, parent)
{
    // Only the operator's drags change the share; resizes keep it.
    connect(this, &QSplitter::splitterMoved, this, [this] {
        const int sum = total();
        if (sum > 0)
            share_ = double(sizes().value(0)) / sum;
    });
}

int ChartSplitter::total() const
{
    const QList<int> s = sizes();
    return s.value(0) + s.value(1);
}

void ChartSplitter::setErrorShare(double share)
{
    share_ = std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 0.5;
    applyShare();
}

void ChartSplitter::setPendingErrorHeight(int height)
{
    pending_ = height;
    applyShare();
}

void ChartSplitter::resizeEvent(QResizeEvent *event)
{
    QSplitter::resizeEvent(event);
    applyShare();
}

void ChartSplitter::showEvent(QShowEvent *event)
{
    QSplitter::showEvent(event);
    applyShare();
}

void ChartSplitter::applyShare()
{
    if (count() < 2)
        return;
    const int sum = total();
    const int minError = std::max(widget(0)->minimumHeight(), 1);
    const int minOutput = std::max(widget(1)->minimumHeight(), 1);
    if (pending_) {
        // Before the first layout the sizes are not the splitter's own: the remembered
        // height waits until they are.
        if (!isVisible() || sum < minError + minOutput)
            return;
        // A remembered 500 in a sum of 400 with both minimums 120 becomes 280, so the share is
        // 0.7.
        const int error = std::clamp(*pending_, minError, sum - minOutput);
        pending_.reset();
        share_ = double(error) / sum;
    }
    if (sum <= 0)
        return;
    const auto [error, output] = shareChartHeights(sum, share_, minError, minOutput);
    if (sizes().value(0) != error || sizes().value(1) != output)
        setSizes({error, output});
}
