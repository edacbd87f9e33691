/*
 * Tests the serial port class against a real pseudo-terminal, and its line cutting also on a bare
 * LineBuffer. Most port tests create a PtyPeer, connect a TBlockSerial to its path, let the peer
 * send or record bytes, and compare both what the port returns and LastError. LastError matters as
 * much as the bytes, because an empty result can be an empty line or a failed receive. Where the
 * peer has to send while the port is already receiving, a Writer thread does it.
 */
#include "pty_peer.h"
#include "own_time.h"
#include "serial/blockserial.h"
#include "serial/linebuffer.h"

#include <QTemporaryFile>
#include <QtTest>
#include <atomic>
#include <random>
#include <termios.h>

using velmor::TBlockSerial;

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills a table,
// and the slot of the same name without the ending runs once per row.
class TestBlockSerial : public QObject {
    Q_OBJECT

private slots:
    void connectAndClose();
    void openIsExclusive();
    void refusesWhatIsNotATerminal_data();
    void refusesWhatIsNotATerminal();
    void notOpen();
    void configRates_data();
    void configRates();
    void configRefusals_data();
    void configRefusals();
    void configStopBits();
    void sendsExactBytes();
    void linesAreCutAtCrLf();
    void partialLineWaitsForItsEnd();
    void silenceNotTotalTime();
    void bareMarkerStaysBuffered();
    void strayBytesAndRecvByte();
    void endlessLineIsCut();
    void randomStreamReassembles();
    void hangUpClosesThePort();
    void trickleEndsAtMaxWait();
    void probeLeavesThePortAlone();
    void lineBufferCuts_data();
    void lineBufferCuts();
};

namespace {

// Waits until the driver holds at least n bytes, so a following receive does not race
// the pty's delivery.
bool waitForDriver(TBlockSerial &port, int n)
{
    QElapsedTimer t;
    t.start();
    while (port.WaitingData() < n && t.elapsed() < 5000)
        QThread::msleep(1);
    // Asked afresh after the loop, so running out of the 5 seconds gives false and fails the
    // caller's QVERIFY there, not in a later comparison.
    return port.WaitingData() >= n;
}

// A writer thread that is joined however the test ends.
struct Writer {
    // Destroying a thread that is still joinable would terminate the program. A Writer has to be
    // declared after everything its function captures by reference, so that it is joined before
    // those objects go.
    std::thread thread;
    template <class F> explicit Writer(F f) : thread(std::move(f)) {}
    ~Writer() { thread.join(); }
};

} // namespace

void TestBlockSerial::connectAndClose()
{
    PtyPeer peer;
    TBlockSerial port;
    QVERIFY(!port.InstanceActive());
    port.Connect(peer.path());
    QCOMPARE(port.LastError, 0);
    QVERIFY(port.InstanceActive());
    // A second Connect on an open port must report an error and still leave the first connection
    // open.
    port.Connect(peer.path());
    QVERIFY(port.LastError != 0);
    QVERIFY(port.InstanceActive());
    port.CloseSocket();
    QCOMPARE(port.LastError, 0);
    QVERIFY(!port.InstanceActive());
    // Closing a closed port is no error.
    port.CloseSocket();
    QCOMPARE(port.LastError, 0);
}

void TestBlockSerial::openIsExclusive()
{
    PtyPeer peer;
    // Both ports live in one process, so the exclusion has to hold between two opens and not just
    // between two programs.
    TBlockSerial first, second;
    first.Connect(peer.path());
    QCOMPARE(first.LastError, 0);
    second.Connect(peer.path());
    QVERIFY(second.LastError != 0);
    QVERIFY(!second.InstanceActive());
    first.CloseSocket();
    second.Connect(peer.path());
    QCOMPARE(second.LastError, 0);
}

void TestBlockSerial::refusesWhatIsNotATerminal_data()
{
    QTest::addColumn<QString>("path");
    // This one can be opened but is no terminal; the next row fails because there is nothing to
    // open.
    QTest::newRow("null device") << "/dev/null";
    QTest::newRow("missing") << "/nonexistent/tty";
    QTest::newRow("empty name") << "";
}

void TestBlockSerial::refusesWhatIsNotATerminal()
{
    QFETCH(QString, path);
    TBlockSerial port;
    port.Connect(path);
    QVERIFY(port.LastError != 0);
    QVERIFY(!port.InstanceActive());
    // A failed open must leave nothing to configure.
    port.Config(9600, 8, 'N', 0, false, false);
    QVERIFY(port.LastError != 0);
}

void TestBlockSerial::notOpen()
{
    // A regular file can be written, so its size shows whether SendString() let bytes through
    // after the refused Connect: it has to stay 0.
    QTemporaryFile file;
    QVERIFY(file.open());
    TBlockSerial port;
    port.Connect(file.fileName());
    QVERIFY(port.LastError != 0);
    port.SendString("h\r");
    QCOMPARE(file.size(), 0);
    QCOMPARE(port.RecvString(1000), QByteArray());
    QVERIFY(port.LastError != 0);
    QCOMPARE(port.RecvByte(1000), uint8_t(0));
    QVERIFY(port.LastError != 0);
    QCOMPARE(port.WaitingData(), 0);
}

void TestBlockSerial::configRates_data()
{
    QTest::addColumn<int>("baud");
    // Each of these rates has its own termios constant on Linux. A pseudo-terminal has no real
    // line speed, so the rows test whether the rate is accepted, not the timing.
    for (int baud : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
                     921600, 1000000, 2000000, 4000000})
        QTest::newRow(qPrintable(QString::number(baud))) << baud;
}

void TestBlockSerial::configRates()
{
    QFETCH(int, baud);
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    port.Config(baud, 8, 'n', 0, false, false);
    QCOMPARE(port.LastError, 0);
}

void TestBlockSerial::configRefusals_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<char>("parity");
    QTest::addColumn<bool>("ok");
    QTest::newRow("odd, 7 bits") << 9600 << 7 << 'O' << true;
    QTest::newRow("even lower case") << 9600 << 8 << 'e' << true;
    // 12345 has no termios constant, so it must be refused and not rounded to a neighbour.
    QTest::newRow("unknown rate") << 12345 << 8 << 'N' << false;
    QTest::newRow("negative rate") << -9600 << 8 << 'N' << false;
    QTest::newRow("9 data bits") << 9600 << 9 << 'N' << false;
    QTest::newRow("unknown parity") << 9600 << 8 << 'X' << false;
}

void TestBlockSerial::configRefusals()
{
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(char, parity);
    QFETCH(bool, ok);
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    port.Config(baud, dataBits, parity, 0, false, false);
    QCOMPARE(port.LastError == 0, ok);
    // A refused setting is an error of the call only; the port stays open.
    QVERIFY(port.InstanceActive());
}

void TestBlockSerial::configStopBits()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    termios tio{};
    port.Config(9600, 8, 'N', 2, false, false);
    QCOMPARE(port.LastError, 0);
    // Line settings belong to the terminal and not to a descriptor, so the peer's own slave handle
    // sees what the port has set.
    tcgetattr(peer.slaveFd(), &tio);
    QVERIFY(tio.c_cflag & CSTOPB);
    QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(!(tio.c_iflag & IXON));
    // Run on the same port while CSTOPB is still set: this call has to clear the bit, not just
    // leave it out.
    port.Config(115200, 8, 'N', 0, false, false);
    tcgetattr(peer.slaveFd(), &tio);
    QVERIFY(!(tio.c_cflag & CSTOPB));
}

void TestBlockSerial::sendsExactBytes()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    // Far more than a pseudo-terminal takes in one write, so SendString() has to carry on after
    // partial writes while the peer's thread drains the other side.
    QByteArray big(100000, 'x');
    port.SendString("p1.50000\r");
    port.SendString(big);
    QCOMPARE(port.LastError, 0);
    // The last bytes may still be on their way when SendString() returns; comparing before they
    // arrive would fail by chance.
    QVERIFY(peer.waitForReceived(QByteArray(100000, 'x')));
    QCOMPARE(peer.received(), "p1.50000\r" + big);
}

void TestBlockSerial::linesAreCutAtCrLf()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    peer.send("a\rb\nc\r\n\r\nnext\r\n");
    QCOMPARE(port.RecvString(2000), QByteArray("a\rb\nc"));
    QCOMPARE(port.LastError, 0);
    // Whole lines already buffered come out at once, even with no time to wait.
    QCOMPARE(port.RecvString(0), QByteArray());
    // No error together with an empty result means an empty line was received, here the second CR
    // LF in a row. A timeout also returns nothing but sets LastError.
    QCOMPARE(port.LastError, 0);
    QCOMPARE(port.RecvString(0), QByteArray("next"));
}

void TestBlockSerial::partialLineWaitsForItsEnd()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    peer.send("abc");
    QVERIFY(waitForDriver(port, 3));
    QCOMPARE(port.RecvString(20), QByteArray());
    QVERIFY(port.LastError != 0);
    peer.send("def\r");
    // The CR alone does not end the line. Whether "def\r" arrives within the 20 ms or later, the
    // result is empty, so this check does not depend on timing.
    QCOMPARE(port.RecvString(20), QByteArray());
    peer.send("\n");
    QCOMPARE(port.RecvString(2000), QByteArray("abcdef"));
}

void TestBlockSerial::silenceNotTotalTime()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    // Bytes trickle in with gaps shorter than the timeout: the receive keeps waiting.
    Writer writer([&] {
        // CR and LF come in separate pieces, so the line is complete only with the fourth, about
        // 160 ms after the start.
        for (const char *piece : {"o:", "1.", "5\r", "\n"}) {
            QThread::msleep(40);
            peer.send(piece);
        }
    });
    const QByteArray line = port.RecvString(1000);
    QCOMPARE(line, QByteArray("o:1.5"));
}

void TestBlockSerial::bareMarkerStaysBuffered()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    peer.send("e:1\r\n>");
    QCOMPARE(port.RecvString(2000), QByteArray("e:1"));
    // The ">" has no line end, so this receive times out without dropping it, and it then heads
    // the next line.
    QCOMPARE(port.RecvString(20), QByteArray());
    peer.send("e:2\r\n");
    QCOMPARE(port.RecvString(2000), QByteArray(">e:2"));
}

void TestBlockSerial::strayBytesAndRecvByte()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    peer.send("abcde");
    QVERIFY(waitForDriver(port, 5));
    QCOMPARE(port.WaitingData(), 5);
    QCOMPARE(port.RecvByte(0), uint8_t('a'));
    QCOMPARE(port.LastError, 0);
    // The first RecvByte() has emptied the driver, and WaitingData() counts only what the driver
    // holds: 0, although "bcde" is still to be handed out.
    QCOMPARE(port.WaitingData(), 0);
    QCOMPARE(port.RecvByte(0), uint8_t('b'));
    peer.send("\r\n");
    QCOMPARE(port.RecvString(2000), QByteArray("cde"));
    // A received zero byte would look the same as this result; only LastError tells them apart.
    QCOMPARE(port.RecvByte(10), uint8_t(0));
    QVERIFY(port.LastError != 0);
}

void TestBlockSerial::endlessLineIsCut()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    const QByteArray flood(TBlockSerial::MaxLineLength + 10, 'z');
    // Sent from a second thread because send() returns only when everything is written, which may
    // need the port to be reading already.
    Writer writer([&] { peer.send(flood + "\r\n"); });
    const QByteArray first = port.RecvString(2000);
    QCOMPARE(first.size(), TBlockSerial::MaxLineLength);
    QCOMPARE(port.RecvString(2000), QByteArray(10, 'z'));
}

void TestBlockSerial::randomStreamReassembles()
{
    // Lines split across reads, CRs at chunk ends, lone CRs and LFs: every byte comes out
    // once and in order.
    std::mt19937 rng(42);
    // CR stands here twice, so a CR LF starts at about one position in 18 (2/6 x 1/6) and lines
    // stay short. They must stay below the length limit: a cut line would get a CR LF below that
    // the stream never had.
    const char alphabet[] = {'a', 'b', '>', '\r', '\n', '\r'};
    QByteArray stream;
    while (stream.size() < 300000)
        stream += alphabet[rng() % sizeof alphabet];
    // Completes the last line, so that the rebuilt stream can reach the full size.
    stream += "\r\n";
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    Writer writer([&] {
        for (qsizetype at = 0; at < stream.size(); at += 7001)
            peer.send(stream.mid(at, 7001));
    });
    QByteArray rebuilt;
    while (rebuilt.size() < stream.size()) {
        const QByteArray line = port.RecvString(2000);
        // Empty lines are frequent in this stream and come without an error; only an error ends
        // the loop early.
        if (line.isEmpty() && port.LastError != 0)
            break;
        rebuilt += line + "\r\n";
    }
    QCOMPARE(rebuilt.size(), stream.size());
    QVERIFY(rebuilt == stream);
}

void TestBlockSerial::hangUpClosesThePort()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    peer.send("partial");
    // Makes sure the seven bytes are with the driver before the hang-up, so the next receive meets
    // both unread data and a closed line.
    QVERIFY(waitForDriver(port, 7));
    peer.hangUp();
    QCOMPARE(port.RecvString(2000), QByteArray());
    QVERIFY(port.LastError != 0);
    QVERIFY(!port.InstanceActive());
    port.SendString("h\r");
    // Once the port has closed itself, neither receive hands out the seven bytes that came before
    // the hang-up.
    QCOMPARE(port.RecvString(0), QByteArray());
    QCOMPARE(port.RecvByte(0), uint8_t(0));
}

// The tests defined below this line run as well: they are found through the class's meta-object,
// not by their place in the file.
QTEST_GUILESS_MAIN(TestBlockSerial)
void TestBlockSerial::trickleEndsAtMaxWait()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    std::atomic<bool> stop{false};
    Writer writer([&] {
        while (!stop) {
            peer.send("x");
            QThread::msleep(10);
        }
    });
    QElapsedTimer t;
    t.start();
    OwnTime own; // the upper bound in the thread's own time: a loaded machine does not stretch it
    const uint64_t ownStart = own.nowMs();
    // Bytes keep coming, so silence never reaches 200 ms; the total wait is what ends it.
    QCOMPARE(port.RecvString(200, 150), QByteArray());
    const qint64 took = t.elapsed();
    const uint64_t ownTook = own.nowMs() - ownStart;
    stop = true;
    // The lower bound is wall time, 10 ms under the 150 ms asked for to leave room for coarse
    // timers.
    QVERIFY2(took >= 140 && ownTook < 1000, qPrintable(QString::number(took)));
    QCOMPARE(port.LastError, ETIMEDOUT);
    // The partial line stays buffered and heads the line that completes it.
    peer.send("\r\n");
    // About 15 bytes arrive in 150 ms, but the exact number varies, so only the first two are
    // compared.
    QVERIFY(port.RecvString(1000).startsWith("xx"));
}

void TestBlockSerial::probeLeavesThePortAlone()
{
    PtyPeer peer;
    termios before{};
    QCOMPARE(tcgetattr(peer.slaveFd(), &before), 0);
    // The peer starts the line raw. Canonical mode, echo and 1200 baud differ from that, so a
    // probe that configured the port would show in the comparisons below.
    before.c_lflag |= ICANON | ECHO;
    cfsetspeed(&before, B1200);
    QCOMPARE(tcsetattr(peer.slaveFd(), TCSANOW, &before), 0);
    QCOMPARE(velmor::probePort(peer.path()), 0);
    termios after{};
    QCOMPARE(tcgetattr(peer.slaveFd(), &after), 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(cfgetospeed(&after), speed_t(B1200));
    QCOMPARE(peer.received(), QByteArray());
    // A port held by another program is not offered.
    TBlockSerial holder;
    holder.Connect(peer.path());
    QCOMPARE(velmor::probePort(peer.path()), EBUSY);
    QCOMPARE(velmor::probePort(QStringLiteral("/nonexistent/tty")), ENOENT);
}

void TestBlockSerial::lineBufferCuts_data()
{
    using velmor::LineBuffer;
    const qsizetype max = LineBuffer::MaxLineLength;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("left");
    // Fed byte by byte, so the CR and LF of the pair arrive in separate appends; the "d" after
    // them is the one byte left.
    QTest::newRow("CR LF ends a line, lone CR and LF do not")
        << QByteArray("a\rb\nc\r\nd") << 1 << QList<QByteArray>{"a\rb\nc"} << 1;
    QTest::newRow("CR at the end waits for its LF") << QByteArray("ab\r") << 3
                                                   << QList<QByteArray>{} << 3;
    // The CR LF does not count towards the limit, and no empty line may follow the full one.
    QTest::newRow("line of exactly the limit is whole")
        << (QByteArray(max, 'z') + "\r\n") << 1000 << QList<QByteArray>{QByteArray(max, 'z')}
        << 0;
    // The CR is byte number max. Cutting there would put it into the line and leave a lone LF
    // behind.
    QTest::newRow("CR LF right after the cut stays one line end")
        << (QByteArray(max - 1, 'z') + "\r\nq") << 7
        << QList<QByteArray>{QByteArray(max - 1, 'z')} << 1;
    // Without a line end, 2 * max + 5 bytes give two full lines, and the last 5 wait for more.
    QTest::newRow("endless line in pieces")
        << QByteArray(2 * max + 5, 'z') << 4096
        << QList<QByteArray>{QByteArray(max, 'z'), QByteArray(max, 'z')} << 5;
    QTest::newRow("CR LF one past the cut")
        << (QByteArray(max + 1, 'z') + "\r\n") << 65537
        << QList<QByteArray>{QByteArray(max, 'z'), "z"} << 0;
}

void TestBlockSerial::lineBufferCuts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, chunk);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, left);
    velmor::LineBuffer buffer;
    QList<QByteArray> out;
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        buffer.append(bytes.mid(at, chunk));
        // Emptied after each piece, as one piece can complete several lines and the cuts must not
        // depend on how the bytes were split.
        while (auto line = buffer.takeLine())
            out << *line;
    }
    QCOMPARE(out, lines);
    QCOMPARE(int(buffer.size()), left);
}

#include "tst_blockserial.moc"
