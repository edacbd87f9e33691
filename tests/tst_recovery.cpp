// The recovery file against real kills: a child process owns a document and its recovery
// file, makes its changes and is killed with SIGKILL; what the next start is offered is read
// from the file it left.

#include "session/recovery_file.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/tuning_document.h"

#include <QTemporaryDir>
#include <QtTest>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmor;

namespace {

// The error is the step minus the position at each of four samples: for a step of 10 the positions
// 0, 5, 10, 10 give errors 10, 5, 0, 0. The step alone tells two such runs apart, so the tests
// identify runs by it later.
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
    DeleteUndone,    // three runs, two deleted, the deletion undone
    Baseline,        // three runs, the third the baseline, the first deleted
    ClearedThenRun,  // two runs, cleared, one more
};

// Runs `before` in a child process that is then killed with SIGKILL; false when the child
// did not get that far or did not die of the kill.
bool killedAfter(Before before, const QString &recovery, const QString &file)
{
    // The pipe is how the child says its changes are made. Without it the parent could kill too
    // early, and a test would then measure timing and not what the file holds.
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(ready[0]);
        // Document and keeper are built after the fork, so they belong to the child alone, along
        // with any thread the keeper starts; a thread started before the fork would not exist in
        // the child.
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
            // _exit ends the child without destructors or the exit handlers it inherited from the
            // test program. The parent then reads end of file instead of the byte, so killedAfter
            // returns false.
            if (!document.save(file).isEmpty())
                ::_exit(2);
            document.addRun(runOf(20));
            break;
        case Before::RestoreFound:
            // With nothing waiting there is nothing to restore, and the test must fail here rather
            // than pass on an empty document.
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
        case Before::DeleteUndone:
            for (int step : {10, 20, 30})
                document.addRun(runOf(step));
            // Both deletions are one step on the undo stack, so the single undo that follows has
            // to bring back runs 1 and 2 together.
            document.deleteRuns({1, 2});
            document.undoStack().undo();
            break;
        case Before::Baseline:
            for (int step : {10, 20, 30})
                document.addRun(runOf(step));
            document.setBaseline(3);
            // The numbers are run numbers, not positions: with run 1 gone, the baseline is still
            // run 3, though it is now second in the list.
            document.deleteRuns({1});
            break;
        case Before::ClearedThenRun:
            document.addRun(runOf(10));
            document.addRun(runOf(20));
            document.clear();
            document.addRun(runOf(30));
            break;
        }
        const char done = 'k';
        // Sent only after the changes above have returned, and with no sync before it. The kill
        // therefore tests that small changes like these are already in the file by then.
        if (::write(ready[1], &done, 1) != 1)
            ::_exit(3);
        // pause returns after any handled signal, hence the loop. The child must never leave this
        // block: it would go on running the parent's tests, and its destructors would tidy up what
        // the kill is meant to leave behind.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // Blocks until the byte arrives or the child is gone. Closing the parent's own write end first
    // is what makes the second case end: while a write end stays open, read would wait forever.
    const bool reached = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    // An interrupted wait is repeated, as status holds nothing until waitpid succeeds. A child
    // that had already exited stays waitable, so the kill before this cannot hit some other
    // process.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Both conditions are needed: the byte shows that the changes were made, the signal that no
    // orderly exit took place after them.
    return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What the next start is offered: the number of runs (0 for none).
int offeredRuns(const QString &recovery)
{
    TuningDocument document;
    // This keeper goes without closedCleanly, so an undamaged file stays in place and can be read
    // again, even while another keeper is using it.
    RecoveryFile keeper(document);
    const RecoveryFile::Found found = keeper.use(recovery);
    // Damage gives -1, which no expected count equals, so a damaged file cannot pass as one that
    // offers nothing.
    return found.damaged.isEmpty() ? found.runs : -1;
}

// What the next start is offered, in full.
RecoveryFile::Found found(const QString &recovery)
{
    TuningDocument document;
    RecoveryFile keeper(document);
    return keeper.use(recovery);
}

// Returns an empty string on success and the error text otherwise, so that a failing QCOMPARE
// prints the reason. The file is closed on return, which puts the bytes on disk for the next
// reader.
QString writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode)
{
    QFile file(path);
    if (!file.open(mode) || file.write(bytes) != bytes.size())
        return file.errorString();
    return QString();
}

// A journal of two unsaved runs left by a window that went without closing.
void leaveTwoRuns(const QString &recovery)
{
    // The keeper is destroyed first, then the document it refers to. As closedCleanly is not
    // called, the journal outlives both.
    TuningDocument document;
    RecoveryFile keeper(document);
    keeper.use(recovery);
    document.addRun(runOf(10));
    document.addRun(runOf(20));
}

// A run with enough samples to make the journal's size matter. The values are constant because
// only the length counts.
StepRun longRun(int32_t step, int samples)
{
    StepRun run = runOf(step);
    run.error.assign(size_t(samples), step / 3);
    run.output.assign(size_t(samples), 17.25);
    return run;
}

} // namespace

// Qt Test runs the slots in the order declared and feeds each one the rows of its _data partner.
// Each test works in its own temporary directory, so none depends on what another left.
class TestRecovery : public QObject {
    Q_OBJECT

private slots:
    void killed_data();
    void killed();
    void restoredRunsSurviveASecondKill();
    void restoreNumbersRunsMadeMeanwhileAfter();
    void replayed_data();
    void replayed();
    void unsavedCounted_data();
    void unsavedCounted();
    void wording_data();
    void wording();
    void replayTexts_data();
    void replayTexts();
    void cutTailIgnored();
    void damagedLineKeptAside();
    void grownJournalRewritten();
    void largeFirstCopyWrittenBeforeTheClose();
};

void TestRecovery::killed_data()
{
    // The enum travels as an int, a type Qt Test can already store in a column, and is cast back
    // in the test.
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("offered");
    QTest::newRow("one unsaved run") << int(Before::OneRun) << 1;
    QTest::newRow("two unsaved runs") << int(Before::TwoRuns) << 2;
    // The copy holds the whole document: the saved run and the new one.
    QTest::newRow("first run after a save") << int(Before::RunAfterSave) << 2;
    // Two runs were opened and one deleted: the document differs from its file, so the remaining
    // run is offered although it is saved.
    QTest::newRow("a deletion after opening") << int(Before::DeleteAfterOpen) << 1;
    // Undoing returns the document to what the file holds, so there is nothing to lose and nothing
    // to offer.
    QTest::newRow("undone back to the saved runs") << int(Before::UndoToSaved) << 0;
}

void TestRecovery::killed()
{
    QFETCH(int, before);
    QFETCH(int, offered);
    QTemporaryDir dir;
    // The state directory does not exist yet. Rows that expect an offer pass only if the keeper
    // creates it.
    const QString recovery = dir.filePath(QStringLiteral("state/recovery.json"));
    const QString file = dir.filePath(QStringLiteral("session.json"));
    // These two cases open a saved file, so it has to exist before the child starts. It is written
    // by a document that has no keeper and leaves no recovery file.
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
    // A restore must not use up the file: the second process changed nothing after restoring, so
    // only what restore kept or wrote can be offered now.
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
    // Read through a second keeper: still 2, not 3 and not 1, so the new run neither joined nor
    // replaced the runs on offer.
    QCOMPARE(offeredRuns(recovery), 2);
    QCOMPARE(keeper.restore(), 3);
    QList<int32_t> steps;
    for (const RunRecord &record : document.runs())
        steps << record.run.step;
    // The recovered runs come first and the run made meanwhile follows them. The extra parentheses
    // keep the macro from splitting the list at its commas.
    QCOMPARE(steps, (QList<int32_t>{10, 20, 30}));
    QVERIFY(document.isModified());
    // The restored document's copy is on disk at once.
    const auto copy = loadSession(recovery);
    // Checked before std::get, which would throw if loading had given an error instead. It also
    // shows that a recovery file can be read as an ordinary session.
    QVERIFY(std::holds_alternative<RunHistory>(copy));
    QCOMPARE(std::get<RunHistory>(copy).size(), 3);
    // The document is still modified here, so a clean close drops the file even with runs unsaved.
    keeper.closedCleanly();
    QVERIFY(!QFileInfo::exists(recovery));
}

void TestRecovery::replayed_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<QList<int32_t>>("steps");
    QTest::addColumn<int>("baseline");
    QTest::newRow("a deletion undone")
        << int(Before::DeleteUndone) << QList<int32_t>{10, 20, 30} << 0;
    QTest::newRow("a baseline") << int(Before::Baseline) << QList<int32_t>{20, 30} << 3;
    QTest::newRow("cleared, then a run") << int(Before::ClearedThenRun) << QList<int32_t>{30} << 0;
}

void TestRecovery::replayed()
{
    QFETCH(int, before);
    QFETCH(QList<int32_t>, steps);
    QFETCH(int, baseline);
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    QVERIFY(killedAfter(Before(before), recovery, QString()));
    TuningDocument document;
    RecoveryFile keeper(document);
    // The offer must already count the runs left after the deletions, the undo or the clear, not
    // the runs ever written.
    QCOMPARE(keeper.use(recovery).runs, steps.size());
    keeper.restore();
    QList<int32_t> got;
    for (const RunRecord &record : document.runs())
        got << record.run.step;
    QCOMPARE(got, steps);
    // 0 stands for no baseline in the table, as the runs here are numbered from 1.
    QCOMPARE(document.baseline().value_or(0), baseline);
}

void TestRecovery::unsavedCounted_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("unsaved");
    QTest::newRow("one unsaved run") << int(Before::OneRun) << 1 << 1;
    QTest::newRow("two unsaved runs") << int(Before::TwoRuns) << 2 << 2;
    // The two counts differ: the offer covers the whole document of 2 runs, but only the one made
    // after the save is unsaved.
    QTest::newRow("one run after a save") << int(Before::RunAfterSave) << 2 << 1;
    // An offer with no unsaved run is possible, because the deletion is the only change. The
    // wording for 0 exists for this case.
    QTest::newRow("a deletion after opening") << int(Before::DeleteAfterOpen) << 1 << 0;
}

void TestRecovery::unsavedCounted()
{
    QFETCH(int, before);
    QFETCH(int, runs);
    QFETCH(int, unsaved);
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    const QString file = dir.filePath(QStringLiteral("session.json"));
    if (Before(before) == Before::DeleteAfterOpen) {
        RunHistory saved;
        saved.add(runOf(10));
        saved.add(runOf(20));
        TuningDocument document;
        document.replace(saved, QString());
        QCOMPARE(document.save(file), QString());
    }
    QVERIFY(killedAfter(Before(before), recovery, file));
    const RecoveryFile::Found offer = found(recovery);
    QCOMPARE(offer.runs, runs);
    QCOMPARE(offer.unsaved, unsaved);
}

void TestRecovery::wording_data()
{
    QTest::addColumn<int>("unsaved");
    QTest::addColumn<QString>("offer");
    QTest::addColumn<QString>("restored");
    QTest::newRow("none, only changes") << 0 << QStringLiteral("Restore the unsaved changes?")
                                        << QStringLiteral("Restored the unsaved changes");
    QTest::newRow("one") << 1 << QStringLiteral("Restore the unsaved run?")
                         << QStringLiteral("Restored the unsaved run");
    QTest::newRow("two") << 2 << QStringLiteral("Restore the 2 unsaved runs?")
                         << QStringLiteral("Restored 2 unsaved runs");
    QTest::newRow("many") << 500 << QStringLiteral("Restore the 500 unsaved runs?")
                          << QStringLiteral("Restored 500 unsaved runs");
}

void TestRecovery::wording()
{
    QFETCH(int, unsaved);
    QFETCH(QString, offer);
    QFETCH(QString, restored);
    QCOMPARE(recoveryOfferText(unsaved), offer);
    QCOMPARE(recoveryRestoredText(unsaved), restored);
}

void TestRecovery::replayTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("unsaved");
    QTest::addColumn<bool>("damaged");
    const QByteArray header = sessionHeaderLine(0, std::nullopt);
    const QByteArray one = sessionRunLine(RunRecord{1, runOf(10), {}}, 0);
    const QByteArray two = sessionRunLine(RunRecord{2, runOf(20), {}}, 0);
    // Builds a whole state line, with its newline, around the given fields. In the rows below the
    // state decides which of the runs written before it still count.
    const auto state = [](const char *fields) {
        return QByteArray("{\"meta\":{\"recovery\":{") + fields + "}}}\n";
    };
    QTest::newRow("empty") << QByteArray() << 0 << 0 << false;
    QTest::newRow("a whole session, as an older copy") << header + one + two << 2 << 2 << false;
    // Runs numbered above saved_up_to are the unsaved ones: with 1 saved, only run 2 counts,
    // giving 2 runs and 1 unsaved.
    QTest::newRow("one of two runs in a file")
        << header + one + two +
               state("\"runs\":[1,2],\"baseline\":2,\"servo_rate_hz\":null,\"saved_up_to\":1")
        << 2 << 1 << false;
    // The line of run 1 is still in the text, but the state no longer lists it, so it is not
    // offered.
    QTest::newRow("a run deleted")
        << header + one + two +
               state("\"runs\":[2],\"baseline\":null,\"servo_rate_hz\":null,\"saved_up_to\":0")
        << 1 << 1 << false;
    // The first 20 bytes stop just before the inner object and have no newline. A last line
    // without its end is a write cut off by a kill, not damage, so the run before it still counts.
    QTest::newRow("a state cut short")
        << header + one + state("\"runs\":[]").left(20) << 1 << 1 << false;
    // The state lists run 2, which has no line. It is reported as damage and not applied, and what
    // was read before it stays.
    QTest::newRow("a state naming a run it lacks")
        << header + one +
               state("\"runs\":[1,2],\"baseline\":null,\"servo_rate_hz\":null,\"saved_up_to\":0")
        << 1 << 1 << true;
    QTest::newRow("a state with a run twice")
        << header + one + two +
               state("\"runs\":[1,1],\"baseline\":null,\"servo_rate_hz\":null,\"saved_up_to\":0")
        << 2 << 2 << true;
    // With saved_up_to missing the state is refused whole: had its list been used, 1 run would be
    // left instead of 2.
    QTest::newRow("a state without its file's runs")
        << header + one + two + state("\"runs\":[2],\"baseline\":null,\"servo_rate_hz\":null") << 2
        << 2 << true;
    // Unlike the state cut short, this line ends in a newline, so it was written in full and
    // counts as damage.
    QTest::newRow("a state that is no JSON")
        << header + one + QByteArray("{\"meta\": {\n") << 1 << 1 << true;
    // An unsupported header stops the replay at once: the valid run line after it is not read.
    QTest::newRow("a newer format")
        << QByteArray("{\"format\":3,\"application\":\"velmor\"}\n") + one << 0 << 0 << true;
    QTest::newRow("no session") << QByteArray("hello\n") << 0 << 0 << true;
}

void TestRecovery::replayTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, runs);
    QFETCH(int, unsaved);
    QFETCH(bool, damaged);
    const JournalReplay replay = replayJournal(text);
    QCOMPARE(replay.history.size(), runs);
    QCOMPARE(replay.unsaved, unsaved);
    QCOMPARE(!replay.damaged.isEmpty(), damaged);
}

void TestRecovery::cutTailIgnored()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    leaveTwoRuns(recovery);
    // A writer killed halfway through its line.
    RunRecord third{3, runOf(30), {}};
    // Half a line has no newline at its end, which is the mark of an unfinished write.
    const QByteArray line = sessionRunLine(third, 0);
    QCOMPARE(writeFile(recovery, line.left(line.size() / 2), QIODevice::Append), QString());
    {
        TuningDocument document;
        RecoveryFile keeper(document);
        const RecoveryFile::Found offer = keeper.use(recovery);
        QCOMPARE(offer.runs, 2);
        QCOMPARE(offer.damaged, QString());
        QVERIFY(QFileInfo::exists(recovery));
        keeper.restore();
        // Appended after the cut line is gone, not onto it.
        document.addRun(runOf(40));
    }
    // The two runs left plus the one added after the restore. Had the new line been joined to the
    // cut one, neither could be read and the third run would be missing.
    QCOMPARE(found(recovery).runs, 3);
}

void TestRecovery::damagedLineKeptAside()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    leaveTwoRuns(recovery);
    RunRecord third{3, runOf(30), {}};
    // A finished line that cannot be read, then a good run. The good run shows that replay stops
    // at the damage and does not skip over it.
    QCOMPARE(writeFile(recovery, "{\"started_at\": nonsense}\n" + sessionRunLine(third, 0),
                       QIODevice::Append),
             QString());
    const RecoveryFile::Found offer = found(recovery);
    // What came before the damage is offered; the file is put aside whole.
    QCOMPARE(offer.runs, 2);
    // The first appended line is the fifth, after the four that the two runs left. The message has
    // to name that line.
    QVERIFY(offer.damaged.contains(QStringLiteral("line 5")));
    QVERIFY(!QFileInfo::exists(recovery));
    QVERIFY(QFileInfo::exists(offer.keptAs));
    QVERIFY(offer.keptAs.startsWith(recovery + QStringLiteral(".damaged-")));
}

void TestRecovery::grownJournalRewritten()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    TuningDocument document;
    RecoveryFile keeper(document);
    keeper.use(recovery);
    QList<int> numbers;
    for (int k = 0; k < 20; ++k)
        numbers << document.addRun(longRun(10 + k, 8000));
    // Waits for background writing, so that the size taken next is that of a finished file holding
    // all 20 runs.
    keeper.sync();
    const qint64 full = QFileInfo(recovery).size();
    // All but the first run go. The 20 are about equally long, so the rewritten file should be
    // near a twentieth of the full size, well under the tenth allowed below.
    document.deleteRuns(numbers.mid(1));
    keeper.sync();
    // Rewritten to the one run left, in the background.
    QVERIFY2(QFileInfo(recovery).size() < full / 10,
             qPrintable(QString::number(QFileInfo(recovery).size())));
    QCOMPARE(found(recovery).runs, 1);
    // The runs it dropped come back with the undo.
    document.undoStack().undo();
    // No sync comes before this, so the 19 runs that the rewrite dropped must be in the file again
    // once the undo returns.
    QCOMPARE(found(recovery).runs, 20);
}

void TestRecovery::largeFirstCopyWrittenBeforeTheClose()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    const QString file = dir.filePath(QStringLiteral("session.json"));
    {
        TuningDocument document;
        RecoveryFile keeper(document);
        keeper.use(recovery);
        for (int k = 0; k < 30; ++k)
            document.addRun(longRun(10 + k, 4000));
        QCOMPARE(document.save(file), QString());
        // After the save the document matches its file and no recovery file remains, so the next
        // change has to write a complete first copy of all the runs.
        QVERIFY(!QFileInfo::exists(recovery));
        // Too large to copy before the change returns: the thread writes it, and the
        // keeper's end waits for that.
        document.addRun(runOf(99));
        // A second change that may come while the first copy is still being written. It must not
        // be lost, nor land in the file ahead of that copy.
        document.addRun(runOf(98));
    }
    const RecoveryFile::Found offer = found(recovery);
    // 30 saved runs plus the two short ones, read after the block's end has destroyed the keeper
    // and so waited for its thread.
    QCOMPARE(offer.runs, 32);
    QCOMPARE(offer.unsaved, 2);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
