#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <qcustomplot.h>

class TChart;

/// Height of the upper chart: half the panel's client height, taken as 400 when the panel
/// is lower than 200 px (for instance before it has a size).
int errorChartHeight(int panelClientHeight);

/// One line series of a chart. Points keep the order they were added in; X never decreases
/// within a series because every feature clears the series when it resets its counter.
class TLineSeries {
public:
    TLineSeries(TChart &chart, QCPGraph &graph) : chart_(chart), graph_(graph) {}

    /// Appends after the last point; the chart redraws by itself soon after.
    void Add(double x, double y);
    int Count() const { return graph_.dataCount(); }
    /// Removes the oldest point.
    void DeleteFirst();
    void Clear();
    void SetColor(const QColor &color);
    QColor Color() const { return graph_.pen().color(); }
    /// The points in order, for display-independent checks.
    QVector<QPointF> Points() const;

private:
    TChart &chart_;
    QCPGraph &graph_;
};

/// A QCustomPlot with a title, one line series, a visible left axis with grid and a hidden
/// bottom axis that follows the points. Redraws are batched: a change of the points or the
/// range only schedules one, and the chart redraws at most every RedrawIntervalMs, less often
/// when a redraw is costly (so that redraws take about RedrawBudget of the GUI thread).
class TChart : public QCustomPlot {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle)

public:
    explicit TChart(QWidget *parent = nullptr);

    static constexpr int RedrawIntervalMs = 16;
    static constexpr int MaxRedrawIntervalMs = 250;
    static constexpr double RedrawBudget = 0.015;
    /// Above this many points the line is drawn without antialiasing, which costs several
    /// times more per segment.
    static constexpr int AntialiasPointLimit = 2000;

    QString title() const;
    void setTitle(const QString &title);

    TLineSeries &Series() { return series_; }

    /// Left axis range, stored as given (also when empty); the drawn range is widened
    /// around an empty one.
    void SetLeftRange(double min, double max);
    double LeftMin() const { return leftMin_; }
    double LeftMax() const { return leftMax_; }

    /// Requests a redraw soon, on the GUI thread, if anything drawn has changed.
    void Invalidate();
    /// The points, the range or the look changed: a redraw is due.
    void MarkChanged();
    /// Number of redraws done so far.
    int RedrawCount() const { return redraws_; }
    /// Milliseconds the next redraw waits at least after the previous one.
    int RedrawIntervalNow() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void redrawNow();

    QCPTextElement *title_;
    TLineSeries series_;
    QTimer redrawTimer_;
    QElapsedTimer sinceRedraw_;
    double leftMin_ = 0, leftMax_ = 0;
    double costMs_ = 0;  // replot and paint, smoothed
    double paintMs_ = 0; // last paint of the buffer onto the widget
    bool dirty_ = false;
    bool rangeSet_ = false;
    int redraws_ = 0;
};
