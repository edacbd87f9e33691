// "Suggest gains" in the window: the panel over a run made on the simulated drive, copying a
// candidate's gains, and the prediction the next run with them carries.

#include "session/number_text.h"
#include "window_harness.h"

#include "app/runs_panel.h"
#include "app/suggest_panel.h"
#include "sim_runs.h"

#include <QHeaderView>
#include <QLayout>
#include <QMenu>
#include <QScrollBar>
#include <QTableWidget>

using namespace velmor;

// Checks the panel that suggests controller gains, from the run it is opened on to the prediction
// stored with a later run. The window tests put a simulated run into the document, open the panel
// by that run's number and wait until its worker is done. They then compare the table, status
// label and buttons with the suggestion the panel holds. One test goes on through the gain boxes
// to a test answered by a scripted controller on a pseudo-terminal. Two table-driven tests call
// the free functions for matching a prediction and for sizing the window, without a window. The
// metatypes let the drive kind and the gains be columns of test data.
Q_DECLARE_METATYPE(simruns::DriveKind)
Q_DECLARE_METATYPE(velmor::ControllerGains)

namespace {

// The scripted test command and the prediction rows repeat this number as a literal 200, so they
// have to change along with it.
constexpr int32_t kStep = 200;

// A run of a simulated drive (by default the plain one at the default gains), as the window
// keeps runs.
StepRun simulatedRun(int cycles = 1000, const velmorsim::Drive &drive = {},
                     const ControllerGains &gains = {})
{
    // The step and prediv given here are stored in the run, and a prediction made from it is meant
    // only for a run with the same two.
    const StepResponse r = simruns::stepTest(drive, gains, kStep, 1, cycles);
    StepRun run;
    run.step = r.step;
    run.prediv = r.prediv;
    // The simulator's errors are doubles and the run keeps whole counts, so the cast cuts the
    // fraction off towards zero.
    for (double e : r.error)
        run.error.push_back(int32_t(e));
    run.output = r.output;
    run.ended = RunEnd::End;
    run.paramsWritten = true;
    // Only these eight settings are filled in; the rest of the run's parameters stay as StepRun
    // creates them.
    const std::pair<SettingKey, double> values[] = {
        {SettingKey::P, gains.p},           {SettingKey::I, gains.i},
        {SettingKey::D, gains.d},           {SettingKey::FF0, gains.ff0},
        {SettingKey::FF1, gains.ff1},       {SettingKey::Deadband, gains.deadband},
        {SettingKey::MaxOutput, gains.maxOutput}, {SettingKey::MaxFault, gains.maxFault}};
    // Ten significant digits and no padding: 0.125 is stored as "0.125", not as a listing's
    // "0.12500".
    for (const auto &[key, value] : values)
        run.params.set(key, QString::number(value, 'g', 10));
    return run;
}

// A stream the scripted controller answers a test with; what it holds does not matter here.
QByteArray someStream()
{
    // The error falls evenly from 200 at k = 0 to 200 * 1 / 40 = 5 at k = 39, each sample paired
    // with an output of 1.5. END closes the stream.
    QByteArray out;
    for (int k = 0; k < 40; ++k)
        out += "e:" + QByteArray::number(kStep * (40 - k) / 40) + "\r\r\no:1.5\r\r\n";
    return out + "END\r\n";
}

// Returns null when no panel opened or the work outlasts two minutes, so callers check the pointer
// first. A panel already open for that run is kept, and the call then just waits for it.
SuggestPanel *openAndWait(WindowHarness &w, int number)
{
    w.form->OpenSuggestPanel(number);
    SuggestPanel *panel = w.form->OpenedSuggestPanel();
    if (!panel)
        return nullptr;
    // The work takes what it takes: the test waits for its result, not for a time.
    return QTest::qWaitFor([panel] { return !panel->isWorking(); }, 120000) ? panel : nullptr;
}

// Finds the button by its object name, such as Copy_recommended. Null means the panel offers no
// such button, which the refusal tests rely on.
QPushButton *copyButton(SuggestPanel *panel, const QString &candidate)
{
    return panel->findChild<QPushButton *>(QStringLiteral("Copy_%1").arg(candidate));
}

} // namespace

class TestSuggestPanel : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row. It pins the decimal point
    // and group separator, so the machine's own locale cannot change the numbers compared below.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void menuOpensNonModalPanel();
    void refusalIsShown();
    void contentOfTheResult_data();
    void contentOfTheResult();
    void closingWhileWorking_data();
    void closingWhileWorking();
    void copyFillsBoxesAndNextRunCarriesPrediction_data();
    void copyFillsBoxesAndNextRunCarriesPrediction();
    void predictionApplies_data();
    void predictionApplies();
    void windowSizeFitsTheArea_data();
    void windowSizeFitsTheArea();
    void panelFitsTheScreen();
};

void TestSuggestPanel::menuOpensNonModalPanel()
{
    WindowHarness w;
    const int first = w.form->Document().addRun(simulatedRun());
    const int second = w.form->Document().addRun(simulatedRun());
    auto *runs = w.get<RunsPanel>("RunsPanel");
    const QString text = QStringLiteral("Suggest gains\u2026");
    // Looks the entry up by its text, so its place in the menu does not matter. The cast on the
    // last return is needed because both returns must have the same type for the lambda's result
    // to be deduced.
    const auto action = [&](QMenu *menu) {
        for (QAction *a : menu->actions())
            if (a->text() == text)
                return a;
        return static_cast<QAction *>(nullptr);
    };
    runs->selectRuns({first, second});
    // The test owns the menu. Being declared after the window, it is destroyed before it.
    std::unique_ptr<QMenu> two(runs->createRowMenu(runs));
    QVERIFY(action(two.get()) && !action(two.get())->isEnabled());
    // Greyed, it says why.
    QVERIFY(two->toolTipsVisible());
    QVERIFY2(action(two.get())->toolTip().contains(QStringLiteral("Select one run")),
             qPrintable(action(two.get())->toolTip()));
    // The entry's state is read from a second menu, built after the selection has changed.
    runs->selectRuns({first});
    std::unique_ptr<QMenu> one(runs->createRowMenu(runs));
    QVERIFY(action(one.get()) && action(one.get())->isEnabled());
    action(one.get())->trigger();

    SuggestPanel *panel = w.form->OpenedSuggestPanel();
    QVERIFY(panel);
    QVERIFY(panel->isVisible() && !panel->isModal());
    QCOMPARE(panel->runNumber(), first);
    // The window stays usable while the worker runs.
    QVERIFY(w.form->isEnabled());
    // Polls while the event loop runs, so the worker's result can reach the panel. The suggestion
    // is read only after this.
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isWorking(), 120000);
    QVERIFY(panel->suggestion() && panel->suggestion()->ok);
    auto *table = panel->findChild<QTableWidget *>("SuggestTable");
    QCOMPARE(table->rowCount(), 3);
    for (int row = 0; row < 3; ++row)
        QCOMPARE(table->item(row, 0)->text(),
                 QStringList({"recommended", "conservative", "current"})[row]);
    // One number style: no exponents, the gain margin as a ratio with its dB, times in ms
    // once the servo rate is known.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < table->columnCount(); ++column)
            if (const QTableWidgetItem *item = table->item(row, column))
                QVERIFY2(!item->text().contains(QLatin1Char('e')) || column == 0,
                         qPrintable(item->text()));
    auto headerOf = [&](int column) { return table->horizontalHeaderItem(column)->text(); };
    // The columns are found by title. A missing one leaves -1, and the check for > 0 also rules
    // out column 0, which holds the candidate names, before either index is used.
    int gm = -1, settling = -1;
    for (int column = 0; column < table->columnCount(); ++column) {
        QVERIFY2(!table->horizontalHeaderItem(column)->toolTip().isEmpty(), qPrintable(headerOf(column)));
        if (headerOf(column) == QLatin1String("Gain margin"))
            gm = column;
        if (headerOf(column).startsWith(QLatin1String("Settling")))
            settling = column;
    }
    QVERIFY(gm > 0 && settling > 0);
    QVERIFY2(table->item(0, gm)->text().contains(QStringLiteral(" dB)")), qPrintable(table->item(0, gm)->text()));
    QVERIFY(headerOf(settling).contains(QStringLiteral("cycles")));
    // The button sits beside the name, whole.
    QPushButton *copy = copyButton(panel, QStringLiteral("recommended"));
    QVERIFY(copy && copy->width() >= copy->sizeHint().width());
    QCOMPARE(table->cellWidget(0, 1), static_cast<QWidget *>(copy));
    // The rate changes the header of a table already filled: the column found while it read cycles
    // must now read ms.
    panel->setServoRateHz(1000);
    QVERIFY(table->horizontalHeaderItem(settling)->text().contains(QStringLiteral("ms")));
    // The figure is compared as the label prints it, with one decimal: a fit of 97.34 has to read
    // "fit 97.3 %".
    const double fit = panel->suggestion()->identification.fitPct;
    QVERIFY2(fit > 90, qPrintable(QString::number(fit)));
    const QString status = panel->findChild<QLabel *>("SuggestStatus")->text();
    QVERIFY(status.contains(QStringLiteral("fit %1 %").arg(fit, 0, 'f', 1)));
    // Every figure of the model with its unit.
    const DriveModel &model = panel->suggestion()->identification.model;
    for (const QString &figure :
         {QStringLiteral("K %1 counts/cycle per output unit").arg(model.k, 0, 'g', 4),
          QStringLiteral("\u03c4 %1 cycles").arg(model.tauCycles, 0, 'f', 1),
          QStringLiteral("delay %1 cycles").arg(model.delayCycles),
          QStringLiteral("friction %1 output units").arg(model.friction, 0, 'g', 3)})
        QVERIFY2(status.contains(figure), qPrintable(figure + " in: " + status));
    // One overshoot: past the command in % of the step, in the header's spread and in the
    // table alike; the one of final in the cell's tooltip.
    int overshoot = -1;
    for (int column = 0; column < table->columnCount(); ++column)
        if (headerOf(column) == QLatin1String("Overshoot %"))
            overshoot = column;
    QVERIFY(overshoot > 0);
    QVERIFY(table->horizontalHeaderItem(overshoot)->toolTip().contains(
        QStringLiteral("past the command, in % of the step")));
    // Table rows follow the order of the suggestions vector, so one index serves both.
    for (int row = 0; row < 3; ++row) {
        const Suggestion &c = panel->suggestion()->suggestions[size_t(row)];
        QCOMPARE(table->item(row, overshoot)->text(),
                 readableNumber(c.predicted.byCommand.overshootPct, 1));
        QVERIFY(table->item(row, overshoot)->toolTip().startsWith(
            QStringLiteral("Overshoot of final: %1 %")
                .arg(readableNumber(c.predicted.byLastSample.overshootPct, 1))));
        // The spread is computed per step scale. Its nominal value at scale 1 has to give the same
        // text as the cell, which ties the status line's figures to the table's.
        for (const ScalePrediction &p : c.scales)
            if (p.scale == 1)
                QCOMPARE(table->item(row, overshoot)->text(),
                         QString::number(p.overshootPct.nominal, 'f', 1));
    }
    const Suggestion *recommended = panel->suggestion()->find(SuggestionRole::Recommended);
    QVERIFY(recommended);
    QVERIFY2(status.contains(QStringLiteral("recommended: ") + spreadText(*recommended)),
             qPrintable(status));
    QCOMPARE(panel->findChild<QLabel *>("SuggestLaw")->text(),
             QStringLiteral("Gains applied as written"));
    QCOMPARE(panel->findChild<QCustomPlot *>("SuggestPosition")->graphCount(), 2);
    QCOMPARE(panel->findChild<QCustomPlot *>("SuggestLoop")->graphCount(), 4);

    // Another run replaces the panel; the same run again keeps it.
    QPointer<SuggestPanel> old = panel;
    // The panel is compared by address: asking for the run already shown must not start its work
    // again in a new panel.
    w.form->OpenSuggestPanel(first);
    QCOMPARE(w.form->OpenedSuggestPanel(), panel);
    // The old panel is deleted within this call, as the QPointer shows right after it. The plain
    // pointer dangles from here on, so the last check asks the form for its panel again.
    w.form->OpenSuggestPanel(second);
    QVERIFY(!old);
    QCOMPARE(w.form->OpenedSuggestPanel()->runNumber(), second);
}

// A refusal is a result too: the work ends and the suggestion exists with ok false. The status
// gives the reason, and no button offers gains to copy.
void TestSuggestPanel::refusalIsShown()
{
    WindowHarness w;
    const int number = w.form->Document().addRun(simulatedRun(10));
    SuggestPanel *panel = openAndWait(w, number);
    QVERIFY(panel);
    QVERIFY(!panel->suggestion()->ok);
    const QString status = panel->findChild<QLabel *>("SuggestStatus")->text();
    QVERIFY2(status.contains("too few samples"), qPrintable(status));
    QVERIFY(!copyButton(panel, "recommended"));
}

void TestSuggestPanel::contentOfTheResult_data()
{
    QTest::addColumn<simruns::DriveKind>("kind");
    QTest::addColumn<ControllerGains>("gains");
    QTest::addColumn<QStringList>("shown"); // in the status, in this order
    ControllerGains held;
    // An integral gain removes the standing error that a constant load would otherwise leave.
    held.i = 0.02;
    // The load with its value, and the recommended set's overshoot with its spread.
    QTest::newRow("vertical axis")
        << simruns::DriveKind::Vertical << held
        << QStringList{"load torque 3", "recommended: overshoot at 0.1x, 1x, 4x the step"};
    // Nothing within the sane range keeps the goals: why, and what to try.
    ControllerGains hot;
    hot.p = 6;
    hot.d = 20;
    QTest::newRow("gains far too high for the delay")
        << simruns::DriveKind::Delay << hot
        << QStringList{"No recommended gains: no gains within the sane range",
                       "Findings: limit cycle", "Try: raise D by half and repeat the step"};
}

void TestSuggestPanel::contentOfTheResult()
{
    QFETCH(simruns::DriveKind, kind);
    QFETCH(ControllerGains, gains);
    QFETCH(QStringList, shown);
    WindowHarness w;
    const int number =
        w.form->Document().addRun(simulatedRun(1000, simruns::drive(kind), gains));
    SuggestPanel *panel = openAndWait(w, number);
    QVERIFY(panel && panel->suggestion());
    const QString status = panel->findChild<QLabel *>("SuggestStatus")->text();
    // Each search starts where the last match began, so the texts must appear in the listed order.
    // A miss gives -1, and the check then leaves the test before that value could be used as a
    // start position.
    qsizetype at = 0;
    for (const QString &text : shown) {
        at = status.indexOf(text, at);
        QVERIFY2(at >= 0, qPrintable(text + " in: " + status));
    }
    // Holds for both rows: the copy button exists exactly when the suggestion is ok.
    QCOMPARE(bool(copyButton(panel, "recommended")), panel->suggestion()->ok);
}

void TestSuggestPanel::closingWhileWorking_data()
{
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("panel closed, then replaced") << false;
    QTest::newRow("window destroyed") << true;
}

// The worker is stopped and joined: nothing arrives afterwards and nothing is left running
// (the sanitizer build sees any use of the gone panel).
void TestSuggestPanel::closingWhileWorking()
{
    QFETCH(bool, closeWindow);
    WindowHarness w;
    const int first = w.form->Document().addRun(simulatedRun());
    // Ten cycles are too few to identify a drive, so this run's panel ends with a refusal.
    const int second = w.form->Document().addRun(simulatedRun(10));
    w.form->OpenSuggestPanel(first);
    QPointer<SuggestPanel> panel = w.form->OpenedSuggestPanel();
    // The worker must still be busy at this point; otherwise closing the panel would not exercise
    // stopping it.
    QVERIFY(panel && panel->isWorking());
    if (closeWindow) {
        // The panel goes with its window. The steps after this block need the form, hence the
        // return.
        w.form.reset();
        QVERIFY(!panel);
        return;
    }
    // Closing hides the panel but does not delete it at once: the next line still reads it. The
    // object is gone once the next panel has been opened.
    panel->close();
    QVERIFY(!panel->isVisible());
    // A closed panel is made anew, even for the same run.
    w.form->OpenSuggestPanel(second);
    QVERIFY(!panel);
    // The panel for this run is already open, so this only waits for its work to end.
    QVERIFY(openAndWait(w, second));
}

void TestSuggestPanel::copyFillsBoxesAndNextRunCarriesPrediction_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QString>("editP"); // typed into P after the copy; empty: none
    QTest::addColumn<bool>("predicted");
    QTest::newRow("recommended, written") << "recommended" << true << QString() << true;
    QTest::newRow("conservative, written") << "conservative" << true << QString() << true;
    QTest::newRow("copied, not written") << "recommended" << false << QString() << false;
    // The typed P replaces the copied one before the write, so the controller gets gains the
    // prediction was not made for.
    QTest::newRow("P edited, written") << "recommended" << true << "7" << false;
}

void TestSuggestPanel::copyFillsBoxesAndNextRunCarriesPrediction()
{
    QFETCH(QString, candidate);
    QFETCH(bool, write);
    QFETCH(QString, editP);
    QFETCH(bool, predicted);
    PtyPeer peer;
    peer.on("l\r", ">\r\n", 0, 1);
    // The command carries prediv 1 and step 200, the values typed into the boxes below. With other
    // values there this reply would not match.
    peer.on("r1c200ok\r\n", someStream());
    peer.on("\r", ">\r\r\n"); // every parameter command acknowledged
    WindowHarness w;
    w.connectTo(peer.path());
    w.setText("Prediv", "1");
    w.setText("Step", QString::number(kStep));
    // Added straight to the document, without a test on the controller. The run made by the Test
    // button is therefore the second.
    const int number = w.form->Document().addRun(simulatedRun());
    SuggestPanel *panel = openAndWait(w, number);
    QVERIFY(panel && panel->suggestion()->ok);

    // Taken after connecting, since the connection itself already sends a listing request.
    const QByteArray before = peer.received();
    QPushButton *copy = copyButton(panel, candidate);
    QVERIFY(copy);
    copy->click();
    // Gives stray bytes time to cross the pseudo-terminal; compared at once, they could be missed.
    QTest::qWait(50);
    // The boxes only: nothing goes to the controller.
    QCOMPARE(peer.received(), before);
    const Suggestion *found = panel->suggestion()->find(
        candidate == QLatin1String("recommended") ? SuggestionRole::Recommended
                                                  : SuggestionRole::Conservative);
    QVERIFY(found);
    const Suggestion &chosen = *found;
    // The digits matter: the boxes must hold the same texts by which a later run is recognised as
    // made with the suggested gains.
    const GainTexts texts = gainTexts(chosen.gains, GainDigits::Controller);
    // One box per text, in the order of gainTexts. The loop is bounded by the number of texts, so
    // a text added there needs a box name here.
    const char *boxes[] = {"EditP", "EditI", "EditD", "Edit0", "Edit1p"};
    for (size_t k = 0; k < texts.size(); ++k)
        QCOMPARE(w.text(boxes[k]), texts[k]);

    // Comes after the boxes have been compared with the copied texts and before the write, so the
    // edit is what gets sent.
    if (!editP.isEmpty())
        w.setText("EditP", editP);
    if (write)
        w.click("ButtonSendParams");
    w.click("Test");
    // Read right after the click, so the run has to be in the document by the time the click
    // returns.
    const QList<RunRecord> &runs = w.form->Document().runs();
    QCOMPARE(runs.size(), 2);
    const StepRun &made = runs.last().run;
    QCOMPARE(made.prediction.has_value(), predicted);
    if (predicted) {
        // The stored prediction takes its overshoot relative to the last sample, while the table's
        // overshoot column shows the one past the command. The settling time is the deadband one,
        // in cycles.
        const StepInfo &info = chosen.predicted.byLastSample;
        QCOMPARE(made.prediction->overshootPct, info.overshootPct);
        QCOMPARE(made.prediction->settlingCycles, info.settlingTimeDeadband);
    }
}

void TestSuggestPanel::predictionApplies_data()
{
    QTest::addColumn<QString>("p");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("prediv");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("applies");
    // The matching case; each row after it changes one column.
    QTest::newRow("the same") << "0.125" << 200 << 1 << true << true;
    // Gains are matched by value, not by spelling: a listing's trailing zeros still mean 0.125.
    QTest::newRow("as listed") << "0.12500" << 200 << 1 << true << true;
    // Only the size of the step counts: -200 matches a suggestion made for 200.
    QTest::newRow("backwards") << "0.125" << -200 << 1 << true << true;
    QTest::newRow("not written") << "0.125" << 200 << 1 << false << false;
    // A difference of 0.00001 is already another gain, so the match allows no tolerance that wide.
    QTest::newRow("fifth decimal") << "0.12501" << 200 << 1 << true << false;
    QTest::newRow("not a number") << "x" << 200 << 1 << true << false;
    QTest::newRow("other step") << "0.125" << 100 << 1 << true << false;
    QTest::newRow("other prediv") << "0.125" << 200 << 2 << true << false;
}

void TestSuggestPanel::predictionApplies()
{
    QFETCH(QString, p);
    QFETCH(int, step);
    QFETCH(int, prediv);
    QFETCH(bool, written);
    QFETCH(bool, applies);
    ControllerGains g;
    g.p = 0.125;
    g.d = 20.5;
    const SuggestedGains suggested{gainTexts(g, GainDigits::Controller), kStep, 1,
                                   RunPrediction{3, 40}};
    QCOMPARE(suggested.texts[0], QStringLiteral("0.125"));
    // The samples do not matter here, only the settings. I, FF0 and FF1 stay at the default gains,
    // which the suggestion also holds, so P and D are the only gains the test sets itself.
    StepRun run = simulatedRun(3);
    run.step = step;
    run.prediv = prediv;
    run.paramsWritten = written;
    run.params.set(SettingKey::P, p);
    // Padded as in a listing, so every row that applies also needs 20.50000 to match a suggested
    // 20.5.
    run.params.set(SettingKey::D, QStringLiteral("20.50000"));
    // The qualification is needed: inside the class the plain name finds this test slot, which
    // takes no arguments, and hides the free function.
    QCOMPARE(velmor::predictionApplies(suggested, run), applies);
}

void TestSuggestPanel::windowSizeFitsTheArea_data()
{
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("size");
    const QSize wanted(1300, 700), minimum(760, 520);
    // A taskbar of 40 px, a frame of 1 px with a 30 px title bar.
    QTest::newRow("1280 x 720") << wanted << minimum << QRect(0, 0, 1280, 680) << QSize(1278, 649);
    // Only the height is limited: 728 less 30 and 1 for the frame leaves 697, while 1300 fits into
    // 1366 - 2 = 1364.
    QTest::newRow("1366 x 768") << wanted << minimum << QRect(0, 0, 1366, 728) << QSize(1300, 697);
    QTest::newRow("1920 x 1080") << wanted << minimum << QRect(0, 0, 1920, 1040)
                                 << QSize(1300, 700);
    // A wish below the minimum is raised to it.
    QTest::newRow("small wish") << QSize(300, 200) << minimum << QRect(0, 0, 1920, 1040)
                                << minimum;
    // The area wins over the minimum: 640 - 2 = 638 and 480 - 31 = 449, although 760 x 520 was the
    // least asked for.
    QTest::newRow("screen below the minimum") << wanted << minimum << QRect(0, 0, 640, 480)
                                              << QSize(638, 449);
}

void TestSuggestPanel::windowSizeFitsTheArea()
{
    QFETCH(QSize, wanted);
    QFETCH(QSize, minimum);
    QFETCH(QRect, available);
    // The margins are left, top, right and bottom: the frame around the window, which has to fit
    // into the area as well. QTEST takes the expected value from the "size" column itself.
    QTEST(fitWindowSize(wanted, minimum, available, QMargins(1, 30, 1, 1)), "size");
}

// The panel with a result, constrained to the areas of common screens: it fits each, its
// table is as tall as its rows, and from 1366 px on every column shows without scrolling.
void TestSuggestPanel::panelFitsTheScreen()
{
    WindowHarness w;
    const int number = w.form->Document().addRun(simulatedRun());
    SuggestPanel *panel = openAndWait(w, number);
    QVERIFY(panel && panel->suggestion()->ok);
    auto *table = panel->findChild<QTableWidget *>("SuggestTable");
    // The last area starts at x = 1920, as on a second screen to the right, so the panel's
    // position is checked as well as its size. At 1280 px the columns may need the scroll bar.
    const struct {
        QRect available;
        bool allColumns;
    } screens[] = {{QRect(0, 0, 1280, 720 - 40), false},
                   {QRect(0, 0, 1366, 768 - 40), true},
                   {QRect(0, 0, 1920, 1080 - 40), true},
                   {QRect(1920, 0, 2560, 1440 - 40), true}};
    // One panel goes through all the areas in turn, so it also has to grow again after the
    // narrowest.
    for (const auto &screen : screens) {
        const QString where = QStringLiteral("%1 x %2")
                                  .arg(screen.available.width())
                                  .arg(screen.available.height());
        panel->fitToArea(screen.available);
        // Retried because the new geometry may take effect only once events have been handled. The
        // frame is compared, so the title bar has to fit in too.
        QTRY_VERIFY2(screen.available.contains(panel->frameGeometry()),
                     qPrintable(where + QStringLiteral(": %1 x %2 at %3, %4")
                                            .arg(panel->frameGeometry().width())
                                            .arg(panel->frameGeometry().height())
                                            .arg(panel->frameGeometry().x())
                                            .arg(panel->frameGeometry().y())));
        // Waits until the layout has given the table its full width; the column sums below would
        // otherwise be measured against the previous screen's size.
        QTRY_COMPARE(table->width(), panel->layout()->contentsRect().width());
        int columns = 0;
        for (int column = 0; column < table->columnCount(); ++column)
            columns += table->columnWidth(column);
        if (screen.allColumns) {
            QVERIFY2(columns <= table->viewport()->width(),
                     qPrintable(where + QStringLiteral(": %1 px of columns in %2")
                                            .arg(columns)
                                            .arg(table->viewport()->width())));
            // A maximum of 0 means the bar has nothing to scroll.
            QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
        }
        // No empty room under the rows: the table ends with its last row (and the scroll
        // bar where the columns need it).
        int rows = table->horizontalHeader()->height() + 2 * table->frameWidth();
        for (int row = 0; row < table->rowCount(); ++row)
            rows += table->rowHeight(row);
        // The bar takes height only where the columns are wider than the viewport, so its height
        // is added just in that case.
        const int bar = columns > table->viewport()->width()
                            ? table->horizontalScrollBar()->sizeHint().height()
                            : 0;
        QTRY_COMPARE(table->height(), rows + bar);
        // Not the fixed 900 x 640 of old on a large screen: as tall as the contents want.
        QVERIFY(panel->height() < screen.available.height() || !screen.allColumns);
    }
}

// Supplies main() with an application object. The moc file is included after it because the
// Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_MAIN(TestSuggestPanel)
#include "tst_suggest_panel.moc"
