// The tuning workbench in the window: runs panel, overlays, chart zoom and menus, session
// files, remembered settings.

#include "app/run_cells.h"
#include "window_harness.h"

#include "app/runs_panel.h"

#include <QClipboard>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <cmath>

namespace {

// A second-order step response whose metrics are known: rise 6, settling 26, overshoot 12 %.
QByteArray goldenStream(int step)
{
    // Sends the error and not the position: k = 0 gives y = 0 and "e:100" for a step of 100, while
    // the peak at k = 12 gives y = 112 and "e:-12", the 12 % overshoot. The first sample past 10 %
    // is k = 2 (17) and the first past 90 % is k = 8 (97), 6 apart.
    QByteArray out;
    for (int k = 0; k < 60; ++k) {
        // Rounded to whole percent, so that a step of 100 gives whole error counts and the metrics
        // come out as exact numbers.
        const double y = std::round(
            100 * (1 - std::exp(-k / 6.0) * (std::cos(k / 4.0) + 0.6 * std::sin(k / 4.0))));
        const int e = int(step - y * step / 100);
        // The output has no meaning for the response; it just runs from 0.5 to 6.5 over and over,
        // so that its chart has something to draw.
        out += "e:" + QByteArray::number(e) + "\r\r\no:" + QByteArray::number(k % 7) + ".5\r\r\n";
    }
    return out + "END\r\n";
}

// A connected window with a controller that answers connects, tests and parameter writes. The peer
// is declared before the window, so it is destroyed after it.
struct Bench {
    PtyPeer peer;
    WindowHarness w;
    QString askedFile;
    Bench()
    {
        peer.on("l\r", ">\r\n", 0, 1);
        // The command carries the 1 and the 100 that the constructor puts into Prediv and Step. A
        // test that uses other values there has to script an answer of its own.
        peer.on("r1c100ok\r\n", goldenStream(100));
        peer.on("\r", ">\r\r\n"); // every parameter command acknowledged
        // Connecting comes after the scripts, because it sends the first command at once and waits
        // for the prompt.
        w.connectTo(peer.path());
        w.setText("Prediv", "1");
        w.setText("Step", "100");
        // Takes the place of the file dialog, which would block the test. The path is read when
        // the window asks for it, so a test sets askedFile just before it triggers a menu entry.
        w.form->SetFileNameFunction(
            [this](QWidget *, TForm1::FileAction, const QString &) { return askedFile; });
    }
    RunsPanel *panel() { return w.get<RunsPanel>("RunsPanel"); }
    QString cell(int row, velmor::RunColumn column)
    {
        // Reads the text a user would see in the table, rounding and units included, not the
        // number behind it.
        auto &model = panel()->model();
        return model.data(model.index(row, int(column)), Qt::DisplayRole).toString();
    }
    void trigger(QMenu *menu, const QString &text)
    {
        // Takes over the menu, so callers pass a newly created one and must not use it afterwards.
        // It is deleted on every way out, the failing ones included.
        std::unique_ptr<QMenu> owned(menu);
        for (QAction *action : menu->actions())
            if (action->text() == text) {
                // A failed check leaves only this helper: the test is marked as failed, but its
                // caller goes on with the next line.
                QVERIFY2(action->isEnabled(), qPrintable(text));
                action->trigger();
                return;
            }
        QFAIL(qPrintable("no action " + text));
    }
};

} // namespace

class TestWorkbench : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function and each data row. Fixing the locale keeps
    // texts such as "12.0" the same on a machine that writes decimals with a comma.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void runAddsRowWithMetrics();
    void overlaysDrawSelectedRuns();
    void legendNamesTheCurrentRunOnce();
    void oneCursorOneTimeOnBothCharts_data();
    void oneCursorOneTimeOnBothCharts();
    void runsSetAsideLeaveTheCharts_data();
    void runsSetAsideLeaveTheCharts();
    void copyGainsFillsBoxesOnly();
    void sessionSaveAndOpen();
    void refusedSessionKeepsRuns();
    void exportCsv();
    void zoomSurvivesSamplesUntilDoubleClick();
    void chartMenu();
    void settingsRoundTrip();
    void commandLinePortWins();
    void damagedSettingsAreIgnored();
    void disconnectedClicksSayWhy_data();
    void disconnectedClicksSayWhy();
    void writeSaysWhatWasAcknowledged();
    void openedSessionInTitleAndConsole();
    void chartShareAfterRestart_data();
    void chartShareAfterRestart();
    void everythingReachable_data();
    void everythingReachable();
    void startSizeFitsTheScreen();
    void rememberedGeometryFitsTheScreen();
    void fitWindowToArea_data();
    void fitWindowToArea();
};

void TestWorkbench::runAddsRowWithMetrics()
{
    Bench b;
    // The boxes left empty do not show up in the Gains cell of the run, which lists P and D only.
    b.w.setText("EditP", "1.5");
    b.w.setText("EditD", "4");
    b.w.click("ButtonSendParams"); // every command acknowledged: the gains are written
    b.w.click("Test");
    QCOMPARE(b.panel()->model().rowCount(), 1);
    using C = velmor::RunColumn;
    // Follows from goldenStream(): the error goes down to -12 on a step of 100, and without a
    // servo rate the times are counted in servo cycles.
    QCOMPARE(b.cell(0, C::Number), QStringLiteral("1"));
    QCOMPARE(b.cell(0, C::Gains), QStringLiteral("P 1.5, D 4"));
    QCOMPARE(b.cell(0, C::Overshoot), QStringLiteral("12.0"));
    QCOMPARE(b.cell(0, C::Rise), QStringLiteral("6"));
    QCOMPARE(b.cell(0, C::Settling), QStringLiteral("26"));
    QCOMPARE(b.cell(0, C::Mark), QString());
    // Edited since written: the run keeps what the controller ran, the boxes only as a note.
    b.w.setText("EditP", "2");
    b.w.click("Test");
    // The three Gains cells show what was written since the run before. The first run lists
    // everything, this one has a dash because nothing was sent, and the third names P alone
    // although D is still 4.
    QCOMPARE(b.cell(1, C::Gains), QStringLiteral("\u2014"));
    QCOMPARE(b.cell(1, C::Mark), QStringLiteral("boxes differ"));
    // A later run with a longer value widens its column: nothing is cut off, and the gain
    // reads as the box holds it.
    b.w.setText("EditP", "1234.5678");
    b.w.click("ButtonSendParams");
    b.w.click("Test");
    QCOMPARE(b.cell(2, C::Gains), QStringLiteral("P 1234.5678"));
    auto *table = b.w.get<QTableView>("TableRuns");
    // Compared with the size hint of the cell itself, so the check holds for whatever font the
    // machine uses.
    QVERIFY(table->columnWidth(int(C::Gains)) >=
            table->sizeHintForIndex(table->model()->index(2, int(C::Gains))).width());
    // With a servo rate the times are in ms.
    b.panel()->setServoRateText(QStringLiteral("2000"));
    // 6 cycles at 2000 per second are 3 ms. The table is worked out anew from the stored run when
    // the rate changes; no new test is needed.
    QCOMPARE(b.cell(0, C::Rise), QStringLiteral("3.0"));
    // The error chart marks rise and settling of the current run.
    QVERIFY(b.w.get<TChart>("Error")->StepMarkersShown());
}

void TestWorkbench::overlaysDrawSelectedRuns()
{
    Bench b;
    b.w.click("Test");
    b.w.setText("EditP", "3");
    b.w.click("Test");
    auto *error = b.w.get<TChart>("Error");
    // A finished run is not drawn as an overlay by itself; only a selection in the panel adds one.
    QCOMPARE(error->OverlayCount(), 0);
    b.panel()->selectRuns({1});
    QCOMPARE(error->OverlayCount(), 1);
    QCOMPARE(b.w.get<TChart>("Output")->OverlayCount(), 1);
    // The run's error samples, at the X they had while it was the current run.
    const QVector<QPointF> drawn = error->OverlayPoints(0);
    // One point for each of the 60 error samples in the stream.
    QCOMPARE(drawn.size(), 60);
    // Both tests received the same stream, so run 1 drawn as an overlay has to match the current
    // run point for point, X values included.
    QCOMPARE(drawn, b.w.series("Error").Points());
    QVERIFY(error->legend->visible());
    QVERIFY(error->legend->item(0));
    b.panel()->selectRuns({});
    QCOMPARE(error->OverlayCount(), 0);
    // The legend is there to tell runs apart, so it goes away with the last overlay.
    QVERIFY(!error->legend->visible());
}

void TestWorkbench::legendNamesTheCurrentRunOnce()
{
    Bench b;
    b.w.setText("EditP", "1");
    b.w.click("ButtonSendParams");
    b.w.click("Test");
    b.w.setText("EditP", "3");
    b.w.click("ButtonSendParams");
    b.w.click("Test");
    // Selects the current run as well, which is on the chart already. Drawing it again as an
    // overlay would give it a second legend entry.
    b.panel()->selectRuns({1, 2});
    for (const char *name : {"Error", "Output"}) {
        auto *chart = b.w.get<TChart>(name);
        QStringList legend;
        // The cast assumes that every legend entry belongs to a plottable, as QCustomPlot's own
        // entries for graphs do. An entry of another kind would make it invalid.
        for (int i = 0; i < chart->legend->itemCount(); ++i)
            legend << static_cast<QCPPlottableLegendItem *>(chart->legend->item(i))
                          ->plottable()
                          ->name();
        // The current run comes first, and the older one says what was different: its own P of 1,
        // then in brackets the 3 of run 2.
        QCOMPARE(legend, (QStringList{"Run 2 (current)", "Run 1: P 1 (run 2: 3)"}));
    }
}

void TestWorkbench::oneCursorOneTimeOnBothCharts_data()
{
    // Three places across the plot, since a scale or margin that differs between the charts may
    // match at one point and drift apart at another.
    QTest::addColumn<double>("at"); // the mouse, as a share of the plot's width
    QTest::newRow("early") << 0.1;
    QTest::newRow("middle") << 0.5;
    QTest::newRow("late") << 0.9;
}

// Error and output labels of different widths (F and M ranges), the samples taking turns on
// the counter: the cursor is one pixel column and one time on both charts.
void TestWorkbench::oneCursorOneTimeOnBothCharts()
{
    QFETCH(double, at);
    Bench b;
    // Labels up to 100000 need far more room than labels up to 5. Left alone, the two plots would
    // start at different pixels and the shared cursor would be off.
    b.w.setText("EditF", "100000");
    b.w.setText("EditM", "5");
    b.w.click("Test");
    b.w.click("Test");
    b.panel()->setServoRateText(QStringLiteral("1000"));
    b.panel()->selectRuns({1});
    auto *error = b.w.get<TChart>("Error");
    auto *output = b.w.get<TChart>("Output");
    // As the redraws come.
    QTRY_VERIFY(error->xAxis->range() == output->xAxis->range());
    // Waits instead of comparing at once, because the common margin is settled when the charts
    // redraw and not when the boxes change.
    QTRY_COMPARE(error->axisRect()->left(), output->axisRect()->left());
    QCOMPARE(error->axisRect()->right(), output->axisRect()->right());
    const QRect plot = error->axisRect()->rect();
    const QPointF mouse(plot.left() + plot.width() * at, plot.center().y());
    // Sent straight to the error chart, so the real mouse pointer plays no part. The output chart
    // has to follow although it receives no event.
    QMouseEvent move(QEvent::MouseMove, mouse, error->mapToGlobal(mouse), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(error, &move);
    // Both sides are rounded to whole pixels, as turning a pixel into a coordinate and back does
    // not return exactly the same fraction.
    QCOMPARE(std::lround(output->xAxis->coordToPixel(output->CursorX())),
             std::lround(mouse.x()));
    const QList<CursorReading> e = error->CursorReadings(), o = output->CursorReadings();
    QStringList names;
    for (const CursorReading &r : e)
        names << r.name;
    // The older run appears without a gain note here, since both runs were made with the same
    // boxes and nothing was written between them.
    QCOMPARE(names, (QStringList{"Run 2 (current)", "Run 1"}));
    QCOMPARE(o.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // A reading is checked for being found before its time is compared; two readings without a
        // sample could agree by accident.
        QVERIFY(e[i].found && o[i].found);
        QCOMPARE(o[i].time, e[i].time);
    }
}

void TestWorkbench::runsSetAsideLeaveTheCharts_data()
{
    // Four ways to take runs out of the list. In three of them the run on the charts goes too;
    // only deleting the older one leaves it in place.
    QTest::addColumn<QString>("how");
    QTest::newRow("clear all runs") << "clear";
    QTest::newRow("delete the current run") << "delete";
    QTest::newRow("delete an older run") << "older";
    QTest::newRow("open a session") << "open";
}

void TestWorkbench::runsSetAsideLeaveTheCharts()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    Bench b;
    b.w.click("Test");
    b.w.click("Test");
    auto *error = b.w.get<TChart>("Error");
    auto *output = b.w.get<TChart>("Output");
    // The starting point has to be proved, or empty charts at the end would say nothing about the
    // action in between.
    QCOMPARE(error->CurrentRun(), 2);
    QVERIFY(b.w.series("Error").Count() > 0 && b.w.series("Output").Count() > 0);
    QVERIFY(error->StepMarkersShown());
    if (how == QLatin1String("clear")) {
        b.trigger(b.panel()->createRowMenu(nullptr), QStringLiteral("Clear all runs"));
    } else if (how == QLatin1String("delete")) {
        // Sends the panel's signal directly, which tests how the window responds without going
        // through the row menu.
        emit b.panel()->deleteRequested({2});
    } else if (how == QLatin1String("older")) {
        emit b.panel()->deleteRequested({1});
    } else {
        // Saves and opens the same file, so the table again has two runs while the charts are
        // empty: opened runs are there to be selected, and none of them is the current one.
        b.askedFile = dir.filePath(QStringLiteral("other.json"));
        b.trigger(b.panel()->createRowMenu(nullptr), QStringLiteral("Save session\u2026"));
        QVERIFY(b.w.form->OpenSessionFile(b.askedFile));
        QCOMPARE(b.panel()->model().rowCount(), 2);
    }
    // Run 2 is the current run, so deleting run 1 must leave its curves, its number and its
    // markers alone.
    const bool kept = how == QLatin1String("older");
    for (TChart *chart : {error, output}) {
        QCOMPARE(chart->Series().Count() > 0, kept);
        QCOMPARE(chart->CurrentRun(), kept ? 2 : 0);
    }
    QCOMPARE(error->StepMarkersShown(), kept);
    // A new test draws again.
    b.w.click("Test");
    // Setting runs aside must not leave the charts switched off: the next test has to show up as a
    // current run again.
    QVERIFY(b.w.series("Error").Count() > 0);
    QVERIFY(error->CurrentRun() > 0);
}

void TestWorkbench::copyGainsFillsBoxesOnly()
{
    Bench b;
    b.w.setText("EditP", "1.25");
    b.w.setText("EditI", "0.5");
    b.w.setText("Edit1p", "0.75");
    // The gains are not written before this run, yet they can be copied back later, since a run
    // also keeps what the boxes held.
    b.w.click("Test");
    b.w.setText("EditP", "9");
    b.w.setText("EditI", "8");
    b.w.setText("Edit1p", "7");
    // Taken after the boxes were changed, so that the comparison at the end covers the copy alone.
    const QByteArray sent = b.peer.received();
    b.panel()->selectRuns({1});
    b.trigger(b.panel()->createRowMenu(nullptr), QStringLiteral("Copy gains to the boxes"));
    QCOMPARE(b.w.text("EditP"), QStringLiteral("1.25"));
    QCOMPARE(b.w.text("EditI"), QStringLiteral("0.5"));
    QCOMPARE(b.w.text("Edit1p"), QStringLiteral("0.75"));
    // Gives a command sent by mistake time to arrive; comparing at once could miss it.
    QTest::qWait(50);
    QCOMPARE(b.peer.received(), sent);
}

void TestWorkbench::sessionSaveAndOpen()
{
    QTemporaryDir dir;
    Bench b;
    b.w.click("Test");
    // Makes the second run differ from the first, so that swapped or doubled rows in the opened
    // file would be noticed.
    b.w.setText("EditD", "6");
    b.w.click("Test");
    b.panel()->setServoRateText(QStringLiteral("1000"));
    // The servo rate and the baseline belong to the session and not to a single run, so both are
    // set before saving to see them travel with the file.
    b.w.form->Document().setBaseline(1);
    b.askedFile = dir.filePath(QStringLiteral("tuning.json"));
    b.trigger(b.panel()->createRowMenu(nullptr), QStringLiteral("Save session\u2026"));
    QVERIFY(QFile::exists(b.askedFile));

    WindowHarness other; // no controller needed to review runs
    // Refers to the path held by the bench, which outlives this window because it is declared
    // first.
    other.form->SetFileNameFunction(
        [&](QWidget *, TForm1::FileAction, const QString &) { return b.askedFile; });
    auto *panel = other.get<RunsPanel>("RunsPanel");
    // With a null parent nobody else deletes the menu, so the test owns it.
    std::unique_ptr<QMenu> menu(panel->createRowMenu(nullptr));
    for (QAction *action : menu->actions())
        if (action->text() == QStringLiteral("Open session\u2026"))
            action->trigger();
    QCOMPARE(panel->model().rowCount(), 2);
    QCOMPARE(panel->servoRateText(), QStringLiteral("1000"));
    // Goes through the columns up to RunColumn::Count, so a new column is compared without a
    // change here. Equal texts mean that metrics, marks and times in ms all survive the file.
    for (int column = 0; column < int(velmor::RunColumn::Count); ++column)
        for (int row = 0; row < 2; ++row)
            QCOMPARE(panel->model().data(panel->model().index(row, column)),
                     b.panel()->model().data(b.panel()->model().index(row, column)));
    QVERIFY(other.messages.isEmpty());
}

void TestWorkbench::refusedSessionKeepsRuns()
{
    QTemporaryDir dir;
    Bench b;
    b.w.click("Test");
    const QString path = dir.filePath(QStringLiteral("broken.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Valid up to the point where it breaks off inside the first run, like a file whose writing
    // was cut short.
    file.write("{\"format\": 1, \"application\": \"velmor\", \"runs\": [{\"number\": 1");
    file.close();
    QVERIFY(!b.w.form->OpenSessionFile(path));
    QCOMPARE(b.w.messages.size(), 1);
    QVERIFY2(b.w.messages[0].contains(QStringLiteral("damaged")), qPrintable(b.w.messages[0]));
    // The run made before the attempt is still there: a file has to be read in full before it may
    // replace the runs in the window.
    QCOMPARE(b.panel()->model().rowCount(), 1);
}

void TestWorkbench::exportCsv()
{
    QTemporaryDir dir;
    Bench b;
    b.w.click("Test");
    b.w.click("Test");
    b.askedFile = dir.filePath(QStringLiteral("runs.csv"));
    b.panel()->selectRuns({1, 2});
    b.trigger(b.panel()->createRowMenu(nullptr), QStringLiteral("Export CSV\u2026"));
    QFile file(b.askedFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Splitting at LF leaves the CR at the end of each line, which is why the expected header ends
    // in "\r".
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.first(), QByteArray("run,k,cycles,ms,error,output,position\r"));
    QCOMPARE(lines.size(), 1 + 2 * 60 + 1); // header, rows, nothing after the last CR LF
    // The ms field between the two commas is empty because no servo rate was given. The first
    // sample has an error of 100, the whole step, so its position is 0.
    QVERIFY(lines[1].startsWith("1,0,0,,100,0.5,0"));
    QVERIFY(lines[61].startsWith("2,0,"));
    // Beside it, one row per run with its parameters and metrics.
    QFile summary(dir.filePath(QStringLiteral("runs-summary.csv")));
    QVERIFY(summary.open(QIODevice::ReadOnly));
    // Trimming removes the last line end, so the three rows are the header and one for each run.
    const QList<QByteArray> rows = summary.readAll().trimmed().split('\n');
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows[0].startsWith("number,started_at,step,prediv,p,i,d,"));
    QVERIFY(rows[0].contains(",overshoot_pct,"));
    QVERIFY(rows[2].startsWith("2,"));
}

void TestWorkbench::zoomSurvivesSamplesUntilDoubleClick()
{
    Bench b;
    // The answer to one poll: an error sample, an output sample and the prompt.
    b.peer.on("h\r", "e:5\r\r\no:1.5\r\r\n>\r\n");
    // Keeps the timer from firing by itself, so the only new samples are those of the tick sent by
    // hand further down.
    b.w.setText("EditInterval", "100000");
    b.w.click("ButtonStart");
    auto *error = b.w.get<TChart>("Error");
    const QPoint middle = error->axisRect()->rect().center();
    // One notch of the wheel, 120 units, over the middle of the plot. The event is kept, as it is
    // sent a second time at the end.
    QWheelEvent wheel(middle, error->mapToGlobal(middle), {}, {0, 120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(error, &wheel);
    QVERIFY(error->Zoomed());
    const QCPRange zoomed = error->yAxis->range();
    // The full range runs from -1000 to 1000, so a size below 2000 means that the wheel zoomed in
    // and not out.
    QVERIFY(zoomed.size() < 2000);
    emit b.w.timer()->Timer();
    // Waits out one redraw interval; a redraw that put the range back would otherwise come after
    // the comparison.
    QTest::qWait(TChart::MaxRedrawIntervalMs);
    QCOMPARE(error->yAxis->range(), zoomed);
    // The boxes still set the range the tool shows once the zoom is gone.
    b.w.setText("EditF", "300");
    // The new limit must not disturb the zoomed view. It is remembered, and the double click
    // further down brings up 300 and not the 1000 from before.
    QCOMPARE(error->yAxis->range(), zoomed);
    QTest::mouseDClick(error, Qt::LeftButton, {}, middle);
    QVERIFY(!error->Zoomed());
    QCOMPARE(error->yAxis->range().upper, 300.0);
    // A reset (Start) also ends a zoom.
    QApplication::sendEvent(error, &wheel);
    b.w.click("ButtonStart");
    QVERIFY(!error->Zoomed());
}

void TestWorkbench::chartMenu()
{
    QTemporaryDir dir;
    Bench b;
    b.w.click("Test");
    auto *error = b.w.get<TChart>("Error");
    b.trigger(error->CreateContextMenu(nullptr), QStringLiteral("Fit to data"));
    QVERIFY(error->Zoomed());
    // The samples lie between -12 and 100, so a view fitted to them ends well below 200.
    QVERIFY(error->yAxis->range().upper < 200); // the samples, not +-1000
    // The entry is a switch: the markers are on after a test, and choosing it once turns them off.
    b.trigger(error->CreateContextMenu(nullptr), QStringLiteral("Show settling band"));
    QVERIFY(!error->StepMarkersShown());
    // The same menu entry writes both kinds; the ending of the chosen name decides which.
    for (const char *name : {"error.png", "error.pdf"}) {
        b.askedFile = dir.filePath(QLatin1String(name));
        b.trigger(error->CreateContextMenu(nullptr), QStringLiteral("Save image\u2026"));
        // An image of a drawn chart takes more than 1000 bytes, so an empty or broken-off file
        // fails.
        QVERIFY(QFileInfo(b.askedFile).size() > 1000);
    }
    b.trigger(error->CreateContextMenu(nullptr), QStringLiteral("Copy image"));
    QVERIFY(!QGuiApplication::clipboard()->pixmap().isNull());
}

void TestWorkbench::settingsRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    {
        // The inner block destroys the first window, and its QSettings with it, before the file is
        // read below.
        WindowHarness w;
        w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
        // Each value here differs from the startup default, so finding it again proves that it
        // came from the file.
        w.setCombo("ComboPort", "/dev/ttyUSB7");
        w.setCombo("ComboBaud", "57600");
        w.setCombo("ComboParity", "E");
        w.setText("EditInterval", "40");
        w.setText("Step", "300");
        w.setText("Prediv", "7");
        w.get<QSpinBox>("SpinRepeats")->setValue(4);
        w.get<QCheckBox>("CB_auto_fw_rw")->setChecked(true);
        w.get<QCheckBox>("CB_LogAll")->setChecked(true);
        w.setText("EditP", "4.5"); // from the controller: never remembered
        w.get<RunsPanel>("RunsPanel")->setServoRateText(QStringLiteral("1000"));
        // Closing is what saves. The values set after UseSettings() are not yet expected in the
        // file before this point.
        w.form->close();
    }
    QSettings raw(path, QSettings::IniFormat);
    QCOMPARE(raw.value("port/name").toString(), QStringLiteral("/dev/ttyUSB7"));
    // Looks at the names of all keys, so a parameter stored under an unexpected group would be
    // found as well. Gains from the controller must not be offered as its settings after a
    // restart.
    QVERIFY(!raw.allKeys().join(' ').contains(QStringLiteral("EditP")));
    QVERIFY(!raw.allKeys().join(' ').contains(QStringLiteral("param")));

    WindowHarness w;
    w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    QCOMPARE(w.get<QComboBox>("ComboPort")->currentText(), QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(w.get<QComboBox>("ComboBaud")->currentText(), QStringLiteral("57600"));
    QCOMPARE(w.get<QComboBox>("ComboParity")->currentText(), QStringLiteral("E"));
    // Not touched by the first window, so its default has to come through the file unchanged.
    QCOMPARE(w.get<QComboBox>("ComboData")->currentText(), QStringLiteral("8"));
    QCOMPARE(w.text("EditInterval"), QStringLiteral("40"));
    QCOMPARE(w.text("Step"), QStringLiteral("300"));
    QCOMPARE(w.text("Prediv"), QStringLiteral("7"));
    QCOMPARE(w.get<QSpinBox>("SpinRepeats")->value(), 4);
    QVERIFY(w.get<QCheckBox>("CB_auto_fw_rw")->isChecked());
    QVERIFY(w.get<QCheckBox>("CB_LogAll")->isChecked());
    QCOMPARE(w.text("EditP"), QString());
    QCOMPARE(w.get<RunsPanel>("RunsPanel")->servoRateText(), QStringLiteral("1000"));
}

void TestWorkbench::commandLinePortWins()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    // The temporary object writes its value to the file when it is destroyed at the end of this
    // statement, before the window reads it.
    QSettings(path, QSettings::IniFormat).setValue("port/name", "/dev/ttyACM3");
    WindowHarness w;
    w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    QCOMPARE(w.get<QComboBox>("ComboPort")->currentText(), QStringLiteral("/dev/ttyACM3"));
    // The order matters: the preset comes after the settings and replaces the remembered port.
    // Called the other way round, the file would have the last word.
    w.form->PresetPort(QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(w.get<QComboBox>("ComboPort")->currentText(), QStringLiteral("/dev/ttyUSB1"));
}

void TestWorkbench::damagedSettingsAreIgnored()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The length is given because the text holds a zero byte, where a plain string write would
    // stop. The 60 bytes reach to the end of the width line, so the negative width is part of the
    // file.
    file.write("[port\nname=/dev/ttyX\n\x00\xff garbage [[[\nbaud=\n[window]\nwidth=-5\n", 60);
    file.close();
    WindowHarness w;
    const QRect before = w.form->geometry();
    w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    QCOMPARE(w.get<QComboBox>("ComboBaud")->currentText(), QStringLiteral("115200"));
    QCOMPARE(w.text("EditInterval"), QStringLiteral("250"));
    // Only the size is compared: a width of -5 must not be used, and the size from before has to
    // stay.
    QCOMPARE(w.form->geometry().size(), before.size());
}

void TestWorkbench::disconnectedClicksSayWhy_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("start") << "ButtonStart";
    QTest::newRow("write") << "ButtonSendParams";
    QTest::newRow("test") << "Test";
}

void TestWorkbench::disconnectedClicksSayWhy()
{
    QFETCH(QString, button);
    WindowHarness w;
    w.useFakeClock(500); // the test's 8 s deadline passes in a few readings
    // Gives the Test button usable values, so that a missing connection is the one reason left for
    // refusing.
    w.setText("Prediv", "1");
    w.setText("Step", "100");
    w.click(qPrintable(button));
    // The reason is given as a notice and not in a message box, which the next line makes sure of.
    QVERIFY2(w.form->LastNotice().startsWith(QStringLiteral("Not connected")),
             qPrintable(w.form->LastNotice()));
    QVERIFY(w.messages.isEmpty());
    // A test that could not be sent must not leave an empty run in the list.
    QCOMPARE(w.form->Document().runs().size(), 0);
    w.click("ButtonStop");
}

void TestWorkbench::writeSaysWhatWasAcknowledged()
{
    Bench b;
    b.w.setText("EditP", "1.5");
    b.w.click("ButtonSendParams");
    // One box is filled, yet all eleven commands are counted. The Bench script answers each with a
    // prompt, and the notice counts those answers.
    QCOMPARE(b.w.form->LastNotice(), QStringLiteral("11 of 11 commands acknowledged"));
}

void TestWorkbench::openedSessionInTitleAndConsole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    {
        Bench b;
        b.w.click("Test");
        b.w.click("Test");
        QCOMPARE(b.w.form->windowTitle(), QStringLiteral("Velmor"));
        // save() returns its error text, so an empty one means success. The block then ends and
        // the window that made the runs is gone before the file is opened.
        QCOMPARE(b.w.form->Document().save(path), QString());
    }
    WindowHarness w;
    QVERIFY(w.form->OpenSessionFile(path));
    // Console and title show the bare file name, without its folder.
    QVERIFY(w.consoleLines().contains(QStringLiteral("Opened bench.json: 2 runs")));
    QVERIFY(w.form->windowTitle().startsWith(QStringLiteral("bench.json")));
    QVERIFY(!w.form->isWindowModified());
    // Choosing a baseline changes the session, so the title has to mark it as modified; opening
    // alone must not, as checked just before.
    w.form->Document().setBaseline(1);
    QVERIFY(w.form->isWindowModified());
}

void TestWorkbench::chartShareAfterRestart_data()
{
    QTest::addColumn<int>("windowHeight");
    QTest::addColumn<int>("remembered");
    // What a normal close at the default size writes, then the same file on a lower screen
    // and a share larger than the charts can give.
    QTest::newRow("default size") << 1000 << 363;
    // The height remembered on a large screen meets a lower window; both charts still have to keep
    // their minimum.
    QTest::newRow("smaller screen") << 640 << 363;
    QTest::newRow("share too large") << 1000 << 5000;
    QTest::newRow("share too small") << 1000 << 3;
}

void TestWorkbench::chartShareAfterRestart()
{
    QFETCH(int, windowHeight);
    QFETCH(int, remembered);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    {
        // The block closes the file object, which writes the values before the window reads them.
        QSettings file(path, QSettings::IniFormat);
        file.setValue("charts/errorHeight", remembered);
        file.setValue("window/height", windowHeight);
        file.setValue("window/maximized", false);
        file.setValue("window/width", 1502);
        file.setValue("window/x", 0);
        file.setValue("window/y", 0);
    }
    // As main() does it: settings first, then the window is shown.
    TForm1 form;
    // A screen with room for the remembered size.
    form.SetAvailableArea(QRect(0, 0, 1920, 1200));
    form.UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Lets the layout settle, as the share of the charts can be applied only when the window has
    // its real height.
    QTest::qWait(20);
    auto *error = form.findChild<QWidget *>(QStringLiteral("Error"));
    auto *output = form.findChild<QWidget *>(QStringLiteral("Output"));
    QVERIFY(error->isVisible() && output->isVisible());
    QVERIFY2(error->height() >= TForm1::ChartMinHeight, qPrintable(QString::number(error->height())));
    QVERIFY2(output->height() >= TForm1::ChartMinHeight,
             qPrintable(QString::number(output->height())));
    // The exact height is asked for only where both charts can have at least their minimum. A
    // share of 5000 cannot meet this, so that row checks just the minimum heights and what is
    // written back.
    if (remembered >= TForm1::ChartMinHeight &&
        remembered + TForm1::ChartMinHeight <= error->height() + output->height())
        QCOMPARE(error->height(), remembered);
    // A close writes back what is shown, so the next start shows it again.
    form.close();
    // Holds for all rows: what was shown is saved, so a height that did not fit is replaced in the
    // file by the one in use.
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("charts/errorHeight").toInt(),
             error->height());
}

void TestWorkbench::everythingReachable_data()
{
    QTest::addColumn<QSize>("size");
    // Says where the runs panel belongs at this size: above the charts in a large window, beside
    // them in a small one.
    QTest::addColumn<bool>("runsAboveCharts");
    QTest::newRow("1280 x 720 laptop") << QSize(1280, 720) << false;
    QTest::newRow("1366 x 768 laptop") << QSize(1366, 768) << false;
    QTest::newRow("designed 1502 x 1000") << QSize(1502, 1000) << true;
    QTest::newRow("1920 x 1080") << QSize(1920, 1080) << true;
}

void TestWorkbench::everythingReachable()
{
    QFETCH(QSize, size);
    QFETCH(bool, runsAboveCharts);
    WindowHarness w;
    w.form->resize(size);
    QTest::qWait(20);
    // Fails if a minimum size is larger than the window asked for; the checks below would
    // otherwise run at a different size.
    QCOMPARE(w.form->size(), size);
    const QRect window = w.form->rect();
    // True only when the widget is visible and lies inside the window completely. mapTo() turns
    // its corner into window coordinates, since geometry() counts from the parent.
    auto shownWhole = [&](QWidget *widget) {
        const QRect r(widget->mapTo(w.form.get(), QPoint(0, 0)), widget->size());
        return widget->isVisible() && window.contains(r);
    };
    // Every control of the form, the console and its button included.
    for (QWidget *control : w.get("PanelTop")->findChildren<QWidget *>()) {
        // Leaves out Qt's own unnamed parts, controls hidden on purpose, and the runs panel with
        // its direct children. The panel is checked as a whole right after the loop.
        if (control->objectName().isEmpty() || !control->isVisibleTo(w.form.get()) ||
            control->parentWidget()->objectName() == QLatin1String("RunsPanel") ||
            control->objectName() == QLatin1String("RunsPanel"))
            continue;
        QVERIFY2(shownWhole(control), qPrintable(control->objectName()));
    }
    auto *panel = w.get<RunsPanel>("RunsPanel");
    QVERIFY(shownWhole(panel));
    QVERIFY(panel->width() >= TForm1::RunsPanelMinWidth);
    QCOMPARE(w.form->RunsPanelBesideCharts(), !runsAboveCharts);
    // Nothing overlaps the panel: not the console, not "Clear consol".
    const QRect runs(panel->mapTo(w.form.get(), QPoint(0, 0)), panel->size());
    for (const char *name : {"MemoRaw", "Clear_consol", "Error", "Output"}) {
        QWidget *other = w.get(name);
        // Both rectangles are in window coordinates, so widgets with different parents can be
        // compared.
        QVERIFY2(!runs.intersects(QRect(other->mapTo(w.form.get(), QPoint(0, 0)), other->size())),
                 name);
    }
    for (const char *chart : {"Error", "Output"}) {
        QVERIFY2(w.get(chart)->height() >= TForm1::ChartMinHeight,
                 qPrintable(QStringLiteral("%1 %2").arg(chart).arg(w.get(chart)->height())));
        QVERIFY(shownWhole(w.get(chart)));
    }
    // At the designed size and above, the console and its button are where they were designed.
    if (runsAboveCharts) {
        // The design of {1080, 16, 600, 296} times 2/3, rounded: 720, 11, 400, 197. The button
        // follows in the same way from {1567, 320, 113, 38}.
        QCOMPARE(w.get("MemoRaw")->geometry(), QRect(720, 11, 400, 197));
        QCOMPARE(w.get("Clear_consol")->geometry(), QRect(1045, 213, 75, 25));
        // QRect::right() is the last column inside the rectangle, 720 + 400 - 1 = 1119, so the
        // panel starts RunsPanelGap pixels after that column.
        QCOMPARE(panel->x(), w.get("MemoRaw")->geometry().right() + TForm1::RunsPanelGap);
    }
    // A taller window shares the extra height by the divider's ratio.
    const double share = double(w.get("Error")->height()) /
                         (w.get("Error")->height() + w.get("Output")->height());
    w.form->resize(size.width(), size.height() + 300);
    QTest::qWait(20);
    const double after = double(w.get("Error")->height()) /
                         (w.get("Error")->height() + w.get("Output")->height());
    // Heights are whole pixels, so the ratio cannot stay exactly the same; a hundredth leaves room
    // for rounding.
    QVERIFY2(qAbs(after - share) < 0.01, qPrintable(QStringLiteral("%1 %2").arg(share).arg(after)));
}

void TestWorkbench::startSizeFitsTheScreen()
{
    WindowHarness w;
    const QRect area = w.form->screen()->availableGeometry();
    const QSize minimum = w.form->minimumSize();
    // What the window frame adds on each axis. The content has to be smaller than the screen by
    // this much, or the frame would stick out.
    const QSize frame = w.form->frameGeometry().size() - w.form->size();
    // On a free area of 1280 x 720 without a frame this gives 1280 x 720, and on a large screen
    // the designed 1502 x 1000. The minimum is applied last, so it wins on a screen that is too
    // small for it.
    QCOMPARE(w.form->size(),
             QSize(std::max(std::min(1502, area.width() - frame.width()), minimum.width()),
                   std::max(std::min(1000, area.height() - frame.height()), minimum.height())));
    // The window may shrink to a 1280 x 720 screen with both charts readable.
    QVERIFY(minimum.width() <= 1280 && minimum.height() <= 720);
}

void TestWorkbench::rememberedGeometryFitsTheScreen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    {
        QSettings file(path, QSettings::IniFormat);
        // Nothing here fits the 1280 x 720 area set below: the left edge is outside it, and the
        // window, the error chart and the panel are all too large.
        file.setValue("window/x", -40);
        file.setValue("window/y", 30);
        file.setValue("window/width", 2400);
        file.setValue("window/height", 1500);
        file.setValue("window/maximized", false);
        file.setValue("charts/errorHeight", 900);
        file.setValue("runs/panelWidth", 1500);
    }
    TForm1 form;
    // Set before the settings are read, because the remembered geometry is fitted to this area and
    // not to the screen of the test machine.
    form.SetAvailableArea(QRect(0, 0, 1280, 720));
    form.UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::qWait(20);
    // The frame too: the title bar stays on the screen.
    QCOMPARE(form.frameGeometry(), QRect(0, 0, 1280, 720));
    auto *error = form.findChild<QWidget *>(QStringLiteral("Error"));
    auto *output = form.findChild<QWidget *>(QStringLiteral("Output"));
    QVERIFY(error->height() >= TForm1::ChartMinHeight);
    QVERIFY(output->height() >= TForm1::ChartMinHeight);
    auto *panel = form.findChild<RunsPanel *>(QStringLiteral("RunsPanel"));
    QVERIFY(panel->width() >= TForm1::RunsPanelMinWidth);
    // The right edge of the panel, in window coordinates, must not pass that of the window.
    QVERIFY(panel->mapTo(&form, QPoint(panel->width(), 0)).x() <= form.width());
    QVERIFY(form.width() - panel->width() >= TForm1::ChartsMinWidth);
}

void TestWorkbench::fitWindowToArea_data()
{
    // What was remembered, the free area of the screen, and the result for a minimum size of 1126
    // x 520.
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("fitted");
    const QRect laptop(0, 0, 1280, 720);
    QTest::newRow("fits as it is") << QRect(10, 20, 1200, 700) << laptop << QRect(10, 20, 1200, 700);
    QTest::newRow("designed size on a laptop") << QRect(561, 161, 1502, 1000) << laptop << laptop;
    // The size fits, so only the position changes: 600 + 1200 would end at 1800, and 1280 - 1200 =
    // 80 is the rightmost start.
    QTest::newRow("off the right edge") << QRect(600, 0, 1200, 700) << laptop << QRect(80, 0, 1200, 700);
    QTest::newRow("above and left") << QRect(-300, -50, 1200, 600) << laptop << QRect(0, 0, 1200, 600);
    QTest::newRow("below the minimum") << QRect(0, 0, 500, 300) << laptop << QRect(0, 0, 1126, 520);
    // The minimum width wins over the screen, so 1126 stays although only 1024 are free. The
    // height has room to shrink and is cut from 1000 to 600.
    QTest::newRow("screen narrower than the minimum")
        << QRect(50, 50, 1502, 1000) << QRect(0, 0, 1024, 600) << QRect(0, 0, 1126, 600);
    // The area need not start at zero. The window is moved right to 1920 and down to 32, below the
    // panel, and keeps its size.
    QTest::newRow("second screen with a panel")
        << QRect(1900, 0, 1502, 1000) << QRect(1920, 32, 1920, 1048) << QRect(1920, 32, 1502, 1000);
    // An empty area means that nothing is known about the screen, so the wish is returned
    // unchanged, however large.
    QTest::newRow("no area known") << QRect(5, 5, 3000, 2000) << QRect() << QRect(5, 5, 3000, 2000);
}

void TestWorkbench::fitWindowToArea()
{
    QFETCH(QRect, wanted);
    QFETCH(QRect, area);
    // The function gets all it needs as arguments, so these rows run without a window and do not
    // depend on the machine's screen.
    QTEST(velmor::fitWindowToArea(wanted, area, QSize(1126, 520)), "fitted");
}

QTEST_MAIN(TestWorkbench)
#include "tst_workbench.moc"
