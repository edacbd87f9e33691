// Prints throughput figures of the tool against a pseudo-terminal peer. Without arguments it
// runs every scenario in a child process of its own, so that each peak memory figure
// belongs to one run.

#include "app/form1.h"
#include "pty_peer.h"
#include "serial/blockserial.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Samples framed as a controller frames them: CR CR LF after each line, then END.
QByteArray sampleStream(int lines)
{
    QByteArray out;
    out.reserve(lines * 12);
    for (int i = 0; i < lines; ++i) {
        if (i % 2 == 0)
            out += "e:" + QByteArray::number(i % 2000 - 1000) + "\r\r\n";
        else
            out += "o:" + QByteArray::number((i % 500) / 10.0, 'f', 1) + "\r\r\n";
    }
    return out + "END\r\n";
}

template <class T> T *control(TForm1 &form, const char *name)
{
    return form.findChild<T *>(QLatin1String(name));
}

void connectForm(TForm1 &form, PtyPeer &peer)
{
    peer.on("l\r", ">\r\n", 0, 1);
    control<QComboBox>(form, "ComboPort")->setEditText(peer.path());
    control<QPushButton>(form, "ButtonConnect")->click();
}

int streamScenario(int lines, bool logAll)
{
    PtyPeer peer;
    const QByteArray stream = sampleStream(lines);
    peer.on("ok\r\n", stream, 0, 1);
    TForm1 form;
    form.show();
    connectForm(form, peer);
    control<QLineEdit>(form, "Prediv")->setText("1");
    control<QLineEdit>(form, "Step")->setText("2");
    control<QCheckBox>(form, "CB_LogAll")->setChecked(logAll);
    QElapsedTimer t;
    t.start();
    control<QPushButton>(form, "Test")->click();
    const double seconds = t.nsecsElapsed() / 1e9;
    const int plotted = control<TChart>(form, "Error")->Series().Count() +
                        control<TChart>(form, "Output")->Series().Count();
    std::printf(
        "stream lines=%d logall=%d plotted=%d seconds=%.4f lines_per_s=%.0f peak_rss_kib=%ld\n",
        lines, int(logAll), plotted, seconds, lines / seconds, peakRssKiB());
    return plotted == lines ? 0 : 1;
}

int baselineScenario(int lines)
{
    PtyPeer peer;
    const QByteArray stream = sampleStream(lines);
    const int fd = ::open(peer.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    QElapsedTimer t;
    t.start();
    std::thread writer([&] { peer.send(stream); });
    QByteArray got;
    char buf[65536];
    while (!got.endsWith("END\r\n")) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    writer.join();
    ::close(fd);
    std::printf("baseline lines=%d seconds=%.4f lines_per_s=%.0f peak_rss_kib=%ld\n", lines,
                seconds, lines / seconds, peakRssKiB());
    return got == stream ? 0 : 1;
}

int pollScenario(int seconds)
{
    const QByteArray reply = "e:12\r\r\no:3.5\r\r\n>\r\n";
    // Reply time of one poll on its own, without the tool's timer.
    double replyMs = 0;
    {
        PtyPeer peer;
        peer.on("h\r", reply);
        velmor::TBlockSerial port;
        port.Connect(peer.path());
        const int rounds = 200;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < rounds; ++i) {
            port.SendString("h\r");
            while (port.RecvString(1000) != ">") {
            }
        }
        replyMs = t.nsecsElapsed() / 1e6 / rounds;
    }
    PtyPeer peer;
    peer.on("h\r", reply);
    TForm1 form;
    form.show();
    connectForm(form, peer);
    control<QLineEdit>(form, "EditInterval")->setText("5");
    QElapsedTimer t;
    t.start();
    control<QPushButton>(form, "ButtonStart")->click();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    control<QPushButton>(form, "ButtonStop")->click();
    const double elapsed = t.nsecsElapsed() / 1e9;
    const int polls = int(peer.received().count("h\r"));
    const double ideal = 1000.0 / (5.0 + replyMs);
    std::printf("poll seconds=%.2f polls=%d polls_per_s=%.1f reply_ms=%.3f ideal_per_s=%.1f "
                "ratio=%.3f points=%d peak_rss_kib=%ld\n",
                elapsed, polls, polls / elapsed, replyMs, ideal, polls / elapsed / ideal,
                control<TChart>(form, "Error")->Series().Count(), peakRssKiB());
    return 0;
}

int runAll(const QString &self)
{
    struct Run {
        QStringList args;
    };
    const QList<Run> runs = {
        {{"baseline", "5000"}},   {{"stream", "5000"}},    {{"baseline", "10000"}},
        {{"stream", "10000"}},    {{"baseline", "20000"}}, {{"stream", "20000"}},
        {{"baseline", "100000"}}, {{"stream", "100000"}},  {{"stream", "20000", "logall"}},
        {{"poll", "3"}},
    };
    int failures = 0;
    QMap<QString, double> baseline; // lines -> lines per second of the plain read loop
    const QRegularExpression figure(QStringLiteral("^(\\w+) lines=(\\d+).* lines_per_s=(\\d+)"));
    for (const Run &run : runs) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(self, QStringList{"--scenario"} + run.args);
        child.waitForFinished(120000);
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        std::printf("%s", qPrintable(out));
        const auto m = figure.match(out);
        if (m.hasMatch() && m.captured(1) == QLatin1String("baseline"))
            baseline[m.captured(2)] = m.captured(3).toDouble();
        else if (m.hasMatch() && baseline.contains(m.captured(2)))
            std::printf(" ratio_to_baseline=%.3f",
                        m.captured(3).toDouble() / baseline[m.captured(2)]);
        std::printf("\n");
        std::fflush(stdout);
        failures += child.exitCode() != 0;
    }
    return failures;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3 || QByteArray(argv[1]) != "--scenario") {
        QCoreApplication app(argc, argv);
        return runAll(QCoreApplication::applicationFilePath());
    }
    QApplication app(argc, argv);
    const QByteArray scenario = argv[2];
    const int n = argc > 3 ? std::atoi(argv[3]) : 0;
    if (scenario == "stream")
        return streamScenario(n, argc > 4 && QByteArray(argv[4]) == "logall");
    if (scenario == "baseline")
        return baselineScenario(n);
    if (scenario == "poll")
        return pollScenario(n);
    return 2;
}
