/*
 * Drives the application's window, or its connection and parameter classes alone, against a
 * scripted serial peer and compares the bytes sent, the points plotted and the widget states with
 * expected values. A test sets the peer's replies with on(), fills in controls by name and clicks;
 * a click on a write or a step test returns once that transaction is over, so replies have to be
 * scripted before it. Tests with a _data function run once for each of its rows. Where a deadline
 * matters, a fake clock replaces waiting, and live polls are mostly fired by hand behind a timer
 * interval too long to interfere.
 */
#include "own_time.h"
#include "window_harness.h"

#include "charts/chart_splitter.h"
#include "features/connection.h"
#include "features/controller_owner.h"
#include "features/params.h"
#include "serial/blockserial.h"

#include <QEvent>
#include <QSpinBox>

namespace {

// pollReply("3", "1.5") gives "e:3\r\r\no:1.5\r\r\n>\r\n". The doubled CR after each value
// matters: the "lines run together" row of pollFraming shows that a single CR LF does not part the
// two lines.
QByteArray pollReply(const QByteArray &e, const QByteArray &o)
{
    return "e:" + e + "\r\r\no:" + o + "\r\r\n>\r\n";
}

// Drops the y values, for tests that ask which samples survived trimming and not what they hold.
QList<double> xs(TLineSeries &s)
{
    QList<double> out;
    for (const QPointF &p : s.Points())
        out << p.x();
    return out;
}

// Fixes the result type as QList<QPointF>, the type of the data columns and literals it is
// compared with; QCOMPARE and QTEST need both sides alike.
QList<QPointF> points(TLineSeries &s)
{
    return s.Points();
}

// Records a widget's enabled state at each change, as it happens.
class EnabledLog : public QObject {
public:
    // The widget is not owned. widget_ is read only while an event is being filtered, and Qt drops
    // the filter by itself when this object is destroyed.
    explicit EnabledLog(QWidget *widget) : widget_(widget) { widget->installEventFilter(this); }
    QList<bool> states;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt sends EnabledChange after the state has changed, so isEnabled() gives the new value:
        // disabling and then enabling logs {false, true}.
        if (watched == widget_ && event->type() == QEvent::EnabledChange)
            states << widget_->isEnabled();
        // False lets the event go on to the widget, so watching does not alter its behaviour.
        return false;
    }

private:
    QWidget *widget_;
};

} // namespace

// QtTest finds the tests through the private slots and runs them in the order declared here. A
// slot whose name ends in _data supplies the rows for the slot before the suffix and is not a test
// itself.
class TestFeatures : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test row. stepTestRegionalSeparator makes German the default
    // locale, and without the reset the tests after it would read decimal points by German rules.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void parameterWriteSendsElevenCommands_data();
    void parameterWriteSendsElevenCommands();
    void unacknowledgedCommandsWaitTheirDeadline();
    void portClosedAtClickSendsNothing();
    void secondClickDuringChain();

    void chartRangesFollowBoxes_data();
    void chartRangesFollowBoxes();
    void errorChartHeight_data();
    void errorChartHeight();
    void shareChartHeights_data();
    void shareChartHeights();
    void chartLayout();
    void appendsAreBatched();

    void timerKeepsRunningIntervalOnSameValue();
    void timerWakeCompensation_data();
    void timerWakeCompensation();
    void timerWakeDelayLearning();
    void liveMonitoringTrimsToMaxPoints();
    void pollFraming_data();
    void pollFraming();
    void stopDuringPoll();
    void closedPortTicksDoNothing();

    void stepTestPlotsUntilEnd();
    void stepTestRegionalSeparator_data();
    void stepTestRegionalSeparator();
    void stepTestRefusedInputs_data();
    void stepTestRefusedInputs();
    void stepTestAlternation();
    void stepTestRepeats_data();
    void stepTestRepeats();
    void stepTestEndMarkers_data();
    void stepTestEndMarkers();
    void stepTestKeepsEverySample();
    void stepTestOnClosedPort();

    void closeDuringTransaction_data();
    void closeDuringTransaction();

    void connectionWithoutWindow_data();
    void connectionWithoutWindow();
    void connectionFailureWithoutWindow();
};

namespace {

// The connection and the parameter boxes as classes of their own, over their own controls and
// controller: no window.
struct LoneConnection {
    // The controls and ctl are declared ahead of the two features, which hold pointers or
    // references to them. Members are destroyed in reverse order, so the features go first.
    QComboBox port, baud, data, parity, stop;
    QPushButton button{QStringLiteral("Connect")}; // as the form has it
    std::array<QLineEdit, ParamsFeature::BoxCount> boxes;
    std::array<QLabel, ParamsFeature::BoxCount> labels;
    QRadioButton x2, x4;
    QPushButton write;
    ControllerOwner ctl{velmor::steadyClock()};
    QStringList log, messages, details;
    // Counts of hook calls, so that a test can tell a hook that ran once from one that ran twice
    // or not at all.
    int readBacks = 0, connects = 0, disconnects = 0;
    WindowServices services;
    std::unique_ptr<ConnectionFeature> connection;
    std::unique_ptr<ParamsFeature> params;

    LoneConnection()
    {
        // The lambdas here and below capture this, so the object has to stay where it was built.
        services.log = [this](const QStringList &lines) { log << lines; };
        // There is no console view to scroll, so both services append to the same list.
        services.logAndScroll = services.log;
        services.message = [this](const QString &text) { messages << text; };
        services.messageWithDetail = [this](const QString &text, const QString &detail) {
            messages << text;
            details << detail;
        };
        // Notices are swallowed: a test built on this struct cannot check them.
        services.notice = [](QWidget *, const QString &) {};
        // setEditText() has no effect on a combo box that is not editable, and the tests type a
        // port path that no list offers.
        for (QComboBox *box : {&port, &baud, &data, &parity, &stop})
            box->setEditable(true);
        connection = std::make_unique<ConnectionFeature>(
            ConnectionFeature::Widgets{&port, &baud, &data, &parity, &stop, &button}, ctl,
            services);
        // The two empty braces are the box and label arrays, filled by the loop below. The index
        // is the box's identity: P is boxes[0], which connectionWithoutWindow relies on.
        ParamsFeature::Widgets widgets{{}, {}, &x2, &x4, &write};
        for (size_t k = 0; k < ParamsFeature::BoxCount; ++k) {
            widgets.boxes[k] = &boxes[k];
            widgets.labels[k] = &labels[k];
        }
        params = std::make_unique<ParamsFeature>(widgets, ctl, services);
        ConnectionFeature::Hooks hooks;
        // Reading back goes from the connection to the parameter class through this hook, as the
        // two do not know each other. readSettings() sends the "l" request and fills the boxes
        // from the listing.
        hooks.readBack = [this] {
            ++readBacks;
            params->readSettings();
        };
        hooks.connected = [this] { ++connects; };
        hooks.disconnecting = [this] { ++disconnects; };
        connection->setHooks(std::move(hooks));
        velmor::Controller::Hooks controllerHooks;
        controllerHooks.pumpEvents = [] { QCoreApplication::processEvents(); };
        // Passes port state changes from the controller to the connection. It dereferences
        // connection, so that has to exist for as long as the port can change state.
        controllerHooks.portStateChanged = [this](velmor::PortState from, velmor::PortState to) {
            connection->portStateChanged(from, to);
        };
        // The controller has to exist before it can take hooks, and it gets them before setUp()
        // and before the first click can open a port.
        ctl.create().setHooks(std::move(controllerHooks));
        connection->setUp();
    }
    // Runs before the members are destroyed, so a state change reported while closing still finds
    // connection alive.
    ~LoneConnection() { ctl.close(); }
};

} // namespace

void TestFeatures::connectionWithoutWindow_data()
{
    // An empty baud or parity leaves the box at its default, 115200 or N.
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QString>("p");
    QTest::addColumn<bool>("x2");
    QTest::newRow("defaults") << ""
                              << "" << QByteArray("(P) = 1.5\r>\r\n") << "1.5" << false;
    // "mode = 0" in the listing has to tick x2, matching the n0 that a parameter write sends for
    // x2. The first row's listing has no mode line, and x2 stays unticked.
    QTest::newRow("19200 even, mode 0")
        << "19200"
        << "E" << QByteArray("(P) = 7\rE(n)coder mode = 0\r>\r\n") << "7" << true;
}

// Follows one connection from end to end. The first click opens the port, logs the settings, reads
// the parameters back and turns the button into Disconnect; the second click undoes it, and the
// port has to be closed afterwards.
void TestFeatures::connectionWithoutWindow()
{
    QFETCH(QString, baud);
    QFETCH(QString, parity);
    QFETCH(QByteArray, listing);
    PtyPeer peer;
    // The last argument limits how often the peer gives this answer, here once.
    peer.on("l\r", listing, 0, 1);
    LoneConnection c;
    QCOMPARE(c.baud.currentText(), QStringLiteral("115200"));
    QCOMPARE(c.parity.currentText(), QStringLiteral("N"));
    c.port.setEditText(peer.path());
    if (!baud.isEmpty())
        c.baud.setEditText(baud);
    if (!parity.isEmpty())
        c.parity.setEditText(parity);
    c.connection->connectClick();
    QCOMPARE(c.messages, QStringList());
    QCOMPARE(c.log,
             QStringList{QStringLiteral("Connected: %1 %2,8,%3,1 stop bit")
                             .arg(peer.path(), c.baud.currentText(), c.parity.currentText())});
    // Exactly the listing request: connecting must not write any parameter.
    QCOMPARE(peer.received(), QByteArray("l\r"));
    QCOMPARE(c.readBacks, 1);
    QCOMPARE(c.connects, 1);
    QCOMPARE(c.connection->connectedPort(), peer.path());
    QTEST(c.boxes[0].text(), "p");
    QTEST(c.x2.isChecked(), "x2");
    QCOMPARE(c.button.text(), QStringLiteral("Disconnect"));
    c.connection->connectClick();
    QCOMPARE(c.disconnects, 1);
    QCOMPARE(c.button.text(), QStringLiteral("Connect"));
    QCOMPARE(c.log.last(), QStringLiteral("Disconnected"));
    QVERIFY(!c.ctl->isOpen());
}

// The path does not exist, so opening fails with ENOENT, which is 2. The user gets one message
// with a detail text; no hook runs, nothing is logged and the button still says Connect.
void TestFeatures::connectionFailureWithoutWindow()
{
    LoneConnection c;
    c.port.setEditText(QStringLiteral("/nonexistent/tty"));
    c.connection->connectClick();
    QCOMPARE(c.messages, QStringList{QStringLiteral("Connection failed: Port open error: 2")});
    QCOMPARE(c.details.size(), 1);
    QVERIFY(!c.details.first().isEmpty());
    QCOMPARE(c.readBacks, 0);
    QCOMPARE(c.connects, 0);
    QCOMPARE(c.log, QStringList());
    QCOMPARE(c.button.text(), QStringLiteral("Connect"));
    QVERIFY(c.connection->connectedPort().isEmpty());
}

void TestFeatures::parameterWriteSendsElevenCommands_data()
{
    QTest::addColumn<QStringList>("boxes"); // P I D FF0 FF1 B M F X T
    QTest::addColumn<bool>("x2");
    QTest::addColumn<QByteArray>("wire");
    // Every box distinct and not its default: a box the write forgot changes the bytes.
    QTest::newRow("every box reaches the wire")
        << QStringList{"1.5", "0.25", "3", "0.75", "1.125", "4", "200", "900", "3", "7"} << true
        << QByteArray("p1.50000\ri0.25000\rd3.00000\r00.75000\r11.12500\rb4\rm200.00\rf900\r"
                      "x3\rt7\rn0\r");
    // Five decimals for 0.123456 give 0.12346, and 12.5 rounds up to 13. As a double, 2.675 lies
    // slightly below its decimal value, so plain printf rounding would send 2.67 where the row
    // asks for 2.68. A text that is not wholly a number counts as zero, be it "abc" or "12" with a
    // trailing space.
    QTest::newRow("rounding, signs and defaults")
        << QStringList{"-1.5", "0.01", "0.123456", "2", "0", "12.5", "2.675", "abc", "12", "12 "}
        << false
        << QByteArray("p-1.50000\ri0.01000\rd0.12346\r02.00000\r10.00000\rb13\rm2.68\rf0\r"
                      "x12\rt0\rn1\r");
}

void TestFeatures::parameterWriteSendsElevenCommands()
{
    QFETCH(QStringList, boxes);
    QFETCH(bool, x2);
    QFETCH(QByteArray, wire);
    Connected c;
    // Each command ends in CR, so this one rule acknowledges all eleven. The second CR after '>'
    // is needed; the next test leaves it out and the commands run into their deadline.
    c.peer.on("\r", ">\r\r\n");
    // In the order of the boxes column, which is also the order on the wire. The encoder mode
    // comes last, as n0 for x2 and n1 for x4.
    const char *names[] = {"EditP", "EditI", "EditD", "Edit0", "Edit1p",
                           "EditB", "EditM", "EditF", "EditX", "EditT"};
    for (int k = 0; k < boxes.size(); ++k)
        c.w.setText(names[k], boxes[k]);
    c.w.get<QRadioButton>(x2 ? "Rb_x2" : "Rb_x4")->setChecked(true);
    c.w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    c.w.click("ButtonSendParams");
    QCOMPARE(c.peer.received(), "l\r" + wire);
    // Each reply is shown raw as it arrives and once more trimmed: '>' CR gives '>' twice.
    QCOMPARE(c.w.consoleLines().count(">"), 22);
}

void TestFeatures::unacknowledgedCommandsWaitTheirDeadline()
{
    Connected c;
    c.peer.on("\r", ">\r\n"); // no lone CR after '>': not an acknowledgement
    c.w.useFakeClock(600);    // two passes per command: 600 ms, then more than 1000 ms
    c.w.click("ButtonSendParams");
    // One CR from the "l" sent on connecting and eleven from the write: a missing acknowledgement
    // delays the chain but does not cut it short.
    QCOMPARE(c.peer.received().count('\r'), 12);
    QVERIFY(c.peer.received().endsWith("t0\rn1\r"));
}

// A write clicked while the port is closed must be dropped and not kept for later. Had the first
// one been queued, p1.00000 would arrive after connecting and the count of p would be two.
void TestFeatures::portClosedAtClickSendsNothing()
{
    PtyPeer peer;
    peer.on("l\r", ">\r\n", 0, 1);
    peer.on("\r", ">\r\r\n");
    WindowHarness w;
    w.setText("EditP", "1");
    w.click("ButtonSendParams");
    w.connectTo(peer.path());
    w.setText("EditP", "2");
    w.click("ButtonSendParams");
    QVERIFY(peer.received().startsWith("l\rp2.00000\r"));
    QCOMPARE(peer.received().count("p"), 1);
}

void TestFeatures::secondClickDuringChain()
{
    Connected c;
    // The 300 ms delay keeps the first command waiting when the timer fires at 50 ms, so the
    // second click lands inside the first click's wait.
    c.peer.on("\r", ">\r\r\n", 300);
    c.w.setText("EditP", "1");
    QTimer::singleShot(50, [&] {
        c.w.setText("EditP", "2");
        c.w.click("ButtonSendParams");
    });
    c.w.click("ButtonSendParams");
    // The first command, then the whole nested chain; the rest of the first is never sent.
    const QByteArray sent = c.peer.received().mid(2);
    QVERIFY2(sent.startsWith("p1.00000\rp2.00000\ri0.00000\r"), sent.constData());
    // One command from the outer chain plus eleven from the nested one. An outer chain that
    // resumed would add ten more.
    QCOMPARE(sent.count('\r'), 12);
}

void TestFeatures::chartRangesFollowBoxes_data()
{
    QTest::addColumn<QString>("m");
    QTest::addColumn<QString>("f");
    QTest::addColumn<double>("outputMax");
    QTest::addColumn<double>("errorMax");
    QTest::newRow("empty") << ""
                           << "" << 100.0 << 1000.0;
    QTest::newRow("fraction") << "250.5"
                              << "" << 250.5 << 1000.0;
    // The range runs from minus to plus the value, so its size counts and the sign does not: -40
    // gives -40 to 40.
    QTest::newRow("sign dropped") << "-40"
                                  << "-5" << 40.0 << 5.0;
    QTest::newRow("not a number") << "abc"
                                  << "x" << 100.0 << 1000.0;
    // A comma is no decimal separator under the locale set by init(), so "12,5" counts as no
    // number and the output range falls back to 100.
    QTest::newRow("comma") << "12,5"
                           << "1e3" << 100.0 << 1000.0;
    // Zero is a valid entry and collapses the error range to 0 instead of falling back to 1000.
    QTest::newRow("zero") << "100"
                          << "0" << 100.0 << 0.0;
    QTest::newRow("huge") << "1e300"
                          << "" << 1e300 << 1000.0;
}

void TestFeatures::chartRangesFollowBoxes()
{
    QFETCH(QString, m);
    QFETCH(QString, f);
    QFETCH(double, outputMax);
    QFETCH(double, errorMax);
    WindowHarness w;
    // Moves both ranges off their starting values first. Otherwise an empty box set to an empty
    // text would signal no change, and the row would pass without the fallback being worked out.
    w.setText("EditM", "7");
    w.setText("EditF", "7");
    w.setText("EditM", m);
    w.setText("EditF", f);
    QCOMPARE(w.get<TChart>("Output")->LeftMax(), outputMax);
    QCOMPARE(w.get<TChart>("Output")->LeftMin(), -outputMax);
    QCOMPARE(w.get<TChart>("Error")->LeftMax(), errorMax);
    QCOMPARE(w.get<TChart>("Error")->LeftMin(), -errorMax);
    // Redraws are deferred, so the chart needs time in the event loop before its count can rise.
    QTest::qWait(2 * TChart::RedrawIntervalMs);
    QVERIFY(w.get<TChart>("Error")->RedrawCount() > 0);
}

void TestFeatures::errorChartHeight_data()
{
    // The expected height is half the panel's, with the fraction dropped: 815 gives 407. Panels of
    // 0 and 150 get a fixed 200 instead, so the change-over lies above 150 and no higher than 200.
    QTest::addColumn<int>("panel");
    QTest::addColumn<int>("error");
    QTest::newRow("no size yet") << 0 << 200;
    QTest::newRow("150") << 150 << 200;
    QTest::newRow("200") << 200 << 100;
    QTest::newRow("815") << 815 << 407;
}

void TestFeatures::errorChartHeight()
{
    QFETCH(int, panel);
    // The :: is needed: inside the class, the plain name finds the test slot of the same name.
    QTEST(::errorChartHeight(panel), "error");
}

void TestFeatures::chartLayout()
{
    WindowHarness w;
    auto *panel = w.get("PanelCharts");
    auto *error = w.get<TChart>("Error");
    auto *output = w.get<TChart>("Output");
    auto *splitter = w.get<QSplitter>("SplitterCharts");
    QCOMPARE(splitter->parentWidget(), panel);
    QCOMPARE(splitter->widget(0), static_cast<QWidget *>(error));
    QCOMPARE(splitter->widget(1), static_cast<QWidget *>(output));
    QVERIFY(splitter->isCollapsible(0));
    QVERIFY(!splitter->isCollapsible(1));
    QVERIFY(output->minimumHeight() >= TForm1::ChartMinHeight);
    QVERIFY(error->minimumHeight() >= TForm1::ChartMinHeight);
    QVERIFY(splitter->opaqueResize());
    QVERIFY(w.get("PanelTop")->geometry().bottom() < panel->geometry().top());
    // QRect::bottom() is the last row inside the rectangle, so a panel that reaches the lower edge
    // of a widget 600 high ends at 599.
    QCOMPARE(panel->geometry().bottom(), w.form->centralWidget()->height() - 1);
    // Error takes half the panel's height; a taller window grows both by that share.
    const int errorHeight = error->height();
    // The splitter's handle takes its share of the height, so the half may be off by up to the
    // handle's width.
    QVERIFY(qAbs(errorHeight - panel->contentsRect().height() / 2) <= splitter->handleWidth());
    w.form->resize(w.form->width(), w.form->height() + 200);
    // The layout follows a resize through events, so this waits for the panel to catch up before
    // the heights are compared. Of the 200 added, each chart gets 100, give or take a pixel of
    // rounding.
    QTRY_COMPARE(panel->geometry().bottom(), w.form->centralWidget()->height() - 1);
    QVERIFY(qAbs(error->height() - (errorHeight + 100)) <= 1);
    QVERIFY(qAbs(output->height() - error->height()) <= 1);
}

void TestFeatures::shareChartHeights_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<double>("share");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("output");
    QTest::newRow("half") << 600 << 0.5 << 300 << 300;
    QTest::newRow("a third") << 900 << 1.0 / 3 << 300 << 600;
    // 400 * 0.9 is 360, which would leave Output 40. Its minimum of 120 wins, and Error gets the
    // remaining 280.
    QTest::newRow("share past Output's minimum") << 400 << 0.9 << 280 << 120;
    QTest::newRow("share below Error's minimum") << 400 << 0.1 << 120 << 280;
    // Zero is exempt from Error's minimum: a chart the user has collapsed is not raised to 120.
    QTest::newRow("collapsed Error stays collapsed") << 500 << 0.0 << 0 << 500;
    // Output's minimum is served first, so Error drops below its own: 200 - 120 leaves 80. At a
    // total of 90 Output takes everything.
    QTest::newRow("too low for both") << 200 << 0.5 << 80 << 120;
    QTest::newRow("lower than Output's minimum") << 90 << 0.5 << 0 << 90;
    QTest::newRow("no height") << 0 << 0.5 << 0 << 0;
    // NaN compares false with everything and could slip through a plain clamp, so it has a row of
    // its own: it has to act as one half.
    QTest::newRow("not a number") << 400 << std::nan("") << 200 << 200;
    QTest::newRow("share above one") << 400 << 7.0 << 280 << 120;
}

void TestFeatures::shareChartHeights()
{
    QFETCH(int, total);
    QFETCH(double, share);
    // Both minimums are 120, which the numbers in the rows build on.
    const auto [error, output] = ::shareChartHeights(total, share, 120, 120);
    QTEST(error, "error");
    QTEST(output, "output");
}

void TestFeatures::appendsAreBatched()
{
    WindowHarness w;
    auto *chart = w.get<TChart>("Error");
    // Lets a redraw still pending from building the window happen first, so that the count taken
    // next is stable.
    QTest::qWait(TChart::MaxRedrawIntervalMs);
    const int before = chart->RedrawCount();
    TLineSeries &s = chart->Series();
    // No events are processed between here and the wait below, so all 19,900 changes fall into one
    // pass. Deleting 9,900 of 10,000 leaves 100 points, the first at x = 9900.
    for (int i = 0; i < 10000; ++i)
        s.Add(i, i % 7);
    QCOMPARE(s.Count(), 10000);
    for (int i = 0; i < 9900; ++i)
        s.DeleteFirst();
    QCOMPARE(xs(s).first(), 9900.0);
    QCOMPARE(s.Count(), 100);
    QTRY_VERIFY(chart->RedrawCount() > before);
    // One redraw for all of it; nothing changed since, so none follows.
    QTest::qWait(2 * TChart::MaxRedrawIntervalMs);
    QCOMPARE(chart->RedrawCount() - before, 1);
    // A range set to what it is already changes nothing either.
    chart->SetLeftRange(chart->LeftMin(), chart->LeftMax());
    // Even an explicit Invalidate() must not cause a redraw when nothing has changed since the
    // last one.
    chart->Invalidate();
    QTest::qWait(2 * TChart::MaxRedrawIntervalMs);
    QCOMPARE(chart->RedrawCount() - before, 1);
}

void TestFeatures::timerKeepsRunningIntervalOnSameValue()
{
    WindowHarness w;
    w.setText("EditInterval", "60000");
    w.click("ButtonStart");
    QVERIFY(w.timer()->Enabled());
    QCOMPARE(w.timer()->Interval(), 60000u);
    // Long enough for a timer left running to lose more than the 20 ms checked below; a restarted
    // one would be back at nearly the full 60000.
    QTest::qWait(30);
    w.click("ButtonStart");
    QVERIFY2(w.timer()->RemainingMs() < 60000 - 20,
             "Start with the same interval restarted the timer");
    w.setText("EditInterval", "50000");
    w.click("ButtonStart");
    QVERIFY(w.timer()->RemainingMs() > 49000);
    w.click("ButtonStop");
    QVERIFY(!w.timer()->Enabled());
}

void TestFeatures::timerWakeCompensation_data()
{
    // The expected result is the smallest of the delay, a tenth of the interval and 500000 ns, and
    // not below zero. With 1000000 and 150000 the tenth, 100000, wins; with a minute and 900000
    // the half millisecond does.
    QTest::addColumn<qint64>("intervalNs");
    QTest::addColumn<qint64>("delayNs");
    QTest::addColumn<qint64>("earlyNs");
    QTest::newRow("learned delay taken as is")
        << qint64(5000000) << qint64(150000) << qint64(150000);
    QTest::newRow("never past a tenth of the interval")
        << qint64(1000000) << qint64(150000) << qint64(100000);
    QTest::newRow("never past half a millisecond")
        << qint64(60000000000) << qint64(900000) << qint64(500000);
    QTest::newRow("shortest interval") << qint64(1000) << qint64(150000) << qint64(100);
    QTest::newRow("nothing learned") << qint64(5000000) << qint64(0) << qint64(0);
    QTest::newRow("negative delay") << qint64(5000000) << qint64(-5) << qint64(0);
}

void TestFeatures::timerWakeCompensation()
{
    QFETCH(qint64, intervalNs);
    QFETCH(qint64, delayNs);
    QFETCH(qint64, earlyNs);
    // The cast gives both sides one type: int64_t and qint64 may be different types of the same
    // width, and QCOMPARE does not mix them.
    QCOMPARE(qint64(velmor::wakeCompensationNs(intervalNs, delayNs)), earlyNs);
}

// Feeds the estimator steady, very late and early delays in turn. An eighth of the full 40 ms
// sample would move the estimate by almost 5 ms; the test allows 125000 ns, so a single outlier
// has to be limited before it counts.
void TestFeatures::timerWakeDelayLearning()
{
    // Settles on a steady delay.
    int64_t estimate = 0;
    for (int i = 0; i < 200; ++i)
        estimate = velmor::nextWakeDelayNs(estimate, 150000);
    QVERIFY(std::abs(estimate - 150000) < 1000);
    // A handler held up by a long redraw moves it by an eighth of a millisecond at most, and
    // a tick measured early (as compensated ones may be) never makes it negative.
    QVERIFY(velmor::nextWakeDelayNs(estimate, 40000000) - estimate <= 1000000 / 8);
    estimate = 0;
    for (int i = 0; i < 50; ++i)
        estimate = velmor::nextWakeDelayNs(estimate, -300000);
    QCOMPARE(estimate, int64_t(0));
}

void TestFeatures::liveMonitoringTrimsToMaxPoints()
{
    Connected c;
    // Answers 101 polls, one more than the series may keep, so exactly one point has to go.
    c.peer.on("h\r", pollReply("3", "1.5"), 0, 101);
    c.w.setText("EditInterval", "1");
    c.w.click("ButtonStart");
    // An entry of 1 is raised to 5, the shortest interval the window accepts here.
    QCOMPARE(c.w.timer()->Interval(), 5u);
    // Wait for the first poll that gets no answer, i.e. the 102nd, then stop.
    QTRY_VERIFY_WITH_TIMEOUT(c.peer.received().count("h\r") >= 102, 30000);
    c.w.click("ButtonStop");
    // Stop is clicked while the unanswered poll may still be waiting, and the timer goes off only
    // after that; stopDuringPoll shows the steps.
    QTRY_VERIFY(!c.w.timer()->Enabled());
    QList<double> expected;
    // The polls plotted x = 1 to 101. Trimming to 100 points removes the oldest, x = 1.
    for (int x = 2; x <= 101; ++x)
        expected << x;
    QCOMPARE(xs(c.w.series("Error")), expected);
    QCOMPARE(xs(c.w.series("Output")), expected);
    QCOMPARE(c.w.series("Output").Points().last().y(), 1.5);
}

void TestFeatures::pollFraming_data()
{
    QTest::addColumn<QByteArray>("stray");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QList<QPointF>>("errors");
    QTest::addColumn<QList<QPointF>>("outputs");
    // The x of a point is the number of its poll, starting at 1. Here the lone LF still separates
    // the two values, so both are plotted.
    QTest::newRow("lone LF inside one line")
        << QByteArray() << QList<QByteArray>{"e:12\no:3.5\r\n>\r\n"} << QList<QPointF>{{1, 12}}
        << QList<QPointF>{{1, 3.5}};
    // With a single CR LF the two values stay in one line that begins with "e:". What follows is
    // not a number as a whole, so the error plots as 0 and no output appears.
    QTest::newRow("lines run together")
        << QByteArray() << QList<QByteArray>{"e:12\r\no:3.5\r\n>\r\n"} << QList<QPointF>{{1, 0}}
        << QList<QPointF>{};
    QTest::newRow("nothing plotted, counter advances")
        << QByteArray() << QList<QByteArray>{"x:1\r\r\n>\r\n", pollReply("4", "2")}
        << QList<QPointF>{{2, 4}} << QList<QPointF>{{2, 2}};
    // The first reply ends right after '>', without its line end. Poll 2 then plots nothing, and
    // its reply is left for poll 3, which plots the output 2 at x = 3; the error value that came
    // with it is lost.
    QTest::newRow("bare prompt empties the next reply")
        << QByteArray() << QList<QByteArray>{"e:1\r\r\n>", pollReply("2", "2"), pollReply("3", "3")}
        << QList<QPointF>{{1, 1}} << QList<QPointF>{{3, 2}};
    QTest::newRow("stray bytes: first dropped, rest head the reply")
        << QByteArray("Ae:7\r") << QList<QByteArray>{"o:1\r\r\n>\r\n"} << QList<QPointF>{{1, 7}}
        << QList<QPointF>{{1, 1}};
    // Poll 2 gets no answer but still uses up its number, so the gap shows on the x axis instead
    // of being closed up.
    QTest::newRow("silent controller leaves gaps")
        << QByteArray() << QList<QByteArray>{pollReply("1", "1"), "", pollReply("3", "3")}
        << QList<QPointF>{{1, 1}, {3, 3}} << QList<QPointF>{{1, 1}, {3, 3}};
}

void TestFeatures::pollFraming()
{
    QFETCH(QByteArray, stray);
    QFETCH(QList<QByteArray>, replies);
    Connected c;
    // One rule per reply, each good for one answer, so the polls get them in list order.
    for (const QByteArray &reply : replies)
        c.peer.on("h\r", reply, 0, 1);
    c.w.useFakeClock(60); // a silent poll ends after two passes
    // Far longer than the test runs, so polls come only from tick() below.
    c.w.setText("EditInterval", "100000");
    c.w.click("ButtonStart");
    if (!stray.isEmpty()) {
        c.peer.send(stray);
        // Gives the stray bytes time to reach the port before the first poll looks at it.
        QTest::qWait(50);
    }
    for (int i = 0; i < replies.size(); ++i)
        c.tick();
    QTEST(points(c.w.series("Error")), "errors");
    QTEST(points(c.w.series("Output")), "outputs");
    QVERIFY(c.w.timer()->Enabled());
}

void TestFeatures::stopDuringPoll()
{
    Connected c;
    // The reply takes 50 ms and Stop is clicked after 10, in the middle of the poll.
    c.peer.on("h\r", pollReply("5", "1"), 50);
    c.w.setText("EditInterval", "100000");
    c.w.click("ButtonStart");
    QTimer::singleShot(10, [&] { c.w.click("ButtonStop"); });
    c.tick();
    QCOMPARE(c.w.series("Error").Count(), 1); // that poll still plots
    QVERIFY(c.w.timer()->Enabled());          // and re-arms the timer once more
    c.tick();
    // The second tick carries out the stop and sends no further "h".
    QVERIFY(!c.w.timer()->Enabled());
    QCOMPARE(c.peer.received().count("h\r"), 1);
}

void TestFeatures::closedPortTicksDoNothing()
{
    PtyPeer peer;
    peer.on("l\r", ">\r\n", 0, 1);
    peer.on("h\r", pollReply("9", "9"));
    WindowHarness w;
    w.setText("EditInterval", "100000");
    w.click("ButtonStart");
    // Fires the tick by hand, as the interval is far too long for the timer to do so.
    emit w.timer()->Timer();
    emit w.timer()->Timer();
    QCOMPARE(w.series("Error").Count(), 0);
    QVERIFY(w.timer()->Enabled());
    w.connectTo(peer.path());
    emit w.timer()->Timer();
    // The first point after connecting is at x = 1, so the two ticks on the closed port did not
    // advance the counter either.
    QCOMPARE(points(w.series("Error")), (QList<QPointF>{{1, 9}}));
}

void TestFeatures::stepTestPlotsUntilEnd()
{
    Connected c;
    // Prediv 10 and Step 100 make the command "r10c100ok". The peer answers with the whole stream
    // at once, including an "x:" line that must not be plotted.
    c.peer.on("r10c100ok\r\n", "e:5\r\r\no:1.5\r\r\ne:6\r\r\no:1.7\r\r\nx:1\r\r\nEND\r\n");
    c.w.setText("Prediv", "10");
    c.w.setText("Step", "100");
    c.w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    // Every change of Test's state, whenever the test happens to process events.
    EnabledLog testStates(c.w.get("Test"));
    c.w.click("Test");
    // Test is disabled once for the length of the run and enabled once at its end, with no flicker
    // in between.
    QCOMPARE(testStates.states, (QList<bool>{false, true}));
    QVERIFY(c.w.get("Test")->isEnabled());
    // Both kinds of sample share one counter that starts at 0, so errors land on 0 and 2 and
    // outputs on 1 and 3.
    QCOMPARE(points(c.w.series("Error")), (QList<QPointF>{{0, 5}, {2, 6}}));
    QCOMPARE(points(c.w.series("Output")), (QList<QPointF>{{1, 1.5}, {3, 1.7}}));
    // Raw and trimmed paths: every sample line shows twice.
    QCOMPARE(c.w.consoleLines().count("e:5"), 2);
    QCOMPARE(c.w.consoleLines().count("END"), 2);
}

void TestFeatures::stepTestRegionalSeparator_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QByteArray>("sample");
    QTest::addColumn<double>("value");
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("comma where comma") << german << QByteArray("1,5") << 1.5;
    // A number written with the other locale's separator does not parse, but the sample still
    // counts: it is plotted as 0 and not skipped.
    QTest::newRow("comma where point") << english << QByteArray("1,5") << 0.0;
    QTest::newRow("point where comma") << german << QByteArray("1.5") << 0.0;
    QTest::newRow("point where point") << english << QByteArray("-2.5e1") << -25.0;
}

void TestFeatures::stepTestRegionalSeparator()
{
    QFETCH(QLocale, locale);
    QFETCH(QByteArray, sample);
    QFETCH(double, value);
    // Set before the window is built, so that anything reading the default locale during
    // construction sees it too.
    QLocale::setDefault(locale);
    Connected c;
    c.peer.on("ok\r\n", "o:" + sample + "\r\r\nEND\r\n");
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    c.w.click("Test");
    QCOMPARE(points(c.w.series("Output")), (QList<QPointF>{{0, value}}));
}

void TestFeatures::stepTestRefusedInputs_data()
{
    QTest::addColumn<QString>("prediv");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("message");
    // Both texts are out of range, but only the Prediv message is expected: Prediv is checked
    // first. The last row shows that 200 itself is accepted.
    QTest::newRow("initial texts") << "0"
                                   << "0"
                                   << "Prediv: 1..200!";
    QTest::newRow("prediv 201") << "201"
                                << "5"
                                << "Prediv: 1..200!";
    QTest::newRow("step 1") << "200"
                            << "1" << QString::fromUtf8("Step \xe2\x89\xa5 2!");
}

void TestFeatures::stepTestRefusedInputs()
{
    QFETCH(QString, prediv);
    QFETCH(QString, step);
    QFETCH(QString, message);
    Connected c;
    c.w.get<QCheckBox>("CB_auto_fw_rw")->setChecked(true);
    // A point left from before. The refused click still clears the chart, so the count below has
    // to be 0.
    c.w.series("Error").Add(5, 5);
    c.w.setText("Prediv", prediv);
    c.w.setText("Step", step);
    c.w.click("Test");
    QCOMPARE(c.w.messages, QStringList{message});
    QCOMPARE(c.peer.received(), QByteArray("l\r"));
    QCOMPARE(c.w.series("Error").Count(), 0);
    QVERIFY(c.w.get("Test")->isEnabled());
    // The refused test did not advance the alternation.
    c.peer.on("ok\r\n", "END\r\n");
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "7");
    c.w.click("Test");
    // The first accepted run goes forward. Had the refused click counted as a run, this would be
    // c-7.
    QVERIFY(c.peer.received().endsWith("r1c7ok\r\n"));
}

void TestFeatures::stepTestAlternation()
{
    Connected c;
    c.peer.on("ok\r\n", "END\r\n");
    c.w.setText("Prediv", "10");
    c.w.setText("Step", "100");
    auto *autoBox = c.w.get<QCheckBox>("CB_auto_fw_rw");
    // The signs expected are + - + + + -. Unticked clicks send the positive step, and the ticked
    // pair after them starts with the positive one again.
    const QList<bool> ticked = {true, true, false, false, true, true};
    for (bool on : ticked) {
        autoBox->setChecked(on);
        c.w.click("Test");
    }
    // mid(2) cuts off the "l" and CR sent on connecting.
    QCOMPARE(c.peer.received().mid(2), QByteArray("r10c100ok\r\nr10c-100ok\r\nr10c100ok\r\n"
                                                  "r10c100ok\r\nr10c100ok\r\nr10c-100ok\r\n"));
}

void TestFeatures::stepTestRepeats_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("alternate");
    QTest::addColumn<int>("stopAfter"); // Stop clicked as this run ends; 0 for never
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("one: a test as ever") << 1 << true << 0 << QByteArray("r10c100ok\r\n");
    QTest::newRow("three, alternating")
        << 3 << true << 0 << QByteArray("r10c100ok\r\nr10c-100ok\r\nr10c100ok\r\n");
    QTest::newRow("three, one way")
        << 3 << false << 0 << QByteArray("r10c100ok\r\nr10c100ok\r\nr10c100ok\r\n");
    QTest::newRow("five, stopped in the second")
        << 5 << true << 2 << QByteArray("r10c100ok\r\nr10c-100ok\r\n");
}

void TestFeatures::stepTestRepeats()
{
    QFETCH(int, count);
    QFETCH(bool, alternate);
    QFETCH(int, stopAfter);
    QFETCH(QByteArray, sent);
    Connected c;
    c.peer.on("ok\r\n", "e:5\r\r\no:1.5\r\r\ne:2\r\r\no:1\r\r\ne:0\r\r\no:0\r\r\nEND\r\n");
    c.w.setText("Prediv", "10");
    c.w.setText("Step", "100");
    c.w.get<QCheckBox>("CB_auto_fw_rw")->setChecked(alternate);
    c.w.get<QSpinBox>("SpinRepeats")->setValue(count);
    velmor::TuningDocument &document = c.w.form->Document();
    // The signal comes as a run is stored, before the next one starts, so a Stop clicked here ends
    // the group after that run. A stopAfter of 0 matches no run number.
    QObject::connect(&document, &velmor::TuningDocument::runAdded, [&](int number) {
        if (number == stopAfter)
            c.w.click("ButtonStop");
    });
    c.w.click("Test");
    // One click on Test has sent the whole group by the time it returns.
    QCOMPARE(c.peer.received().mid(2), sent);
    const int made = stopAfter ? stopAfter : count;
    QCOMPARE(document.history().size(), made);
    for (int k = 0; k < made; ++k) {
        const velmor::StepRun &run = document.history().runs()[k].run;
        // A single run carries zeros in all three fields. In a group the index starts at 1, and
        // the count is the number asked for: the group stopped after two runs still says 5.
        QCOMPARE(run.repeatGroup, count > 1 ? 1 : 0);
        QCOMPARE(run.repeatIndex, count > 1 ? k + 1 : 0);
        QCOMPARE(run.repeatCount, count > 1 ? count : 0);
    }
    QVERIFY(c.w.get("Test")->isEnabled());
    // The next click is a group of its own.
    if (count > 1) {
        // Holds after a stopped group as well: the rest of that group is not taken up again.
        c.w.click("Test");
        QCOMPARE(document.history().runs().last().run.repeatGroup, 2);
    }
}

void TestFeatures::stepTestEndMarkers_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("ends");
    // The marker is found across a line break, with the pieces "E" and "ND" joined. It may also
    // sit inside a longer word, as in "SEND", but the case has to match and a line end has to
    // follow.
    QTest::newRow("END split over two lines") << QByteArray("e:1\r\nxE\r\nND\r\n") << true;
    QTest::newRow("SEND") << QByteArray("SEND\r\n") << true;
    QTest::newRow("lower case end") << QByteArray("end\r\n") << false;
    QTest::newRow("END without CR LF") << QByteArray("END") << false;
}

void TestFeatures::stepTestEndMarkers()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, ends);
    Connected c;
    c.peer.on("ok\r\n", stream);
    // The clock moves on by 1000 ms per reading, so a run without a valid marker reaches its
    // deadline of 8000 ms after a few readings and without real waiting.
    c.w.useFakeClock(1000);
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    const uint64_t before = c.w.fakeNow;
    c.w.click("Test");
    // Ended by the marker: a handful of clock readings; by the deadline: more than 8000 ms.
    QCOMPARE(c.w.fakeNow - before > 8000, !ends);
}

void TestFeatures::stepTestKeepsEverySample()
{
    Connected c;
    QByteArray stream;
    for (int i = 0; i < 150; ++i)
        stream += "e:" + QByteArray::number(i) + "\r\r\n";
    c.peer.on("ok\r\n", stream + "END\r\n");
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    c.w.click("Test");
    // A step test does not apply the limit of 100 points that live polling keeps, so all 150
    // samples remain.
    QCOMPARE(c.w.series("Error").Count(), 150);
    // A later poll trims the whole surplus at once.
    c.peer.on("h\r", pollReply("1", "1"));
    c.tick();
    QCOMPARE(c.w.series("Error").Count(), 100);
    // The samples took x = 0 to 149, which leaves the counter at 150. A poll raises it before
    // plotting, hence 151, just as the first live poll lands on 1 and not on 0.
    QCOMPARE(xs(c.w.series("Error")).last(), 151.0);
}

void TestFeatures::stepTestOnClosedPort()
{
    PtyPeer peer;
    peer.on("l\r", ">\r\n", 0, 1);
    peer.on("ok\r\n", "END\r\n");
    WindowHarness w;
    w.useFakeClock(1000);
    w.get<QCheckBox>("CB_auto_fw_rw")->setChecked(true);
    w.setText("Prediv", "3");
    w.setText("Step", "50");
    w.click("Test");
    QVERIFY(w.get("Test")->isEnabled());
    // With nobody to answer, the test runs to its deadline and then enables the button again.
    QVERIFY(w.fakeNow > 8000);
    w.connectTo(peer.path());
    w.click("Test");
    // Nothing from the first click reaches the peer later, but that run did advance the
    // alternation, so this one goes backwards. A refused input, by contrast, does not advance it.
    QCOMPARE(peer.received(), QByteArray("l\rr3c-50ok\r\n"));
}

void TestFeatures::closeDuringTransaction_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("parameter write") << "ButtonSendParams";
    QTest::newRow("live poll") << "poll";
    QTest::newRow("step test") << "Test";
    QTest::newRow("poll inside a parameter write") << "nested";
}

void TestFeatures::closeDuringTransaction()
{
    QFETCH(QString, action);
    PtyPeer peer;
    peer.on("l\r", ">\r\n", 0, 1);
    peer.on("h\r", "e:1\r", 0); // never a whole reply
    // On the heap so that its end can be chosen: the checks below run with the form closed but the
    // harness still alive.
    auto w = std::make_unique<WindowHarness>();
    w->connectTo(peer.path());
    w->setText("Prediv", "1");
    w->setText("Step", "2");
    // Only the nested case lets the timer poll by itself.
    w->setText("EditInterval", action == "nested" ? "5" : "100000");
    w->click("ButtonStart");
    // The nested case waits 300 ms so that the 5 ms timer can start a poll inside the write, whose
    // commands this peer does not acknowledge. The form as context object cancels the call should
    // the form be destroyed first.
    QTimer::singleShot(action == "nested" ? 300 : 50, w->form.get(), [&] { w->form->close(); });
    OwnTime own; // the window thread's time, not the machine's load
    const uint64_t start = own.nowMs();
    if (action == "poll") {
        w->useFakeClock(10); // keeps the poll waiting until the close
        emit w->timer()->Timer();
    } else
        w->click(action == "Test" ? "Test" : "ButtonSendParams");
    QVERIFY2(own.nowMs() - start < 2000, "every wait ends at its next pass after the close");
    QVERIFY(!w->timer()->Enabled());
    const int polls = peer.received().count("h\r");
    // Ten times the shortest interval: a timer still alive after the close would show up as
    // further polls.
    QTest::qWait(50);
    QCOMPARE(peer.received().count("h\r"), polls);
    // Opening the same port again proves that closing the form released it; the harness is
    // destroyed only afterwards, so its destructor cannot be what did it.
    velmor::TBlockSerial other;
    other.Connect(peer.path());
    QCOMPARE(other.LastError, 0);
    w.reset();
}

// Supplies main() with a QApplication, which the widgets need. As the Q_OBJECT class lives in a
// .cpp file, moc's result has to be included after it.
QTEST_MAIN(TestFeatures)
#include "tst_features.moc"
