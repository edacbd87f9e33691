#include "pty_peer.h"
#include "serial/blockserial.h"

#include <QTemporaryFile>
#include <QtTest>
#include <random>
#include <termios.h>

using velmor::TBlockSerial;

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
    return port.WaitingData() >= n;
}

// A writer thread that is joined however the test ends.
struct Writer {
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
    port.Connect(peer.path());
    QVERIFY(port.LastError != 0);
    QVERIFY(port.InstanceActive());
    port.CloseSocket();
    QCOMPARE(port.LastError, 0);
    QVERIFY(!port.InstanceActive());
    port.CloseSocket();
    QCOMPARE(port.LastError, 0);
}

void TestBlockSerial::openIsExclusive()
{
    PtyPeer peer;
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
    tcgetattr(peer.slaveFd(), &tio);
    QVERIFY(tio.c_cflag & CSTOPB);
    QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(!(tio.c_iflag & IXON));
    port.Config(115200, 8, 'N', 0, false, false);
    tcgetattr(peer.slaveFd(), &tio);
    QVERIFY(!(tio.c_cflag & CSTOPB));
}

void TestBlockSerial::sendsExactBytes()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    QByteArray big(100000, 'x');
    port.SendString("p1.50000\r");
    port.SendString(big);
    QCOMPARE(port.LastError, 0);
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
    QCOMPARE(port.WaitingData(), 0);
    QCOMPARE(port.RecvByte(0), uint8_t('b'));
    peer.send("\r\n");
    QCOMPARE(port.RecvString(2000), QByteArray("cde"));
    QCOMPARE(port.RecvByte(10), uint8_t(0));
    QVERIFY(port.LastError != 0);
}

void TestBlockSerial::endlessLineIsCut()
{
    PtyPeer peer;
    TBlockSerial port;
    port.Connect(peer.path());
    const QByteArray flood(TBlockSerial::MaxLineLength + 10, 'z');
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
    const char alphabet[] = {'a', 'b', '>', '\r', '\n', '\r'};
    QByteArray stream;
    while (stream.size() < 300000)
        stream += alphabet[rng() % sizeof alphabet];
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
    QVERIFY(waitForDriver(port, 7));
    peer.hangUp();
    QCOMPARE(port.RecvString(2000), QByteArray());
    QVERIFY(port.LastError != 0);
    QVERIFY(!port.InstanceActive());
    port.SendString("h\r");
    QCOMPARE(port.RecvString(0), QByteArray());
    QCOMPARE(port.RecvByte(0), uint8_t(0));
}

QTEST_GUILESS_MAIN(TestBlockSerial)
#include "tst_blockserial.moc"
