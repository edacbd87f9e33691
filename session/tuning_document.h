#pragma once

#include "session/run_history.h"

#include <QObject>
#include <QString>
#include <variant>

// The runs of one tuning session as the window and the command line keep them: the history
// with its baseline and servo rate, the file it came from or was last saved to, and whether
// it holds changes that no file has. No widgets: views follow its signals.

namespace velmor {

class TuningDocument : public QObject {
    Q_OBJECT

public:
    explicit TuningDocument(QObject *parent = nullptr);

    const RunHistory &history() const { return history_; }
    const QList<RunRecord> &runs() const { return history_.runs(); }
    const RunRecord *find(int number) const { return history_.find(number); }
    std::optional<int> baseline() const { return history_.baseline(); }
    double servoRateHz() const { return history_.servoRateHz(); }
    /// The file the runs came from or were last saved to; empty for none.
    const QString &filePath() const { return filePath_; }
    /// Runs or settings that no file holds yet.
    bool isModified() const { return modified_; }

    /// Adds a run; returns its number, or 0 when the numbers are used up (nothing added).
    int addRun(StepRun run);
    /// Takes the runs out; returns them (for an undo), oldest first.
    QList<RunRecord> removeRuns(const QList<int> &numbers);
    /// Puts runs taken out back in their places (an undo); a number in use again is skipped.
    void restoreRuns(const QList<RunRecord> &records, std::optional<int> baseline);
    /// Removes every run; numbers go on from where they were.
    void clear();
    void setBaseline(std::optional<int> number);
    void setServoRateHz(double hz);

    /// Replaces everything by what a file held; the document is then unmodified.
    void replace(RunHistory history, const QString &filePath);
    /// Takes runs that no file holds (restored after a crash): the document is modified.
    void adoptUnsaved(RunHistory history);
    /// Writes a copy to path (a recovery file) without making it the document's file.
    QString writeCopy(const QString &path) const;
    /// Writes the whole document to path; on success it becomes the document's file. Saved
    /// over its own file, runs other writers appended meanwhile are kept and come into the
    /// document (its own new runs are numbered after them). Returns an empty string or the
    /// reason.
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
    template <class F> void resetting(F &&change);
    void setModified(bool modified);
    int highestNumber() const;

    RunHistory history_;
    QString filePath_;
    bool modified_ = false;
    int knownUpTo_ = 0; // the file's highest run number when last read or written
};

} // namespace velmor
