/*
 * Tells whether an output path can be used before anything is written, and whether two names mean
 * one file. The session and CSV checks share one test of the path, which answers with an empty
 * text or a reason and reports whether the file is already there. Only the session check goes on
 * to look at the contents of an existing file. The comparison stands apart and works on device and
 * inode, or on folder and name.
 */
#include "session/file_targets.h"

#include "session/session_file.h"
#include "session/session_format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <errno.h>
#include <sys/stat.h>

namespace velmor {

namespace {


// Where a new file of that name would go.
QString folderOf(const QString &path)
{
    // A bare name such as "run.json" gives ".", so the folder checks then look at the working
    // directory.
    const QString folder = QFileInfo(path).path();
    return folder.isEmpty() ? QStringLiteral(".") : folder;
}

// Regular and writable, or creatable; the reason otherwise. `exists` tells which.
QString checkWritable(const QString &path, bool &exists)
{
    const QString name = QDir::toNativeSeparators(path);
    if (path.isEmpty())
        return QStringLiteral("no file name");
    const PathInfo target = pathInfo(path);
    // Set only once the path is known to be non-empty, so callers start it at false.
    exists = target.exists();
    if (exists) {
        if (!S_ISREG(target.mode))
            return QStringLiteral("%1 is %2, not a file").arg(name, fileKindName(target.mode));
        if (const int error = accessError(path, false))
            return QStringLiteral("%1 cannot be written: %2").arg(name, systemErrorText(error));
        return QString();
    }
    // ENOENT alone lets the check go on. It also comes back when a parent folder is missing, which
    // the folder's own stat below then reports.
    if (target.error != ENOENT)
        return QStringLiteral("%1: %2").arg(name, systemErrorText(target.error));
    const QString folder = folderOf(path);
    const PathInfo dir = pathInfo(folder);
    if (!dir.exists())
        return QStringLiteral("Cannot create %1: %2").arg(name, systemErrorText(dir.error));
    if (!S_ISDIR(dir.mode))
        return QStringLiteral("Cannot create %1: %2 is not a folder")
            .arg(name, QDir::toNativeSeparators(folder));
    // Creating an entry takes both write and search permission on the folder, hence true here and
    // false for the file above.
    if (const int error = accessError(folder, true))
        return QStringLiteral("Cannot create %1: the folder cannot be written (%2)")
            .arg(name, systemErrorText(error));
    return QString();
}

} // namespace

QString checkSessionTarget(const QString &path)
{
    bool exists = false;
    const QString error = checkWritable(path, exists);
    // A new name ends here with an empty text, as it has no contents to read.
    if (!error.isEmpty() || !exists)
        return error;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read %1: %2")
            .arg(QDir::toNativeSeparators(path), file.errorString());
    if (file.size() == 0)
        return QString();
    // A format 2 header is the first short line; anything else is read whole (format 1
    // files are small, and the others are refused early).
    const QByteArray head = file.read(64 * 1024);
    const qsizetype nl = head.indexOf('\n');
    // Above zero rules out both no newline (-1) and an empty first line (0). A first line longer
    // than the 64 KiB read has no newline in head and goes to loadSession.
    if (nl > 0) {
        // Text that is no JSON object gives an empty one, so the comparisons fail and the full
        // load decides.
        const QJsonObject top = QJsonDocument::fromJson(head.left(nl)).object();
        if (top.value(QLatin1String("application")).toString() == QLatin1String("velmor") &&
            top.value(QLatin1String("format")).toInt() == SessionFormat)
            return QString();
    }
    const auto loaded = loadSession(path);
    // The QString alternative holds the reason a load failed; any other result means the file
    // reads as a session.
    const QString *message = std::get_if<QString>(&loaded);
    return message ? *message : QString();
}

QString checkCsvTarget(const QString &path)
{
    bool exists = false;
    return checkWritable(path, exists);
}

bool sameFileTarget(const QString &a, const QString &b)
{
    const PathInfo sa = pathInfo(a);
    const PathInfo sb = pathInfo(b);
    const bool hasA = sa.exists();
    const bool hasB = sb.exists();
    // Stat follows links, so a symbolic link and its target, or two hard links, count as the same
    // file.
    if (hasA && hasB)
        return sa.device == sb.device && sa.inode == sb.inode;
    if (hasA != hasB)
        return false;
    // Neither exists yet: the same name in the same folder.
    const QString folderA = QFileInfo(folderOf(a)).canonicalFilePath();
    const QString folderB = QFileInfo(folderOf(b)).canonicalFilePath();
    // canonicalFilePath is empty for a folder that does not exist. Without the isEmpty test two
    // different missing folders would compare equal; with it even identical names there give
    // false.
    return !folderA.isEmpty() && folderA == folderB &&
           QFileInfo(a).fileName() == QFileInfo(b).fileName();
}

} // namespace velmor
