#pragma once

#include <QSplitter>
#include <optional>
#include <utility>

/// Heights of Error and Output for a splitter `total` pixels high: Error gets its share
/// (0 to 1) of it, neither chart less than its minimum while both fit. A share of 0 keeps a
/// collapsed Error collapsed.
std::pair<int, int> shareChartHeights(int total, double errorShare, int minError, int minOutput);

/// The divider between the Error and Output charts. A taller or lower window keeps the share
/// the operator dragged to, instead of giving every pixel to one chart.
class ChartSplitter : public QSplitter {
    Q_OBJECT

public:
    explicit ChartSplitter(QWidget *parent = nullptr);

    /// Error's part of the height (0 to 1).
    double errorShare() const { return share_; }
    void setErrorShare(double share);
    /// A remembered Error height, given once the splitter has a height of its own.
    void setPendingErrorHeight(int height);
    std::optional<int> pendingErrorHeight() const { return pending_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void applyShare();
    int total() const;

    double share_ = 0.5;
    std::optional<int> pending_;
};
