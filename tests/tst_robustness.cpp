// Times are the window thread's own (OwnTime): a machine busy with other work does not stretch
// them.

#include "window_harness.h"

#include <QTemporaryDir>
#include <atomic>
#include <thread>

namespace {

// A complete answer to the poll command "h": value lines end in CR CR LF, and the closing '>'
// prompt lets the poll finish before its deadline.
QByteArray pollReply(const QByteArray &e, const QByteArray &o)
{
    return "e:" + e + "\r\r\no:" + o + "\r\r\n>\r\n";
}

// The tests look for values from this listing in the boxes: 1.25 in EditP, 10 in EditT, 900 in
// EditF, and encoder mode 1 as Rb_x4. Change them together.
const QByteArray FullListing = "(P)roportional gain = 1.25\r\r\n(I)ntegral gain = 0.01\r\r\n"
                               "(D)erivative gain = 4\r\r\nFF(0) = 0.5\r\r\nFF(1) = 0.25\r\r\n"
                               "Dead(b)and = 3\r\r\n(M)ax output = 200.00\r\r\n"
                               "Max (F)ault error = 900\r\r\n(X)PC cmd multiplier = 2\r\r\n"
                               "(T)icks per servo cycle = 10\r\r\nE(n)coder mode = 1\r\r\n>\r\n";

/// Sends one byte every intervalMs, never a line end, until stopped.
struct Trickle {
    // Declared before `thread` because members are initialised in this order: the flag must be
    // false before the new thread reads it. It is atomic since two threads use it.
    std::atomic<bool> stop{false};
    std::thread thread;
    // The peer is captured by reference and used from the second thread, so it must be declared
    // before the Trickle and so outlive it.
    Trickle(PtyPeer &peer, int intervalMs)
        : thread([&peer, intervalMs, this] {
              while (!stop) {
                  peer.send("x");
                  std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
              }
          })
    {
    }
    ~Trickle()
    {
        // The flag must be set before the join, or the loop would not end. Without the join,
        // destroying a running std::thread terminates the program.
        stop = true;
        thread.join();
    }
};

} // namespace

class TestRobustness : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void pollTickSkippedWhileTestWaits();
    void pollsResumeOnlyAfterReadBack();
    void unplugNoticedWhileIdle();
    void lostPortEndsTheWait();
    void reconnectAtTheSameLinkPath();
    void tricklingPeerEndsAtDeadline_data();
    void tricklingPeerEndsAtDeadline();
    void notANumberBoxes();
    void consoleCutsLongLines();
    void consoleKeepsNewestLines();
};

void TestRobustness::pollTickSkippedWhileTestWaits()
{
    Connected c;
    // The test streams for a while; polls every 5 ms would eat its lines, END included.
    c.peer.on("r1c2ok\r\n", "e:1\r\r\no:2\r\r\n", 0, 1);
    // Fires while the click on Test further down is still waiting, so END arrives only if that
    // wait lets timers run.
    QTimer::singleShot(150, [&] { c.peer.send("e:3\r\r\no:4\r\r\nEND\r\n"); });
    // A poll that slipped in during the test would bring 9s into the series and break the exact
    // points below.
    c.peer.on("h\r", pollReply("9", "9"));
    c.w.setText("EditInterval", "5");
    c.w.click("ButtonStart");
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    OwnTime own;
    const uint64_t start = own.nowMs();
    c.w.click("Test");
    QVERIFY2(own.nowMs() - start < 4000, "the test ended by its END, not its deadline");
    // A snapshot taken as the click returns; the last check compares the later count of "h" with
    // it.
    const QByteArray sent = c.peer.received();
    const qsizetype test = sent.indexOf("r1c2ok\r\n");
    QVERIFY(test >= 0);
    // x counts e and o lines together: e:1 at 0, o:2 at 1, e:3 at 2, o:4 at 3. A lost or extra
    // line would shift the points.
    QCOMPARE(c.w.series("Error").Points(), (QVector<QPointF>{{0, 1}, {2, 3}}));
    QCOMPARE(c.w.series("Output").Points(), (QVector<QPointF>{{1, 2}, {3, 4}}));
    // Polling goes on after the test.
    QTRY_VERIFY(c.peer.received().count("h\r") > sent.count("h\r"));
}

void TestRobustness::pollsResumeOnlyAfterReadBack()
{
    PtyPeer peer;
    peer.on("l\r", FullListing, 150, 1);
    peer.on("h\r", pollReply("1", "1"));
    WindowHarness w;
    // Polling is started before connecting, at 5 ms, so that ticks fall due while the listing is
    // still on its way.
    w.setText("EditInterval", "5");
    w.click("ButtonStart");
    w.connectTo(peer.path());
    // No "h" cut the listing: the boxes hold the controller's values.
    QVERIFY(peer.received().startsWith("l\r"));
    QCOMPARE(peer.received().indexOf("h\r"), -1);
    QCOMPARE(w.text("EditP"), QStringLiteral("1.25"));
    QCOMPARE(w.text("EditT"), QStringLiteral("10"));
    QVERIFY(w.get<QRadioButton>("Rb_x4")->isChecked());
    QTRY_VERIFY(peer.received().contains("h\r"));
}

void TestRobustness::unplugNoticedWhileIdle()
{
    Connected c;
    auto *button = c.w.get<QPushButton>("ButtonConnect");
    QVERIFY(button->palette().color(QPalette::ButtonText) == QColor(0, 128, 0));
    c.peer.hangUp();
    OwnTime own;
    // The window has to notice the loss by itself, within one second and with no click or poll to
    // prompt it.
    QVERIFY(waitOwn(own, [&] { return button->text() == QLatin1String("Connect"); }, 1000));
    QVERIFY(button->palette().color(QPalette::ButtonText) != QColor(0, 128, 0));
    QCOMPARE(c.w.consoleLines().last(), QStringLiteral("Disconnected"));
    // Nothing touches the closed port: the next click connects again.
    c.w.click("ButtonConnect");
    // The peer is gone, so this second attempt leads to exactly one message.
    QCOMPARE(c.w.messages.size(), 1);
}

void TestRobustness::lostPortEndsTheWait()
{
    Connected c;
    c.peer.on("ok\r\n", "e:1\r\r\n", 0, 1);
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    // The loss comes in the middle of the wait: one sample has arrived, END has not. That sample
    // must stay in the series.
    QTimer::singleShot(200, [&] { c.peer.hangUp(); });
    OwnTime own;
    const uint64_t start = own.nowMs();
    c.w.click("Test");
    QVERIFY2(own.nowMs() - start < 4000, "the test ended at the loss, not at its 8 s deadline");
    QCOMPARE(c.w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Connect"));
    QCOMPARE(c.w.series("Error").Count(), 1);
}

void TestRobustness::reconnectAtTheSameLinkPath()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyVelmor");
    // Held by pointer so that the peer can be destroyed in mid-test while the window lives on.
    auto first = std::make_unique<PtyPeer>();
    // This first peer answers with a bare prompt, so the 900 checked at the end can only come from
    // the second one.
    first->on("l\r", ">\r\n");
    QVERIFY(QFile::link(first->path(), link));
    WindowHarness w;
    w.connectTo(link);
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
    first.reset(); // unplugged
    OwnTime own;
    QVERIFY(waitOwn(
        own, [&] { return w.get<QPushButton>("ButtonConnect")->text() == QLatin1String("Connect"); },
        1000));
    PtyPeer second; // plugged in again, same name
    second.on("l\r", FullListing);
    // QFile::link does not replace an existing name, so the old link has to go first.
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(second.path(), link));
    w.click("ButtonConnect");
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
    QCOMPARE(w.text("EditF"), QStringLiteral("900"));
}

void TestRobustness::tricklingPeerEndsAtDeadline_data()
{
    QTest::addColumn<QString>("transaction");
    QTest::addColumn<int>("deadlineMs");
    QTest::newRow("poll") << "poll" << 100;
    QTest::newRow("settings read-back") << "read-back" << 2000;
}

void TestRobustness::tricklingPeerEndsAtDeadline()
{
    QFETCH(QString, transaction);
    QFETCH(int, deadlineMs);
    PtyPeer peer;
    WindowHarness w;
    if (transaction == "poll") {
        peer.on("l\r", ">\r\n", 0, 1);
        w.connectTo(peer.path());
        // An interval of 100 s keeps the poll timer quiet, so the one poll measured is the one
        // emitted by hand below.
        w.setText("EditInterval", "100000");
        w.click("ButtonStart");
    }
    // Garbage without a line end, one byte every 20 ms: before, each receive waited as long
    // as bytes kept coming.
    Trickle trickle(peer, 20);
    OwnTime own;
    uint64_t stallMs = 0;
    uint64_t lastTick = own.nowMs();
    // Ticks every 5 ms as long as events are handled. The longest gap between two ticks is the
    // time the window was frozen.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const uint64_t now = own.nowMs();
        stallMs = std::max(stallMs, now - lastTick);
        lastTick = now;
    });
    watch.start(5);
    const uint64_t start = own.nowMs();
    if (transaction == "poll")
        emit w.timer()->Timer();
    else
        w.connectTo(peer.path());
    const uint64_t took = own.nowMs() - start;
    // 300 ms are allowed on top of the deadline, so a poll may take up to 400 ms and a read-back
    // up to 2300 ms.
    QVERIFY2(took < uint64_t(deadlineMs) + 300, qPrintable(QString::number(took)));
    QVERIFY2(stallMs < 200, qPrintable(QString::number(stallMs)));
    // The partial line stays buffered: completed later, it reaches the next receive.
    if (transaction == "poll") {
        QCOMPARE(w.series("Error").Count(), 0);
        QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
    }
}

void TestRobustness::notANumberBoxes()
{
    Connected c;
    c.peer.on("\r", ">\r\r\n");
    c.w.setText("EditP", "abc");
    // 1e300 fits a double but is still refused, while 1e3 is accepted further down, so the size
    // counts as well as the form.
    c.w.setText("EditI", "1e300");
    c.w.setText("EditD", "0.5");
    c.w.setText("EditX", "12 ");
    c.w.setText("EditM", "");
    // Marked means that the background differs from the default palette's.
    auto marked = [&](const char *name) {
        return c.w.get<QLineEdit>(name)->palette().color(QPalette::Base) !=
               QPalette().color(QPalette::Base);
    };
    QVERIFY(marked("EditP"));
    QVERIFY(marked("EditI"));
    QVERIFY(marked("EditX"));
    QVERIFY(!marked("EditD"));
    QVERIFY(!marked("EditM"));
    c.w.setText("EditI", "1e3");
    QVERIFY(!marked("EditI"));
    c.w.setText("EditI", "1e300");
    c.w.click("ButtonSendParams");
    // The three refused boxes share one console line. The empty EditM is neither marked nor named
    // in it.
    QCOMPARE(c.w.consoleLines().filter("is not a number"),
             QStringList{"P: 'abc' is not a number, sent 0; I: '1e300' is not a number, sent 0; "
                         "PC cmd multiplier: '12 ' is not a number, sent 0"});
    // On the wire they keep their defaults.
    QVERIFY(c.peer.received().startsWith("l\rp0.00000\ri0.00000\rd0.50000\r"));
    QVERIFY(c.peer.received().contains("\rx0\r"));
}

void TestRobustness::consoleCutsLongLines()
{
    Connected c;
    c.w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    // 204800 bytes make three pieces of 65536 and a rest of 8192, hence the three cut lines
    // expected below.
    const QByteArray longLine(200 * 1024, 'z');
    c.peer.on("h\r", longLine + "\r\n" + pollReply("1", "1"));
    c.w.setText("EditInterval", "100000");
    c.w.click("ButtonStart");
    // The poll ends at its reply's prompt, not at its 100 ms: on a busy machine 200 KB take
    // longer through the terminal.
    c.w.form->SetClock([] { return uint64_t(0); });
    emit c.w.timer()->Timer();
    const QStringList lines = c.w.consoleLines();
    // Handed out in 64 KiB pieces (the protocol keeps them whole), each shown cut.
    QCOMPARE(lines.filter(QStringLiteral("\u2026 (65536 bytes)")).size(), 3);
    for (const QString &line : lines)
        QVERIFY(line.size() <= velmor::MaxConsoleLineBytes + 20);
    // The pieces run into "e:1" as received lines do; "o:1" is still its own line.
    QCOMPARE(c.w.series("Output").Count(), 1);
}

void TestRobustness::consoleKeepsNewestLines()
{
    Connected c;
    c.w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    // Each sample shows twice: raw and trimmed.
    QByteArray stream;
    // 60000 samples shown twice make 120000 console lines. The size check below needs this to be
    // at least MaxConsoleLines.
    const int samples = 60000;
    for (int i = 0; i < samples; ++i)
        stream += "e:" + QByteArray::number(i) + "\r\r\n";
    c.peer.on("ok\r\n", stream + "END\r\n");
    c.w.setText("Prediv", "1");
    c.w.setText("Step", "2");
    c.w.click("Test");
    const QStringList lines = c.w.consoleLines();
    QCOMPARE(lines.size(), velmor::MaxConsoleLines);
    QCOMPARE(lines.mid(lines.size() - 6),
             (QStringList{"e:59998", "e:59998", "e:59999", "e:59999", "END", "END"}));
    // The limit applies to the console alone: the series keeps all 60000 samples.
    QCOMPARE(c.w.series("Error").Count(), samples);
    // The console goes on normally afterwards, and Clear empties it.
    c.w.click("Clear_consol");
    QCOMPARE(c.w.get<QPlainTextEdit>("MemoRaw")->toPlainText(), QString());
    c.w.click("ButtonConnect");
    QCOMPARE(c.w.consoleLines(), QStringList{"Disconnected"});
}

// These tests drive real widgets, so they need the full application object and not the guiless
// one.
QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
