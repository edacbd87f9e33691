/*
 * Judges output paths before anything is written to them. The session check builds on the CSV
 * check and adds a trial load, while the comparison of two paths stands on its own. The checks
 * look at the file system only at the moment of the call, so a later write can still fail and has
 * to report its own error.
 */
#include "cli/targets.h"

#include "session/session_file.h"

#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::cli {

namespace {

QString systemText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QString kindText(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

} // namespace

QString csvTargetProblem(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // stat() follows links, so a link is judged by what it points to. ENOENT is no problem here:
    // the name is free and only the folder matters.
    if (::stat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("is %1, not a regular file").arg(kindText(st.st_mode));
        if (::access(name.constData(), W_OK) != 0)
            return systemText(errno);
    } else if (errno != ENOENT) {
        return systemText(errno);
    }
    // The file is replaced through a temporary file beside it: its folder must take one.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::stat(folder.constData(), &st) != 0)
        return QStringLiteral("folder: %1").arg(systemText(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("folder: %1").arg(systemText(ENOTDIR));
    // Creating an entry in a folder takes both write and search permission.
    if (::access(folder.constData(), W_OK | X_OK) != 0)
        return QStringLiteral("folder: %1").arg(systemText(errno));
    return QString();
}

QString sessionTargetProblem(const QString &path)
{
    // Runs first, so that loadSession() is not tried on a FIFO or a device.
    if (QString problem = csvTargetProblem(path); !problem.isEmpty())
        return problem;
    if (!QFileInfo::exists(path))
        return QString();
    // The result is a variant; a QString in it is the reason the load failed.
    const auto loaded = loadSession(path);
    if (const QString *message = std::get_if<QString>(&loaded))
        return *message;
    return QString();
}

bool sameTarget(const QString &a, const QString &b)
{
    struct stat sa {}, sb {};
    // Inode numbers are unique only within one file system, hence the device as well.
    if (::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
        ::stat(QFile::encodeName(b).constData(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Not both there yet: the same name in the same folder.
    const QFileInfo ia(a), ib(b);
    // With "out" a link to "data", out/a.csv and data/a.csv get the same canonical folder and
    // count as one. A folder that does not exist has an empty canonical path, so its absolute path
    // is compared instead.
    const QString fa = QFileInfo(ia.absolutePath()).canonicalFilePath();
    const QString fb = QFileInfo(ib.absolutePath()).canonicalFilePath();
    return ia.fileName() == ib.fileName() && (fa.isEmpty() ? ia.absolutePath() : fa) ==
                                                 (fb.isEmpty() ? ib.absolutePath() : fb);
}

} // namespace velmor::cli
