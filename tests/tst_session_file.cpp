/*
 * Exercises the session file code end to end on real files: appending runs, loading, merging
 * saves, checking output paths, and exporting CSV summaries. Small helpers build predictable runs
 * and unpack the variant that loading returns, so that a test can compare run numbers or a refusal
 * message directly. Two tests fork child processes to show that appends survive competition and
 * SIGKILL. The table-driven tests take their rows from a matching _data slot, where an empty
 * reason means that the input must be accepted. Tests that touch the disk work in a temporary
 * folder of their own and share no state.
 */
#include "session/file_targets.h"
#include "session/repeat_summary.h"
#include "session/run_export.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/session_save.h"

#include <QBuffer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmor;

namespace {

// Builds a run purely from its arguments, so two calls with the same step and sample count give
// equal runs. Tests rely on this to compare samples after a reload, or whole files byte for byte.
// Errors climb from -500 to 499 and then start over; outputs cycle through 0, 0.5 up to 3.0. With
// 5 samples the errors are -500 to -496.
StepRun runOf(int32_t step, size_t samples)
{
    StepRun run;
    run.step = step;
    run.prediv = 2;
    run.ended = RunEnd::End;
    run.paramsWritten = true;
    run.params.set(SettingKey::P, QStringLiteral("1.5"));
    for (size_t k = 0; k < samples; ++k) {
        run.error.push_back(int32_t(k % 1000) - 500);
        run.output.push_back(double(k % 7) * 0.5);
    }
    return run;
}

// A file that cannot be opened and an empty file both come back as an empty array, so a comparison
// proves something only when the expected bytes are not empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QFile is destroyed on return, which flushes and closes it, so the caller can open the path
// again straight away.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives the error message, or an empty string when a history was loaded. Tests use isEmpty() on it
// as the success check and pass the same text to QVERIFY2 as the failure message.
QString refusal(const std::variant<RunHistory, QString> &result)
{
    const QString *message = std::get_if<QString>(&result);
    return message ? *message : QString();
}

// Lists run numbers in the order the history holds them, so comparing with a range also checks the
// order. A refused load gives an empty list, just like a session without runs.
QList<int> numbers(const std::variant<RunHistory, QString> &result)
{
    QList<int> out;
    if (const RunHistory *history = std::get_if<RunHistory>(&result))
        for (const RunRecord &r : history->runs())
            out << r.number;
    return out;
}

// Both ends are included, and an end below the start gives an empty list: range(1, 0) is what
// killedWriter expects from a file that holds no complete run yet.
QList<int> range(int from, int to)
{
    QList<int> out;
    for (int k = from; k <= to; ++k)
        out << k;
    return out;
}

// A one-run format 2 file with one piece of its run line replaced.
QByteArray oneRunWith(const QByteArray &from, const QByteArray &to)
{
    // The text to replace must match what sessionToJson writes, without spaces around the colon.
    // Every occurrence is replaced, and a pattern that does not occur leaves the file valid.
    // Passing "" for both gives the unchanged file.
    RunHistory history;
    history.add(runOf(100, 5));
    QByteArray text = sessionToJson(history);
    return text.replace(from, to);
}

// Appends runs of `samples` samples until killed or `count` are in; the child's exit status
// says whether every append worked.
pid_t startAppender(const QString &path, int32_t step, int count, size_t samples)
{
    // The child leaves through _exit on both paths. If it returned instead, it would go on running
    // the parent's test in a second process and remove the temporary folder when its copy of
    // QTemporaryDir is destroyed. _exit also skips exit handlers and buffered output inherited
    // from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const StepRun run = runOf(step, samples);
        for (int k = 0; k < count; ++k)
            if (!std::holds_alternative<int>(appendRun(path, run, 1000)))
                ::_exit(1);
        ::_exit(0);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    // A signal can interrupt waitpid before the child ends, so EINTR means wait again. The raw
    // status is returned: it is 0 for a child that exited with code 0, and nonzero for exit code 1
    // or death by a signal.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests; a slot ending in
// _data is not a test but fills the table for the slot with the same base name. The class has no
// fields, so nothing carries over between tests.
class TestSessionFile : public QObject {
    Q_OBJECT

private slots:
    void concurrentAppends();
    void killedWriter();
    void tornLineIsRepaired();
    void refused_data();
    void refused();
    void lastRunNumber();
    void saveKeepsAppendedRuns();
    void progressAndCancel();
    void targets_data();
    void targets();
    void sameTarget();
    void summaryCsv();
    void repeatGroupRoundTrip();
    void medians_data();
    void medians();
    void repeatSummaryOfRuns();
    void summaryCsvPath_data();
    void summaryCsvPath();
    void exportStopsAtTheFirstFailure();
};

// Two processes append 100 runs each to the same new file. Ending with exactly 1 to 200 in order
// shows that choosing a number and writing the line act as one step across processes: if both had
// read the same last number, there would be a duplicate or a lost run.
void TestSessionFile::concurrentAppends()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    const pid_t a = startAppender(path, 11, 100, 50);
    const pid_t b = startAppender(path, 22, 100, 50);
    QCOMPARE(waitFor(a), 0);
    QCOMPARE(waitFor(b), 0);
    const auto loaded = loadSession(path);
    QVERIFY2(refusal(loaded).isEmpty(), qPrintable(refusal(loaded)));
    QCOMPARE(numbers(loaded), range(1, 200));
    // With 200 runs in total, 100 from the first child leaves 100 for the second, so neither
    // overwrote the other's lines.
    int fromA = 0;
    for (const RunRecord &r : std::get<RunHistory>(loaded).runs())
        fromA += r.run.step == 11;
    QCOMPARE(fromA, 100);
    QCOMPARE(std::get<RunHistory>(loaded).servoRateHz(), 1000.0);
}

// Kills a writer at varying moments, six times on the same file, and checks after each kill that
// the file still loads and has lost no run seen before. Each round also has to continue from
// whatever the previous kill left behind.
void TestSessionFile::killedWriter()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    // Such long runs make each append take a while, which raises the chance that the kill lands in
    // the middle of a write.
    constexpr size_t Samples = 200'000;
    const StepRun want = runOf(7, Samples);
    // The fixed seed repeats the same delays on every execution, although where in the write each
    // kill lands still depends on the machine.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayUs(0, 40'000);
    int kept = 0;
    for (int kill = 0; kill < 6; ++kill) {
        const pid_t pid = startAppender(path, 7, 1000, Samples);
        ::usleep(useconds_t(delayUs(random)));
        ::kill(pid, SIGKILL);
        // SIGKILL takes effect asynchronously, so the child must be reaped before the file is
        // read; otherwise it might still be writing. The status is ignored because death by the
        // signal is expected.
        waitFor(pid);
        if (!QFileInfo::exists(path))
            continue;
        const auto loaded = loadSession(path);
        QVERIFY2(refusal(loaded).isEmpty(), qPrintable(refusal(loaded)));
        // Every earlier run is there, and each run is whole.
        const QList<int> got = numbers(loaded);
        // The count may stay the same if the kill came before another append finished, but it must
        // not fall. Comparing with 1 to the count then rules out gaps and duplicates.
        QVERIFY(got.size() >= kept);
        QCOMPARE(got, range(1, int(got.size())));
        for (const RunRecord &r : std::get<RunHistory>(loaded).runs())
            QVERIFY(r.run.error == want.error && r.run.output == want.output);
        kept = int(got.size());
    }
    // One more append must work on whatever the last kill left, taking the number after the last
    // complete run. If no run ever got in, kept is 0 and this run becomes 1.
    const auto next = appendRun(path, runOf(7, 10));
    QVERIFY(std::holds_alternative<int>(next));
    QCOMPARE(std::get<int>(next), kept + 1);
    QCOMPARE(numbers(loadSession(path)), range(1, kept + 1));
}

// A torn last line must not cost the runs before it. Loading drops the fragment, and the next
// append replaces it and reuses its number.
void TestSessionFile::tornLineIsRepaired()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    RunHistory two;
    two.add(runOf(5, 20));
    two.add(runOf(6, 20));
    const QByteArray whole = sessionToJson(two);
    // The second run's line cut short, as a killed writer leaves it.
    const QByteArray torn = whole.left(whole.size() - 40);
    QVERIFY(writeFile(path, torn));
    QCOMPARE(numbers(loadSession(path)), QList<int>{1});
    QCOMPARE(numbers(sessionFromJson(torn)), QList<int>{1});

    // The torn run was number 2 but does not count, so the append gets 2 again. As runOf(6, 20)
    // repeats the lost run exactly, the file can be compared with the uncut bytes.
    QCOMPARE(std::get<int>(appendRun(path, runOf(6, 20))), 2);
    // The fragment is gone: the file is what writing both runs at once gives.
    QCOMPARE(fileBytes(path), whole);
}

void TestSessionFile::refused_data()
{
    QTest::addColumn<QString>("special"); // fifo, dir, or a path; empty: write content
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");

    // This array is null, whereas QByteArray("") is empty but not null. The refused test uses the
    // difference to tell a special file from a row whose file is really empty.
    const QByteArray none;
    QTest::newRow("valid") << QString() << oneRunWith("", "") << QString();
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end, so these rows finish only if the kind of file is checked before its content
    // is read.
    QTest::newRow("fifo") << "fifo" << none << "it is a FIFO, not a file";
    QTest::newRow("/dev/zero") << "/dev/zero" << none << "it is a device, not a file";
    QTest::newRow("directory") << "dir" << none << "it is a directory, not a file";
    // The expected text comes from the system's own message for ENOENT, so it is not tied to one
    // wording.
    QTest::newRow("missing") << "missing" << none << qt_error_string(ENOENT);
    QTest::newRow("empty: a session without runs") << QString() << QByteArray("") << QString();
    QTest::newRow("plain text") << QString() << QByteArray("hello\n")
                                << "is not a Velmor session file";
    // Well-formed JSON with a known format number is still not enough to count as a session.
    QTest::newRow("other JSON") << QString() << QByteArray("{\"format\": 2}\n")
                                << "is not a Velmor session file";
    QTest::newRow("newer") << QString() << oneRunWith("\"format\":2", "\"format\":3")
                           << "written by a newer Velmor (format 3)";
    QTest::newRow("damaged line") << QString() << oneRunWith("\"step\":100", "\"step\":1OO")
                                  << "is damaged or truncated (line 2, byte";
    QTest::newRow("duplicate key") << QString()
                                   << oneRunWith("\"step\":100", "\"step\":100,\"step\":100")
                                   << "duplicate key \"step\"";
    // The run already has an error array ahead of its output, so the inserted empty one is the
    // second. Sample arrays thus get the same duplicate check as plain keys such as step.
    QTest::newRow("duplicate samples") << QString()
                                       << oneRunWith("\"output\":", "\"error\":[],\"output\":")
                                       << "duplicate key \"error\"";
    // A hundred nested arrays sit under a key x; the reason asked for is the depth, not the key.
    QTest::newRow("nested too deep")
        << QString()
        << oneRunWith("\"step\":100", "\"step\":100,\"x\":" + QByteArray(100, '[') +
                                          QByteArray(100, ']'))
        << "line 2: nested too deep";
    // 1e999 is valid JSON syntax but lies above the largest double, about 1.8e308.
    QTest::newRow("output beyond double")
        << QString() << oneRunWith("\"output\":[", "\"output\":[1e999,")
        << "number out of range";
    // 3000000000 is above 2147483647, the largest 32-bit step, and must be refused rather than
    // wrapped to a negative value.
    QTest::newRow("step beyond 32 bits") << QString()
                                         << oneRunWith("\"step\":100", "\"step\":3000000000")
                                         << "run 1: step: number out of range";
    QTest::newRow("prediv 0") << QString() << oneRunWith("\"prediv\":2", "\"prediv\":0")
                              << "run 1: prediv must be 1 to 200";
    // This value fits in 32 bits, so it is the 1 to 200 limit that has to catch it.
    QTest::newRow("prediv int max") << QString()
                                    << oneRunWith("\"prediv\":2", "\"prediv\":2147483647")
                                    << "run 1: prediv must be 1 to 200";
    QTest::newRow("step 0") << QString() << oneRunWith("\"step\":100", "\"step\":0")
                            << "run 1: step must not be 0";
    QTest::newRow("repeat not an object")
        << QString() << oneRunWith("\"step\":100", "\"repeat\":5,\"step\":100")
        << "run 1 has a repeat that is not an object";
    QTest::newRow("repeat index above its count")
        << QString()
        << oneRunWith("\"step\":100",
                      "\"repeat\":{\"group\":1,\"index\":3,\"count\":2},\"step\":100")
        << "run 1 has a repeat that is not a group, index and count";
    // Group 0 is what a run outside any repeat has in memory, so a stored repeat may not use it.
    QTest::newRow("repeat group 0")
        << QString()
        << oneRunWith("\"step\":100",
                      "\"repeat\":{\"group\":0,\"index\":1,\"count\":2},\"step\":100")
        << "run 1 has a repeat that is not a group, index and count";
    // The values cover zero, a negative, a fraction, one above the 32-bit maximum, and a number
    // written as a string.
    for (const char *number : {"0", "-3", "1.5", "2147483648", "\"1\""})
        QTest::newRow(qPrintable(QStringLiteral("run number %1").arg(number)))
            << QString() << oneRunWith("\"number\":1}", QByteArray("\"number\":") + number + '}')
            << "line 2: the run number must be a whole number from 1 to 2147483647";
    // Joins two one-run files: the first, renumbered to 5, is followed by the second without its
    // header line. The result holds run 5 and then run 1, each valid by itself.
    QTest::newRow("runs out of order")
        << QString() << oneRunWith("\"number\":1}", "\"number\":5}") + oneRunWith("", "").mid(
                                                                            oneRunWith("", "").indexOf('\n') + 1)
        << "run 1 comes after run 5";
}

void TestSessionFile::refused()
{
    QFETCH(QString, special);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("s.json"));
    // Prepares the path for the row. The value "missing" matches none of the branches, so nothing
    // is created, and an absolute path replaces the one in the temporary folder.
    if (special == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (special == QLatin1String("dir"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("s.json")));
    else if (special.startsWith(QLatin1Char('/')))
        path = special;
    else if (special.isEmpty())
        QVERIFY(writeFile(path, content));

    // Nothing but a message comes back: the caller's runs stay as they are.
    const auto loaded = loadSession(path);
    // Rows without a reason must load: an empty file as no runs, the untouched one-run file as run
    // 1.
    if (reason.isEmpty()) {
        QCOMPARE(numbers(loaded), content.isEmpty() ? QList<int>{} : QList<int>{1});
        return;
    }
    QVERIFY2(refusal(loaded).contains(reason), qPrintable(refusal(loaded)));
    // Parsing the same bytes from memory must give the same reason as loading them from disk.
    // Special files have no content to parse.
    if (special.isEmpty())
        QVERIFY2(refusal(sessionFromJson(content)).contains(reason),
                 qPrintable(refusal(sessionFromJson(content))));
    // A merging save does not overwrite what it cannot read.
    RunHistory mine;
    mine.add(runOf(3, 3));
    // (An empty file is a new session to a save.)
    if (special != QLatin1String("missing") && (content.isNull() || !content.isEmpty())) {
        // Besides the missing path, where a save has nothing to protect, and the empty file, every
        // refused row must also make the save fail. For rows with content, the bytes must be
        // unchanged afterwards.
        const auto saved = saveSession(path, mine, 0);
        QVERIFY(std::holds_alternative<QString>(saved));
        if (special.isEmpty())
            QCOMPARE(fileBytes(path), content);
    }
}

// 2147483647 is a valid run number to load, but the next would be 2147483648, beyond the range.
// The append must fail with a message and leave the file untouched.
void TestSessionFile::lastRunNumber()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    const QByteArray content = oneRunWith("\"number\":1}", "\"number\":2147483647}");
    QVERIFY(writeFile(path, content));
    QCOMPARE(numbers(loadSession(path)), QList<int>{2147483647});
    const auto appended = appendRun(path, runOf(4, 4));
    QVERIFY(std::holds_alternative<QString>(appended));
    QVERIFY2(std::get<QString>(appended).contains(QStringLiteral("no run number left")),
             qPrintable(std::get<QString>(appended)));
    QCOMPARE(fileBytes(path), content);
}

// Covers a save from a window while another process has appended to the same file. The result must
// combine both sides: the window's removal and its new run, plus the appended runs under their
// existing numbers.
void TestSessionFile::saveKeepsAppendedRuns()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    for (int step = 1; step <= 3; ++step)
        QCOMPARE(std::get<int>(appendRun(path, runOf(10 * step, 4))), step);
    // The window loads runs 1-3, removes 2, adds one of its own (its number 4) as baseline...
    RunHistory window = std::get<RunHistory>(loadSession(path));
    // Run 2 is gone, yet the next number is 4: numbering continues after the highest run and does
    // not fill the gap.
    window.remove(2);
    QCOMPARE(window.add(runOf(99, 4)), 4);
    window.setBaseline(4);
    // ... while the command line appends 4 and 5.
    QCOMPARE(std::get<int>(appendRun(path, runOf(40, 4))), 4);
    QCOMPARE(std::get<int>(appendRun(path, runOf(50, 4))), 5);

    // The 3 says that the window knows the file's runs up to number 3. Run 2, known but absent
    // from the window, is thus dropped, while 4 and 5 are new and kept. The window's own 4
    // collides with them and moves to 6.
    const auto result = saveSession(path, window, 3);
    QVERIFY2(std::holds_alternative<SavedSession>(result),
             qPrintable(std::get_if<QString>(&result) ? *std::get_if<QString>(&result) : ""));
    const SavedSession &saved = std::get<SavedSession>(result);
    // Each pair is the old number and the new one. The baseline was set on the window's run 4, so
    // it has to follow that run to 6 rather than point to the appended run 4.
    QCOMPARE(saved.renumbered, (QList<QPair<int, int>>{{4, 6}}));
    QCOMPARE(saved.knownUpTo, 6);
    QCOMPARE(saved.history.baseline(), std::optional<int>(6));
    const auto loaded = loadSession(path);
    QCOMPARE(numbers(loaded), (QList<int>{1, 3, 4, 5, 6}));
    QList<int32_t> steps;
    for (const RunRecord &r : std::get<RunHistory>(loaded).runs())
        steps << r.run.step;
    // The steps prove which run ended up under which number: 40 and 50 kept 4 and 5, and the
    // window's 99 is last. Run numbers alone could not show a swap.
    QCOMPARE(steps, (QList<int32_t>{10, 30, 40, 50, 99}));
    // The returned history equals the file's content, so the caller can carry on with it and pass
    // knownUpTo to its next save.
    QCOMPARE(sessionToJson(std::get<RunHistory>(loaded)), sessionToJson(saved.history));
    // Nothing appended since: the numbers stay.
    const auto again = saveSession(path, saved.history, saved.knownUpTo);
    QVERIFY(std::holds_alternative<SavedSession>(again));
    QVERIFY(std::get<SavedSession>(again).renumbered.isEmpty());
    QCOMPARE(fileBytes(path), sessionToJson(saved.history));
}

void TestSessionFile::progressAndCancel()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    RunHistory history;
    history.add(runOf(5, 1000));
    QCOMPARE(saveSession(path, history), QString());
    const qint64 size = QFileInfo(path).size();
    qint64 last = 0;
    // Returning false cancels the load, so this callback also checks the total: a value other than
    // the file's size would cancel and fail the comparison below. The last report must reach the
    // full size.
    const auto loaded = loadSession(path, [&](qint64 done, qint64 total) {
        last = done;
        return total == size;
    });
    QCOMPARE(numbers(loaded), QList<int>{1});
    QCOMPARE(last, size);
    const auto cancelled = loadSession(path, [](qint64, qint64) { return false; });
    QVERIFY2(refusal(cancelled).endsWith(QStringLiteral("was cancelled")),
             qPrintable(refusal(cancelled)));
}

void TestSessionFile::targets_data()
{
    QTest::addColumn<QString>("name"); // in a fresh folder unless absolute
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("sessionReason");
    QTest::addColumn<QString>("csvReason");
    const QByteArray none;
    // An empty reason means that the check must accept the path.
    const QString ok;
    QTest::newRow("new file") << "new.json" << none << ok << ok;
    QTest::newRow("session") << "s.json" << oneRunWith("", "") << ok << ok;
    QTest::newRow("empty file") << "s.json" << QByteArray("") << ok << ok;
    // The same file is judged differently: the session check looks at the content, while the CSV
    // check accepts an existing file of another kind.
    QTest::newRow("other file") << "s.json" << QByteArray("a,b\n")
                                << "is not a Velmor session file" << ok;
    // The name "." resolves to the temporary folder itself.
    QTest::newRow("directory") << "." << none << "is a directory" << "is a directory";
    QTest::newRow("fifo") << "fifo" << none << "is a FIFO" << "is a FIFO";
    QTest::newRow("/dev/null") << "/dev/null" << none << "is a device" << "is a device";
    QTest::newRow("missing folder") << "no/s.json" << none << qt_error_string(ENOENT)
                                    << qt_error_string(ENOENT);
    QTest::newRow("read-only folder") << "ro/s.json" << none << "the folder cannot be written"
                                      << "the folder cannot be written";
}

void TestSessionFile::targets()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, sessionReason);
    QFETCH(QString, csvReason);
    QTemporaryDir dir;
    const QString path = name.startsWith(QLatin1Char('/')) ? name : dir.filePath(name);
    if (name == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (name.startsWith(QLatin1String("ro/"))) {
        // Permission bits do not stop root from writing, so the expected refusal would not come.
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ro")));
        // Read and execute without write allows names in the folder to be looked up but no file to
        // be created there.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("ro")),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    // Tests for null rather than empty, so that the "empty file" row does create its file.
    if (!content.isNull())
        QVERIFY(writeFile(path, content));
    // Taken after the setup and compared again after both checks, so a probe file left behind in
    // the folder would show.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const QString session = checkSessionTarget(path);
    const QString csv = checkCsvTarget(path);
    QVERIFY2(sessionReason.isEmpty() ? session.isEmpty() : session.contains(sessionReason),
             qPrintable(session));
    QVERIFY2(csvReason.isEmpty() ? csv.isEmpty() : csv.contains(csvReason), qPrintable(csv));
    // A check creates nothing.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void TestSessionFile::sameTarget()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.csv"));
    // The folder must exist for the path sub/../a.csv to resolve to the same place as a.csv.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    const QString other = dir.filePath(QStringLiteral("sub/../a.csv"));
    QVERIFY(sameFileTarget(a, other)); // neither exists yet
    QVERIFY(!sameFileTarget(a, dir.filePath(QStringLiteral("b.csv"))));
    // From here a.csv exists, so the comparisons can follow the symbolic link to it; b.csv still
    // does not exist and must count as different.
    QVERIFY(writeFile(a, "x"));
    const QString link = dir.filePath(QStringLiteral("link.csv"));
    QVERIFY(QFile::link(a, link));
    QVERIFY(sameFileTarget(a, link));
    QVERIFY(sameFileTarget(link, other));
    QVERIFY(!sameFileTarget(a, dir.filePath(QStringLiteral("b.csv"))));
}

void TestSessionFile::summaryCsv()
{
    RunRecord record;
    record.number = 3;
    // Starts without samples so that the loop can supply a known response. Each p is the distance
    // moved from the starting error of -200: 200 brings the error to 0, and the peak of 210
    // overshoots to +10.
    record.run = runOf(-200, 0);
    for (int p : {0, 50, 150, 210, 200, 200, 200, 200, 200, 200})
        record.run.error.push_back(-200 + p);
    // A comma and quotes in the value force CSV quoting: the field is wrapped in quotes and each
    // inner quote is doubled.
    record.run.params.set(SettingKey::Ticks, QStringLiteral("a,\"b\""));
    record.run.startedAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
    // The metrics come from the samples, so this has to follow the loop that adds them.
    record.metrics = computeStepMetrics(record.run);
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    writeRunsSummaryCsv(buffer, {&record}, 500);
    const QList<QByteArray> lines = buffer.data().split('\n');
    // Header, one run, and the empty piece after the final line break. Splitting at \n leaves the
    // \r on each line, which the header check below expects.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith("number,started_at,step,prediv,p,i,d,ff0,ff1,deadband,"
                                "max-output,max-fault,multiplier,ticks,encoder,rise_time,"));
    QVERIFY(lines[0].endsWith(",settling_time_deadband_s\r"));
    for (const char *name : {",tail_spread,", ",limit_cycle_amplitude,", ",limit_cycle_period,",
                             ",limit_cycle_hz,", ",itae_moving,", ",settling_time_hunt,"})
        QVERIFY2(lines[0].contains(name), name);
    // Only P and Ticks have values, so the eight settings between them are empty fields. The
    // started_at time keeps its milliseconds and is marked as UTC.
    QVERIFY(lines[1].startsWith("3,2026-01-02T03:04:05.006Z,-200,2,1.5,,,,,,,,,\"a,\"\"b\"\"\",,"));
    // Overshoot 10 / 200 = 5 %, in the column under its name.
    const int column = int(lines[0].split(',').indexOf("overshoot_pct"));
    QCOMPARE(lines[1].split(',').at(column + 1), QByteArray("5")); // the quoted text holds a comma
    QCOMPARE(lines[2], QByteArray());
}

// A repeated step test appended run by run comes back as one group named after its first
// run, beside a run of its own; a whole save keeps it; the noise metrics are in the file
// under their names.
void TestSessionFile::repeatGroupRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    // This single run takes number 1, so the repeat group has to be named 2, which tells it apart
    // from the repeat index that starts at 1.
    QVERIFY(std::holds_alternative<int>(appendRun(path, runOf(50, 30), 1000)));
    int group = 0;
    for (int k = 1; k <= 3; ++k) {
        // The lengths 41, 42 and 43 identify each repeat after loading.
        StepRun run = runOf(200, 40 + size_t(k));
        // The first repeat cannot know its number before the append, so it passes
        // RepeatGroupOwnNumber and has its own number stored as the group. The later repeats pass
        // the number that this append returned.
        run.repeatGroup = k == 1 ? RepeatGroupOwnNumber : group;
        run.repeatIndex = k;
        run.repeatCount = 3;
        const auto added = appendRun(path, run, 1000);
        QVERIFY(std::holds_alternative<int>(added));
        if (k == 1)
            group = std::get<int>(added);
    }
    QCOMPARE(group, 2);
    const QByteArray text = fileBytes(path);
    QVERIFY(text.contains("\"repeat\":{\"count\":3,\"group\":2,\"index\":1}"));
    for (const char *name : {"\"tail_spread\":", "\"limit_cycle_amplitude\":",
                             "\"limit_cycle_period\":", "\"limit_cycle_hz\":",
                             "\"itae_moving\":", "\"settling_time_hunt\":"})
        QVERIFY2(text.contains(name), name);

    // Shared by the appended file and its saved copy. A failed check inside returns from the
    // lambda, not from the test, but the failure is still recorded.
    const auto check = [&](const std::variant<RunHistory, QString> &loaded) {
        QVERIFY2(std::holds_alternative<RunHistory>(loaded), qPrintable(refusal(loaded)));
        const QList<RunRecord> &runs = std::get<RunHistory>(loaded).runs();
        QCOMPARE(runs.size(), 4);
        QCOMPARE(runs[0].run.repeatGroup, 0);
        QCOMPARE(runs[0].run.repeatIndex, 0);
        QCOMPARE(runs[0].run.repeatCount, 0);
        for (int k = 1; k <= 3; ++k) {
            QCOMPARE(runs[k].run.repeatGroup, 2);
            QCOMPARE(runs[k].run.repeatIndex, k);
            QCOMPARE(runs[k].run.repeatCount, 3);
            QCOMPARE(runs[k].run.error.size(), size_t(40 + k));
        }
    };
    const auto loaded = loadSession(path);
    check(loaded);
    const QString copy = dir.filePath(QStringLiteral("copy.json"));
    QCOMPARE(saveSession(copy, std::get<RunHistory>(loaded)), QString());
    check(loadSession(copy));
}

void TestSessionFile::medians_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("median"); // NaN: none
    QTest::newRow("odd") << QList<double>{3, 1, 2} << 2.0;
    QTest::newRow("even: the middle two's mean") << QList<double>{4, 1, 3, 2} << 2.5;
    // Only 5 and 1 remain once NaN and both infinities are left out, so the median is 3.
    QTest::newRow("not numbers left out") << QList<double>{nan, 5, inf, 1, -inf} << 3.0;
    QTest::newRow("one") << QList<double>{7} << 7.0;
    QTest::newRow("none") << QList<double>{} << nan;
    QTest::newRow("only NaN") << QList<double>{nan, nan} << nan;
}

void TestSessionFile::medians()
{
    QFETCH(QList<double>, values);
    QFETCH(double, median);
    const double got = medianOf(values);
    // NaN is not equal to itself under ==, so an expected NaN is checked with isnan.
    if (std::isnan(median))
        QVERIFY(std::isnan(got));
    else
        QCOMPARE(got, median);
}

// Each metric's median and range over the runs that have it, under namedMetrics' names.
void TestSessionFile::repeatSummaryOfRuns()
{
    QList<StepMetrics> runs;
    const double itae[] = {300, 100, 200};
    // The second run has no settling time, so its median is taken over 50 and 70, giving 60 from 2
    // runs.
    const double settling[] = {50, std::numeric_limits<double>::quiet_NaN(), 70};
    for (int k = 0; k < 3; ++k) {
        StepMetrics m;
        m.valid = true;
        m.itae = itae[k];
        m.byLastSample.settlingTime = settling[k];
        // No run has a rise time, which leads to the null range checked at the end.
        m.byLastSample.riseTime = std::numeric_limits<double>::quiet_NaN();
        m.noise.tailSpread = 1;
        // Only the second run lacks a limit cycle, although its amplitude and period fields are
        // filled in: the flag decides whether they count.
        m.noise.limitCycle = k != 1;
        m.noise.limitCycleAmplitude = 3;
        m.noise.limitCyclePeriod = 125;
        runs << m;
    }
    const QList<MetricSpread> summary = repeatSummary(runs, 1000);
    QStringList names;
    for (const auto &[name, value] : namedMetrics(runs.first(), 1000))
        names << name;
    QStringList got;
    for (const MetricSpread &s : summary)
        got << s.name;
    // The summary must keep the names and the order of namedMetrics, including metrics that have
    // no value in any run.
    QCOMPARE(got, names);
    const auto find = [&](const char *name) {
        for (const MetricSpread &s : summary)
            if (s.name == QLatin1String(name))
                return s;
        return MetricSpread();
    };
    const MetricSpread i = find("itae");
    // At 1000 Hz the value is divided by 1000 squared, because the metric multiplies by time and
    // also sums over time: 200 becomes 0.0002.
    QCOMPARE(i.median, 200.0 / 1e6); // in seconds with the rate
    QCOMPARE(i.min, 100.0 / 1e6);
    QCOMPARE(i.max, 300.0 / 1e6);
    QCOMPARE(i.runs, 3);
    const MetricSpread s = find("settling_time");
    QCOMPARE(s.median, 60.0);
    QCOMPARE(s.runs, 2);
    // A run without a limit cycle counts as amplitude 0; its period has no value.
    QCOMPARE(find("limit_cycle_amplitude").median, 3.0);
    QCOMPARE(find("limit_cycle_amplitude").min, 0.0);
    QCOMPARE(find("limit_cycle_period").runs, 2);
    // A period of 125 cycles at 1000 Hz is 8 Hz.
    QCOMPARE(find("limit_cycle_hz").median, 8.0);
    const QJsonObject ranges = repeatRangesJson(summary);
    // A range is written as an array of minimum and maximum; a metric that no run has becomes null
    // instead.
    QCOMPARE(ranges["settling_time"].toArray(), (QJsonArray{50, 70}));
    QVERIFY(ranges["rise_time"].isNull());
    QCOMPARE(repeatMediansJson(summary)["settling_time"].toDouble(), 60.0);
}

void TestSessionFile::summaryCsvPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("summary");
    QTest::newRow("csv") << "/rig/runs.csv" << "/rig/runs-summary.csv";
    QTest::newRow("other suffix") << "/rig/runs.txt" << "/rig/runs-summary.txt";
    QTest::newRow("no suffix") << "/rig/runs" << "/rig/runs-summary.csv";
    // Only the part after the last dot counts as the suffix, so a.b stays together as the name.
    QTest::newRow("two dots") << "/rig/a.b.csv" << "/rig/a.b-summary.csv";
    QTest::newRow("relative") << "runs.csv" << "./runs-summary.csv";
}

void TestSessionFile::summaryCsvPath()
{
    QFETCH(QString, path);
    QFETCH(QString, summary);
    // The qualifier is needed because the test slot has the same name and would otherwise be found
    // first.
    QCOMPARE(velmor::summaryCsvPath(path), summary);
}

void TestSessionFile::exportStopsAtTheFirstFailure()
{
    QTemporaryDir dir;
    RunRecord record;
    record.number = 1;
    record.run = runOf(10, 4);
    // The summary's name is taken by a folder: the samples are written, the summary is not.
    const QString path = dir.filePath(QStringLiteral("runs.csv"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("runs-summary.csv")));
    // The returned value is set on failure and names the path that failed. The samples go to the
    // given path first and the summary follows, so this failure leaves a complete samples file
    // behind.
    const auto failed = exportRunsCsv(path, {&record}, 0);
    QVERIFY(failed);
    QCOMPARE(failed->path, dir.filePath(QStringLiteral("runs-summary.csv")));
    QVERIFY(!failed->reason.isEmpty());
    // With a rate of 0 there is no time scale, so the ms field of the first sample is empty after
    // run 1, k 0 and cycles 0.
    QVERIFY(fileBytes(path).startsWith("run,k,cycles,ms,error,output,position\r\n1,0,0,,"));
    // A samples file that cannot be written is the one named, and no summary is tried.
    const QString blocked = dir.filePath(QStringLiteral("blocked.csv"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("blocked.csv")));
    const auto first = exportRunsCsv(blocked, {&record}, 0);
    QVERIFY(first);
    QCOMPARE(first->path, blocked);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("blocked-summary.csv"))));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionFile)
#include "tst_session_file.moc"
