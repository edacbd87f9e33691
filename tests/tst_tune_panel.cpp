// The auto-tune panel in the window, against the simulated controller on a pseudo-terminal:
// what it shows per run, what goes into the document, and which gains the controller holds
// after each way a tuning can end.

#include "app/run_cells.h"
#include "window_harness.h"

#include "app/tune_panel.h"
#include "session/run_history.h"
#include "session/tuning_document.h"

#include <QMessageBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QProgressBar>
#include <QScreen>
#include <QTableWidget>
#include <csignal>

using namespace velmor;

namespace {

const LineSettings kLine{115200, 8, 'N', 0};
// A cap for a whole tuning of a few runs, not a speed goal.
constexpr int kTuningCapMs = 120000;
constexpr int kBudget = 8;
// The first run with gains of the tuning's own: after the start's three and its check.
constexpr int kFirstTrialRun = 5;

// The simulated controller on the steps clock: the same commands give the same samples however
// the machine is loaded. On a light drive the starting gains are far from the best, so that
// three runs already find better ones.
// Optionally behind a link, which goes when it stops: the device disappears.
class Sim {
public:
    explicit Sim(const QString &link = {}) : link_(link)
    {
        QStringList args{"--clock", "steps", "--seed", "1", "--coulomb", "0.005"};
        if (!link_.isEmpty())
            args += {"--link", link_};
        process_.start(QStringLiteral(VELMOR_SIM), args);
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~Sim() { stop(); }
    void stop()
    {
        if (process_.processId() > 0)
            ::kill(pid_t(process_.processId()), SIGTERM);
        process_.waitForFinished(5000);
    }
    QString port() const { return link_.isEmpty() ? port_ : link_; }

private:
    QString link_;
    QProcess process_;
    QString port_;
};

// The gains the controller lists, read over a port of its own.
std::optional<ControllerGains> listedGains(const QString &port)
{
    Controller c;
    if (c.open(port, kLine) != 0)
        return std::nullopt;
    return gainsFromParams(c.readSettings());
}

bool sameGains(const std::optional<ControllerGains> &a, const std::optional<ControllerGains> &b)
{
    return a && b && a->p == b->p && a->i == b->i && a->d == b->d && a->ff0 == b->ff0 &&
           a->ff1 == b->ff1;
}

QString gainsText(const std::optional<ControllerGains> &g)
{
    return g ? QStringLiteral("P %1 I %2 D %3").arg(g->p).arg(g->i).arg(g->d)
             : QStringLiteral("none");
}

// A window connected to the simulator, its panel open with a budget of eight runs: the start
// three times and its check at a tenth of the step, then one trial (run again twice and
// checked at the small step when it wins). Dry friction stops the default gains' small steps
// short: their check passes.
struct Tuning {
    Sim sim;
    std::optional<ControllerGains> start = listedGains(sim.port());
    WindowHarness w;
    TunePanel *panel = nullptr;

    explicit Tuning(const QString &link = {}) : sim(link)
    {
        w.setText("Step", "200");
        w.setText("Prediv", "1");
        w.connectTo(sim.port());
        w.form->OpenTunePanel();
        panel = w.get<TunePanel>("TunePanel");
        panel->findChild<QSpinBox *>("SpinTuneBudget")->setValue(kBudget);
    }
    template <class T = QWidget> T *get(const char *name) const
    {
        T *c = panel->findChild<T *>(QLatin1String(name));
        if (!c)
            qFatal("no control %s", name);
        return c;
    }
    void click(const char *name) { QTest::mouseClick(get<QPushButton>(name), Qt::LeftButton); }
    /// Calls f when the document receives its n-th run (inside the tuner's run).
    void atRun(int n, std::function<void()> f)
    {
        QObject::connect(&w.form->Document(), &TuningDocument::runAdded, panel,
                         [this, n, f = std::move(f)] {
                             if (int(w.form->Document().runs().size()) == n)
                                 f();
                         });
    }
    /// The gains the simulator holds, after the window let the port go.
    std::optional<ControllerGains> listed()
    {
        if (w.form->isVisible())
            w.click("ButtonConnect"); // disconnect
        return listedGains(sim.port());
    }
};

QMessageBox *lostTuningOffer(const WindowHarness &w)
{
    auto *offer = w.form->findChild<QMessageBox *>(QStringLiteral("LostTuningOffer"));
    return offer && offer->isVisible() ? offer : nullptr;
}

// A scripted controller on the port name a tuning used: it lists nothing and acknowledges
// the given commands, once each, in order.
void answerAt(PtyPeer &peer, const QString &link, const QStringList &commands = {})
{
    QFile::remove(link);
    QVERIFY(QFile::link(peer.path(), link));
    peer.on("l\r", ">\r\n", 0, 1);
    for (const QString &command : commands)
        peer.on(command.toLatin1() + "\r", ">\r\r\n", 0, 1);
}

} // namespace

class TestTunePanel : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void showsEachRun();
    void outcomeText_data();
    void outcomeText();
    void endings_data();
    void endings();
    void refusedStart_data();
    void refusedStart();
    void startsAfterWrite_data();
    void startsAfterWrite();
    void lostDeviceOffersStart();
    void lostStartRecord_data();
    void lostStartRecord();
    void boundsTable_data();
    void boundsTable();
    void runColumnsExplained();
    void fitsTheScreen();
    void legendBesideThePlot();
    void closeButton();
};

// Each run is plotted from X 0 on the window's charts, counted on the progress bar, listed in
// the panel and tagged in the document; the window's own Test waits meanwhile.
void TestTunePanel::showsEachRun()
{
    Tuning t;
    QVERIFY(t.start);
    QCOMPARE(t.get<QLineEdit>("EditTuneStep")->text(), QStringLiteral("200"));
    // A run of the window's own first, and a servo rate: the tuning's runs carry the runs
    // panel's numbers and show its ITAE figures.
    t.w.click("Test");
    QTRY_COMPARE_WITH_TIMEOUT(int(t.w.form->Document().runs().size()), 1, kTuningCapMs);
    constexpr double hz = 1000;
    t.w.form->Document().setServoRateHz(hz);
    QStringList formats;
    QList<int> plotted, measured;
    QList<bool> controlsWaited;
    QObject::connect(&t.w.form->Document(), &TuningDocument::runAdded, t.panel, [&](int number) {
        formats << t.get<QProgressBar>("TuneProgress")->format();
        const QVector<QPointF> points = t.w.series("Error").Points();
        plotted << (points.isEmpty() || points.first().x() != 0 ? -1 : int(points.size()));
        measured << int(t.w.form->Document().find(number)->run.error.size());
        controlsWaited << (!t.get<QPushButton>("ButtonTuneStart")->isEnabled() &&
                           !t.get<QPushButton>("ButtonTuneKeep")->isEnabled() &&
                           !t.w.get<QPushButton>("Test")->isEnabled());
    });
    t.click("ButtonTuneStart");
    QVERIFY(t.panel->tuning());
    QTRY_VERIFY_WITH_TIMEOUT(!t.panel->tuning(), kTuningCapMs);

    const TuneResult &r = t.panel->tuner()->result();
    QCOMPARE(int(r.end), int(TuneEnd::Budget));
    // A trial that does not beat the start leaves no room for another: five to eight runs.
    const int made = int(r.runs.size());
    QVERIFY2(made >= kFirstTrialRun && made <= kBudget, qPrintable(r.reason));
    QStringList expected;
    for (int k = 1; k <= made; ++k)
        expected << QStringLiteral("Run %1 of %2").arg(k).arg(kBudget);
    QCOMPARE(formats, expected);
    QCOMPARE(plotted, measured);
    QCOMPARE(controlsWaited, QList<bool>(made, true));
    const auto &runs = t.w.form->Document().runs();
    QCOMPARE(int(runs.size()), made + 1);
    for (int k = 0; k < made; ++k)
        QCOMPARE(runs[k + 1].run.tag, QStringLiteral("tune %1/%2").arg(k + 1).arg(kBudget));

    auto *table = t.get<QTableWidget>("TableTuneRuns");
    QCOMPARE(table->rowCount(), made);
    // The overshoot the tuning judges: past the command, and the header says so.
    const int overshoot = table->columnCount() - 2;
    QCOMPARE(table->horizontalHeaderItem(overshoot)->text(),
             QStringLiteral("Overshoot (% of command)"));
    const int itae = table->columnCount() - 3;
    QCOMPARE(table->horizontalHeaderItem(itae)->text(),
             runColumnTitle(RunColumn::ItaeDeadband, hz));
    for (int k = 0; k < made; ++k) {
        const TuneRun &run = r.runs[size_t(k)];
        const RunRecord &record = runs[k + 1];
        QCOMPARE(run.documentNumber, record.number);
        QCOMPARE(table->item(k, 0)->text(),
                 QStringLiteral("run %1, tune %2/%3").arg(record.number).arg(k + 1).arg(kBudget));
        QCOMPARE(table->item(k, itae)->text(),
                 runCell(record, RunColumn::ItaeDeadband, hz, nullptr));
        // A gain reads as in the runs panel and the boxes.
        QCOMPARE(QStringLiteral("P ") + table->item(k, 2)->text(),
                 velmor::runGainItems(record, nullptr).value(0));
        QCOMPARE(table->item(k, overshoot)->text(),
                 QString::number(run.metrics.byCommand.overshootPct, 'f', 1));
        QCOMPARE(table->item(k, table->columnCount() - 1)->text(), tuneRunVerdict(r, run));
        // A cell cut to its column shows the whole text in its tooltip.
        for (int c = 0; c < table->columnCount(); ++c)
            QCOMPARE(table->item(k, c)->toolTip(), table->item(k, c)->text());
    }
    // The runs of the start's trial: three at the step, then its check at the small step.
    QCOMPARE(r.trials.front().runs, (std::vector<int>{1, 2, 3}));
    QCOMPARE(r.runs[3].confirmation, true);
    // Each run at the step is a point: held the bounds or rejected, the best trial's ringed;
    // a run accepted in the table is a point that held, and only then.
    auto *chart = t.get<QCustomPlot>("ChartTuneItae");
    const int atStep = int(std::count_if(r.runs.begin(), r.runs.end(),
                                         [](const TuneRun &run) { return !run.confirmation; }));
    QCOMPARE(chart->graph(0)->dataCount() + chart->graph(1)->dataCount(), atStep);
    const int held = int(std::count_if(r.runs.begin(), r.runs.end(), [](const TuneRun &run) {
        return !run.confirmation && run.accepted;
    }));
    QCOMPARE(chart->graph(0)->dataCount(), held);
    QVERIFY(r.best);
    QCOMPARE(chart->graph(2)->dataCount(), int(r.trials[size_t(r.bestTrial - 1)].runs.size()));
    const RunRecord *bestRecord = t.w.form->Document().find(r.best->documentNumber);
    QVERIFY(bestRecord);
    const QString bestText = t.get<QLabel>("LabelTuneBest")->text();
    QVERIFY2(bestText.startsWith(QStringLiteral("Best ITAE so far: 3 runs, median ")),
             qPrintable(bestText));
    QVERIFY2(bestText.endsWith(QStringLiteral("(run %1, tune %2/%3)")
                                   .arg(bestRecord->number)
                                   .arg(r.best->index)
                                   .arg(kBudget)),
             qPrintable(bestText));
    QVERIFY(r.writes > 0);
    QCOMPARE(t.get<QLabel>("LabelTuneWrites")->text(),
             QStringLiteral("Parameter writes: %1").arg(r.writes));
    QVERIFY(t.get<QProgressBar>("TuneProgress")->format().startsWith(
        QStringLiteral("%1 of %2 runs").arg(made).arg(kBudget)));
    // The choice is open, a new start is not until it is made.
    QVERIFY(t.get<QPushButton>("ButtonTuneKeep")->isEnabled());
    QVERIFY(t.get<QPushButton>("ButtonTuneRestore")->isEnabled());
    QVERIFY(!t.get<QPushButton>("ButtonTuneStart")->isEnabled());
    QVERIFY(t.w.get<QPushButton>("Test")->isEnabled());
    QVERIFY(t.get<QTableWidget>("TableTuneResult")->rowCount() >= 1);
    // The panel says whether a run beat the start, naming it as the runs panel does.
    const QString outcome = t.get<QLabel>("LabelTuneOutcome")->text();
    QCOMPARE(outcome, tuneOutcomeText(r, kBudget, hz));
    if (r.improved)
        QVERIFY2(outcome.contains(QStringLiteral("Run %1, tune %2/%3 beat the starting gains "
                                                 "beyond their spread")
                                      .arg(r.best->documentNumber)
                                      .arg(r.best->index)
                                      .arg(kBudget)),
                 qPrintable(outcome));
    else
        QVERIFY2(outcome.contains(QStringLiteral("No run beat the starting gains beyond their "
                                                 "spread")),
                 qPrintable(outcome));

    // A new connection: nothing of this tuning is shown any more.
    t.w.click("ButtonConnect"); // disconnect
    t.w.connectTo(t.sim.port());
    QCOMPARE(t.get<QTableWidget>("TableTuneRuns")->rowCount(), 0);
    QCOMPARE(t.get<QTableWidget>("TableTuneResult")->rowCount(), 0);
    QCOMPARE(t.get<QLabel>("LabelTuneOutcome")->text(), QString());
    QCOMPARE(chart->graph(0)->dataCount() + chart->graph(1)->dataCount(), 0);
    QVERIFY(!t.panel->tuner());
    QVERIFY(t.get<QPushButton>("ButtonTuneStart")->isEnabled());
}

void TestTunePanel::outcomeText_data()
{
    QTest::addColumn<int>("bestTrial"); // 0: none held the bounds
    QTest::addColumn<bool>("improved");
    QTest::addColumn<bool>("startAccepted");
    QTest::addColumn<QString>("text");
    QTest::newRow("improved")
        << 2 << true << true
        << "Budget used. Run 15, tune 5/5 beat the starting gains beyond their spread: ITAE 3 "
           "runs, median 40 (38\u201341) against 3 runs, median 90 (85\u201399); kept: each of "
           "its 3 runs beat the best's best run.";
    QTest::newRow("beyond the spread of a rejected start")
        << 2 << true << false
        << "Budget used. Run 15, tune 5/5 beat the starting gains beyond their spread: ITAE 3 "
           "runs, median 40 (38\u201341), the starting gains broke a bound (overshoot 9 counts > "
           "3); kept: each of its 3 runs beat the best's best run.";
    QTest::newRow("kept for a bound the start broke, within its spread")
        << 2 << false << false
        << "Budget used. No run beat the starting gains beyond their spread (ITAE 3 runs, median "
           "40 (38\u201341) against 3 runs, median 90 (85\u201399)); run 15, tune 5/5 holds the "
           "bounds the starting gains broke (overshoot 9 counts > 3).";
    QTest::newRow("the start stayed best")
        << 1 << false << true << "Budget used. No run beat the starting gains beyond their spread.";
    QTest::newRow("nothing accepted")
        << 0 << false << false
        << "Budget used. No gains held the bounds in every run of their trial: only restoring is "
           "offered.";
}

// What the panel says once a tuning has ended, before keep or restore: a sentence, capital
// first, full stop last, with both trials' spreads.
void TestTunePanel::outcomeText()
{
    QFETCH(int, bestTrial);
    QFETCH(bool, improved);
    QFETCH(bool, startAccepted);
    QFETCH(QString, text);
    TuneResult r;
    r.end = TuneEnd::Budget;
    r.reason = tuneEndName(r.end);
    const double itae[] = {85, 90, 99, 0, 40, 38, 41, 0};
    for (int index = 1; index <= 8; ++index) {
        TuneRun run;
        run.index = index;
        run.documentNumber = index + 10;
        run.trial = index <= 4 ? 1 : 2;
        run.confirmation = index % 4 == 0;
        run.repeat = run.confirmation ? 0 : (index - 1) % 4 + 1;
        run.metrics.valid = true;
        run.metrics.itaeDeadband = itae[index - 1];
        run.accepted = run.trial == 1 ? startAccepted : bestTrial == 2;
        r.runs.push_back(run);
    }
    for (int number = 1; number <= 2; ++number) {
        TuneTrial trial;
        trial.number = number;
        for (int k = 0; k < 3; ++k) {
            trial.runs.push_back(4 * (number - 1) + k + 1);
            trial.itae.push_back(itae[4 * (number - 1) + k]);
        }
        trial.accepted = r.runs[size_t(4 * (number - 1))].accepted;
        trial.decision = number == 1 && !startAccepted
                             ? QStringLiteral("overshoot 9 counts > 3")
                             : number == 2 && bestTrial == 2
                                   ? QStringLiteral("kept: each of its 3 runs beat the best's "
                                                    "best run")
                                   : QString();
        r.trials.push_back(trial);
    }
    r.startTrial = 1;
    r.startRun = r.runs[0];
    r.bestTrial = bestTrial;
    if (bestTrial > 0)
        r.best = r.runs[size_t(4 * (bestTrial - 1))];
    r.improved = improved;
    const QString got = tuneOutcomeText(r, 5);
    QCOMPARE(got, text);
    QVERIFY(got.front().isUpper());
    QVERIFY(got.endsWith(QLatin1Char('.')));
    QVERIFY(!got.contains(QStringLiteral("..")));
}

void TestTunePanel::endings_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("atRun"); // 0: after the tuning has ended
    QTest::addColumn<bool>("keepsBest");
    QTest::newRow("keep") << "keep" << 0 << true;
    QTest::newRow("restore") << "restore" << 0 << false;
    QTest::newRow("panel closed undecided") << "close panel" << 0 << false;
    // The first run of gains of the tuning's own.
    QTest::newRow("stop mid-tuning") << "stop" << kFirstTrialRun << false;
    QTest::newRow("panel closed mid-tuning") << "close panel" << kFirstTrialRun << false;
    QTest::newRow("window closed mid-tuning") << "close window" << kFirstTrialRun << false;
}

// After each way of ending the controller holds the best gains (keep) or the starting ones;
// a stop or close during a run lets that run end first.
void TestTunePanel::endings()
{
    QFETCH(QString, how);
    QFETCH(int, atRun);
    QFETCH(bool, keepsBest);
    Tuning t;
    QVERIFY(t.start);
    const auto act = [&] {
        if (how == "keep")
            t.click("ButtonTuneKeep");
        else if (how == "restore")
            t.click("ButtonTuneRestore");
        else if (how == "stop")
            t.click("ButtonTuneStop");
        else if (how == "close panel")
            t.panel->close();
        else if (how == "close window")
            t.w.form->close();
    };
    std::optional<ControllerGains> last; // of the run made last
    if (atRun > 0)
        t.atRun(atRun, act);
    QObject::connect(&t.w.form->Document(), &TuningDocument::runAdded, t.panel, [&](int n) {
        last = gainsFromParams(t.w.form->Document().find(n)->run.params);
    });
    std::optional<ControllerGains> best;
    QObject::connect(t.panel, &TunePanel::tuningEnded, t.panel, [&] {
        const TuneResult &r = t.panel->tuner()->result();
        if (r.best)
            best = r.best->gains;
    });
    t.click("ButtonTuneStart");
    if (how == "close window") {
        // The close waits for the run, then the window closes by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!t.w.form->isVisible(), kTuningCapMs);
        QCOMPARE(int(t.w.form->Document().runs().size()), atRun);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!t.panel->tuning(), kTuningCapMs);
        const TuneResult &r = t.panel->tuner()->result();
        if (atRun == 0) {
            QCOMPARE(int(r.end), int(TuneEnd::Budget));
            act();
        } else {
            QCOMPARE(int(r.end), int(TuneEnd::Stopped));
            QCOMPARE(int(r.runs.size()), atRun);
        }
        QVERIFY2(r.finished || how == "stop", qPrintable(r.reason));
        QVERIFY(!r.finishFailed);
        if (how == "close panel")
            QVERIFY(!t.panel->isVisible());
    }
    QVERIFY(best);
    // The last run left other gains on the controller: what it holds now was written back.
    QVERIFY2(!sameGains(last, t.start), qPrintable(gainsText(last)));
    // The gain boxes show what the controller was left with.
    const std::optional<ControllerGains> &expected = keepsBest ? best : t.start;
    QVERIFY(expected);
    QCOMPARE(t.w.text("EditP").toDouble(), expected->p);
    QCOMPARE(t.w.text("EditD").toDouble(), expected->d);
    const auto now = t.listed();
    if (keepsBest) {
        QVERIFY2(sameGains(now, best), qPrintable(gainsText(now) + " vs " + gainsText(best)));
        const TuneResult &r = t.panel->tuner()->result();
        QCOMPARE(r.startKept.isEmpty(), r.bestTrial != 0 && r.bestTrial != r.startTrial);
    } else {
        QVERIFY2(sameGains(now, t.start),
                 qPrintable(gainsText(now) + " vs " + gainsText(t.start)));
    }
}

void TestTunePanel::refusedStart_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("notice");
    QTest::newRow("not connected") << false << "" << "" << "Not connected";
    QTest::newRow("step too small") << true << "EditTuneStep" << "1" << "Step";
    QTest::newRow("bound not a number") << true << "EditTuneMinD" << "x" << "The bounds of D";
    QTest::newRow("min above max") << true << "EditTuneMinP" << "5" << "The bounds of P: min";
}

// A refused start says why in the panel and sends nothing.
void TestTunePanel::refusedStart()
{
    QFETCH(bool, connected);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, notice);
    std::optional<Connected> link;
    std::optional<WindowHarness> alone;
    if (connected)
        link.emplace();
    else
        alone.emplace();
    WindowHarness &w = connected ? link->w : *alone;
    w.form->OpenTunePanel();
    auto *panel = w.get<TunePanel>("TunePanel");
    panel->findChild<QLineEdit *>("EditTuneStep")->setText("200");
    panel->findChild<QLineEdit *>("EditTunePrediv")->setText("1");
    panel->findChild<QLineEdit *>("EditTuneMaxP")->setText("2");
    if (!box.isEmpty())
        panel->findChild<QLineEdit *>(box)->setText(text);
    const int linesBefore = w.consoleLines().size();
    QTest::mouseClick(panel->findChild<QPushButton *>("ButtonTuneStart"), Qt::LeftButton);
    QVERIFY2(panel->notice().startsWith(notice), qPrintable(panel->notice()));
    QVERIFY(!panel->tuning());
    QVERIFY(!panel->tuner());
    QCOMPARE(w.consoleLines().size(), linesBefore);
    QVERIFY(panel->findChild<QPushButton *>("ButtonTuneStart")->isEnabled());
}

void TestTunePanel::startsAfterWrite_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("startP");
    QTest::addColumn<QString>("startFf0");
    QTest::newRow("written gains") << "EditP" << "1.2" << "1.2" << "0.00000";
    // Sent as 0: what the controller holds is read from its listing.
    QTest::newRow("a box not a number") << "Edit0" << "x" << "1.00000" << "0.00000";
}

// Right after Write EEPROM a tuning starts from the gains the controller acknowledged.
void TestTunePanel::startsAfterWrite()
{
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, startP);
    QFETCH(QString, startFf0);
    Tuning t;
    t.get<QSpinBox>("SpinTuneBudget")->setValue(1);
    t.w.setText(box.toLatin1().constData(), text);
    t.w.click("ButtonSendParams");
    QCOMPARE(t.w.form->LastNotice(), QStringLiteral("11 of 11 commands acknowledged"));
    t.click("ButtonTuneStart");
    QTRY_VERIFY_WITH_TIMEOUT(!t.panel->tuning(), kTuningCapMs);
    const TuneResult &r = t.panel->tuner()->result();
    QVERIFY2(r.end == TuneEnd::Budget, qPrintable(r.reason));
    QCOMPARE(int(r.runs.size()), 1);
    QCOMPARE(r.start.value(SettingKey::P), startP);
    QCOMPARE(r.start.value(SettingKey::FF0), startFf0);
    const RunRecord *first = t.w.form->Document().find(r.runs[0].documentNumber);
    QVERIFY(first);
    QCOMPARE(first->run.params.value(SettingKey::P), startP);
    QVERIFY(first->run.paramsWritten);
}

// A tuning whose device went away keeps its starting gains in the settings; connecting to
// that port again, also after a restart, offers them without taking the keyboard, and Write
// back sends exactly their commands. Without a record a connect sends what it always did.
void TestTunePanel::lostDeviceOffersStart()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("servo");
    const QString store = dir.filePath("velmor.conf");
    ServoParams start;
    {
        Tuning t(link);
        QVERIFY(t.start);
        t.w.form->UseSettings(std::make_unique<QSettings>(store, QSettings::IniFormat));
        t.atRun(2, [&] { t.sim.stop(); });
        t.click("ButtonTuneStart");
        QTRY_VERIFY_WITH_TIMEOUT(!t.panel->tuning(), kTuningCapMs);
        const TuneResult &r = t.panel->tuner()->result();
        QVERIFY2(r.end == TuneEnd::DeviceLost && !r.restored, qPrintable(r.reason));
        start = r.start;
        t.click("ButtonTuneRestore"); // fails as well: nothing is left undecided
        QVERIFY(t.panel->tuner()->result().finishFailed);

        PtyPeer peer;
        answerAt(peer, link);
        t.w.connectTo(link);
        QVERIFY(lostTuningOffer(t.w));
        QVERIFY(!lostTuningOffer(t.w)->isModal());
        QVERIFY(lostTuningOffer(t.w)->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(peer.received(), QByteArray("l\r"));
    } // ends unanswered

    const QStringList commands = paramCommands(start, QLocale().groupSeparator());
    QCOMPARE(commands.size(), ParamCount);
    QByteArray written;
    for (const QString &command : commands)
        written += command.toLatin1() + "\r";
    PtyPeer peer;
    answerAt(peer, link, commands);
    WindowHarness w;
    w.form->UseSettings(std::make_unique<QSettings>(store, QSettings::IniFormat));
    w.connectTo(link);
    QMessageBox *offer = lostTuningOffer(w);
    QVERIFY(offer);
    QCOMPARE(peer.received(), QByteArray("l\r"));
    QAbstractButton *writeBack = nullptr;
    for (QAbstractButton *button : offer->buttons())
        if (button->text() == QLatin1String("Write back"))
            writeBack = button;
    QVERIFY(writeBack);
    writeBack->click();
    QCOMPARE(peer.received(), "l\r" + written);
    QVERIFY(!lostTuningOffer(w));
    QCOMPARE(w.text("EditP"), start.value(SettingKey::P));
    QSettings kept(store, QSettings::IniFormat);
    QVERIFY(!LostTuningStart::load(kept));

    // Written and forgotten: the next connect is as without a tuning.
    w.click("ButtonConnect");
    peer.on("l\r", ">\r\n", 0, 1);
    w.connectTo(link);
    QVERIFY(!lostTuningOffer(w));
    QVERIFY(peer.waitForReceived("l\r", 2));
    QCOMPARE(peer.received(), "l\r" + written + "l\r");
}

void TestTunePanel::lostStartRecord_data()
{
    QTest::addColumn<QString>("key"); // under lostTuningStart/; empty: as saved
    QTest::addColumn<QVariant>("value"); // invalid: the key removed
    QTest::addColumn<bool>("loads");
    QTest::newRow("as saved") << "" << QVariant() << true;
    QTest::newRow("no port") << "port" << QVariant() << false;
    QTest::newRow("a gain missing") << "d" << QVariant() << false;
    QTest::newRow("a gain not a number") << "p" << QVariant("1,5x") << false;
    QTest::newRow("encoder neither mode") << "encoder" << QVariant("7") << false;
    QTest::newRow("overlong text") << "i" << QVariant(QString(300, '1')) << false;
}

// The record is read from a file anyone may have edited: only one that writes back what it
// says is offered.
void TestTunePanel::lostStartRecord()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, loads);
    QTemporaryDir dir;
    const QString path = dir.filePath("velmor.conf");
    LostTuningStart record;
    record.port = QStringLiteral("/dev/ttyUSB0");
    const char *texts[] = {"1.5", "0", "16", "0", "0", "2", "255", "1000", "1", "10", "1"};
    for (int k = 0; k < ParamCount; ++k)
        record.params.set(SettingKey(k), QLatin1String(texts[k]));
    {
        QSettings file(path, QSettings::IniFormat);
        QVERIFY(record.save(file));
        if (!key.isEmpty()) {
            const QString full = QStringLiteral("lostTuningStart/") + key;
            if (value.isValid())
                file.setValue(full, value);
            else
                file.remove(full);
        }
    }
    QSettings file(path, QSettings::IniFormat);
    const auto loaded = LostTuningStart::load(file);
    QCOMPARE(loaded.has_value(), loads);
    if (loads) {
        QCOMPARE(loaded->port, record.port);
        QCOMPARE(paramCommands(loaded->params, QString()), paramCommands(record.params, QString()));
    }
    LostTuningStart::forget(file);
    QVERIFY(!LostTuningStart::load(file));
}

// The bounds are a table: a labelled row per gain, a "min" and a "max" column, apart from the
// limits above them.
void TestTunePanel::boundsTable_data()
{
    QTest::addColumn<QString>("gain");
    QTest::addColumn<int>("row");
    for (int k = 0; k < velmor::GainCount; ++k)
        QTest::newRow(qPrintable(velmor::gainName(k))) << velmor::gainName(k) << k + 1;
}

void TestTunePanel::boundsTable()
{
    QFETCH(QString, gain);
    QFETCH(int, row);
    WindowHarness w;
    w.form->OpenTunePanel();
    TunePanel &panel = *w.get<TunePanel>("TunePanel");
    auto *box = panel.findChild<QGroupBox *>(QStringLiteral("GroupTuneBounds"));
    QVERIFY(box);
    auto *grid = qobject_cast<QGridLayout *>(box->layout());
    QVERIFY(grid);
    const auto cellOf = [&](QWidget *widget) {
        int r = -1, c = -1, rs = 0, cs = 0;
        const int at = grid->indexOf(widget);
        if (at >= 0)
            grid->getItemPosition(at, &r, &c, &rs, &cs);
        return QPoint(c, r);
    };
    auto *label = panel.findChild<QLabel *>(QStringLiteral("LabelTuneBoundGain") + gain);
    QVERIFY(label);
    QCOMPARE(label->text(), gain);
    QCOMPARE(cellOf(label), QPoint(0, row));
    auto *min = panel.findChild<QLineEdit *>(QStringLiteral("EditTuneMin") + gain);
    auto *max = panel.findChild<QLineEdit *>(QStringLiteral("EditTuneMax") + gain);
    QVERIFY(min && max);
    QCOMPARE(cellOf(min), QPoint(1, row));
    QCOMPARE(cellOf(max), QPoint(2, row));
    QCOMPARE(label->buddy(), min);
    const QStringList titles{"min", "max"};
    for (int c = 0; c < titles.size(); ++c) {
        auto *heading = panel.findChild<QLabel *>(QStringLiteral("LabelTuneBound") + titles[c]);
        QVERIFY(heading);
        QCOMPARE(heading->text(), titles[c]);
        QCOMPARE(cellOf(heading), QPoint(c + 1, 0));
        QVERIFY(heading->toolTip().startsWith(titles[c] + QStringLiteral(": ")));
    }
}

void TestTunePanel::runColumnsExplained()
{
    WindowHarness w;
    w.form->OpenTunePanel();
    TunePanel &panel = *w.get<TunePanel>("TunePanel");
    for (const char *name : {"TableTuneRuns", "TableTuneResult"}) {
        auto *table = panel.findChild<QTableWidget *>(QLatin1String(name));
        QVERIFY(table);
        const QStringList titles = tuneColumnTitles();
        QCOMPARE(table->columnCount(), titles.size());
        for (int c = 0; c < table->columnCount(); ++c) {
            QCOMPARE(table->horizontalHeaderItem(c)->text(), titles[c]);
            // Each tooltip names its column, with the caption's unit.
            QVERIFY2(table->horizontalHeaderItem(c)->toolTip().startsWith(
                         titles[c].section(QStringLiteral(" ("), 0, 0)),
                     qPrintable(titles[c]));
        }
    }
    QVERIFY(tuneColumnTitles().contains(QStringLiteral("ITAE (counts\u00b7cycles\u00b2)")));
}

// The window within the screen's available area (the offscreen screen is smaller than
// 1280 x 720) and within 1280 x 720 whatever the screen, title bar included.
void TestTunePanel::fitsTheScreen()
{
    WindowHarness w;
    w.form->OpenTunePanel();
    TunePanel &panel = *w.get<TunePanel>("TunePanel");
    QVERIFY(panel.screen());
    const QRect room = panel.screen()->availableGeometry();
    const QRect frame = panel.frameGeometry();
    QVERIFY2(room.contains(frame), qPrintable(QStringLiteral("%1x%2+%3+%4 in %5x%6")
                                                  .arg(frame.width())
                                                  .arg(frame.height())
                                                  .arg(frame.x())
                                                  .arg(frame.y())
                                                  .arg(room.width())
                                                  .arg(room.height())));
    QVERIFY(frame.width() <= 1280 && frame.height() <= 720);
    // Where the screen has room the window asks for no more than its contents.
    QVERIFY(frame.width() > 300 && frame.height() > 300);
}

// The legend has a row of its own under the plot: no point can lie under it.
void TestTunePanel::legendBesideThePlot()
{
    WindowHarness w;
    w.form->OpenTunePanel();
    auto *chart = w.get<TunePanel>("TunePanel")->findChild<QCustomPlot *>("ChartTuneItae");
    QVERIFY(chart);
    chart->replot();
    QVERIFY(chart->legend->visible());
    const QRect legend = chart->legend->outerRect();
    QVERIFY(legend.isValid());
    QVERIFY(!legend.intersects(chart->axisRect()->rect()));
    QCOMPARE(chart->legend->itemCount(), 3);
}

void TestTunePanel::closeButton()
{
    WindowHarness w;
    w.form->OpenTunePanel();
    auto *panel = w.get<TunePanel>("TunePanel");
    QTRY_VERIFY(panel->isVisible());
    auto *close = panel->findChild<QPushButton *>("ButtonTuneClose");
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Close"));
    QVERIFY(close->isEnabled());
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!panel->isVisible());
}

QTEST_MAIN(TestTunePanel)
#include "tst_tune_panel.moc"
