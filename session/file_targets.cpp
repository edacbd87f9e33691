#include "session/file_targets.h"

#include "session/session_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {


// Where a new file of that name would go.
QString folderOf(const QString &path)
{
    const QString folder = QFileInfo(path).path();
    return folder.isEmpty() ? QStringLiteral(".") : folder;
}

// Regular and writable, or creatable; the reason otherwise. `exists` tells which.
QString checkWritable(const QString &path, bool &exists)
{
    const QString name = QDir::toNativeSeparators(path);
    if (path.isEmpty())
        return QStringLiteral("no file name");
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    exists = ::stat(native.constData(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("%1 is %2, not a file").arg(name, fileKindName(st.st_mode));
        if (::access(native.constData(), W_OK) != 0)
            return QStringLiteral("%1 cannot be written: %2").arg(name, qt_error_string(errno));
        return QString();
    }
    if (errno != ENOENT)
        return QStringLiteral("%1: %2").arg(name, qt_error_string(errno));
    const QString folder = folderOf(path);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat dir {};
    if (::stat(nativeFolder.constData(), &dir) != 0)
        return QStringLiteral("Cannot create %1: %2").arg(name, qt_error_string(errno));
    if (!S_ISDIR(dir.st_mode))
        return QStringLiteral("Cannot create %1: %2 is not a folder")
            .arg(name, QDir::toNativeSeparators(folder));
    if (::access(nativeFolder.constData(), W_OK | X_OK) != 0)
        return QStringLiteral("Cannot create %1: the folder cannot be written (%2)")
            .arg(name, qt_error_string(errno));
    return QString();
}

} // namespace

QString checkSessionTarget(const QString &path)
{
    bool exists = false;
    const QString error = checkWritable(path, exists);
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
    if (nl > 0) {
        const QJsonObject top = QJsonDocument::fromJson(head.left(nl)).object();
        if (top.value(QLatin1String("application")).toString() == QLatin1String("velmor") &&
            top.value(QLatin1String("format")).toInt() == SessionFormat)
            return QString();
    }
    const auto loaded = loadSession(path);
    const QString *message = std::get_if<QString>(&loaded);
    return message ? *message : QString();
}

QString checkCsvTarget(const QString &path)
{
    bool exists = false;
    return checkWritable(path, exists);
}

QString fileKindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

bool sameFileTarget(const QString &a, const QString &b)
{
    struct stat sa {}, sb {};
    const bool hasA = ::stat(QFile::encodeName(a).constData(), &sa) == 0;
    const bool hasB = ::stat(QFile::encodeName(b).constData(), &sb) == 0;
    if (hasA && hasB)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (hasA != hasB)
        return false;
    // Neither exists yet: the same name in the same folder.
    const QString folderA = QFileInfo(folderOf(a)).canonicalFilePath();
    const QString folderB = QFileInfo(folderOf(b)).canonicalFilePath();
    return !folderA.isEmpty() && folderA == folderB &&
           QFileInfo(a).fileName() == QFileInfo(b).fileName();
}

} // namespace velmor
