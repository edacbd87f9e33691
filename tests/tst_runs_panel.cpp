// The runs panel in the window: its columns at the default size, the header menu, the
// divider beside the console and what of them a restart keeps, the tinted differences.

#include "app/run_cells.h"
#include "window_harness.h"

#include "app/runs_panel.h"

#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QStyle>
#include <QTemporaryDir>
#include <cmath>

using velmor::RunColumn;

namespace {

// The window size the layout tests resize to. The console rectangle expected in
// defaultColumnsFitAtDefaultSize holds for this size, so changing one means measuring the other
// again.
constexpr QSize DefaultSize(1502, 1000);

// A run as the controller would give it: positions in counts, gains as the listing has them.
velmor::StepRun runOf(const QList<int> &positions, const QString &p, const QString &d)
{
    velmor::StepRun run;
    run.step = 1000;
    run.prediv = 2;
    run.paramsWritten = true;
    run.ended = velmor::RunEnd::End;
    run.startedAt = QDateTime::currentDateTime();
    // Positional: entry k goes to GainKeys[k], so the list needs at least GainCount entries in the
    // order of those keys. The callers vary only the first and third, which the gains cell shows
    // as P and D.
    const QStringList gains = {p, QStringLiteral("0.00000"), d, QStringLiteral("0"),
                               QStringLiteral("0.25")};
    for (int k = 0; k < velmor::GainCount; ++k)
        run.params.set(velmor::GainKeys[size_t(k)], gains[k]);
    run.params.set(velmor::SettingKey::Deadband, QStringLiteral("3"));
    // The run stores errors, not positions: error = step - position. A position of 1230 against
    // the step of 1000 becomes -230, which the panel reports as 23.0 % overshoot. Positions that
    // never pass 1000 give no overshoot.
    for (int position : positions)
        run.error.push_back(run.step - position);
    return run;
}

// Three runs the way a tuning goes: a slow one, a suggested one that overshoots, a better one.
void addTuning(velmor::TuningDocument &document)
{
    // An exponential approach with a time constant of 60 samples: it starts at 10 and ends near
    // 998 after 400 samples, so it never passes the step.
    QList<int> slow;
    for (int k = 0; k < 400; ++k)
        slow << int(1000 - 1000 * 0.99 * std::exp(-k / 60.0));
    document.addRun(runOf(slow, QStringLiteral("1.5"), QStringLiteral("16")));
    // Peaks at 1230, so it overshoots by 23.0 %, more than the 16.0 % predicted for it below.
    // differencesAreTinted checks both numbers literally.
    velmor::StepRun suggested =
        runOf({0, 300, 800, 1150, 1230, 1100, 980, 960, 1000, 1010, 1000, 1000},
              QStringLiteral("2.5"), QStringLiteral("32"));
    suggested.tag = QStringLiteral("tune 3/12");
    suggested.prediction = velmor::RunPrediction{18.0, 14.0, 16.0};
    document.addRun(suggested);
    // Same P as the run before and only D raised from 32 to 40. The peak of 1040 gives 4 %
    // overshoot.
    document.addRun(runOf({0, 400, 900, 1040, 1010, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
                          QStringLiteral("2.5"), QStringLiteral("40")));
}

// Finds a menu entry by its exact caption and gives nullptr when there is none, so a caller should
// verify the pointer before using it.
QAction *action(QMenu &menu, const QString &text)
{
    for (QAction *a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// The columns the table shows, in the order it shows them.
QStringList shownColumns(const QTableView &table)
{
    QStringList keys;
    const QHeaderView *header = table.horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        // Visual positions change when a column is dragged, while the logical index stays and
        // equals the RunColumn value. Walking the visual ones and translating each gives the order
        // on screen.
        const int logical = header->logicalIndex(visual);
        if (!header->isSectionHidden(logical))
            keys << velmor::runColumnKey(RunColumn(logical));
    }
    return keys;
}

// Drags by sending press, move and release straight to the divider, moving by the given pixels
// horizontally; a negative value goes left. sendEvent returns after the event is handled, so the
// caller can check the geometry at once.
void dragDivider(QWidget *divider, int by)
{
    const QPoint from(divider->width() / 2, divider->height() / 2);
    const QPoint to = from + QPoint(by, 0);
    // All three events get their global positions here, before the first is sent. They therefore
    // stay right even if the divider moves under the pointer during the drag.
    QMouseEvent press(QEvent::MouseButtonPress, from, divider->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // A move has no button of its own, but the left one must be in the held buttons, or it would
    // be a hover instead of a drag. In the release it is the other way round.
    QMouseEvent move(QEvent::MouseMove, to, divider->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, to, divider->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(divider, &press);
    QApplication::sendEvent(divider, &move);
    QApplication::sendEvent(divider, &release);
}

} // namespace

// Drives the runs panel mostly through a complete window: each test builds its own WindowHarness,
// feeds made-up runs into the form's document and reads the result back from the table, its frozen
// run column and the model. Only unknownLayoutNames uses bare panels. Runs are numbered from 1 and
// model rows from 0, so without folded repeats run n is in row n - 1; setBaseline and selectedRuns
// take and give run numbers. Tests that depend on the layout resize the form and let the event
// loop run briefly before they measure.
class TestRunsPanel : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and every data row. The expected texts contain
    // numbers such as 16.0, which a locale with a decimal comma could write differently.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void defaultColumnsFitAtDefaultSize();
    void runColumnStaysWhenScrolled();
    void layoutSurvivesRestart();
    void unknownLayoutNames_data();
    void unknownLayoutNames();
    void differencesAreTinted();
    void runNumbersBesideRows_data();
    void runNumbersBesideRows();
    void gainsGetTheRoom();
    void repeatsAreOneRow();
};

void TestRunsPanel::defaultColumnsFitAtDefaultSize()
{
    WindowHarness w;
    w.form->resize(DefaultSize);
    // Runs the event loop for a moment so that pending resize and layout events are handled before
    // anything is measured.
    QTest::qWait(20);
    addTuning(w.form->Document());
    auto *table = w.get<QTableView>("TableRuns");
    QCOMPARE(shownColumns(*table),
             QStringList({"number", "overshoot", "settling", "itae", "limitcycle", "gains", "marks"}));
    // The console is where it was designed to be.
    QCOMPARE(w.get("MemoRaw")->geometry(), QRect(720, 11, 400, 197));
    QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
    const QHeaderView *header = table->horizontalHeader();
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        // The position is relative to the viewport. A section is fully in view when its left edge
        // is not negative and its right edge is within the viewport's width.
        const int left = header->sectionViewportPosition(column);
        QVERIFY2(left >= 0 && left + header->sectionSize(column) <= table->viewport()->width(),
                 qPrintable(velmor::runColumnKey(RunColumn(column))));
        // Nothing cut off: each section is as wide as its caption and its cells.
        QVERIFY(header->sectionSize(column) >= header->sectionSizeHint(column));
    }
    // With a baseline the differences come into the metric cells, and still nothing scrolls.
    w.form->Document().setBaseline(1);
    QCOMPARE(shownColumns(*table),
             QStringList({"number", "overshoot", "settling", "itae", "limitcycle", "gains", "marks"}));
    const QAbstractItemModel *model = table->model();
    // Row 2 is run 3, judged here against run 1. The bracket shows that the difference has joined
    // the value in the cell, which is why the widths are checked a second time.
    QVERIFY(model->data(model->index(2, int(RunColumn::ItaeDeadband))).toString().contains('('));
    QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        const int left = header->sectionViewportPosition(column);
        QVERIFY2(left >= 0 && left + header->sectionSize(column) <= table->viewport()->width(),
                 qPrintable(velmor::runColumnKey(RunColumn(column))));
        QVERIFY(header->sectionSize(column) >= header->sectionSizeHint(column));
        // The section hint checked above speaks for the caption; this measures every cell as the
        // table would draw it. Gains are exempt because their text is cut to the room there is, as
        // gainsGetTheRoom checks, and marks are exempt as well.
        if (RunColumn(column) != RunColumn::Gains && RunColumn(column) != RunColumn::Mark)
            for (int row = 0; row < model->rowCount(); ++row)
                QVERIFY2(header->sectionSize(column) >=
                             table->sizeHintForIndex(model->index(row, column)).width(),
                         qPrintable(model->data(model->index(row, column)).toString()));
    }
    w.form->Document().setBaseline(std::nullopt);
    // Taking the baseline away must not leave a difference column behind.
    QVERIFY(table->isColumnHidden(int(RunColumn::DeltaItae)));
}

void TestRunsPanel::runColumnStaysWhenScrolled()
{
    WindowHarness w;
    w.form->resize(DefaultSize);
    addTuning(w.form->Document());
    auto *panel = w.get<RunsPanel>("RunsPanel");
    // Asking for every column makes the table wider than its viewport at this size. Without that
    // there would be nothing to scroll and the test would prove nothing.
    for (int column = 0; column < int(RunColumn::Count); ++column)
        panel->setColumnWanted(RunColumn(column), true);
    w.form->Document().setBaseline(1);
    QTest::qWait(20);
    auto *table = w.get<QTableView>("TableRuns");
    QScrollBar *bar = table->horizontalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    // The table's own run column has now left the viewport on the left, so a run number still in
    // view can only come from the frozen table.
    QVERIFY(table->horizontalHeader()->sectionViewportPosition(0) < 0);
    auto *frozen = w.get<QTableView>("TableRunsFrozen");
    QVERIFY(frozen->isVisible());
    QCOMPARE(frozen->columnWidth(0), table->columnWidth(0));
    // What the operator sees at the run column's place is the run number of each row.
    const QPoint cell = frozen->visualRect(frozen->model()->index(2, 0)).center();
    QCOMPARE(frozen->indexAt(cell), frozen->model()->index(2, 0));
    QCOMPARE(frozen->geometry().left(), table->viewport()->geometry().left());
    // Selecting there selects the row in the table.
    QTest::mouseClick(frozen->viewport(), Qt::LeftButton, {}, cell);
    // The clicked row 2 holds run 3, since rows count from 0 and runs from 1.
    QCOMPARE(panel->selectedRuns(), QList<int>{3});
}

void TestRunsPanel::layoutSurvivesRestart()
{
    // Declared before both windows and so destroyed after them: the directory and the settings
    // file in it last until the second window is gone.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velmor.conf"));
    QRect console, runs;
    QStringList columns;
    {
        // The inner scope ends the first window completely before the second one opens the same
        // file, so what the second knows of the layout can only come from the settings.
        WindowHarness w;
        w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
        w.form->resize(DefaultSize);
        QTest::qWait(20);
        auto *panel = w.get<RunsPanel>("RunsPanel");
        const QRect before = w.get("MemoRaw")->geometry();
        const int panelBefore = panel->width();
        // 150 pixels to the left: the console loses exactly what the panel gains, and the gap
        // between them stays as it was.
        dragDivider(w.get("RunsDivider"), -150);
        QCOMPARE(w.get("MemoRaw")->width(), before.width() - 150);
        QCOMPARE(panel->width(), panelBefore + 150);
        // QRect::right() is left + width - 1, the last column of pixels inside the console, and
        // RunsPanelGap is counted from there.
        QCOMPARE(panel->x(), w.get("MemoRaw")->geometry().right() + TForm1::RunsPanelGap);
        // Rise shown, marks hidden, through the header menu; ITAE dragged before overshoot.
        std::unique_ptr<QMenu> menu(panel->createHeaderMenu(nullptr));
        QAction *rise = action(*menu, QStringLiteral("Rise (cycles)"));
        QAction *marks = action(*menu, QStringLiteral("Marks"));
        QVERIFY(rise && marks && !rise->isChecked() && marks->isChecked());
        // The entry is listed but disabled, so the run column cannot be switched off from the
        // menu.
        QVERIFY(!action(*menu, QStringLiteral("Run"))->isEnabled());
        rise->trigger();
        marks->trigger();
        QHeaderView *header = panel->table()->horizontalHeader();
        // moveSection takes visual positions, so the column's current one is looked up first.
        // Target 1 is the place right after the run column, ahead of overshoot.
        header->moveSection(header->visualIndex(int(RunColumn::ItaeDeadband)), 1);
        // The run column cannot leave its place.
        header->moveSection(0, 3);
        QCOMPARE(header->logicalIndex(0), int(RunColumn::Number));
        columns = shownColumns(*panel->table());
        QCOMPARE(columns,
                 QStringList({"number", "itae", "overshoot", "rise", "settling", "limitcycle", "gains"}));
        console = w.get("MemoRaw")->geometry();
        runs = panel->geometry();
        w.form->close();
    }
    WindowHarness w;
    w.form->UseSettings(std::make_unique<QSettings>(path, QSettings::IniFormat));
    // The same size as before the restart, because whole rectangles are compared below and not
    // just the divider's offset.
    w.form->resize(DefaultSize);
    QTest::qWait(20);
    QCOMPARE(shownColumns(*w.get<QTableView>("TableRuns")), columns);
    QCOMPARE(w.get("MemoRaw")->geometry(), console);
    QCOMPARE(w.get("RunsPanel")->geometry(), runs);
}

void TestRunsPanel::unknownLayoutNames_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("shown");
    // A state is a list of names in order, then optionally ";hidden=" and the names to hide. Here
    // zzz, P and the second gains are dropped, marks is hidden, and number is neither hidden nor
    // kept from the front. The other columns follow their left neighbour of the default order:
    // time, step and prediv come after the hidden marks, which comes after gains.
    QTest::newRow("unknown and repeated names")
        << "gains,zzz,number,gains;hidden=marks,P,number"
        << QStringList{"number",    "gains",           "time", "step",     "prediv",
                       "overshoot", "overshoot_final", "rise", "settling", "sserror", "itae",
                       "limitcycle"};
    // Without a hidden part the default choice of columns stays, and only the order changes: marks
    // now stands before gains.
    QTest::newRow("order only: default choice")
        << "marks,gains"
        << QStringList{"number", "overshoot", "settling", "itae", "limitcycle", "marks", "gains"};
    // An empty hidden list is not the same as a missing one: it shows the columns that are off by
    // default too, such as rise and time. The difference columns are not among them.
    QTest::newRow("nothing hidden") << ";hidden="
                                    << QStringList{"number", "overshoot", "overshoot_final",
                                                   "rise", "settling", "sserror", "itae",
                                                   "limitcycle", "gains", "marks", "time",
                                                   "step", "prediv"};
    // Text with no known name and no hidden part gives the default columns in the default order.
    QTest::newRow("garbage") << ";;;,,,=\x01"
                             << QStringList{"number", "overshoot", "settling", "itae",
                                            "limitcycle", "gains", "marks"};
}

void TestRunsPanel::unknownLayoutNames()
{
    QFETCH(QString, state);
    QFETCH(QStringList, shown);
    velmor::TuningDocument document;
    // Both panels are built on the same document, which is declared first and so outlives them.
    RunsPanel panel(document);
    panel.restoreColumnsState(state);
    QCOMPARE(shownColumns(*panel.table()), shown);
    // What it writes back reads the same.
    RunsPanel again(document);
    // The written state has to be stable: reading it and writing it again gives the same text,
    // even when the first input had unknown or repeated names.
    again.restoreColumnsState(panel.columnsState());
    QCOMPARE(again.columnsState(), panel.columnsState());
}

void TestRunsPanel::differencesAreTinted()
{
    WindowHarness w;
    addTuning(w.form->Document());
    w.form->Document().setBaseline(2);
    RunsModel &model = w.get<RunsPanel>("RunsPanel")->model();
    // Asks the model directly, so a cell's tint can be read even when its column is hidden in the
    // table.
    const auto tint = [&](int row, RunColumn column) {
        return model.data(model.index(row, int(column)), Qt::BackgroundRole);
    };
    // One run of each gains: a difference says nothing until a repeat shows the spread.
    QVERIFY(!tint(2, RunColumn::Overshoot).isValid());
    QVERIFY(model.data(model.index(2, int(RunColumn::Overshoot)), Qt::ToolTipRole)
                .toString()
                .contains(QStringLiteral("not judged: these gains and the baseline's ran once "
                                         "each; a repeat is needed")));
    QCOMPARE(model.data(model.index(1, int(RunColumn::Mark))).toString(),
             QStringLiteral("baseline, tune 3/12, predicted"));
    // Repeats of the baseline's gains and of run 3's (runs 4 to 7): the calm gains overshoot
    // less and settle sooner in every repeat.
    const auto repeat = [&](const QList<int> &positions, const char *d) {
        w.form->Document().addRun(runOf(positions, QStringLiteral("2.5"), QString::fromLatin1(d)));
    };
    // With these the baseline's gains have overshoots of 23, 20 and 25 %, and the calm ones 4, 3
    // and 5 %. The groups do not overlap: the worst calm run is still far below the best of the
    // baseline's. No repeat group is set, so each run keeps its own row.
    repeat({0, 300, 800, 1150, 1200, 1100, 980, 960, 1000, 1010, 1000, 1000}, "32");
    repeat({0, 300, 800, 1150, 1250, 1100, 980, 960, 1000, 1010, 1000, 1000}, "32");
    repeat({0, 400, 900, 1030, 1010, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, "40");
    repeat({0, 400, 900, 1050, 1010, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, "40");
    // Run 1's slow gains ran once: untinted whatever its difference.
    QVERIFY(!tint(0, RunColumn::DeltaSettling).isValid());
    const QColor better = tint(2, RunColumn::DeltaOvershoot).value<QColor>();
    QVERIFY(better.isValid());
    // Compares channels instead of an exact colour, so the shade may change as long as better
    // leans to green and worse to red.
    QVERIFY(better.green() > better.red());
    QCOMPARE(tint(2, RunColumn::DeltaSettling).value<QColor>(), better);
    QVERIFY(!tint(1, RunColumn::DeltaItae).isValid()); // the baseline itself
    // The baseline's own repeats are within its noise.
    QVERIFY(!tint(3, RunColumn::Overshoot).isValid());
    QVERIFY(model.data(model.index(3, int(RunColumn::Overshoot)), Qt::ToolTipRole)
                .toString()
                .contains(QStringLiteral("within noise")));
    // Against the calm gains as the baseline, the suggested ones are worse.
    w.form->Document().setBaseline(3);
    const QColor worse = tint(1, RunColumn::Overshoot).value<QColor>();
    QVERIFY(worse.isValid() && worse.red() > worse.green());
    // Back to run 2, which the checks from here on take as the baseline.
    w.form->Document().setBaseline(2);
    // The metric cells beside their differences carry the same tint.
    QCOMPARE(tint(2, RunColumn::Overshoot).value<QColor>(), better);
    QVERIFY(!tint(1, RunColumn::Overshoot).isValid());
    // The suggested run: marked, its prediction in view beside what it did.
    QVERIFY(model.data(model.index(1, int(RunColumn::Overshoot)))
                .toString()
                .endsWith(QStringLiteral("\npred. 16.0")));
    QVERIFY(model.data(model.index(1, int(RunColumn::Mark)), Qt::ToolTipRole)
                .toString()
                .contains(QStringLiteral("Predicted for the suggested gains: overshoot 16.0 % "
                                         "(measured ")));
    auto *table = w.get<RunsPanel>("RunsPanel")->table();
    QVERIFY(table->rowHeight(1) > table->rowHeight(0)); // room for the second line
    // The measured 23.0 % comes from the peak of 1230 over the step of 1000.
    QVERIFY(model.data(model.index(1, int(RunColumn::Overshoot)), Qt::ToolTipRole)
                .toString()
                .startsWith(QStringLiteral("predicted 16.0 %, measured 23.0 %")));
    // Run 3 differs from run 2 only in D, 40 instead of 32, and the cell names only that gain; P
    // is 2.5 in both.
    QCOMPARE(model.data(model.index(2, int(RunColumn::Gains))).toString(),
             QStringLiteral("D 40"));
    // The whole gains text heads the tooltip, whatever the cell has room for.
    QVERIFY(model.data(model.index(1, int(RunColumn::Gains)), Qt::ToolTipRole)
                .toString()
                .startsWith(QStringLiteral("P 2.5, D 32\n")));
    QVERIFY(model.headerData(int(RunColumn::SteadyStateError), Qt::Horizontal, Qt::ToolTipRole)
                .toString()
                .startsWith(QStringLiteral("Steady-state error (counts): commanded step minus")));
}

void TestRunsPanel::runNumbersBesideRows_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<int>>("predicted"); // rows with a second line
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        const QByteArray name = QByteArray::number(size.width()) + "x" +
                                QByteArray::number(size.height());
        // The row numbers count from 0 and stay below the 12 runs the test adds. The cases put a
        // taller row nowhere, near the top, at intervals and at the very end, so that an error in
        // one height would shift the rows after it.
        QTest::newRow(name + ", none") << size << QList<int>{};
        QTest::newRow(name + ", second") << size << QList<int>{1};
        QTest::newRow(name + ", every third") << size << QList<int>{0, 3, 6, 9};
        QTest::newRow(name + ", last") << size << QList<int>{11};
    }
}

void TestRunsPanel::runNumbersBesideRows()
{
    QFETCH(QSize, size);
    QFETCH(QList<int>, predicted);
    WindowHarness w;
    w.form->resize(size);
    QTest::qWait(20);
    for (int k = 0; k < 12; ++k) {
        // Each run gets its own D, from 30 to 41, and its own peak, so no two rows are repeats of
        // each other.
        velmor::StepRun run = runOf({0, 400, 900, 1040 + k, 1010, 1000, 1000},
                                    QStringLiteral("2.5"), QString::number(30 + k));
        if (predicted.contains(k))
            run.prediction = velmor::RunPrediction{5.0, 10.0, 4.0};
        w.form->Document().addRun(run);
    }
    QTest::qWait(20);
    auto *table = w.get<QTableView>("TableRuns");
    auto *frozen = w.get<QTableView>("TableRunsFrozen");
    const QAbstractItemModel *model = table->model();
    for (int row : predicted)
        QVERIFY(table->rowHeight(row) > table->rowHeight(predicted.contains(2) ? 1 : 2));
    // At the top and scrolled to the end: each run number stands beside its own row.
    for (const bool end : {false, true}) {
        if (end)
            table->scrollToBottom();
        QTest::qWait(20);
        for (int row = 0; row < model->rowCount(); ++row) {
            const QRect cell = table->visualRect(model->index(row, int(RunColumn::Overshoot)));
            const QRect number = frozen->visualRect(model->index(row, 0));
            // Each visualRect is relative to its own viewport, so both corners are mapped to the
            // form before they are compared. Rows scrolled out of view are compared as well.
            const QPoint cellTop = table->viewport()->mapTo(w.form.get(), cell.topLeft());
            const QPoint numberTop = frozen->viewport()->mapTo(w.form.get(), number.topLeft());
            QVERIFY2(cellTop.y() == numberTop.y() && cell.height() == number.height(),
                     qPrintable(QStringLiteral("row %1: cell at %2 + %3, number at %4 + %5")
                                    .arg(row)
                                    .arg(cellTop.y())
                                    .arg(cell.height())
                                    .arg(numberTop.y())
                                    .arg(number.height())));
            // What is drawn there is this row's number.
            const QPoint middle =
                frozen->viewport()->mapFrom(w.form.get(), cellTop + QPoint(2, cell.height() / 2));
            if (frozen->viewport()->rect().contains(middle))
                QCOMPARE(frozen->indexAt(middle).data().toString(), QString::number(row + 1));
        }
    }
}

void TestRunsPanel::gainsGetTheRoom()
{
    WindowHarness w;
    w.form->resize(DefaultSize);
    QTest::qWait(20);
    // The defaults, then gains as a suggestion writes them; marks short.
    w.form->Document().addRun(runOf({0, 400, 900, 1040, 1000}, QStringLiteral("1"),
                                    QStringLiteral("16")));
    // Long values that may not fit the cell in full, unlike the short ones of the first run.
    w.form->Document().addRun(runOf({0, 400, 900, 1040, 1000}, QStringLiteral("1.86664"),
                                    QStringLiteral("25.6812")));
    QTest::qWait(20);
    auto *table = w.get<QTableView>("TableRuns");
    const QAbstractItemModel *model = table->model();
    const QHeaderView *header = table->horizontalHeader();
    const int margin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table);
    const QFontMetrics metrics(table->font());
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex gains = model->index(row, int(RunColumn::Gains));
        const QStringList items = gains.data(RunsModel::GainItemsRole).toStringList();
        // An item's text is inset on each side by the style's focus frame margin plus one pixel.
        // With a margin of 2 that takes 6 pixels off the section's width.
        const int room = header->sectionSize(int(RunColumn::Gains)) - 2 * (margin + 1);
        // Cuts the full list of gains here with the cell's real width and the table's font. The
        // model's text must be the same, so it has to follow the width the column actually got.
        const QString shown = velmor::elideItems(
            items, room, [&](const QString &text) { return metrics.horizontalAdvance(text); });
        QVERIFY2(shown == gains.data().toString(),
                 qPrintable(QStringLiteral("%1 in %2 px, viewport %3").arg(shown).arg(room).arg(
                     table->viewport()->width())));
    }
    QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
}

void TestRunsPanel::repeatsAreOneRow()
{
    WindowHarness w;
    w.form->resize(DefaultSize);
    QTest::qWait(20);
    velmor::TuningDocument &document = w.form->Document();
    document.addRun(runOf({0, 400, 900, 1040, 1000}, QStringLiteral("2.5"), QStringLiteral("40")));
    // Runs 2 to 4 form one group, with peaks of 1110, 1120 and 1130. Run 1 belongs to no group and
    // keeps a row of its own.
    for (int k = 1; k <= 3; ++k) {
        velmor::StepRun run = runOf({0, 400, 900, 1100 + 10 * k, 1000}, QStringLiteral("2.5"),
                                    QStringLiteral("30"));
        run.repeatGroup = 1;
        run.repeatIndex = k;
        run.repeatCount = 3;
        document.addRun(run);
    }
    QTest::qWait(20);
    auto *panel = w.get<RunsPanel>("RunsPanel");
    RunsModel &model = panel->model();
    // Four runs in two rows: run 1, and the group folded into one.
    QCOMPARE(model.rowCount(), 2);
    const auto text = [&](int row, RunColumn column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, int(column)), role).toString();
    };
    // The triangle points right while the group is folded and down once it is open; the numbers
    // are its first and last run.
    QCOMPARE(text(1, RunColumn::Number), QStringLiteral("\u25b8 2\u20134"));
    // Overshoot 11, 12 and 13 % past the command: the median, the range in the tooltip.
    QCOMPARE(text(1, RunColumn::Overshoot), QStringLiteral("12.0"));
    QCOMPARE(text(1, RunColumn::Overshoot, Qt::ToolTipRole),
             QStringLiteral("median 12.0 of 3 runs, least 11.0, greatest 13.0"));
    QCOMPARE(text(1, RunColumn::Mark), QStringLiteral("3 repeats"));
    // Selecting the row selects its runs.
    panel->selectRuns({3});
    QCOMPARE(panel->selectedRuns(), (QList<int>{2, 3, 4}));
    // A click on its number shows each run below it, and another folds them again.
    auto *frozen = w.get<QTableView>("TableRunsFrozen");
    QTest::mouseClick(frozen->viewport(), Qt::LeftButton, {},
                      frozen->visualRect(model.index(1, 0)).center());
    // The group's row stays at row 1 and its three runs come below it, in rows 2 to 4. Run 3 is
    // therefore in row 3, and the second click can aim at row 1 again.
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(text(1, RunColumn::Number), QStringLiteral("\u25be 2\u20134"));
    QCOMPARE(text(3, RunColumn::Number), QStringLiteral("3"));
    QCOMPARE(text(3, RunColumn::Mark), QStringLiteral("repeat 2/3"));
    QCOMPARE(text(3, RunColumn::Overshoot), QStringLiteral("12.0"));
    QTest::mouseClick(frozen->viewport(), Qt::LeftButton, {},
                      frozen->visualRect(model.index(1, 0)).center());
    QCOMPARE(model.rowCount(), 2);
    // The baseline in the group: one calm run against three; a repeat is needed to tell.
    document.setBaseline(2);
    QCOMPARE(text(1, RunColumn::Mark), QStringLiteral("baseline, 3 repeats"));
    // Three repeats on the baseline's side are not enough: run 1's gains ran once, so their own
    // spread is unknown and the row stays untinted.
    QVERIFY(!model.data(model.index(0, int(RunColumn::Overshoot)), Qt::BackgroundRole).isValid());
    QVERIFY(text(0, RunColumn::Overshoot, Qt::ToolTipRole)
                .startsWith(QStringLiteral("not judged: these gains ran once")));
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in a source file; without it the meta-object
// that lists the test slots would be undefined.
QTEST_MAIN(TestRunsPanel)
#include "tst_runs_panel.moc"
