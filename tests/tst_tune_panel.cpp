// The auto-tune panel in the window, against the simulated controller on a pseudo-terminal:
// what it shows per run, what goes into the document, and which gains the controller holds
// after each way a tuning can end.

#include "window_harness.h"

#include "app/tune_panel.h"
#include "session/run_history.h"
#include "session/tuning_document.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QProcess>
#include <QProgressBar>
#include <QTableWidget>
#include <csignal>

using namespace velmor;

namespace {

const LineSettings kLine{115200, 8, 'N', 0};
// A cap for a whole tuning of a few runs, not a speed goal.
constexpr int kTuningCapMs = 60000;

// The simulated controller on the steps clock: the same commands give the same samples however
// the machine is loaded. On a light drive the starting gains are far from the best, so that
// three runs already find better ones.
class Sim {
public:
    Sim()
    {
        process_.start(QStringLiteral(VELMOR_SIM),
                       {"--clock", "steps", "--seed", "1", "--inertia", "5e-6"});
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~Sim()
    {
        if (process_.processId() > 0)
            ::kill(pid_t(process_.processId()), SIGTERM);
        process_.waitForFinished(5000);
    }
    QString port() const { return port_; }

private:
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

// A window connected to the simulator, its panel open with a budget of three runs.
struct Tuning {
    Sim sim;
    std::optional<ControllerGains> start = listedGains(sim.port());
    WindowHarness w;
    TunePanel *panel = nullptr;

    Tuning()
    {
        w.setText("Step", "200");
        w.setText("Prediv", "1");
        w.connectTo(sim.port());
        w.form->OpenTunePanel();
        panel = w.get<TunePanel>("TunePanel");
        panel->findChild<QSpinBox *>("SpinTuneBudget")->setValue(3);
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
    void boundsTable_data();
    void boundsTable();
    void runColumnsExplained();
};

// Each run is plotted from X 0 on the window's charts, counted on the progress bar, listed in
// the panel and tagged in the document; the window's own Test waits meanwhile.
void TestTunePanel::showsEachRun()
{
    Tuning t;
    QVERIFY(t.start);
    QCOMPARE(t.get<QLineEdit>("EditTuneStep")->text(), QStringLiteral("200"));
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
    QCOMPARE(formats, QStringList({"Run 1 of 3", "Run 2 of 3", "Run 3 of 3"}));
    QCOMPARE(plotted, measured);
    QCOMPARE(controlsWaited, QList<bool>({true, true, true}));
    const auto &runs = t.w.form->Document().runs();
    QCOMPARE(int(runs.size()), 3);
    for (int k = 0; k < 3; ++k)
        QCOMPARE(runs[k].run.tag, QStringLiteral("tune %1/3").arg(k + 1));

    auto *table = t.get<QTableWidget>("TableTuneRuns");
    QCOMPARE(table->rowCount(), 3);
    // The overshoot the tuning judges: past the command, and the header says so.
    const int overshoot = table->columnCount() - 2;
    QCOMPARE(table->horizontalHeaderItem(overshoot)->text(),
             QStringLiteral("Overshoot (% of command)"));
    for (int k = 0; k < 3; ++k) {
        const TuneRun &run = r.runs[size_t(k)];
        // Gains in the runs panel's style: the shortest form, never an exponent.
        QCOMPARE(table->item(k, 2)->text(),
                 velmor::readableNumber(run.params.value(SettingKey::P).toDouble(), -1));
        QCOMPARE(table->item(k, overshoot)->text(),
                 QString::number(run.metrics.byCommand.overshootPct, 'f', 1));
        QCOMPARE(table->item(k, table->columnCount() - 1)->text(),
                 run.accepted ? QStringLiteral("accepted") : run.rejection);
    }
    auto *chart = t.get<QCustomPlot>("ChartTuneItae");
    QCOMPARE(chart->graph(0)->dataCount() + chart->graph(1)->dataCount(), 3);
    QVERIFY(r.best);
    QCOMPARE(t.get<QLabel>("LabelTuneBest")->text(),
             QStringLiteral("Best ITAE so far: %1 (run %2)")
                 .arg(velmor::readableNumber(r.best->metrics.itaeDeadband, -1))
                 .arg(r.best->index));
    QVERIFY(r.writes > 0);
    QCOMPARE(t.get<QLabel>("LabelTuneWrites")->text(),
             QStringLiteral("Parameter writes: %1").arg(r.writes));
    QVERIFY(t.get<QProgressBar>("TuneProgress")->format().startsWith("3 of 3 runs"));
    // The choice is open, a new start is not until it is made.
    QVERIFY(t.get<QPushButton>("ButtonTuneKeep")->isEnabled());
    QVERIFY(t.get<QPushButton>("ButtonTuneRestore")->isEnabled());
    QVERIFY(!t.get<QPushButton>("ButtonTuneStart")->isEnabled());
    QVERIFY(t.w.get<QPushButton>("Test")->isEnabled());
    QVERIFY(t.get<QTableWidget>("TableTuneResult")->rowCount() >= 1);
    // Three runs on this drive find better gains than the start, and the panel says so.
    QVERIFY2(r.improved && r.best->index > 1, qPrintable(r.reason));
    const QString outcome = t.get<QLabel>("LabelTuneOutcome")->text();
    QCOMPARE(outcome, tuneOutcomeText(r));
    QVERIFY2(outcome.contains(QStringLiteral("Run %1 beat the starting gains").arg(r.best->index)),
             qPrintable(outcome));
}

void TestTunePanel::outcomeText_data()
{
    QTest::addColumn<int>("bestIndex"); // 0: none accepted
    QTest::addColumn<bool>("improved");
    QTest::addColumn<bool>("startAccepted");
    QTest::addColumn<QString>("text");
    QTest::newRow("improved") << 3 << true << true
                              << "budget used. Run 3 beat the starting gains: ITAE 40 against 90";
    QTest::newRow("improved on a rejected start")
        << 2 << true << false
        << "budget used. Run 2 beat the starting gains: ITAE 40, the starting run was rejected";
    QTest::newRow("the start stayed best")
        << 1 << false << true << "budget used. No run beat the starting gains";
    QTest::newRow("nothing accepted")
        << 0 << false << false << "budget used. No run was accepted: only restoring is offered";
}

// What the panel says once a tuning has ended, before keep or restore.
void TestTunePanel::outcomeText()
{
    QFETCH(int, bestIndex);
    QFETCH(bool, improved);
    QFETCH(bool, startAccepted);
    QFETCH(QString, text);
    TuneResult r;
    r.end = TuneEnd::Budget;
    r.reason = tuneEndName(r.end);
    for (int index = 1; index <= 3; ++index) {
        TuneRun run;
        run.index = index;
        run.accepted = index == 1 ? startAccepted : index == bestIndex;
        run.metrics.itaeDeadband = index == 1 ? 90 : 40;
        r.runs.push_back(run);
    }
    r.startRun = r.runs[0];
    if (bestIndex > 0)
        r.best = r.runs[size_t(bestIndex - 1)];
    r.improved = improved;
    QCOMPARE(tuneOutcomeText(r), text);
}

void TestTunePanel::endings_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("atRun"); // 0: after the tuning has ended
    QTest::addColumn<bool>("keepsBest");
    QTest::newRow("keep") << "keep" << 0 << true;
    QTest::newRow("restore") << "restore" << 0 << false;
    QTest::newRow("panel closed undecided") << "close panel" << 0 << false;
    QTest::newRow("stop mid-tuning") << "stop" << 2 << false;
    QTest::newRow("panel closed mid-tuning") << "close panel" << 2 << false;
    QTest::newRow("window closed mid-tuning") << "close window" << 2 << false;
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
        QVERIFY2(!sameGains(best, t.start), "the best run is not the starting one");
        QVERIFY2(sameGains(now, best), qPrintable(gainsText(now) + " vs " + gainsText(best)));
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

QTEST_MAIN(TestTunePanel)
#include "tst_tune_panel.moc"
