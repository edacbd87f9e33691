// The recovery file against real kills: a child process owns a document and its recovery
// file, makes its changes and is killed with SIGKILL; what the next start is offered is read
// from the file it left.

#include "session/recovery_file.h"
#include "session/session_file.h"
#include "session/tuning_document.h"

#include <QTemporaryDir>
#include <QtTest>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmor;

namespace {

StepRun runOf(int32_t step)
{
    StepRun run;
    run.step = step;
    run.prediv = 1;
    run.ended = RunEnd::End;
    for (int p : {0, step / 2, step, step})
        run.error.push_back(step - p);
    run.output = {1, 2, 3, 4};
    return run;
}

// What a process does before it is killed, with its document and recovery file.
enum class Before {
    OneRun,          // one run, never saved
    TwoRuns,         // two runs, never saved
    RunAfterSave,    // one run saved to a file, then one more
    RestoreFound,    // restores what the last process left, and changes nothing
    DeleteAfterOpen, // opens a saved file, deletes a run
    UndoToSaved,     // the same, then undoes the deletion
};

// Runs `before` in a child process that is then killed with SIGKILL; false when the child
// did not get that far or did not die of the kill.
bool killedAfter(Before before, const QString &recovery, const QString &file)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(ready[0]);
        TuningDocument document;
        RecoveryFile keeper(document);
        keeper.use(recovery);
        switch (before) {
        case Before::OneRun:
            document.addRun(runOf(10));
            break;
        case Before::TwoRuns:
            document.addRun(runOf(10));
            document.addRun(runOf(20));
            break;
        case Before::RunAfterSave:
            document.addRun(runOf(10));
            if (!document.save(file).isEmpty())
                ::_exit(2);
            document.addRun(runOf(20));
            break;
        case Before::RestoreFound:
            if (!keeper.offerWaiting())
                ::_exit(2);
            keeper.restore();
            break;
        case Before::DeleteAfterOpen:
        case Before::UndoToSaved:
            if (!document.open(file).isEmpty())
                ::_exit(2);
            document.deleteRuns({1});
            if (before == Before::UndoToSaved)
                document.undoStack().undo();
            break;
        }
        const char done = 'k';
        if (::write(ready[1], &done, 1) != 1)
            ::_exit(3);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool reached = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What the next start is offered: the number of runs (0 for none).
int offeredRuns(const QString &recovery)
{
    TuningDocument document;
    RecoveryFile keeper(document);
    const RecoveryFile::Found found = keeper.use(recovery);
    return found.damaged.isEmpty() ? found.runs : -1;
}

} // namespace

class TestRecovery : public QObject {
    Q_OBJECT

private slots:
    void killed_data();
    void killed();
    void restoredRunsSurviveASecondKill();
    void restoreNumbersRunsMadeMeanwhileAfter();
};

void TestRecovery::killed_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("offered");
    QTest::newRow("one unsaved run") << int(Before::OneRun) << 1;
    QTest::newRow("two unsaved runs") << int(Before::TwoRuns) << 2;
    // The copy holds the whole document: the saved run and the new one.
    QTest::newRow("first run after a save") << int(Before::RunAfterSave) << 2;
    QTest::newRow("a deletion after opening") << int(Before::DeleteAfterOpen) << 1;
    QTest::newRow("undone back to the saved runs") << int(Before::UndoToSaved) << 0;
}

void TestRecovery::killed()
{
    QFETCH(int, before);
    QFETCH(int, offered);
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("state/recovery.json"));
    const QString file = dir.filePath(QStringLiteral("session.json"));
    if (Before(before) == Before::DeleteAfterOpen || Before(before) == Before::UndoToSaved) {
        RunHistory saved;
        saved.add(runOf(10));
        saved.add(runOf(20));
        TuningDocument document;
        document.replace(saved, QString());
        QCOMPARE(document.save(file), QString());
    }
    QVERIFY(killedAfter(Before(before), recovery, file));
    QCOMPARE(offeredRuns(recovery), offered);
}

void TestRecovery::restoredRunsSurviveASecondKill()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    QVERIFY(killedAfter(Before::TwoRuns, recovery, QString()));
    // Restored and killed again before any change: the runs are still there to offer.
    QVERIFY(killedAfter(Before::RestoreFound, recovery, QString()));
    QCOMPARE(offeredRuns(recovery), 2);
}

void TestRecovery::restoreNumbersRunsMadeMeanwhileAfter()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    QVERIFY(killedAfter(Before::TwoRuns, recovery, QString()));
    TuningDocument document;
    RecoveryFile keeper(document);
    QCOMPARE(keeper.use(recovery).runs, 2);
    // A run made while the offer waits leaves the file alone.
    document.addRun(runOf(30));
    QCOMPARE(offeredRuns(recovery), 2);
    QCOMPARE(keeper.restore(), 3);
    QList<int32_t> steps;
    for (const RunRecord &record : document.runs())
        steps << record.run.step;
    QCOMPARE(steps, (QList<int32_t>{10, 20, 30}));
    QVERIFY(document.isModified());
    // The restored document's copy is on disk at once.
    const auto copy = loadSession(recovery);
    QVERIFY(std::holds_alternative<RunHistory>(copy));
    QCOMPARE(std::get<RunHistory>(copy).size(), 3);
    keeper.closedCleanly();
    QVERIFY(!QFileInfo::exists(recovery));
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
