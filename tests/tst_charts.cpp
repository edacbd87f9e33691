// The chart on its own: cursor readout, overlay colours, menu options, step marker labels.

#include "charts/chart.h"
#include "session/run_history.h"

#include <QMenu>
#include <QtTest>
#include <array>
#include <cmath>
#include <memory>

namespace {

using Vec3 = std::array<double, 3>;

// Turns an sRGB channel of 0 to 255 into linear light of 0 to 1 by the standard sRGB curve: 0
// gives 0, 255 gives 1, and 128 gives about 0.216. The matrices in seen() and lab() hold only for
// linear values.
double toLinear(double c)
{
    c /= 255;
    // Near black the curve is a straight line: 10 / 255 = 0.039 takes the division, 11 / 255 =
    // 0.043 already takes the power.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Colour as seen by a protanope or deuteranope (Viénot 1999, on linear sRGB); identity
// for normal vision.
enum class Vision { Normal, Protan, Deutan };
// The result stays in linear RGB, so it can go straight into lab() without another conversion.
Vec3 seen(const QColor &c, Vision vision)
{
    const Vec3 l{toLinear(c.red()), toLinear(c.green()), toLinear(c.blue())};
    auto row = [&](double a, double b, double d) {
        // The blue rows have coefficients of both signs and can leave the range. Pure green gives
        // -0.00401 for Protan, and full green plus blue gives 1.022 for Deutan; the clamp makes
        // these 0 and 1.
        return std::clamp(a * l[0] + b * l[1] + d * l[2], 0.0, 1.0);
    };
    switch (vision) {
    case Vision::Protan:
        // Red and green get the same row, so colours that differ only along red-green fall
        // together. The coefficients of a row add up to 1, which leaves greys unchanged.
        return {row(0.11238, 0.88762, 0), row(0.11238, 0.88762, 0), row(0.00401, -0.00401, 1)};
    case Vision::Deutan:
        return {row(0.29275, 0.70725, 0), row(0.29275, 0.70725, 0), row(-0.02234, 0.02234, 1)};
    case Vision::Normal:
        break;
    }
    return l;
}

// Linear RGB to CIE L*a*b* by way of XYZ. The divisors are the white point, so white comes out at
// about L 100 with a and b near 0.
Vec3 lab(const Vec3 &l)
{
    const double x = (0.4124 * l[0] + 0.3576 * l[1] + 0.1805 * l[2]) / 0.95047;
    const double y = 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    const double z = (0.0193 * l[0] + 0.1192 * l[1] + 0.9505 * l[2]) / 1.08883;
    auto f = [](double t) {
        // The straight piece avoids the steep cube root near zero and meets it at t = 216 / 24389,
        // where both give 6 / 29. At t = 0 it gives 16 / 116, which makes the lightness of black
        // exactly 0.
        return t > 216.0 / 24389 ? std::cbrt(t) : t * 24389.0 / 27 / 116 + 16.0 / 116;
    };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// CIE76 distance: 2.3 is just noticeable, above 15 plainly different.
double deltaE(const QColor &a, const QColor &b, Vision vision)
{
    const Vec3 p = lab(seen(a, vision)), q = lab(seen(b, vision));
    // Plain Euclidean distance over the lightness and the two colour axes.
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// Angle between two hues in degrees, 0 to 180. Qt reports hue -1 for a grey, so the result means
// something only when both colours have a hue; the caller checks the saturation first.
double hueDistance(const QColor &a, const QColor &b)
{
    const double d = std::abs(a.hsvHueF() - b.hsvHueF()) * 360;
    // Hue is a circle: 350 and 10 degrees differ by 340 one way and by 20 the other, and the
    // shorter way counts.
    return std::min(d, 360 - d);
}

// The two colours from which paletteStaysApart() demands a minimum distance for the whole overlay
// palette.
const QColor LiveRed(255, 0, 0), LiveBlue(0, 0, 255);

// Current series at X 2, 4, 6; one overlay with its own cycles per X at X 0, 3.
struct Fixture {
    // The expected numbers in several tests come from these samples: the current values run from
    // 10 to 30, the overlay's from -1 to -2. Changing a sample means recalculating those tests.
    TChart chart;
    Fixture()
    {
        // A fixed size gives the plot area real pixels, which the mouse events and the tick layout
        // need.
        chart.resize(600, 300);
        for (auto [x, y] : {std::pair{2.0, 10.0}, {4.0, 20.0}, {6.0, 30.0}})
            chart.Series().Add(x, y);
        chart.setTitle(QStringLiteral("Error"));
        chart.SetCurrentName(QStringLiteral("Run 5 (current)"));
        chart.SetOverlays(
            {ChartOverlay{QStringLiteral("Run 2"), overlayColor(0), {0, 3}, {-1, -2}, 2}});
        // The layout is computed during a replot. Without it the plot rectangle and the pixel to X
        // conversion would not yet match the size and data set above.
        chart.replot();
    }
    // Finds a menu entry by its exact text, or returns null. The entry belongs to the menu, so the
    // pointer must not outlive it.
    QAction *action(QMenu &menu, const QString &text)
    {
        for (QAction *a : menu.actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
};

} // namespace

// Qt Test runs a slot once per row of the slot with the same name plus "_data", or once if there
// is none. The class has no fields: the tests build their own charts, so no test depends on the
// order or the result of another.
class TestCharts : public QObject {
    Q_OBJECT

private slots:
    void readout_data();
    void readout();
    void mouseDrivesLinkedCursor();
    void paletteStaysApart_data();
    void paletteStaysApart();
    void menuOptions_data();
    void menuOptions();
    void timeAxisTicksAtRoundTimes();
    void stepMarkerLabelsAndBand();
    void currentRunInLegend();
    void readoutNamesNeverCutInANumber_data();
    void readoutNamesNeverCutInANumber();
    void legendNames_data();
    void legendNames();
    void currentRunListedOnce();
    void markerLabelsBesideTheirLines_data();
    void markerLabelsBesideTheirLines();
    void alignedChartsShareTheCursor_data();
    void alignedChartsShareTheCursor();
};

void TestCharts::readout_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("cursor");
    QTest::addColumn<bool>("found");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("time");
    QTest::addColumn<double>("overlayValue");
    // Compared with the end of the row after its padding is collapsed: time, then value, or "none"
    // when the series has no sample yet at the cursor.
    QTest::addColumn<QString>("line"); // of the current run in the readout text

    // Current series: 0.5 cycle per X, overlay: 2.
    QTest::newRow("before first") << 0.0 << 1.5 << false << 0.0 << 0.0 << -1.0 << "none";
    // X 4 times 0.5 cycle per X is 2 cycles.
    QTest::newRow("on a sample") << 0.0 << 4.0 << true << 20.0 << 2.0 << -2.0 << "2 20";
    // 5.9 is far closer to the sample at X 6, yet the one at X 4 is expected: the readout takes
    // the last sample at or before the cursor, not the nearest. For the overlay that is X 3.
    QTest::newRow("between") << 0.0 << 5.9 << true << 20.0 << 2.0 << -2.0 << "2 20";
    QTest::newRow("after last") << 0.0 << 99.0 << true << 30.0 << 3.0 << -2.0 << "3 30";
    // With a servo rate the times are milliseconds: 2 cycles at 1000 per second take 2 ms, shown
    // with one decimal.
    QTest::newRow("ms") << 1000.0 << 5.9 << true << 20.0 << 2.0 << -2.0 << "2.0 20";
    // X 6 is 3 cycles, and 3 * 1000 / 4000 = 0.75 ms. Only the text is rounded, to 0.8; the
    // reading keeps the full value.
    QTest::newRow("ms after last") << 4000.0 << 99.0 << true << 30.0 << 0.75 << -2.0 << "0.8 30";
}

void TestCharts::readout()
{
    QFETCH(double, rate);
    QFETCH(double, cursor);
    Fixture f;
    f.chart.SetCyclesPerX(0.5);
    f.chart.SetServoRate(rate);
    f.chart.setCursorX(cursor);
    const QList<CursorReading> r = f.chart.CursorReadings();
    // The current run comes first, then the overlay. A run without a sample at the cursor keeps
    // its entry with found false, so the count is 2 even in the "before first" row.
    QCOMPARE(r.size(), 2);
    QCOMPARE(r[0].name, QStringLiteral("Run 5 (current)"));
    QTEST(r[0].found, "found");
    // The value and time columns of a row that expects nothing are only fillers.
    if (r[0].found) {
        QTEST(r[0].value, "value");
        QTEST(r[0].time, "time");
    }
    QCOMPARE(r[1].name, QStringLiteral("Run 2"));
    QVERIFY(r[1].found);
    QTEST(r[1].value, "overlayValue");
    // The overlay's own cycles per X: sample X times 2.
    const double cycles = r[1].x * 2;
    // A rate of 0 means that times stay in cycles. For the overlay sample at X 3 that is 6 cycles,
    // or 1.5 ms at a rate of 4000.
    QCOMPARE(r[1].time, rate > 0 ? cycles * 1000 / rate : cycles);
    const QStringList lines = f.chart.CursorText().split(QLatin1Char('\n'));
    // One line that states the rule, one with the headings, and one for each of the two runs.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].contains(QStringLiteral("at or before")), qPrintable(lines[0]));
    // Headings with the unit of the times, then one row per line.
    const QStringList headings = lines[1].split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Skipping empty parts makes the check independent of how much padding the columns get.
    QCOMPARE(headings, QStringList({"Run", "Time", rate > 0 ? "(ms)" : "(cycles)", "Error"}));
    QVERIFY2(lines[2].startsWith(QStringLiteral("Run 5 (current)")), qPrintable(lines[2]));
    QFETCH(QString, line);
    QVERIFY2(lines[2].simplified().endsWith(line), qPrintable(lines[2]));
    // The columns line up under their headings.
    QCOMPARE(lines[2].size(), lines[1].size());
    // NaN is the value for "no cursor", and it must empty both the readings and the text.
    f.chart.setCursorX(std::nan(""));
    QVERIFY(f.chart.CursorReadings().isEmpty());
    QVERIFY(f.chart.CursorText().isEmpty());
}

void TestCharts::mouseDrivesLinkedCursor()
{
    Fixture a, b;
    // Linked in one direction only: a drives b, and b must not report back.
    QObject::connect(&a.chart, &TChart::cursorMoved, &b.chart, &TChart::setCursorX);
    // The spy has to exist before the first event, or an early echo from b would go unnoticed.
    QSignalSpy fromB(&b.chart, &TChart::cursorMoved);
    const QRect plot = a.chart.axisRect()->rect();
    const QPointF at(plot.left() + plot.width() * 0.75, plot.center().y());
    QMouseEvent move(QEvent::MouseMove, at, a.chart.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers at once, so the cursor can be checked on the next line without an event
    // loop.
    QApplication::sendEvent(&a.chart, &move);
    const double x = a.chart.xAxis->pixelToCoord(at.x());
    QCOMPARE(a.chart.CursorX(), x);
    QCOMPARE(b.chart.CursorX(), x);
    QCOMPARE(b.chart.CursorReadings().size(), 2);
    QCOMPARE(fromB.count(), 0); // a slot call is not echoed back
    // Over an axis, and out of the widget: hidden on both.
    const QPointF axis(plot.left() - 5, plot.center().y());
    // Five pixels left of the plot lies over the value axis, still inside the widget. The NaN that
    // hides the cursor must pass through the link like any other position.
    QMouseEvent overAxis(QEvent::MouseMove, axis, a.chart.mapToGlobal(axis), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&a.chart, &overAxis);
    QVERIFY(std::isnan(b.chart.CursorX()));
    // Brings the cursor back first, so that the leave event below has something to clear.
    QApplication::sendEvent(&a.chart, &move);
    QCOMPARE(b.chart.CursorX(), x);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&a.chart, &leave);
    QVERIFY(std::isnan(a.chart.CursorX()));
    QVERIFY(std::isnan(b.chart.CursorX()));
}

// Both minimums are deltaE() distances. Normal vision has to meet stricter ones; the two simulated
// kinds get 15, the limit for plainly different.
void TestCharts::paletteStaysApart_data()
{
    QTest::addColumn<int>("vision");
    QTest::addColumn<double>("minApart");
    QTest::addColumn<double>("minFromLive");
    QTest::newRow("normal") << int(Vision::Normal) << 30.0 << 60.0;
    QTest::newRow("protan") << int(Vision::Protan) << 15.0 << 15.0;
    QTest::newRow("deutan") << int(Vision::Deutan) << 15.0 << 15.0;
}

void TestCharts::paletteStaysApart()
{
    QFETCH(int, vision);
    QFETCH(double, minApart);
    QFETCH(double, minFromLive);
    const auto v = Vision(vision);
    for (int i = 0; i < OverlayPaletteSize; ++i) {
        const QColor c = overlayColor(i);
        // The index wraps around in both directions. i - OverlayPaletteSize is negative throughout
        // this loop, which a plain remainder in C++ would not map back into the palette.
        QCOMPARE(overlayColor(i + OverlayPaletteSize), c);
        QCOMPARE(overlayColor(i - OverlayPaletteSize), c);
        // The hue check applies to normal vision and to colours with saturation above 0.25, as a
        // near grey has no useful hue. A hue of 330 would be only 30 degrees from red and fail the
        // limit of 40.
        for (const QColor &live : {LiveRed, LiveBlue}) {
            QVERIFY2(deltaE(c, live, v) >= minFromLive, qPrintable(c.name() + " " + live.name()));
            // Not a shade of the live hue either.
            if (v == Vision::Normal && c.hsvSaturationF() > 0.25)
                QVERIFY2(hueDistance(c, live) >= 40, qPrintable(c.name()));
        }
        // Comparing with the earlier colours only covers each pair once and never a colour with
        // itself.
        for (int j = 0; j < i; ++j)
            QVERIFY2(deltaE(c, overlayColor(j), v) >= minApart,
                     qPrintable(c.name() + " " + overlayColor(j).name()));
    }
}

void TestCharts::menuOptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("time axis") << QStringLiteral("Show time axis");
    QTest::newRow("fit each run") << QStringLiteral("Fit each new run");
}

void TestCharts::menuOptions()
{
    QFETCH(QString, text);
    Fixture f;
    // The row's text serves twice: to find the menu entry and to choose which option is read.
    const bool axis = text == QStringLiteral("Show time axis");
    auto option = [&] { return axis ? f.chart.ShowTimeAxis() : f.chart.FitEachRun(); };
    QSignalSpy changed(&f.chart, &TChart::optionsChanged);
    // Both options start switched off, and the time axis is hidden with them.
    QVERIFY(!option());
    QVERIFY(!f.chart.xAxis->visible());
    // Switches the option on and then off through the menu, so it is off again for the checks
    // after the loop.
    for (bool expected : {true, false}) {
        // A new menu for each pass shows that the check mark is taken from the chart's present
        // state. The menu is made without a parent, so the pointer here must delete it.
        std::unique_ptr<QMenu> menu(f.chart.CreateContextMenu(nullptr));
        QAction *action = f.action(*menu, text);
        QVERIFY(action);
        QVERIFY(action->isCheckable());
        QCOMPARE(action->isChecked(), !expected);
        action->trigger();
        QCOMPARE(option(), expected);
    }
    // One signal per trigger. Counted before the setters below are called, so they play no part in
    // the number.
    QCOMPARE(changed.count(), 2);
    // On, each shows its effect.
    if (axis) {
        f.chart.SetShowTimeAxis(true);
        QVERIFY(f.chart.xAxis->visible());
        QCOMPARE(f.chart.xAxis->label(), QStringLiteral("Time (cycles)"));
        // A rate set while the axis is already showing must change its unit at once.
        f.chart.SetServoRate(2000);
        QCOMPARE(f.chart.xAxis->label(), QStringLiteral("Time (ms)"));
    } else {
        // With the option off, the end of a run leaves the zoom alone; the same call after
        // switching it on must fit the data.
        f.chart.RunFinished();
        QVERIFY(!f.chart.Zoomed());
        f.chart.SetFitEachRun(true);
        f.chart.RunFinished();
        QVERIFY(f.chart.Zoomed());
        // The fit includes the overlay: values go from -2 to 30, a span of 32, and 5 % of that is
        // added above, giving 31.6.
        QCOMPARE(f.chart.yAxis->range().upper, 30 + 0.05 * 32);
    }
}

void TestCharts::timeAxisTicksAtRoundTimes()
{
    Fixture f;
    f.chart.SetCyclesPerX(0.5);
    // 0.5 cycle * 1000 / 4000.
    f.chart.SetServoRate(4000); // 1 X = 0.125 ms
    f.chart.SetShowTimeAxis(true);
    // An end that is no round time: 173 * 0.125 = 21.625 ms. The replot must follow, since the
    // ticks are generated there.
    f.chart.xAxis->setRange(0, 173);
    f.chart.replot();
    const QVector<double> ticks = f.chart.xAxis->tickVector();
    const QVector<QString> labels = f.chart.xAxis->tickVectorLabels();
    QVERIFY(ticks.size() >= 3);
    for (int i = 0; i < ticks.size(); ++i) {
        // Tick positions are in X while the labels are in time. A tick at 5 ms, for example, sits
        // at X 40.
        const double ms = ticks[i] * 0.125;
        QCOMPARE(labels[i].toDouble(), ms);
        // The remainder has to be exactly 0. A tick at 2 ms would leave 2, so for this range the
        // step must be a multiple of 2.5 ms.
        QCOMPARE(std::fmod(ms, 2.5), 0.0); // steps of 1, 2, 2.5 or 5 times ten to a power
    }
}

void TestCharts::stepMarkerLabelsAndBand()
{
    Fixture f;
    StepMarkers m;
    // No target is given yet, so the band is taken from these two limits as they are.
    m.bandLow = 5;
    m.bandHigh = 9;
    m.riseStartX = 2;
    m.riseEndX = 4;
    m.settlingX = 6;
    f.chart.SetStepMarkers(m);
    QCOMPARE(f.chart.StepMarkerLabels(),
             (QStringList{QStringLiteral("rise 10 %"), QStringLiteral("rise 90 %"),
                          QStringLiteral("settled")}));
    QCOMPARE(f.chart.SettlingBand()->lower, 5.0);
    // Around the commanded final value once it is given.
    m.target = 0;
    // The sign of the half width does not matter: target 0 with -2 gives a band from -2 to 2. The
    // target also takes precedence over bandLow and bandHigh, which are still set to 5 and 9.
    m.bandHalfWidth = -2;
    // NaN stands for a response that has not settled; its label disappears while the two rise
    // labels stay.
    m.settlingX = std::nan("");
    f.chart.SetStepMarkers(m);
    QCOMPARE(f.chart.SettlingBand()->lower, -2.0);
    QCOMPARE(f.chart.SettlingBand()->upper, 2.0);
    QCOMPARE(f.chart.StepMarkerLabels(),
             (QStringList{QStringLiteral("rise 10 %"), QStringLiteral("rise 90 %")}));
    // Hiding takes away labels and band together, although the markers were set just before.
    f.chart.SetShowStepMarkers(false);
    QVERIFY(f.chart.StepMarkerLabels().isEmpty());
    QVERIFY(!f.chart.SettlingBand());
}

void TestCharts::currentRunInLegend()
{
    Fixture f;
    QVERIFY(f.chart.legend->visible());
    QCOMPARE(f.chart.legend->itemCount(), 2);
    // The cast is unchecked and relies on the legend holding entries for plotted series only.
    auto nameAt = [&](int i) {
        return static_cast<QCPPlottableLegendItem *>(f.chart.legend->item(i))->plottable()->name();
    };
    QCOMPARE(nameAt(0), QStringLiteral("Run 5 (current)"));
    QCOMPARE(nameAt(1), QStringLiteral("Run 2"));
    // An empty name removes the current series from the legend without touching the overlay's
    // entry.
    f.chart.SetCurrentName(QString());
    QCOMPARE(f.chart.legend->itemCount(), 1);
    QCOMPARE(nameAt(0), QStringLiteral("Run 2"));
    // Without overlays there is no legend, as before.
    f.chart.SetCurrentName(QStringLiteral("Run 6 (current)"));
    // A current name is set at this point, so it is the lack of overlays alone that hides the
    // legend.
    f.chart.SetOverlays({});
    QVERIFY(!f.chart.legend->visible());
}

void TestCharts::readoutNamesNeverCutInANumber_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("shown");
    const QString gains = QStringLiteral("Run 2: P 2 (baseline: 1), D 24 (baseline: 16)");
    // The whole name has 45 characters.
    QTest::newRow("fits") << gains << 60 << gains;
    // A cut at 40 would fall inside "baseline". The name is cut after the comma instead, 25
    // characters plus the ellipsis.
    QTest::newRow("second gain goes whole") << gains << 40 << "Run 2: P 2 (baseline: 1),\u2026";
    // The colon inside the brackets is no place to cut.
    QTest::newRow("not inside the brackets") << gains << 20 << "Run 2:\u2026";
    QTest::newRow("only the run") << gains << 12 << "Run 2:\u2026";
    // The limit is not absolute: the part up to the first colon is kept even though it is longer
    // than 4 characters.
    QTest::newRow("first item longer than the room") << gains << 4 << "Run 2:\u2026";
    // With no colon or comma there is no place to cut, so the name comes back whole at 22
    // characters for a limit of 8.
    QTest::newRow("one long item") << "Run 12345678 (current)" << 8 << "Run 12345678 (current)";
}

void TestCharts::readoutNamesNeverCutInANumber()
{
    QFETCH(QString, name);
    QFETCH(int, maxChars);
    QTEST(elideLegendName(name, maxChars), "shown");
}

void TestCharts::legendNames_data()
{
    QTest::addColumn<QStringList>("run");       // run 3's settings
    QTest::addColumn<QStringList>("reference"); // run 2's; empty: no reference
    QTest::addColumn<bool>("baseline");         // the reference is the pinned baseline
    QTest::addColumn<QString>("name");
    // Only settings that differ are named: d is 16 in both runs and is left out.
    QTest::newRow("against the baseline")
        << QStringList{"p=1", "d=16"} << QStringList{"p=2.5", "d=16"} << true
        << "Run 3: P 1 (baseline: 2.5)";
    // The reference's number and its value apart: not "P 1 (run 2 2)".
    QTest::newRow("against the newest run")
        << QStringList{"p=1"} << QStringList{"p=2"} << false << "Run 3: P 1 (run 2: 2)";
    QTest::newRow("two gains") << QStringList{"p=1", "d=20"} << QStringList{"p=2", "d=16"}
                               << true << "Run 3: P 1 (baseline: 2), D 20 (baseline: 16)";
    // Settings are compared as numbers, so "1" and "1.000" are no change although the texts
    // differ.
    QTest::newRow("same gains") << QStringList{"p=1"} << QStringList{"p=1.000"} << true
                                << "Run 3";
    QTest::newRow("no reference") << QStringList{"p=1"} << QStringList{} << false << "Run 3";
}

void TestCharts::legendNames()
{
    QFETCH(QStringList, run);
    QFETCH(QStringList, reference);
    QFETCH(bool, baseline);
    // Builds a run from "key=value" texts. The key p sets P, and any other key sets D.
    auto record = [](int number, const QStringList &settings) {
        velmor::RunRecord r;
        r.number = number;
        for (const QString &s : settings) {
            const QStringList kv = s.split(QLatin1Char('='));
            r.run.params.set(kv[0] == QLatin1String("p") ? velmor::SettingKey::P
                                                         : velmor::SettingKey::D,
                             kv[1]);
        }
        return r;
    };
    const velmor::RunRecord shown = record(3, run), ref = record(2, reference);
    // An empty reference list is passed as a null pointer, the way to say that there is nothing to
    // compare with.
    QTEST(overlayLegendName(shown, reference.isEmpty() ? nullptr : &ref, baseline), "name");
    // A run against itself names no change.
    QCOMPARE(overlayLegendName(shown, &shown, baseline), QStringLiteral("Run 3"));
}

void TestCharts::currentRunListedOnce()
{
    Fixture f;
    // Reads the legend anew at each call, in the order shown.
    auto names = [&] {
        QStringList shown;
        for (int i = 0; i < f.chart.legend->itemCount(); ++i)
            shown << static_cast<QCPPlottableLegendItem *>(f.chart.legend->item(i))
                         ->plottable()
                         ->name();
        return shown;
    };
    ChartOverlay two{QStringLiteral("Run 2"), overlayColor(0), {0, 3}, {-1, -2}};
    two.run = 2;
    ChartOverlay five{QStringLiteral("Run 5: P 1 (run 2: 2)"), overlayColor(1), {2, 4}, {10, 20}};
    five.run = 5;
    f.chart.SetOverlays({two, five});
    // Naming run 5 as the one in the series must set its legend name and hold back the overlay of
    // the same run, or it would be listed twice.
    f.chart.SetCurrentRun(5);
    QCOMPARE(f.chart.CurrentName(), QStringLiteral("Run 5 (current)"));
    QCOMPARE(names(), (QStringList{"Run 5 (current)", "Run 2"}));
    // Counts the overlays drawn, not the two handed over.
    QCOMPARE(f.chart.OverlayCount(), 1);
    f.chart.setCursorX(4);
    QCOMPARE(f.chart.CursorReadings().size(), 2);
    // Another run in the series: run 5 is an overlay again.
    f.chart.SetCurrentRun(2);
    // Run 5 returns without another SetOverlays, so the chart has to keep the overlays it holds
    // back.
    QCOMPARE(names(), (QStringList{"Run 2 (current)", "Run 5: P 1 (run 2: 2)"}));
    // A cleared series is no run: every overlay is drawn, none is current.
    f.chart.Series().Clear();
    QCOMPARE(f.chart.CurrentRun(), 0);
    QCOMPARE(names(), (QStringList{"Run 2", "Run 5: P 1 (run 2: 2)"}));
    QCOMPARE(f.chart.OverlayCount(), 2);
}

void TestCharts::markerLabelsBesideTheirLines_data()
{
    QTest::addColumn<double>("riseStart");
    QTest::addColumn<double>("riseEnd");
    QTest::addColumn<double>("settled"); // X, on a plot from 0 to 100
    QTest::addColumn<int>("width");
    QTest::newRow("apart") << 10.0 << 30.0 << 60.0 << 600;
    // 1.5 of 100 X is less than 9 pixels on this width, too little for a label between two lines.
    QTest::newRow("close together") << 40.0 << 41.5 << 43.0 << 600;
    // Less than 3 pixels remain to the right of the last line, so its label has to go on the left.
    QTest::newRow("settled at the right edge") << 80.0 << 90.0 << 99.5 << 600;
    QTest::newRow("rise at the left edge") << 0.0 << 1.0 << 30.0 << 600;
    QTest::newRow("narrow chart") << 20.0 << 35.0 << 95.0 << 300;
    QTest::newRow("wide chart, late settling") << 2.0 << 4.0 << 100.0 << 1400;
}

void TestCharts::markerLabelsBesideTheirLines()
{
    QFETCH(double, riseStart);
    QFETCH(double, riseEnd);
    QFETCH(double, settled);
    QFETCH(int, width);
    TChart chart;
    chart.resize(width, 300);
    // Samples from X 0 to 100 make the row's positions percentages of the plot's width once the
    // zoom is reset.
    for (int x = 0; x <= 100; ++x)
        chart.Series().Add(x, x);
    StepMarkers m;
    m.bandLow = 90;
    m.bandHigh = 100;
    m.riseStartX = riseStart;
    m.riseEndX = riseEnd;
    m.settlingX = settled;
    chart.SetStepMarkers(m);
    chart.ResetZoom();
    // Label and line positions are in pixels, so they are read only after the zoom and the layout
    // are final.
    chart.replot();
    const QRectF plot = chart.axisRect()->rect();
    const QList<QRectF> labels = chart.StepMarkerLabelRects();
    // Lines and labels come in the same order: entry i of both belongs to one marker.
    const QList<double> lines = chart.StepMarkerLinePixels();
    QCOMPARE(labels.size(), 3);
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < labels.size(); ++i) {
        const QRectF &r = labels[i];
        const QString where = QStringLiteral("label %1 at %2..%3, plot %4..%5")
                                  .arg(i)
                                  .arg(r.left())
                                  .arg(r.right())
                                  .arg(plot.left())
                                  .arg(plot.right());
        // An empty rectangle would pass the overlap checks below without proving anything.
        QVERIFY2(r.width() > 10, qPrintable(where));
        // Whole inside the plot: nothing clipped at its edges.
        QVERIFY2(plot.contains(r), qPrintable(where));
        // No marker line runs through a label.
        for (double x : lines)
            QVERIFY2(x < r.left() || x > r.right(),
                     qPrintable(where + QStringLiteral(", line at %1").arg(x)));
        // Beside its own line, not far from it.
        QVERIFY2(std::min(std::abs(r.left() - lines[i]), std::abs(r.right() - lines[i])) <
                     plot.width() / 4,
                 qPrintable(where));
        for (int j = 0; j < i; ++j)
            QVERIFY2(!r.intersects(labels[j]), qPrintable(where));
    }
}

void TestCharts::alignedChartsShareTheCursor_data()
{
    // Larger numbers need wider labels and so a wider left margin. The rows make first one chart
    // and then the other the wider one.
    QTest::addColumn<double>("errorRange"); // the left axis' half range: its labels' width
    QTest::addColumn<double>("outputRange");
    QTest::addColumn<double>("at"); // the mouse, as a share of the plot's width
    QTest::newRow("wider error labels") << 10000.0 << 1.0 << 0.5;
    QTest::newRow("wider output labels") << 5.0 << 100000.0 << 0.25;
    QTest::newRow("near the end") << 1000.0 << 100.0 << 0.97;
    QTest::newRow("near the start") << 1000.0 << 100.0 << 0.02;
}

// A step test's samples as the window plots them: error k at X 2k, output k at X 2k + 1.
void TestCharts::alignedChartsShareTheCursor()
{
    QFETCH(double, errorRange);
    QFETCH(double, outputRange);
    QFETCH(double, at);
    TChart error, output;
    // Couples the margins of the two charts; without it the plots would start at different pixels
    // in rows with unequal labels.
    TChart::AlignTimeAxes(error, output);
    QObject::connect(&error, &TChart::cursorMoved, &output, &TChart::setCursorX);
    for (TChart *chart : {&error, &output}) {
        chart->resize(700, 250);
        chart->SetServoRate(1000);
    }
    error.SetLeftRange(-errorRange, errorRange);
    output.SetLeftRange(-outputRange, outputRange);
    error.SetCyclesPerX(0.5);
    // The second argument is the X at which time starts. Output k at X 2k + 1 is then (2k + 1 - 1)
    // * 0.5 = k cycles, the same as error k at X 2k.
    output.SetCyclesPerX(0.5, 1);
    for (int k = 0; k < 415; ++k) {
        error.Series().Add(2 * k, 100 - k);
        output.Series().Add(2 * k + 1, k % 7);
    }
    // Each lays out with the other's margins: twice over, as the redraws come.
    for (int round = 0; round < 2; ++round)
        for (TChart *chart : {&error, &output}) {
            chart->ResetZoom();
            chart->replot();
        }
    QCOMPARE(error.axisRect()->left(), output.axisRect()->left());
    QCOMPARE(error.axisRect()->right(), output.axisRect()->right());
    const QRect plot = error.axisRect()->rect();
    const QPointF mouse(plot.left() + plot.width() * at, plot.center().y());
    QMouseEvent move(QEvent::MouseMove, mouse, error.mapToGlobal(mouse), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&error, &move);
    // A hidden cursor is NaN, and the pixel comparisons below need a real position.
    QVERIFY(std::isfinite(output.CursorX()));
    // One pixel column on both charts.
    QCOMPARE(std::lround(output.xAxis->coordToPixel(output.CursorX())),
             std::lround(error.xAxis->coordToPixel(error.CursorX())));
    // Compared in whole pixels, as converting to X and back may leave a small fraction.
    QCOMPARE(std::lround(error.xAxis->coordToPixel(error.CursorX())), std::lround(mouse.x()));
    // One time for one position: the error and the output sampled together.
    const QList<CursorReading> e = error.CursorReadings(), o = output.CursorReadings();
    QCOMPARE(e.size(), 1);
    QCOMPARE(o.size(), 1);
    QVERIFY(e[0].found && o[0].found);
    // Looking up the same X in both series could fail here: at 2k + 0.5 the error's last sample is
    // 2k, but the output's is 2k - 1, one cycle earlier. The pair must be 2k and 2k + 1.
    QCOMPARE(o[0].time, e[0].time);
    QCOMPARE(o[0].x, e[0].x + 1);
}

// Supplies main() with the application object that widgets need. The test class is declared in a
// source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestCharts)
#include "tst_charts.moc"
