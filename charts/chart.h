#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>
#include "charts/qcp.h"

class TChart;
namespace velmor {
struct RunRecord;
}

/// Height of the upper chart: half the panel's client height, taken as 400 when the panel
/// is lower than 200 px (for instance before it has a size).
int errorChartHeight(int panelClientHeight);

/// A legend's run name for the cursor readout, at most maxChars long: cut after a whole item
/// ("Run 2: P 2 (baseline: 1), …"), never inside a number; a first item longer than that
/// stays whole.
QString elideLegendName(const QString &name, int maxChars);

/// A recorded run's name in the legend: "Run 3", with the gains it changed against the
/// reference run, the baseline or else the newest run ("Run 3: P 1 (baseline: 2.5)",
/// "Run 3: D 20 (run 4: 16)").
QString overlayLegendName(const velmor::RunRecord &record, const velmor::RunRecord *reference,
                          bool referenceIsBaseline);

/// Where a step marker's label goes: the side of its line and the row from the top.
struct MarkerLabelPlace {
    double left = 0; ///< pixel
    int row = 0;
    bool rightOfLine = true;
};

/// Places one label beside each marker line (pixel X, any order; widths in pixels) inside
/// [left, right]: where it crosses no line, as near its own line as that allows (past the
/// neighbouring lines where they crowd it), in the first row where it overlaps no label
/// placed before. Where every place crosses a line, one crossing the fewest.
std::vector<MarkerLabelPlace> placeMarkerLabels(const std::vector<double> &lineX,
                                                const std::vector<double> &widths, double left,
                                                double right, double gap, int rows);

/// Colours for recorded runs, cycling after OverlayPaletteSize: Okabe-Ito and Paul Tol
/// colours that stay apart for colour-blind readers and from the current run's red and blue.
QColor overlayColor(int index);
constexpr int OverlayPaletteSize = 5;

/// A recorded run drawn under the current series: a thin line in its own colour.
struct ChartOverlay {
    QString name; ///< shown in the legend
    QColor color;
    QVector<double> x, y;
    /// Servo cycles per unit of X, for the cursor readout; NaN: as the current series.
    double cyclesPerX = std::nan("");
    /// X of the first sample's instant: an output sample is drawn one step after the error
    /// sample taken with it.
    double offsetX = 0;
    /// The run drawn, 0 for none: not drawn again while it is the current run.
    int run = 0;
};

/// Where a step response settled, drawn on the error chart: the band around the final error,
/// and the times of the rise (10 % and 90 %) and of settling, in chart X. NaN: not drawn.
/// With a finite target and half width the band is drawn around the commanded final value
/// (in chart Y) instead of between bandLow and bandHigh, and the target as a thin line.
struct StepMarkers {
    double bandLow = 0, bandHigh = 0;
    double riseStartX = 0, riseEndX = 0, settlingX = 0;
    double target = std::nan(""), bandHalfWidth = std::nan("");
};

/// What the cursor readout shows for one line: its last sample at or before the cursor.
struct CursorReading {
    QString name;
    bool found = false; ///< false: the line has no sample at or before the cursor
    double x = 0, value = 0;
    double time = 0; ///< of that sample: ms with a servo rate, else cycles; NaN if unknown
};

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
    /// Empties the series; what it showed is no longer the current run.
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
    static constexpr double RedrawBudget = 0.01;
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

    /// Runs drawn under the series; a legend names them while there are any. The current
    /// run's own overlay is left out: it is the series.
    void SetOverlays(const QList<ChartOverlay> &overlays);
    /// The overlays drawn.
    int OverlayCount() const { return int(overlays_.size()); }
    /// The points of an overlay as drawn.
    QVector<QPointF> OverlayPoints(int index) const;

    /// The band and times of the last step test; nullopt removes them.
    void SetStepMarkers(const std::optional<StepMarkers> &markers);
    bool StepMarkersShown() const;
    /// Whether step markers are drawn when set (the context menu's toggle).
    void SetShowStepMarkers(bool on);
    bool ShowStepMarkers() const { return showMarkers_; }

    /// The operator zoomed or panned: the ranges stay as they are until a double-click or a
    /// reset of the series.
    bool Zoomed() const { return zoomed_; }
    /// Back to the ranges the tool sets: the left range as given, X following the points.
    void ResetZoom();
    /// Both axes to the extent of every point drawn (series and overlays).
    void FitToData();
    /// PNG, or PDF when the name ends in .pdf. Returns false when it could not be written.
    bool SaveImage(const QString &path);
    void CopyImage();

    /// Builds the chart's context menu (also used by tests to trigger its actions).
    QMenu *CreateContextMenu(QWidget *parent);

    /// The current run's name in the legend (shown while there are overlays); empty: none.
    void SetCurrentName(const QString &name);
    QString CurrentName() const { return currentName_; }
    /// The series shows this run: "Run N (current)".
    void SetCurrentRun(int number);
    /// The run the series shows, 0 for none (a live trace, a test under way, nothing).
    int CurrentRun() const { return currentRun_; }
    /// Empties the series and removes the step markers.
    void ClearRun();

    /// Both charts' plots at the same left and right edges, over the same X range while
    /// neither is zoomed: one X is one pixel column on both.
    static void AlignTimeAxes(TChart &a, TChart &b);

    /// Servo cycles per unit of X of the current series (NaN: unknown, X is shown as is);
    /// offsetX as ChartOverlay's.
    void SetCyclesPerX(double cycles, double offsetX = 0);
    double CyclesPerX() const { return cyclesPerX_; }
    /// Where the servo rate in Hz comes from (0 or less: unknown, times stay in cycles). Read
    /// when the cursor moves and at each redraw with the time axis shown.
    void SetServoRateSource(std::function<double()> source);
    void SetServoRate(double hz);
    double ServoRate() const;
    /// "Time (ms)", "Time (cycles)", or "Samples" without a cycle count per X.
    QString TimeAxisLabel() const;

    /// The time axis under the plot (the context menu's "Show time axis"); off by default.
    bool ShowTimeAxis() const { return showTimeAxis_; }
    void SetShowTimeAxis(bool on);
    /// Fit to each run when it ends ("Fit each new run"); off by default.
    bool FitEachRun() const { return fitEachRun_; }
    void SetFitEachRun(bool on);
    /// A run has ended: fits the chart to the data when FitEachRun is on.
    void RunFinished();

    /// The cursor's X, NaN while hidden.
    double CursorX() const { return cursorX_; }
    /// What the readout lists now: the current series (if it has points), then each overlay.
    QList<CursorReading> CursorReadings() const { return readings_; }
    /// The readout: where the cursor is, then a table with headings (run, time in ms or
    /// cycles, the chart's value), run names cut only between whole items.
    QString CursorText() const;
    static constexpr int CursorNameChars = 40;

    /// The labels of the step markers drawn now, left to right.
    QStringList StepMarkerLabels() const;
    /// Where those labels were drawn by the last redraw, in pixels, in the same order, and
    /// the pixel X of their lines.
    QList<QRectF> StepMarkerLabelRects() const;
    QList<double> StepMarkerLinePixels() const;
    /// The settling band drawn now (lower, upper), if any.
    std::optional<QCPRange> SettlingBand() const;

public slots:
    /// Moves the cursor to X without emitting cursorMoved; NaN hides it.
    void setCursorX(double x);

signals:
    /// "Save image..." was chosen: the window asks for a file name.
    void SaveImageRequested();
    /// The mouse moved the cursor to X, or NaN when it left the plot.
    void cursorMoved(double x);
    void showTimeAxisChanged(bool on);
    void fitEachRunChanged(bool on);
    /// Either option changed: the window saves its settings.
    void optionsChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void redrawNow();
    void applyToolRanges();
    void placeMarkers();
    void placeMarkerLabelsNow();
    void afterLayoutDone();
    void rebuildOverlays();
    QCPRange keyRange(bool &found) const;
    void placeCursor();
    void applyTimeAxis();
    void syncLegend();
    QString timeText(double time) const;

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
    bool zoomed_ = false;
    bool dragging_ = false;
    QList<ChartOverlay> wanted_;  // as given; the current run's is not drawn
    QList<QCPGraph *> overlays_; // owned by the plot
    QVector<double> overlayCycles_, overlayOffsets_;
    QCPLayer *overlayLayer_ = nullptr;
    std::optional<StepMarkers> markers_;
    bool showMarkers_ = true;
    QCPItemRect *band_ = nullptr;
    QCPItemStraightLine *riseStart_ = nullptr, *riseEnd_ = nullptr, *settling_ = nullptr;
    QCPItemStraightLine *target_ = nullptr;
    QCPItemText *riseStartLabel_ = nullptr, *riseEndLabel_ = nullptr, *settlingLabel_ = nullptr;

    QString currentName_;
    int currentRun_ = 0;
    QList<TChart *> aligned_;
    int lastLeftMargin_ = -1, lastRightMargin_ = -1;
    double cyclesPerX_ = 1;
    double offsetX_ = 0;
    std::function<double()> servoRate_;
    bool showTimeAxis_ = false;
    bool fitEachRun_ = false;
    QSharedPointer<QCPAxisTicker> timeTicker_;
    double cursorX_ = std::nan("");
    QList<CursorReading> readings_;
    QCPItemStraightLine *cursorLine_ = nullptr; // owned by the plot
    QCPItemText *readout_ = nullptr;            // owned by the plot
};
