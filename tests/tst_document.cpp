// The tuning document and what the window does with it: unsaved runs are never dropped
// without asking, deletions undo, and a killed window's runs come back.

#include "window_harness.h"

#include "app/runs_panel.h"
#include "session/session_file.h"
#include "session/session_save.h"
#include "session/tuning_document.h"

#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>

using velmor::RunHistory;
using velmor::StepRun;
using velmor::TuningDocument;

namespace {

// Builds a finished run from positions: each error sample is step minus position, so runOf(10, {0,
// 5, 10}) holds the errors 10, 5, 0. The step also serves as a mark to tell runs apart once a save
// has renumbered them.
StepRun runOf(int32_t step, const QList<int> &positions)
{
    StepRun run;
    run.step = step;
    run.prediv = 1;
    run.ended = velmor::RunEnd::End;
    for (int p : positions)
        run.error.push_back(step - p);
    return run;
}

// Keeps the document's own order, so comparing with a whole list catches a run out of place as
// well as a missing one.
QList<int> numbers(const TuningDocument &doc)
{
    QList<int> out;
    for (const velmor::RunRecord &r : doc.runs())
        out << r.number;
    return out;
}

// Twenty e/o pairs, then END. The error falls from 100 by 10 a sample and reaches 0 at k = 10; the
// max holds it there, where k = 11 would otherwise give -10.
QByteArray stepStream()
{
    QByteArray out;
    for (int k = 0; k < 20; ++k)
        out += "e:" + QByteArray::number(std::max(0, 100 - 10 * k)) + "\r\no:1.5\r\n";
    return out + "END\r\n";
}

// A window on a scripted controller that answers step tests, with its runs saved to dir.
struct Rig {
    // Members are destroyed in reverse order, so the window goes before the peer it talks to and
    // before the directory its files are in.
    QTemporaryDir dir;
    PtyPeer peer;
    std::unique_ptr<WindowHarness> w = std::make_unique<WindowHarness>();
    QString askedFile;
    QStringList asked;
    Rig()
    {
        peer.on("l\r", ">\r\n", 0, 1);
        // This trigger spells out the Prediv 1 and Step 100 set below. Change either text and the
        // peer no longer recognises the test command, so no run comes.
        peer.on("r1c100ok\r\n", stepStream());
        w->connectTo(peer.path());
        w->setText("Prediv", "1");
        w->setText("Step", "100");
        useFileNames(*w);
    }
    // Answers the window's file dialogs with askedFile as it stands when the question comes, so a
    // test can set it after the Rig is built. A null string plays a cancelled dialog. The function
    // holds this Rig, which must outlive the window it is given to.
    void useFileNames(WindowHarness &h)
    {
        h.form->SetFileNameFunction([this](QWidget *, TForm1::FileAction, const QString &) {
            asked << askedFile;
            return askedFile;
        });
    }
    // Callers count the runs straight after this, so a click has to return only once its run is in
    // the document.
    void runTests(int count)
    {
        for (int k = 0; k < count; ++k)
            w->click("Test");
    }
    // The document belongs to the window: after w.reset() this must not be called, while path()
    // still works.
    const TuningDocument &doc() const { return w->form->Document(); }
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
};

} // namespace

// Each _data slot fills the table for the test of the same name. Every test builds its own
// document or window and its own directory, so none depends on what an earlier one left.
class TestDocument : public QObject {
    Q_OBJECT

private slots:
    void editsAndModifiedState();
    void signalsComeWhenAllIsFinal_data();
    void signalsComeWhenAllIsFinal();
    void modifiedFollowsTheUndoStack();
    void refusedFileKeepsRuns();
    void saveKeepsRunsOthersAppended();
    void prompts_data();
    void prompts();
    void deleteUndo();
    void recoveryAfterKilledWindow_data();
    void recoveryAfterKilledWindow();
    void damagedRecoveryKeptAside();
};

void TestDocument::editsAndModifiedState()
{
    QTemporaryDir dir;
    TuningDocument doc;
    QSignalSpy modified(&doc, &TuningDocument::modifiedChanged);
    QSignalSpy added(&doc, &TuningDocument::runAdded);
    QVERIFY(!doc.isModified());
    for (int k = 0; k < 4; ++k)
        doc.addRun(runOf(10, {0, 5, 10}));
    QCOMPARE(added.count(), 4);
    QVERIFY(doc.isModified());
    // Four runs, one signal: only the first turns the flag, the other three find it set already.
    QCOMPARE(modified.count(), 1);

    doc.setBaseline(2);
    // The baseline run is among the deleted ones, so the baseline goes with it. One undo has to
    // bring back both runs under their old numbers and the baseline too.
    doc.deleteRuns({2, 3});
    QCOMPARE(numbers(doc), QList<int>({1, 4}));
    QVERIFY(!doc.baseline());
    doc.undoStack().undo();
    QCOMPARE(numbers(doc), QList<int>({1, 2, 3, 4}));
    QCOMPARE(doc.baseline(), std::optional<int>(2));

    const QString path = dir.filePath(QStringLiteral("s.json"));
    // save and open return an error text, and an empty one means success. That is why results are
    // compared with QString() throughout.
    QCOMPARE(doc.save(path), QString());
    QVERIFY(!doc.isModified());
    QCOMPARE(doc.filePath(), path);
    // The servo rate counts as document state like the runs do: changing it after a save makes the
    // document unsaved again.
    doc.setServoRateHz(1000);
    QVERIFY(doc.isModified());

    TuningDocument other;
    QCOMPARE(other.open(path), QString());
    QCOMPARE(numbers(other), QList<int>({1, 2, 3, 4}));
    QVERIFY(!other.isModified());
    // Numbers go on after a clear: a run never takes a number a file may still hold.
    other.clear();
    QCOMPARE(other.addRun(runOf(10, {0, 10})), 5);
}

// What a document does in one step of signalsComeWhenAllIsFinal.
enum class Edit { AddFirst, AddAfterSave, Delete, UndoDelete, Clear, Baseline, ServoRate,
                  AdoptUnsaved, Open, SaveAs };

void TestDocument::signalsComeWhenAllIsFinal_data()
{
    // The enum travels through the table as an int and is cast back with Edit(edit) in the test.
    QTest::addColumn<int>("edit");
    QTest::addColumn<bool>("modified"); // after it
    QTest::newRow("first run") << int(Edit::AddFirst) << true;
    QTest::newRow("first run after a save") << int(Edit::AddAfterSave) << true;
    QTest::newRow("delete") << int(Edit::Delete) << true;
    QTest::newRow("undo back to the saved runs") << int(Edit::UndoDelete) << false;
    QTest::newRow("clear") << int(Edit::Clear) << true;
    QTest::newRow("baseline") << int(Edit::Baseline) << true;
    QTest::newRow("servo rate") << int(Edit::ServoRate) << true;
    QTest::newRow("restored unsaved runs") << int(Edit::AdoptUnsaved) << true;
    QTest::newRow("open") << int(Edit::Open) << false;
    QTest::newRow("save as") << int(Edit::SaveAs) << false;
}

// Whoever hears of a change (a recovery copy, a title) asks the document what it now is:
// every state must be final by then, the modified flag and the undo stack included.
void TestDocument::signalsComeWhenAllIsFinal()
{
    QFETCH(int, edit);
    QFETCH(bool, modified);
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("saved.json"));
    TuningDocument doc;
    // All edits but the first start from two saved runs and a clear flag, so an edit that should
    // set the flag really has to turn it.
    if (Edit(edit) != Edit::AddFirst) {
        doc.addRun(runOf(10, {0, 10}));
        doc.addRun(runOf(20, {0, 20}));
        QCOMPARE(doc.save(saved), QString());
    }
    // Deleted before anyone listens, so that only the signals of the undo itself are recorded.
    if (Edit(edit) == Edit::UndoDelete)
        doc.deleteRuns({1});

    // What a listener saw at the moment of a signal. Reading the document after the edit would
    // hide a signal sent too early.
    struct Heard {
        const char *signal;
        bool modified;
        int undoIndex;
        QString path;
    };
    QList<Heard> heard;
    const auto listen = [&](const char *name) {
        // The name is captured by value because the parameter of listen is gone by the time a
        // signal calls the inner function; heard and doc live as long as the test.
        return [&heard, &doc, name] {
            heard << Heard{name, doc.isModified(), doc.undoStack().index(), doc.filePath()};
        };
    };
    // Sender and receiver are in one thread, so these connections are direct: the function runs
    // inside the emit and sees the state of that instant.
    connect(&doc, &TuningDocument::changed, this, listen("changed"));
    connect(&doc, &TuningDocument::runAdded, this, listen("runAdded"));
    connect(&doc, &TuningDocument::reset, this, listen("reset"));
    connect(&doc, &TuningDocument::modifiedChanged, this, listen("modifiedChanged"));
    connect(&doc, &TuningDocument::filePathChanged, this, listen("filePathChanged"));

    switch (Edit(edit)) {
    case Edit::AddFirst:
    case Edit::AddAfterSave:
        doc.addRun(runOf(30, {0, 30}));
        break;
    case Edit::Delete:
        doc.deleteRuns({2});
        break;
    case Edit::UndoDelete:
        doc.undoStack().undo(); // as the window's Ctrl+Z does it
        break;
    case Edit::Clear:
        doc.clear();
        break;
    case Edit::Baseline:
        doc.setBaseline(1);
        break;
    case Edit::ServoRate:
        doc.setServoRateHz(500);
        break;
    case Edit::AdoptUnsaved: {
        RunHistory restored;
        restored.add(runOf(40, {0, 40}));
        doc.adoptUnsaved(restored);
        break;
    }
    case Edit::Open:
        // The extra run makes the document unsaved, so that opening has a flag to turn. Its own
        // signals are dropped from the list: they were heard with modified true and would fail
        // against the false expected here.
        doc.addRun(runOf(30, {0, 30}));
        heard.clear();
        QCOMPARE(doc.open(saved), QString());
        break;
    case Edit::SaveAs:
        // As for Open, the signals of the added run must not count. The new name also makes the
        // path change, so every signal has to come with the new path already in place.
        doc.addRun(runOf(30, {0, 30}));
        heard.clear();
        QCOMPARE(doc.save(dir.filePath(QStringLiteral("other.json"))), QString());
        break;
    }
    QCOMPARE(doc.isModified(), modified);
    // Without this, an edit that sends no signal at all would pass the loop below unchecked.
    QVERIFY(!heard.isEmpty());
    for (const Heard &h : heard) {
        QVERIFY2(h.modified == modified, h.signal);
        // For the undone deletion the index goes from 1 to 0. A signal sent while the stack still
        // says 1 fails here, and the message names that signal.
        QVERIFY2(h.undoIndex == doc.undoStack().index(), h.signal);
        QVERIFY2(h.path == doc.filePath(), h.signal);
    }
}

void TestDocument::modifiedFollowsTheUndoStack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.json"));
    {
        // Written without a document, so the one below starts from an opened file with nothing on
        // its undo stack.
        RunHistory three;
        for (int step : {10, 20, 30})
            three.add(runOf(step, {0, step}));
        QCOMPARE(velmor::saveSession(path, three), QString());
    }
    TuningDocument doc;
    QCOMPARE(doc.open(path), QString());
    QVERIFY(!doc.isModified());
    // Each undoable edit, undone, is the opened file again.
    doc.deleteRuns({2});
    doc.clear();
    doc.setBaseline(std::nullopt); // nothing to change: no step
    QCOMPARE(doc.undoStack().count(), 2);
    QVERIFY(doc.isModified());
    doc.undoStack().undo();
    QCOMPARE(numbers(doc), QList<int>({1, 3}));
    doc.undoStack().undo();
    QCOMPARE(numbers(doc), QList<int>({1, 2, 3}));
    QVERIFY(!doc.isModified());
    doc.undoStack().redo();
    QVERIFY(doc.isModified());
    doc.undoStack().undo();
    // A new edit after an undo discards what could be redone, so from here the stack holds the
    // baseline step in place of the deletion and the clear.
    doc.setBaseline(3);
    QVERIFY(doc.isModified());
    doc.undoStack().undo();
    QVERIFY(!doc.baseline());
    QVERIFY(!doc.isModified());

    // A run is not undone: no undo goes back to a file without it.
    doc.addRun(runOf(40, {0, 40}));
    // The undo brings run 1 back, but run 4 is still in no file. The stack being back where it was
    // must not be taken for the saved state.
    doc.deleteRuns({1});
    doc.undoStack().undo();
    QVERIFY(doc.isModified());

    // Saved with nobody appending, the deletions stay undoable; saved after others appended,
    // the undo stack goes with the numbers it knew.
    doc.deleteRuns({1});
    QCOMPARE(doc.save(path), QString());
    QVERIFY(!doc.isModified());
    QVERIFY(doc.undoStack().canUndo());
    // The save wrote the file without run 1. Undoing the deletion now leads away from the saved
    // state, so the flag has to come on.
    doc.undoStack().undo();
    QVERIFY(doc.isModified());
    QCOMPARE(velmor::appendRunToSession(path, runOf(50, {0, 50})), QString());
    QCOMPARE(doc.save(path), QString());
    QCOMPARE(doc.undoStack().count(), 0);
    QVERIFY(!doc.isModified());
}

void TestDocument::refusedFileKeepsRuns()
{
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The JSON breaks off inside the runs array. A refused open has to leave everything as it was:
    // the run, the unsaved flag and the empty path.
    file.write("{\"format\": 1, \"runs\": [");
    file.close();
    TuningDocument doc;
    doc.addRun(runOf(10, {0, 10}));
    QVERIFY(!doc.open(bad).isEmpty());
    QCOMPARE(numbers(doc), QList<int>({1}));
    QVERIFY(doc.isModified());
    QVERIFY(doc.filePath().isEmpty());
}

void TestDocument::saveKeepsRunsOthersAppended()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    TuningDocument doc;
    doc.addRun(runOf(10, {0, 10}));
    doc.addRun(runOf(20, {0, 20}));
    QCOMPARE(doc.save(path), QString());
    // A rig's command line appends to the same file meanwhile.
    QCOMPARE(velmor::appendRunToSession(path, runOf(30, {0, 30})), QString());
    // The document knows nothing of the appended run, so step 40 takes number 3 here while step 30
    // has it in the file. The save keeps 30 as run 3, moves 40 to 4, and does not bring back the
    // deleted run 1 although the file still holds it.
    doc.deleteRuns({1});
    doc.addRun(runOf(40, {0, 40}));
    QCOMPARE(doc.save(path), QString());
    // std::get throws if the load gave anything but a history, so an unreadable file cannot pass
    // for an empty one.
    const RunHistory file = std::get<RunHistory>(velmor::loadSession(path));
    QList<int> steps;
    for (const velmor::RunRecord &r : file.runs())
        steps << r.run.step;
    QCOMPARE(steps, QList<int>({20, 30, 40}));
    QCOMPARE(numbers(doc), QList<int>({2, 3, 4}));
    QVERIFY(!doc.isModified());
}

void TestDocument::prompts_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("dialogGivesName");
    // Whether the action is carried out after the question; the next column tells whether the runs
    // reached the file. A save whose dialog is cancelled must act like Cancel, or the runs would
    // be lost.
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<bool>("saved");
    using C = TForm1::SaveChoice;
    for (const char *action : {"close", "open", "clear"}) {
        const QString a = QLatin1String(action);
        QTest::addRow("%s: cancel", action) << a << int(C::Cancel) << true << false << false;
        QTest::addRow("%s: discard", action) << a << int(C::Discard) << true << true << false;
        QTest::addRow("%s: save", action) << a << int(C::Save) << true << true << true;
        QTest::addRow("%s: save, dialog cancelled", action)
            << a << int(C::Save) << false << false << false;
    }
}

void TestDocument::prompts()
{
    QFETCH(QString, action);
    QFETCH(int, answer);
    QFETCH(bool, dialogGivesName);
    QFETCH(bool, goesOn);
    QFETCH(bool, saved);
    Rig rig;
    rig.runTests(2);
    QCOMPARE(rig.doc().runs().size(), 2);
    rig.w->saveAnswer = TForm1::SaveChoice(answer);
    const QString savePath = rig.path("saved.json");
    const QString other = rig.path("other.json");
    {
        velmor::RunHistory one;
        // One run against the window's two, so the run count alone tells whether the file was
        // opened: 1 if it was, 2 if the old runs stayed.
        one.add(runOf(10, {0, 10}));
        QCOMPARE(velmor::saveSession(other, one), QString());
    }
    rig.askedFile = dialogGivesName ? savePath : QString();

    auto *panel = rig.w->get<RunsPanel>("RunsPanel");
    bool closed = false;
    if (action == QLatin1String("close")) {
        rig.w->form->close();
        // A refused close leaves the window visible, which is how the test tells the two outcomes
        // apart.
        closed = !rig.w->form->isVisible();
    } else if (action == QLatin1String("open")) {
        // The open dialog gets the other file's name once the save question is through.
        rig.w->form->SetFileNameFunction(
            [&](QWidget *, TForm1::FileAction what, const QString &) {
                return what == TForm1::FileAction::OpenSession ? other : rig.askedFile;
            });
        emit panel->openSessionRequested();
    } else {
        emit panel->clearRequested();
    }
    QCOMPARE(rig.w->saveQuestions.size(), 1);
    QCOMPARE(QFileInfo::exists(savePath), saved);
    if (saved)
        QCOMPARE(std::get<RunHistory>(velmor::loadSession(savePath)).size(), 2);
    if (action == QLatin1String("close"))
        QCOMPARE(closed, goesOn);
    else if (action == QLatin1String("open"))
        QCOMPARE(rig.doc().runs().size(), goesOn ? 1 : 2);
    else
        QCOMPARE(rig.doc().runs().size(), goesOn ? 0 : 2);

    // Nothing unsaved: no question at all.
    if (goesOn && action != QLatin1String("close")) {
        // The first action's question is taken off the list, then a clear and a close must both
        // pass without a new one. The close rows are left out because their window is closed
        // already.
        rig.w->saveQuestions.clear();
        emit panel->clearRequested();
        rig.w->form->close();
        QCOMPARE(rig.w->saveQuestions.size(), 0);
    }
}

void TestDocument::deleteUndo()
{
    Rig rig;
    rig.runTests(3);
    auto *panel = rig.w->get<RunsPanel>("RunsPanel");
    rig.w->form->Document().setBaseline(2);
    panel->selectRuns({2, 3});
    auto *table = panel->table();
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    QCOMPARE(numbers(rig.doc()), QList<int>({1}));
    QVERIFY(!rig.doc().baseline());
    // Sent to the window and not to the table, so it is the window's own undo that has to answer.
    QTest::keyClick(rig.w->form.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(numbers(rig.doc()), QList<int>({1, 2, 3}));
    QCOMPARE(rig.doc().baseline(), std::optional<int>(2));
    // The table's model must follow the undo as well, not just the document.
    QCOMPARE(panel->model().rowCount(), 3);
}

void TestDocument::recoveryAfterKilledWindow_data()
{
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("restored");
    QTest::newRow("one run") << 1 << QStringLiteral("Restore the unsaved run?")
                             << QStringLiteral("Restored the unsaved run");
    QTest::newRow("two runs") << 2 << QStringLiteral("Restore the 2 unsaved runs?")
                              << QStringLiteral("Restored 2 unsaved runs");
}

void TestDocument::recoveryAfterKilledWindow()
{
    QFETCH(int, runs);
    QFETCH(QString, offered);
    QFETCH(QString, restored);
    Rig rig;
    // Nothing here creates the state directory, so the window has to make it before it can write
    // the copy.
    const QString recovery = rig.path("state/recovery.json");
    rig.w->form->UseRecoveryFile(recovery);
    rig.runTests(runs);
    QVERIFY(QFileInfo::exists(recovery));
    // Gone without a close, as a killed process: the copy stays.
    rig.w.reset();
    QVERIFY(QFileInfo::exists(recovery));

    WindowHarness next;
    next.form->UseRecoveryFile(recovery);
    auto *offer = next.form->findChild<QMessageBox *>(QStringLiteral("RecoveryOffer"));
    QVERIFY(offer);
    // Not being modal, the offer does not hold up UseRecoveryFile: the call returns with the
    // question open, and the test answers it through the form.
    QVERIFY(!offer->isModal());
    QCOMPARE(offer->text(),
             QStringLiteral("Velmor did not close normally last time. ") + offered);
    QCOMPARE(offer->defaultButton()->text(), QStringLiteral("Restore"));
    next.form->AnswerRecoveryOffer(true);
    QCOMPARE(next.form->Document().runs().size(), runs);
    QVERIFY(next.form->Document().isModified());
    QVERIFY(next.consoleLines().join('\n').contains(restored));
    // Unsaved although no file was ever theirs.
    QVERIFY(next.form->isWindowModified());
    QVERIFY(next.form->windowTitle().contains(QStringLiteral("[*]")));
    // Restored, the runs are kept again at once: a second crash does not lose them.
    QVERIFY(QFileInfo::exists(recovery));
    QCOMPARE(std::get<RunHistory>(velmor::loadSession(recovery)).size(), runs);
    // A save makes the copy needless.
    next.form->SetFileNameFunction(
        [&](QWidget *, TForm1::FileAction, const QString &) { return rig.path("s.json"); });
    emit next.get<RunsPanel>("RunsPanel")->saveSessionRequested();
    QVERIFY(!next.form->Document().isModified());
    QVERIFY(!QFileInfo::exists(recovery));
}

void TestDocument::damagedRecoveryKeptAside()
{
    QTemporaryDir dir;
    const QString recovery = dir.filePath(QStringLiteral("recovery.json"));
    QFile file(recovery);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"format\": 1, \"runs\": [{\"number\"");
    file.close();
    WindowHarness w;
    w.form->UseRecoveryFile(recovery);
    // The unreadable file is moved, not deleted or left in place: exactly one file with the new
    // name must be found, and the console must name it. With nothing to restore, no offer may
    // appear.
    QVERIFY(!QFileInfo::exists(recovery));
    const QStringList aside =
        QDir(dir.path()).entryList({QStringLiteral("recovery.json.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY(w.consoleLines().join('\n').contains(aside.first()));
    QVERIFY(!w.form->findChild<QMessageBox *>(QStringLiteral("RecoveryOffer")));
}

QTEST_MAIN(TestDocument)
#include "tst_document.moc"
