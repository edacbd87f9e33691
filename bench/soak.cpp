// Long run against the simulated controller: live polling at 5 ms and a step test every 10 s.
// Prints RSS and open descriptors as it goes and judges them at the end:
//   velmor-soak PATH-TO-velmor-sim [SECONDS]
// Exit 1 when RSS grew more than 5 MB after the first minute, descriptors grew, or a test
// stopped producing samples.

#include "app/form1.h"
#include "charts/chart.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

template <class T> T *control(TForm1 &form, const char *name)
{
    return form.findChild<T *>(QLatin1String(name));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmor-soak PATH-TO-velmor-sim [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
    QProcess sim;
    sim.start(QString::fromLocal8Bit(argv[1]), {});
    if (!sim.waitForReadyRead(5000))
        return 2;
    const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();

    TForm1 form;
    // Its runs are thrown away at the end: no question to answer.
    form.SetSaveQuestion([](QWidget *, const QString &) { return TForm1::SaveChoice::Discard; });
    form.show();
    control<QComboBox>(form, "ComboPort")->setEditText(port);
    control<QPushButton>(form, "ButtonConnect")->click();
    if (control<QPushButton>(form, "ButtonConnect")->text() != QLatin1String("Disconnect"))
        return 2;
    control<QLineEdit>(form, "EditInterval")->setText("5");
    control<QLineEdit>(form, "Prediv")->setText("1");
    control<QLineEdit>(form, "Step")->setText("100");
    control<QPushButton>(form, "ButtonStart")->click();

    long rssAtMinute = -1, rssMax = 0;
    int fdsAtStart = openDescriptors(), fdsMax = fdsAtStart;
    int tests = 0, emptyTests = 0;
    QElapsedTimer clock;
    clock.start();
    std::printf("%8s %10s %6s %6s\n", "seconds", "rss_kib", "fds", "tests");
    QTimer every10s;
    QObject::connect(&every10s, &QTimer::timeout, [&] {
        const long rss = rssKiB();
        const int fds = openDescriptors();
        const qint64 at = clock.elapsed() / 1000;
        if (at >= 60 && rssAtMinute < 0)
            rssAtMinute = rss;
        if (rssAtMinute >= 0)
            rssMax = std::max(rssMax, rss);
        fdsMax = std::max(fdsMax, fds);
        std::printf("%8lld %10ld %6d %6d\n", at, rss, fds, tests);
        std::fflush(stdout);
        if (at >= seconds) {
            app.quit();
            return;
        }
        ++tests;
        control<QPushButton>(form, "Test")->click();
        // The next poll clears the test's points; it must have plotted some.
        if (control<TChart>(form, "Error")->Series().Count() == 0)
            ++emptyTests;
        control<QPushButton>(form, "ButtonStart")->click();
    });
    every10s.start(10000);
    app.exec();
    form.close();
    sim.terminate();
    sim.waitForFinished(3000);

    const long growth = rssAtMinute < 0 ? 0 : rssMax - rssAtMinute;
    std::printf("summary seconds=%d tests=%d empty_tests=%d rss_at_1min_kib=%ld "
                "rss_max_after_kib=%ld growth_kib=%ld fds_start=%d fds_max=%d\n",
                seconds, tests, emptyTests, rssAtMinute, rssMax, growth, fdsAtStart, fdsMax);
    return growth > 5 * 1024 || fdsMax > fdsAtStart || emptyTests > 0 ? 1 : 0;
}
