// Every transaction against a controller that misbehaves in every way we know of: no crash,
// the window keeps running its events, the port state stays true, memory stays bounded, and
// the wire is as expected afterwards.
//
// Times are the window thread's own (OwnTime): the stall limit and the transactions' deadlines
// hold however busy the machine is with other work.

#include "window_harness.h"

#include <atomic>
#include <cmath>
#include <random>
#include <sys/ioctl.h>
#include <thread>

namespace {

const QByteArray Listing = "(P)roportional gain = 1.25\r\r\n(I)ntegral gain = 0.01\r\r\n"
                           "(D)erivative gain = 4\r\r\nFF(0) = 0.5\r\r\nFF(1) = 0.25\r\r\n"
                           "Dead(b)and = 3\r\r\n(M)ax output = 200.00\r\r\n"
                           "Max (F)ault error = 900\r\r\n(X)PC cmd multiplier = 2\r\r\n"
                           "(T)icks per servo cycle = 10\r\r\nE(n)coder mode = 1\r\r\n>\r\n";
const QByteArray Ack = ">\r\r\n";
const QByteArray PollReply = "e:5\r\r\no:1.5\r\r\n>\r\n";
const QByteArray StepStream = "e:5\r\r\no:1.5\r\r\ne:4\r\r\no:1.25\r\r\nEND\r\n";

QByteArray garbage()
{
    std::mt19937 rng(7);
    QByteArray bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += char(rng() % 256);
    return bytes + QByteArray("\0\xff\xfe\r\n", 5);
}

/// Measures the longest gap between two runs of the event loop, in the thread's own time.
struct StallWatch {
    QTimer timer;
    OwnTime &clock;
    uint64_t since;
    uint64_t worst = 0;
    explicit StallWatch(OwnTime &own) : clock(own), since(own.nowMs())
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const uint64_t now = clock.nowMs();
            worst = std::max(worst, now - since);
            since = now;
        });
        timer.start(5);
    }
};

/// Bytes waiting in the terminal's input queue.
int queued(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

/// One byte every 50 ms, never a line end, until stopped.
struct Trickle {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Trickle(PtyPeer &peer)
        : thread([&peer, this] {
              while (!stop) {
                  peer.send("~");
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~Trickle()
    {
        stop = true;
        thread.join();
    }
};

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void transactionUnderFault_data();
    void transactionUnderFault();
};

void TestFaults::transactionUnderFault_data()
{
    QTest::addColumn<QString>("transaction");
    QTest::addColumn<QString>("fault");
    for (const char *transaction : {"read-back", "write", "poll", "step"})
        for (const char *fault :
             {"unplug", "silent", "trickle", "10 MB line", "garbage", "twice", "stray bytes"})
            QTest::addRow("%s, %s", transaction, fault) << transaction << fault;
}

void TestFaults::transactionUnderFault()
{
    QFETCH(QString, transaction);
    QFETCH(QString, fault);
    const QByteArray trigger = transaction == "read-back" ? "l\r"
                               : transaction == "write"   ? "\r"
                               : transaction == "poll"    ? "h\r"
                                                          : "ok\r\n";
    const QByteArray normal = transaction == "read-back" ? Listing
                              : transaction == "write"   ? Ack
                              : transaction == "poll"    ? PollReply
                                                         : StepStream;
    const bool connectFirst = transaction != "read-back";
    auto peer = std::make_unique<PtyPeer>();
    if (connectFirst)
        peer->on("l\r", Listing, 0, 1);
    OwnTime own;
    const velmor::MonotonicClock ownClock = [&own] { return own.nowMs(); };
    WindowHarness w;
    w.form->SetClock(ownClock);
    w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    if (connectFirst) {
        w.connectTo(peer->path());
        QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
    }
    w.setText("Prediv", "1");
    w.setText("Step", "100");
    w.setText("EditInterval", "100000");
    w.click("ButtonStart");

    // The faulty answer to the first trigger; later ones are answered normally.
    if (fault == "unplug") {
        peer->on(trigger, normal.left(normal.size() / 2), 0, 1);
        QTimer::singleShot(100, [&] { peer->hangUp(); });
    } else if (fault == "silent") {
        peer->on(trigger, QByteArray(), 0, 1);
        // Deadlines pass in a few receives instead of seconds.
        w.useFakeClock(transaction == "step" ? 2000 : transaction == "read-back" ? 700 : 400);
    } else if (fault == "10 MB line") {
        peer->on(trigger, QByteArray(10 * 1024 * 1024, 'z') + "\r\n" + normal, 0, 1);
    } else if (fault == "garbage") {
        peer->on(trigger, garbage() + normal, 0, 1);
    } else if (fault == "twice") {
        peer->on(trigger, normal + normal, 0, 1);
    } else if (fault == "stray bytes") {
        const QByteArray stray = "stray\r\nbytes\x01";
        peer->send(stray);
        // Before the transaction: in the tool's input queue.
        QTRY_VERIFY(queued(peer->slaveFd()) >= stray.size());
    }
    peer->on(trigger, normal);
    peer->on("h\r", PollReply);

    std::unique_ptr<Trickle> trickle;
    if (fault == "trickle")
        trickle = std::make_unique<Trickle>(*peer);
    StallWatch stall(own);
    if (transaction == "read-back")
        w.connectTo(peer->path());
    else if (transaction == "write")
        w.click("ButtonSendParams");
    else if (transaction == "poll")
        emit w.timer()->Timer();
    else
        w.click("Test");
    trickle.reset();
    w.form->SetClock(ownClock);

    QVERIFY2(stall.worst < 1000, qPrintable(QStringLiteral("stalled %1 ms").arg(stall.worst)));
    auto *memo = w.get<QPlainTextEdit>("MemoRaw");
    QVERIFY(memo->document()->blockCount() <= velmor::MaxConsoleLines + 1);
    QVERIFY(memo->document()->characterCount() < 4 * 1024 * 1024);
    const QString caption = w.get<QPushButton>("ButtonConnect")->text();

    if (fault == "unplug") {
        // Noticed within a second.
        QVERIFY(waitOwn(
            own,
            [&] { return w.get<QPushButton>("ButtonConnect")->text() == QLatin1String("Connect"); },
            1000));
        QVERIFY(w.consoleLines().contains(QStringLiteral("Disconnected")));
        // Back again: a new device connects and answers as it should.
        peer = std::make_unique<PtyPeer>();
        peer->on("l\r", Listing, 0, 1);
        peer->on("h\r", PollReply);
        w.connectTo(peer->path());
        QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
        QCOMPARE(w.text("EditM"), QStringLiteral("200.00"));
    } else {
        QCOMPARE(caption, QStringLiteral("Disconnect"));
        // A reply that came early (twice) lets the tool finish before the peer has read its
        // last command.
        const auto commands = [](const QByteArray &sent) {
            return sent.mid(sent.indexOf("p")).count('\r');
        };
        if (transaction == "write") {
            QVERIFY(peer->waitUntil([&](const QByteArray &sent) { return commands(sent) >= 11; }));
            QCOMPARE(commands(peer->received()), 11);
        }
        if (transaction == "step")
            QVERIFY(peer->waitUntil(
                [](const QByteArray &sent) { return sent.contains("r1c100ok\r\n"); }));
    }
    // The wire afterwards: polls go out and are plotted again. Leftovers of a reply that came
    // twice or late run into the next replies as received lines do, so this may take a few.
    QVERIFY(w.series("Error").Count() <= 100000);
    auto lastOutput = [&] {
        const auto points = w.series("Output").Points();
        return points.isEmpty() ? std::nan("") : points.last().y();
    };
    w.series("Output").Clear();
    for (int i = 0; i < 40 && lastOutput() != 1.5; ++i)
        emit w.timer()->Timer();
    QVERIFY(peer->received().contains("h\r"));
    QCOMPARE(lastOutput(), 1.5);
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
