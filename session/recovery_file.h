#pragma once

#include "session/run_history.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

// The copy of a document's unsaved runs that outlives a crash, kept as a journal while the
// document is modified and removed once it is not (saved, opened, discarded) and on a clean
// close. What a killed process left is read at the start and waits to be restored or
// discarded; a copy that cannot be read is kept aside, never deleted. Whoever shows the offer
// only asks and shows.
//
// The journal is a session file (session_format.h) whose lines are replayed: runs as run
// lines, and after any change other than a run added a state line
//   {"meta":{"recovery":{"runs":[n,...],"baseline":n|null,"servo_rate_hz":hz|null,
//                        "saved_up_to":n}}}
// naming the runs the document then held (runs after it are added to them; a number written
// again names the later line's run) and how many of them its file held. A session reader sees
// every run ever written and ignores the state lines. Each change is appended with one write
// of what it changed before the change returns, so that a kill right after it loses nothing;
// what waits for the disk (syncing, the first copy of a large document, rewriting the journal
// when it has grown well past what it keeps, renames and their folder) is done by a thread of
// its own. A last line cut short is what a killed writer left: ignored.

namespace velmor {

class TuningDocument;

/// The state of a document as a journal keeps it.
struct JournalState {
    QList<int> runs; ///< in increasing number
    std::optional<int> baseline;
    double servoRateHz = 0;
    int savedUpTo = 0; ///< runs numbered up to this are in the document's file
    bool operator==(const JournalState &o) const
    {
        return runs == o.runs && baseline == o.baseline && servoRateHz == o.servoRateHz &&
               savedUpTo == o.savedUpTo;
    }
    bool operator!=(const JournalState &o) const { return !(*this == o); }
};

/// Where a run's line is in a journal.
struct JournalSpan {
    qint64 offset = 0;
    qint64 length = 0;
};

/// The state line for state, with its '\n'.
QByteArray journalStateLine(const JournalState &state);

/// What a recovery text holds once replayed.
struct JournalReplay {
    RunHistory history;
    int unsaved = 0;               ///< runs of history that no saved file holds
    QString damaged;               ///< why the text (or the line where reading stopped) is damaged
    bool journal = false;          ///< a journal (format 2): it can be appended to
    qint64 goodEnd = 0;            ///< where the lines read end; what follows is ignored
    JournalState state;            ///< what the lines read say
    QHash<int, JournalSpan> lines; ///< each run number's last line
};

/// Replays a recovery text: a journal, or a whole session of either format as an older copy
/// is. A damaged line ends the reading (damaged says why) and what came before it is kept; a
/// last line without its '\n' is ignored. Nothing is kept from a text that is no session.
JournalReplay replayJournal(const QByteArray &text);

/// The offer after a crash: "Restore the unsaved run?", "Restore the 3 unsaved runs?", and
/// for runs a file holds with unsaved changes only, "Restore the unsaved changes?".
QString recoveryOfferText(int unsavedRuns);
/// What the console says once they are back: "Restored the unsaved run", ...
QString recoveryRestoredText(int unsavedRuns);

class RecoveryFile : public QObject {
    Q_OBJECT

public:
    explicit RecoveryFile(TuningDocument &document, QObject *parent = nullptr);
    /// Waits for what is being written (not for a rewrite, which the journal does without).
    ~RecoveryFile() override;

    /// recovery.json in the application's local data folder.
    static QString standardPath();

    /// What use() found at the path.
    struct Found {
        int runs = 0;    ///< runs waiting for restore() or discard(); 0 for none
        int unsaved = 0; ///< of them, the ones no saved file holds
        QString damaged; ///< why the file could not be read (wholly or from some line on)
        QString keptAs;  ///< where the damaged file was put aside
    };
    /// From now on the document's unsaved runs are kept at path (empty: nowhere). What a
    /// killed process left there is read first: runs wait for an answer, and until it comes
    /// the file stays as it is (a second crash must not lose it); a damaged file is renamed to
    /// path.damaged-yyyyMMdd-HHmmss (UTC), the runs read before the damage still offered; an
    /// empty one goes.
    Found use(const QString &path);
    const QString &path() const { return path_; }
    /// Runs found by use() wait for restore() or discard().
    bool offerWaiting() const { return found_.has_value(); }
    /// Of the runs waiting, the ones no saved file holds.
    int unsavedFound() const { return found_ ? found_->unsaved : 0; }
    /// Takes the runs found into the document, the runs made meanwhile numbered after them;
    /// the document is then modified and its copy written. The number of runs it then holds.
    int restore();
    /// Lets the runs found go, and the file with them.
    void discard();
    /// A clean close: nothing is left to recover, unless an offer still waits.
    void closedCleanly();
    /// The document holds restored runs it has not saved since (no file says so).
    bool holdsRestoredRuns() const { return restored_; }

    /// Waits until every change so far is on disk (tests, benchmarks).
    void sync();
    /// Bytes written to the journal since the start (appends and rewrites).
    qint64 bytesWritten() const;

signals:
    /// A copy could not be written; the reason.
    void copyFailed(const QString &reason);

private:
    class Writer;

    void keep();
    void remove();
    JournalState currentState() const;
    void startJournal(const JournalState &state);
    void compactIfGrown();

    TuningDocument &document_;
    QString path_;
    std::optional<JournalReplay> found_;
    std::unique_ptr<Writer> writer_;
    // What the journal says once the writes handed over are done.
    JournalState written_;
    QSet<int> journaled_;  // the runs the journal holds
    int restoredUpTo_ = 0; // savedUpTo of restored runs, while they have no file
    bool restored_ = false;
};

} // namespace velmor
