/*
 * Checks runReplyWait against a scripted peer and a fake clock, so deadlines are tested to the
 * millisecond with no real waiting. Script supplies the callbacks: a receive hands out the next
 * line and moves the clock on by its cost, and the counters show how many passes the wait made.
 * Data rows pick a rule by index, so both rules arrays must keep the order settings, parameter,
 * poll, test.
 */
#include "serial/replywait.h"

#include <QtTest>

using namespace velmor;

namespace {

// Receives return scripted lines; each receive advances the fake clock by its cost.
struct Script {
    struct Step {
        QByteArray line;
        uint64_t costMs;
    };
    QList<Step> steps;
    // markers() subtracts this 1000 to get the elapsed time; change both together.
    uint64_t now = 1000;
    int receives = 0;
    int pumps = 0;
    QList<QByteArray> handed;

    // The callbacks capture `this`, so the Script must stay in place and outlive the returned io.
    ReplyWaitIo io(bool perLine = false)
    {
        ReplyWaitIo io;
        io.pump = [this] {
            ++pumps;
            return true;
        };
        io.receive = [this](int) {
            // Past the last step the peer is silent at 10 ms a pass. Without a cost the clock
            // would stand still and a wait for its deadline would not end.
            const Step step = receives < steps.size() ? steps[receives] : Step{QByteArray(), 10};
            ++receives;
            now += step.costMs;
            return step.line;
        };
        io.now = [this] { return now; };
        if (perLine)
            io.onLine = [this](const QByteArray &line) { handed.append(line); };
        return io;
    }
};

} // namespace

class TestReplyWait : public QObject {
    Q_OBJECT

private slots:
    void deadlineBoundaries_data();
    void deadlineBoundaries();
    void markerInLastPassCounts();
    void markers_data();
    void markers();
    void stepTestFormSkipsEmptyLines();
    void pumpFalseEndsTheWait();
    void clockWrapIsUnsigned();
};

void TestReplyWait::deadlineBoundaries_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<uint64_t>("cost");
    QTest::addColumn<int>("passes");
    // Silent peer: each pass costs `cost` ms.
    QTest::newRow("settings stops at exactly 2000") << 0 << uint64_t(1000) << 2;
    QTest::newRow("settings runs on at 1999") << 0 << uint64_t(1999) << 2;
    // 500 + 500 is exactly 1000 and the wait still goes on to a third pass, while the settings
    // rule stops at equality.
    QTest::newRow("parameter runs one more at exactly 1000") << 1 << uint64_t(500) << 3;
    QTest::newRow("poll runs one more at exactly 100") << 2 << uint64_t(50) << 3;
    QTest::newRow("poll stops past 100") << 2 << uint64_t(101) << 1;
    QTest::newRow("test runs one more at exactly 8000") << 3 << uint64_t(4000) << 3;
}

void TestReplyWait::deadlineBoundaries()
{
    QFETCH(int, which);
    QFETCH(uint64_t, cost);
    QFETCH(int, passes);
    const ReplyWaitRule rules[] = {SettingsWait, ParameterWait, PollWait, TestWait};
    Script s;
    // Ten steps exceed the three passes a row expects at most, so the default cost stays out of
    // the sums.
    for (int i = 0; i < 10; ++i)
        s.steps.append({QByteArray(), cost});
    runReplyWait(rules[which], s.io(which == 3));
    QCOMPARE(s.receives, passes);
    QCOMPARE(s.pumps, passes);
}

void TestReplyWait::markerInLastPassCounts()
{
    Script s;
    // 1200 ms have passed when the prompt arrives, beyond the 1000 ms limit, yet its bytes must be
    // in the result.
    s.steps = {{"a", 600}, {">\r", 600}};
    QCOMPARE(runReplyWait(ParameterWait, s.io()), QByteArray("a>\r"));
    QCOMPARE(s.receives, 2);
}

void TestReplyWait::markers_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("receives"); // 0: the deadline ended it
    QTest::newRow("'>' CR CR LF acknowledges") << 1 << QList<QByteArray>{"x", ">\r"} << 2;
    QTest::newRow("'>' CR LF does not acknowledge") << 1 << QList<QByteArray>{">", "", ""} << 0;
    QTest::newRow("prompt inside a line") << 0 << QList<QByteArray>{"a\rb\r>"} << 1;
    QTest::newRow("END split over two lines") << 3 << QList<QByteArray>{"xE", "ND"} << 2;
    QTest::newRow("end in lower case") << 3 << QList<QByteArray>{"end"} << 0;
    QTest::newRow("SEND") << 3 << QList<QByteArray>{"SEND"} << 1;
}

void TestReplyWait::markers()
{
    QFETCH(int, which);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, receives);
    const ReplyWaitRule rules[] = {SettingsWait, ParameterWait, PollWait, TestWait};
    Script s;
    for (const QByteArray &line : lines)
        s.steps.append({line, 1});
    runReplyWait(rules[which], s.io(which == 3));
    if (receives > 0)
        QCOMPARE(s.receives, receives);
    else
        QVERIFY(s.now - 1000 >= rules[which].deadlineMs);
}

void TestReplyWait::stepTestFormSkipsEmptyLines()
{
    Script s;
    // The empty line must not reach onLine, and the line after END must stay unread.
    s.steps = {{"e:5", 1}, {"", 1}, {"o:1.5", 1}, {"END", 1}, {"e:9", 1}};
    const QByteArray buffer = runReplyWait(TestWait, s.io(true));
    QCOMPARE(buffer, QByteArray("e:5o:1.5END"));
    QCOMPARE(s.handed, (QList<QByteArray>{"e:5", "o:1.5", "END"}));
}

void TestReplyWait::pumpFalseEndsTheWait()
{
    Script s;
    ReplyWaitIo io = s.io();
    io.pump = [] { return false; };
    QCOMPARE(runReplyWait(SettingsWait, io), QByteArray());
    QCOMPARE(s.receives, 0);
}

void TestReplyWait::clockWrapIsUnsigned()
{
    Script s;
    // The first receive wraps the clock to 9. Unsigned subtraction still gives 60 ms, within 100,
    // so a second pass runs and ends the wait at 120 ms.
    s.now = UINT64_MAX - 50;
    s.steps = {{"", 60}, {"", 60}};
    runReplyWait(PollWait, s.io());
    QCOMPARE(s.receives, 2);
}

QTEST_GUILESS_MAIN(TestReplyWait)
#include "tst_replywait.moc"
