#pragma once

#include "session/run_history.h"

#include <QObject>
#include <QString>
#include <optional>

// The copy of a document's unsaved runs that outlives a crash: written (whole, by a rename)
// after every change while the document is modified, removed once it is not (saved, opened,
// discarded) and on a clean close. What a killed process left is read at the start and
// waits to be restored or discarded; a copy that cannot be read is kept aside, never
// deleted. Whoever shows the offer only asks and shows.

namespace velmor {

class TuningDocument;

class RecoveryFile : public QObject {
    Q_OBJECT

public:
    explicit RecoveryFile(TuningDocument &document, QObject *parent = nullptr);

    /// recovery.json in the application's local data folder.
    static QString standardPath();

    /// What use() found at the path.
    struct Found {
        int runs = 0;    ///< unsaved runs waiting for restore() or discard(); 0 for none
        QString damaged; ///< why the file could not be read, when it could not
        QString keptAs;  ///< where the damaged file was put aside
    };
    /// From now on the document's unsaved runs are kept at path (empty: nowhere). What a
    /// killed process left there is read first: runs wait for an answer, and until it comes
    /// the file stays as it is (a second crash must not lose it); a damaged file is renamed to
    /// path.damaged-yyyyMMdd-HHmmss (UTC); an empty one goes.
    Found use(const QString &path);
    const QString &path() const { return path_; }
    /// Runs found by use() wait for restore() or discard().
    bool offerWaiting() const { return found_.has_value(); }
    /// Takes the runs found into the document, the runs made meanwhile numbered after them;
    /// the document is then modified and its copy written. The number of runs it then holds.
    int restore();
    /// Lets the runs found go, and the file with them.
    void discard();
    /// A clean close: nothing is left to recover, unless an offer still waits.
    void closedCleanly();

signals:
    /// A copy could not be written; the reason.
    void copyFailed(const QString &reason);

private:
    void keep();
    void remove();

    TuningDocument &document_;
    QString path_;
    std::optional<RunHistory> found_;
};

} // namespace velmor
