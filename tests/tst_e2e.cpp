/*
 * Runs the simulator as a process of its own and drives the tool's window against the
 * pseudo-terminal it opens. startSim launches it and takes the first line it prints as the port to
 * connect to. The window lives in an inner block, so it is gone before a signal ends the simulator
 * and its exit is checked. The option test needs no window and looks only at output and exit
 * codes.
 */
#include "window_harness.h"

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

// The tool against the simulated controller, through a real pseudo-terminal.
class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test; the expected texts such as 1.00000 need a decimal point whatever the
    // machine's locale.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void tuneTestAndMonitor();
    void linkAndCleanExit();
    void helpListsEveryOption();
};

namespace {

// Returns an empty string if the process does not start or prints nothing, so callers have to
// check the port.
QString startSim(QProcess &sim, const QStringList &args)
{
    sim.start(QStringLiteral(VELMOR_SIM), args);
    if (!sim.waitForStarted(5000))
        return {};
    // One read may bring only part of a line, so this waits until a whole one is there or five
    // seconds pass without data.
    while (!sim.canReadLine() && sim.waitForReadyRead(5000)) {
    }
    return QString::fromLocal8Bit(sim.readLine()).trimmed();
}

} // namespace

void TestEndToEnd::tuneTestAndMonitor()
{
    QProcess sim;
    const QString port = startSim(sim, {"--clock", "steps", "--seed", "3"});
    QVERIFY(port.startsWith("/dev/"));
    {
        WindowHarness w;
        w.connectTo(port);
        QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
        QCOMPARE(w.text("EditP"), QStringLiteral("1.00000"));
        QCOMPARE(w.text("EditM"), QStringLiteral("255.00"));
        QCOMPARE(w.text("EditT"), QStringLiteral("10"));
        QVERIFY(w.get<QRadioButton>("Rb_x4")->isChecked());

        w.setText("EditP", "2.5");
        QElapsedTimer t;
        t.start();
        w.click("ButtonSendParams");
        QVERIFY2(t.elapsed() < 5000, "every command was acknowledged, none waited its deadline");
        w.click("ButtonConnect");
        // Emptied so that 2.50000 can only come from the controller's listing.
        w.setText("EditP", "");
        w.connectTo(port);
        QCOMPARE(w.text("EditP"), QStringLiteral("2.50000"));

        w.setText("EditP", "1");
        w.click("ButtonSendParams");
        w.setText("Prediv", "5");
        w.setText("Step", "100");
        t.restart();
        w.click("Test");
        QVERIFY2(t.elapsed() < 8000, "the test ended with END");
        const int samples = 1000 / 5;
        QCOMPARE(w.series("Error").Count(), samples);
        QCOMPARE(w.series("Output").Count(), samples);
        const QPointF first = w.series("Error").Points().first();
        QCOMPARE(first.x(), 0.0);
        QVERIFY(first.y() > 0 && first.y() <= 100);
        QVERIFY(qAbs(w.series("Error").Points().last().y()) <= 2);

        w.setText("EditInterval", "20");
        w.click("ButtonStart");
        // Start has to drop the step test's 200 points, or this would hold at once. The first x
        // below shows it too: monitoring counts from 1, the step test from 0.
        QTRY_VERIFY(w.series("Error").Count() >= 3);
        w.click("ButtonStop");
        QCOMPARE(w.series("Error").Count(), w.series("Output").Count());
        QCOMPARE(w.series("Error").Points().first().x(), 1.0);
    }
    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(5000));
    // A process killed by SIGTERM's default action would report a crash, so the simulator must
    // catch it and exit by itself.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

void TestEndToEnd::linkAndCleanExit()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("servo");
    QProcess sim;
    const QString port = startSim(sim, {"--link", link, "--framing", "crlf"});
    QCOMPARE(QFileInfo(link).symLinkTarget(), port);
    {
        // Plain CR LF framing: the listing runs together into one line, and only the first
        // key that matches the whole text receives a value.
        WindowHarness w;
        w.useFakeClock(1000);
        w.connectTo(link);
        QVERIFY(w.text("EditP").startsWith("1.00000(I)ntegral gain = "));
        QCOMPARE(w.text("EditI"), QString());
    }
    ::kill(pid_t(sim.processId()), SIGINT);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    // exists() follows the link and is false for a dangling one, so isSymLink() is needed to show
    // that the link itself is gone.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

void TestEndToEnd::helpListsEveryOption()
{
    QProcess sim;
    sim.start(QStringLiteral(VELMOR_SIM), {"--help"});
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    const QByteArray help = sim.readAllStandardOutput();
    for (const char *option : {"--link", "--framing", "--speed", "--seed", "--noise", "--help"})
        QVERIFY2(help.contains(option), option);
    sim.start(QStringLiteral(VELMOR_SIM), {"--speed", "fast"});
    QVERIFY(sim.waitForFinished(5000));
    // A value that is not a number is refused with exit code 2, unlike the 0 of --help.
    QCOMPARE(sim.exitCode(), 2);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
