#pragma once

#include "session/run_history.h"

#include <QObject>
#include <QString>
#include <QUndoStack>
#include <variant>

// The runs of one tuning session as the window and the command line keep them: the history
// with its baseline and servo rate, the file it came from or was last saved to, its undo
// stack, and whether it holds changes that no file has. No widgets: views follow its signals,
// which come once every state they describe (runs, file, undo stack, modified) is final.

namespace velmor {

class TuningDocument : public QObject {
    Q_OBJECT

public:
    explicit TuningDocument(QObject *parent = nullptr);
    ~TuningDocument() override;

    const RunHistory &history() const { return history_; }
    const QList<RunRecord> &runs() const { return history_.runs(); }
    const RunRecord *find(int number) const { return history_.find(number); }
    std::optional<int> baseline() const { return history_.baseline(); }
    double servoRateHz() const { return history_.servoRateHz(); }
    /// The file the runs came from or were last saved to; empty for none.
    const QString &filePath() const { return filePath_; }
    /// Runs numbered up to this are in the document's file (0 without a file): the highest
    /// number the file had when last read or written.
    int savedUpTo() const { return knownUpTo_; }
    /// Runs or settings that no file holds yet: the undo stack is not at its clean state
    /// (what was opened or saved last). An empty document without a file has nothing to lose.
    bool isModified() const;
    /// Deletions, clears and baselines, undone and redone here (Ctrl+Z in the window).
    /// Opening, restoring unsaved runs and a save that renumbered runs empty it.
    QUndoStack &undoStack() { return undo_; }

    /// Adds a run; returns its number, or 0 when the numbers are used up (nothing added).
    /// Not undone: the document stays modified until it is saved.
    int addRun(StepRun run);
    /// Removes runs, one step of the undo stack: an undo puts them back in their places, and
    /// the baseline with them when it was one of them. Numbers it does not hold are ignored.
    void deleteRuns(const QList<int> &numbers);
    /// Removes every run, one step of the undo stack; numbers go on from where they were.
    void clear();
    /// One step of the undo stack; a number the document does not hold sets none.
    void setBaseline(std::optional<int> number);
    /// Not undone, like a run.
    void setServoRateHz(double hz);

    /// Replaces everything by what a file held; the document is then unmodified.
    void replace(RunHistory history, const QString &filePath);
    /// Takes runs that no file holds (restored after a crash): the document is modified.
    void adoptUnsaved(RunHistory history);
    /// Writes a copy to path (a recovery file) without making it the document's file.
    QString writeCopy(const QString &path) const;
    /// Writes the whole document to path; on success it becomes the document's file. Saved
    /// over its own file, runs other writers appended meanwhile are kept and come into the
    /// document (its own new runs are numbered after them, and the undo stack is emptied:
    /// its numbers may name other runs now). Returns an empty string or the reason.
    QString save(const QString &path);
    /// Loads path; the document stays as it was when the file is refused (the reason is
    /// returned).
    QString open(const QString &path);
    /// Takes what a load of path gave (on another thread, for instance): the runs, or the
    /// reason it was refused, which leaves the document as it was.
    QString adoptLoaded(std::variant<RunHistory, QString> loaded, const QString &path);
    /// Appends one run to the session file at path (the command line's --save).
    QString appendRun(const QString &path, int number) const;

signals:
    void aboutToReset();
    /// Any change but one run added: views rebuild.
    void reset();
    void runAdded(int number);
    /// Every change, for views that redraw whatever it was (overlays).
    void changed();
    void modifiedChanged(bool modified);
    void filePathChanged(const QString &path);

private:
    friend class DeleteRunsCommand;
    friend class ClearRunsCommand;
    friend class BaselineCommand;

    // Changes made within one call come out as one set of signals when it ends.
    class Batch;
    void settle();
    /// Before the runs change as a whole: views are told now, and again once it is final.
    void beginReset();

    // What the commands do and undo.
    QList<RunRecord> takeRuns(const QList<int> &numbers);
    void putBack(QList<RunRecord> records, std::optional<int> baseline);
    void applyBaseline(std::optional<int> number);

    void setFilePath(const QString &path);
    /// No undo history, and the clean state where the document now is.
    void clearUndo();
    void adopt(RunHistory history, const QString &filePath);
    int highestNumber() const;

    RunHistory history_;
    QString filePath_;
    QUndoStack undo_;
    int knownUpTo_ = 0; // the file's highest run number when last read or written

    int batch_ = 0;
    bool pendingReset_ = false;
    bool pendingChange_ = false;
    bool pendingPath_ = false;
    QList<int> pendingAdded_;
    bool modifiedShown_ = false; // what modifiedChanged last said
};

} // namespace velmor
