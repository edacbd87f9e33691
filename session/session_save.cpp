/*
 * Puts a history on disk either as it stands or merged with the runs other writers appended since
 * the caller last knew the file. The plain save checks the history, takes the lock and writes. The
 * merging save takes the lock first, reads what the file holds, combines it with the history in
 * memory, checks the result and then writes. One StoredFile holds the lock from the read to the
 * replacement, so writers that take the same lock cannot append in between. Both saves end in
 * writeOver.
 */
#include "session/session_save.h"

#include "session/file_store.h"
#include "session/session_format.h"
#include "session/session_reader.h"

#include <QDir>
#include <algorithm>
#include <limits>

namespace velmor {

namespace {

// Writes a savable history over path (locked in `file`); on a failure a file the lock
// created is removed again, so that a failed first save leaves nothing behind.
QString writeOver(const QString &path, const StoredFile &file, bool existed,
                  const RunHistory &history)
{
    // The text is produced through the write callback while replace runs, so an error from
    // writeSessionText comes back through replace like a failed write.
    const QString error = file.replace(path, [&](const StoredFile::WriteBytes &write) {
        return writeSessionText(history, write);
    });
    // The size test matters as well as existed: another writer may have created and filled the
    // file between the existence check and the lock, and such a file must stay.
    if (!error.isEmpty() && !existed && file.size() == 0)
        removeFile(path);
    return error;
}

} // namespace

QString saveSession(const QString &path, const RunHistory &history)
{
    // Checked before the lock, so a refused history neither creates nor touches a file.
    const QString wrong = checkSavable(history, QDir::toNativeSeparators(path));
    if (!wrong.isEmpty())
        return wrong;
    // Asked before lock, because locking may create the file and the answer would then be true
    // every time.
    const bool existed = pathInfo(path).exists();
    StoredFile file;
    const QString error = file.lock(path, StoredFile::Access::Update, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;
    return writeOver(path, file, existed, history);
}

// Numbers stay unique because the three groups cover separate ranges: the history's runs up to
// knownUpTo, the appended ones up to highest, then the history's newer runs above highest. With
// knownUpTo 5 and highest 8 the shift is 3, so the history's run 6 becomes 9 and follows the
// appended 6, 7 and 8.
std::variant<SavedSession, QString> mergeSession(const RunHistory &history, int knownUpTo,
                                                 const RunHistory &appended, int highest,
                                                 double fileRate)
{
    knownUpTo = std::max(knownUpTo, 0);
    SavedSession saved;
    // A file whose highest number is below knownUpTo gives shift 0, not a move downwards.
    saved.shift = std::max(0, highest - knownUpTo);
    RunHistory &merged = saved.history;
    for (const RunRecord &record : history.runs())
        if (record.number <= knownUpTo)
            merged.addRecord(record);
    for (const RunRecord &record : appended.runs())
        merged.addRecord(record);
    std::optional<int> baseline = history.baseline();
    for (const RunRecord &record : history.runs()) {
        if (record.number <= knownUpTo)
            continue;
        // Added in 64 bits, since the sum in int could overflow before the comparison: run
        // 2147483647 with shift 1 is refused here.
        if (qint64(record.number) + saved.shift > std::numeric_limits<int>::max())
            return QStringLiteral("no run number left for run %1").arg(record.number);
        RunRecord moved = record;
        moved.number = record.number + saved.shift;
        if (saved.shift)
            saved.renumbered.append({record.number, moved.number});
        if (baseline == record.number)
            baseline = moved.number;
        merged.addRecord(std::move(moved));
    }
    merged.setServoRateHz(history.servoRateHz() > 0 ? history.servoRateHz() : fileRate);
    merged.setBaseline(baseline);
    for (const RunRecord &record : merged.runs())
        saved.knownUpTo = std::max(saved.knownUpTo, record.number);
    saved.knownUpTo = std::max(saved.knownUpTo, highest);
    return saved;
}

std::variant<SavedSession, QString> saveSession(const QString &path, const RunHistory &history,
                                                int knownUpTo)
{
    const QString name = QDir::toNativeSeparators(path);
    const bool existed = pathInfo(path).exists();
    StoredFile file;
    const QString error = file.lock(path, StoredFile::Access::Update, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;

    // The runs others appended after knownUpTo, and the file's highest number.
    RunHistory appended;
    // Stays at zeros for an empty or newly created file, which gives the merge shift 0 and no file
    // rate.
    SessionStats stats;
    if (file.size() > 0) {
        if (const int e = file.rewind())
            return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(e));
        // Runs up to knownUpTo are checked but not kept, since the history decides about those;
        // only the appended ones come back. The empty progress callback means nothing is reported
        // during this read.
        auto read = readSession(
            [&](char *into, qint64 max, QString &why) {
                int e = 0;
                const qint64 n = file.read(into, max, e);
                if (n < 0)
                    why = systemErrorText(e);
                return n;
            },
            file.size(), name, std::max(knownUpTo, 0), {}, &stats);
        if (const QString *message = std::get_if<QString>(&read))
            return QStringLiteral("Cannot save %1: %2").arg(name, *message);
        appended = std::get<RunHistory>(std::move(read));
    }

    auto merged = mergeSession(history, knownUpTo, appended, stats.highest, stats.fileRate);
    if (const QString *why = std::get_if<QString>(&merged)) {
        if (!existed && file.size() == 0)
            removeFile(path);
        return QStringLiteral("Cannot save %1: %2").arg(name, *why);
    }
    SavedSession &saved = std::get<SavedSession>(merged);
    // The merged history is checked, not the caller's, because the appended runs are part of what
    // gets written.
    QString written = checkSavable(saved.history, name);
    if (!written.isEmpty()) {
        if (!existed && file.size() == 0)
            removeFile(path);
        return written;
    }
    written = writeOver(path, file, existed, saved.history);
    if (!written.isEmpty())
        return written;
    // saved is a reference into merged, so without the move the whole history would be copied into
    // the result.
    return std::move(saved);
}

} // namespace velmor
