// The tuning document and what the window does with it: unsaved runs are never dropped
// without asking, deletions undo, and a killed window's runs come back.

#include "window_harness.h"

#include "app/runs_panel.h"
#include "session/session_file.h"
#include "session/tuning_document.h"

#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>

using velmor::RunHistory;
using velmor::StepRun;
using velmor::TuningDocument;

namespace {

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

QList<int> numbers(const TuningDocument &doc)
{
    QList<int> out;
    for (const velmor::RunRecord &r : doc.runs())
        out << r.number;
    return out;
}

QByteArray stepStream()
{
    QByteArray out;
    for (int k = 0; k < 20; ++k)
        out += "e:" + QByteArray::number(std::max(0, 100 - 10 * k)) + "\r\no:1.5\r\n";
    return out + "END\r\n";
}

// A window on a scripted controller that answers step tests, with its runs saved to dir.
struct Rig {
    QTemporaryDir dir;
    PtyPeer peer;
    std::unique_ptr<WindowHarness> w = std::make_unique<WindowHarness>();
    QString askedFile;
    QStringList asked;
    Rig()
    {
        peer.on("l\r", ">\r\n", 0, 1);
        peer.on("r1c100ok\r\n", stepStream());
        w->connectTo(peer.path());
        w->setText("Prediv", "1");
        w->setText("Step", "100");
        useFileNames(*w);
    }
    void useFileNames(WindowHarness &h)
    {
        h.form->SetFileNameFunction([this](QWidget *, TForm1::FileAction, const QString &) {
            asked << askedFile;
            return askedFile;
        });
    }
    void runTests(int count)
    {
        for (int k = 0; k < count; ++k)
            w->click("Test");
    }
    const TuningDocument &doc() const { return w->form->Document(); }
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
};

} // namespace

class TestDocument : public QObject {
    Q_OBJECT

private slots:
    void editsAndModifiedState();
    void refusedFileKeepsRuns();
    void saveKeepsRunsOthersAppended();
    void prompts_data();
    void prompts();
    void deleteUndo();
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
    QCOMPARE(modified.count(), 1);

    doc.setBaseline(2);
    const QList<velmor::RunRecord> removed = doc.removeRuns({2, 3});
    QCOMPARE(numbers(doc), QList<int>({1, 4}));
    QVERIFY(!doc.baseline());
    doc.restoreRuns(removed, 2);
    QCOMPARE(numbers(doc), QList<int>({1, 2, 3, 4}));
    QCOMPARE(doc.baseline(), std::optional<int>(2));

    const QString path = dir.filePath(QStringLiteral("s.json"));
    QCOMPARE(doc.save(path), QString());
    QVERIFY(!doc.isModified());
    QCOMPARE(doc.filePath(), path);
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

void TestDocument::refusedFileKeepsRuns()
{
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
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
    doc.removeRuns({1});
    doc.addRun(runOf(40, {0, 40}));
    QCOMPARE(doc.save(path), QString());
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
        one.add(runOf(10, {0, 10}));
        QCOMPARE(velmor::saveSession(other, one), QString());
    }
    rig.askedFile = dialogGivesName ? savePath : QString();

    auto *panel = rig.w->get<RunsPanel>("RunsPanel");
    bool closed = false;
    if (action == QLatin1String("close")) {
        rig.w->form->close();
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
    QTest::keyClick(rig.w->form.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(numbers(rig.doc()), QList<int>({1, 2, 3}));
    QCOMPARE(rig.doc().baseline(), std::optional<int>(2));
    QCOMPARE(panel->model().rowCount(), 3);
}

void TestDocument::recoveryAfterKilledWindow()
{
    Rig rig;
    const QString recovery = rig.path("state/recovery.json");
    rig.w->form->UseRecoveryFile(recovery);
    rig.runTests(2);
    QVERIFY(QFileInfo::exists(recovery));
    // Gone without a close, as a killed process: the copy stays.
    rig.w.reset();
    QVERIFY(QFileInfo::exists(recovery));

    WindowHarness next;
    next.form->UseRecoveryFile(recovery);
    auto *offer = next.form->findChild<QMessageBox *>(QStringLiteral("RecoveryOffer"));
    QVERIFY(offer);
    QVERIFY(!offer->isModal());
    QCOMPARE(offer->defaultButton()->text(), QStringLiteral("Restore"));
    next.form->AnswerRecoveryOffer(true);
    QCOMPARE(next.form->Document().runs().size(), 2);
    QVERIFY(next.form->Document().isModified());
    QVERIFY(next.consoleLines().join('\n').contains(QStringLiteral("Restored 2 unsaved runs")));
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
    QVERIFY(!QFileInfo::exists(recovery));
    const QStringList aside =
        QDir(dir.path()).entryList({QStringLiteral("recovery.json.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY(w.consoleLines().join('\n').contains(aside.first()));
    QVERIFY(!w.form->findChild<QMessageBox *>(QStringLiteral("RecoveryOffer")));
}

QTEST_MAIN(TestDocument)
#include "tst_document.moc"
