// Session file figures: appending to a small and a large session, opening large sessions,
// and the peak memory of opening a very large one (in a process of its own).
//
//   velmor-session-bench [--skip-big] [--appends N] [--big-loads N]

#include "session/session_file.h"
#include "session/session_format.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <time.h>
#include <unistd.h>

using namespace velmor;

namespace {

// Builds a finished run in memory. Both callbacks get every index from 0 to samples - 1, so error
// and output end up equally long and entry k of one belongs to entry k of the other.
StepRun runOf(size_t samples, const std::function<int32_t(size_t)> &error,
              const std::function<double(size_t)> &output)
{
    StepRun run;
    run.step = 2000;
    run.prediv = 1;
    run.ended = RunEnd::End;
    run.paramsWritten = true;
    run.startedAt = QDateTime::currentDateTimeUtc();
    for (const char *p : {"p=1.5", "i=0.01", "d=16", "ff0=0", "ff1=0.25", "deadband=3",
                          "max-output=255", "max-fault=100000"}) {
        // "p=1.5" splits into the name "p" and the text "1.5". The lookup result is dereferenced
        // unchecked, so every name in this list must be one that paramByName knows.
        const QString text = QLatin1String(p);
        run.params.set(*paramByName(text.section('=', 0, 0)), text.section('=', 1));
    }
    // Reserving first avoids repeated regrowth and copying, which matters for the run of 10
    // million samples.
    run.error.reserve(samples);
    run.output.reserve(samples);
    for (size_t k = 0; k < samples; ++k) {
        run.error.push_back(error(k));
        run.output.push_back(output(k));
    }
    return run;
}

// A realistic response: decaying oscillation around the step, outputs with decimals.
StepRun realisticRun(size_t samples)
{
    // Both curves shrink by a factor of e every 300 samples. Rounding before the division by 10
    // leaves one decimal: at k = 20 the output is round(1143.69) / 10 = 114.4, while the error
    // 1641.97 is cut to 1641.
    return runOf(
        samples, [](size_t k) { return int32_t(2000 * std::exp(-double(k) / 300) * std::cos(double(k) / 40)); },
        [](size_t k) { return std::round(2550 * std::exp(-double(k) / 300) * std::sin(double(k) / 40)) / 10; });
}

// A file of `count` copies of one run, numbered 1..count, written without the cost of a
// history of that size.
qint64 writeSession(const QString &path, const StepRun &run, int count)
{
    // The run is serialised once, in a history of its own; the copies are then made as plain text.
    RunHistory one;
    one.setServoRateHz(1000);
    one.add(run);
    const QByteArray text = sessionToJson(one);
    const qsizetype headerEnd = text.indexOf('\n') + 1;
    // The splice depends on the serialised text ending in exactly these 12 bytes, with the number
    // as the last key of the run. If sessionToJson changes its key order or line layout, this has
    // to change with it.
    const QByteArray suffix = "\"number\":1}\n";
    // Drops the header line and the old ending, then reopens the number key, so that copy 37 ends
    // in "number":37} and is otherwise identical to the rest.
    const QByteArray body = text.mid(headerEnd, text.size() - headerEnd - suffix.size()) +
                            "\"number\":";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(text.left(headerEnd));
    for (int n = 1; n <= count; ++n)
        file.write(body + QByteArray::number(n) + "}\n");
    // On disk before timing starts: an append's fdatasync would otherwise write it out.
    file.flush();
    ::fsync(file.handle());
    return file.size();
}

// Unrelated to bench::Spread: this one carries no count, and its spread function does not filter
// NaN.
struct Spread {
    double min = 0, median = 0, max = 0;
};

// The list must not be empty, because front and back are read unconditionally; main ensures this
// with at least one append or load and by stopping when timeLoads returns nothing. For an even
// count the upper middle value is taken: of 30 values, the 16th smallest.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

QString figures(const Spread &s)
{
    return QStringLiteral("min %1  median %2  max %3")
        .arg(s.min, 0, 'f', 2)
        .arg(s.median, 0, 'f', 2)
        .arg(s.max, 0, 'f', 2);
}

// VmHWM is the highest resident size since the process started, so it never falls after memory is
// freed. A line with 1572864 kB gives 1536.
double peakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A /proc file reports size 0, yet readAll still returns its whole text.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

// Counts all threads since the process started, so a single piece of work is measured as the
// difference between two calls.
double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Opens path `times` times; seconds each, wall clock and CPU (the machine may be shared).
std::vector<double> timeLoads(const QString &path, int times, int *runs,
                              std::vector<double> &cpu)
{
    std::vector<double> seconds;
    for (int k = 0; k < times; ++k) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuSeconds();
        // The loaded history is destroyed at the end of each pass, after both clocks were read, so
        // freeing it is not part of the figures.
        const auto loaded = loadSession(path);
        seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
        cpu.push_back(cpuSeconds() - cpuStart);
        if (const QString *error = std::get_if<QString>(&loaded)) {
            std::fprintf(stderr, "load failed: %s\n", qPrintable(*error));
            // An empty result signals failure even if earlier loads succeeded; cpu may then still
            // hold their entries.
            return {};
        }
        *runs = std::get<RunHistory>(loaded).size();
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);

    // The child that opens the very large file: its peak memory is its own.
    if (args.size() == 3 && args[1] == QLatin1String("--load-rss")) {
        // Wall time starts just before the load, while the CPU figure below covers the process
        // from its start, including Qt's setup.
        QElapsedTimer wall;
        wall.start();
        const auto loaded = loadSession(args[2]);
        const double seconds = cpuSeconds();
        const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
        if (const QString *error = std::get_if<QString>(&loaded)) {
            out << "load failed: " << *error << '\n';
            return 1;
        }
        // The parent splits this line at spaces and reads the fields by position: runs, CPU
        // seconds, wall seconds, peak MiB. Order and count must match the parsing at the end of
        // main.
        out << std::get<RunHistory>(loaded).size() << ' ' << seconds << ' ' << wallSeconds << ' '
            << peakRssMiB() << '\n';
        return 0;
    }
    const bool skipBig = args.contains(QStringLiteral("--skip-big"));
    // The default holds when the option is absent or has no value after it. Text that is not a
    // number converts to 0 and is raised to 1, so the list of timings is never empty.
    int appends = 30;
    if (const qsizetype at = args.indexOf(QStringLiteral("--appends")); at > 0 && at + 1 < args.size())
        appends = std::max(1, args[at + 1].toInt());
    int bigLoads = 3;
    if (const qsizetype at = args.indexOf(QStringLiteral("--big-loads")); at > 0 && at + 1 < args.size())
        bigLoads = std::max(1, args[at + 1].toInt());

    // The directory and what is left in it are removed when main returns, on the error paths too.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const StepRun small = realisticRun(2000);

    out << "Appending a 2,000-sample run (ms per append, " << appends << " appends):\n";
    // The two sizes show whether the cost of an append grows with the file it is added to.
    for (int existing : {10, 10'000}) {
        const QString path = dir.filePath(QStringLiteral("append-%1.json").arg(existing));
        const qint64 size = writeSession(path, small, existing);
        std::vector<double> ms;
        for (int k = 0; k < appends; ++k) {
            QElapsedTimer timer;
            timer.start();
            // Every append goes to the same file, so with the default count the small one grows
            // from 10 to 40 runs; the size printed is the one before the first append.
            const auto result = appendRun(path, small, 1000);
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            if (!std::holds_alternative<int>(result)) {
                out << "append failed: " << std::get<QString>(result) << '\n';
                return 1;
            }
        }
        out << QStringLiteral("  %1 runs (%2 MB): ").arg(existing, 6).arg(double(size) / 1e6, 0, 'f', 1)
            << figures(spread(ms)) << "   goal <= 50\n";
        out.flush();
        QFile::remove(path);
    }

    struct OpenCase {
        const char *caption;
        int runs;
        size_t samples;
        double goal;
    };
    for (const OpenCase &c : {OpenCase{"10,000 runs x 2,000 samples", 10'000, 2000, 3.0},
                              OpenCase{"500 runs, about 45 MB", 500, 17'700, 1.0}}) {
        const QString path = dir.filePath(QStringLiteral("open.json"));
        const qint64 size = writeSession(path, realisticRun(c.samples), c.runs);
        // Receives the run count of the last load, printed so that a load keeping fewer runs than
        // were written shows up.
        int runs = 0;
        std::vector<double> cpu;
        const std::vector<double> s = timeLoads(path, 5, &runs, cpu);
        if (s.empty())
            return 1;
        out << "Opening " << c.caption << QStringLiteral(" (%1 MB, %2 runs kept) s: ")
                                              .arg(double(size) / 1e6, 0, 'f', 1)
                                              .arg(runs)
            << figures(spread(s)) << "   goal <= " << c.goal << "\n      CPU s: "
            << figures(spread(cpu)) << '\n';
        out.flush();
        // Both cases use the same path, and removing the file limits the disk space needed at one
        // time.
        QFile::remove(path);
    }

    if (skipBig) {
        out << "Very large file: skipped (--skip-big)\n";
        return 0;
    }
    // 12 runs of 10 million samples each of error and output, one digit each: 480 MB.
    const QString big = dir.filePath(QStringLiteral("big.json"));
    const qint64 size = writeSession(
        big,
        runOf(10'000'000, [](size_t k) { return int32_t(k % 10); },
              [](size_t k) { return double((k * 3) % 10); }),
        12);
    // Each load in a process of its own, so that each peak is that load's.
    std::vector<double> cpu, wall, rss;
    QByteArray runs;
    for (int k = 0; k < bigLoads; ++k) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--load-rss"), big});
        // Waits without limit, since the default of 30 seconds could cut off a slow load.
        child.waitForFinished(-1);
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        // Guards the indexing below; a child that never started leaves empty output, which splits
        // into a single field.
        if (fields.size() != 4) {
            out << "Very large file: the loading process failed\n";
            return 1;
        }
        runs = fields[0];
        cpu.push_back(fields[1].toDouble());
        wall.push_back(fields[2].toDouble());
        rss.push_back(fields[3].toDouble());
    }
    out << QStringLiteral("Opening 12 runs x 10 M samples (%1 MB, %2 runs kept, %3 loads):\n")
               .arg(double(size) / 1e6, 0, 'f', 1)
               .arg(QString::fromLatin1(runs))
               .arg(bigLoads)
        << "      s: " << figures(spread(wall)) << "\n  CPU s: " << figures(spread(cpu))
        << "\n  peak RSS MiB: " << figures(spread(rss)) << "   goal <= 1536\n";
    return 0;
}
