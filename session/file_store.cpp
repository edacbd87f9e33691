/*
 * Wraps POSIX file calls for files that are locked, appended to and replaced as a whole.
 * StoredFile keeps one descriptor together with the size, mode and identity seen at open, and its
 * later steps rely on them: append cuts back to the recorded size, replace copies the mode, and
 * lock compares the identity with what the path names now. The free functions at the end do
 * similar work on plain descriptors, with Descriptor as their owner. Failures come back as errno
 * values or as finished message texts, not as exceptions.
 */
#include "session/file_store.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velmor {

namespace {

// The longest stretch read at once when searching backwards for a line break.
constexpr qint64 SearchBlock = 64 * 1024;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Continues after short writes and interrupted calls. A write that returns 0 counts as failure,
// since repeating it could loop forever; errno may then be unset, which callers cover with EIO.
bool writeAll(int fd, const char *data, qint64 len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, size_t(len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= n;
    }
    return true;
}

// Read is the one mode that does not create a missing file. The return after the switch covers
// values outside the enum.
int openFlags(StoredFile::Access access)
{
    switch (access) {
    case StoredFile::Access::Read:
        return O_RDONLY;
    case StoredFile::Access::Update:
        return O_RDWR | O_CREAT;
    case StoredFile::Access::Append:
        return O_RDWR | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

// Syncs the directory holding path, which makes a new or renamed entry durable. "/a/b" gives "/a",
// "/b" gives "/", and a bare "b" gives ".".
int syncFolderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : path.left(slash);
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

QString systemErrorText(int error)
{
    return qt_error_string(error);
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

// Follows symbolic links, so device and inode identify the file finally reached, as fstat on an
// opened descriptor does; lock() depends on the two being comparable.
PathInfo pathInfo(const QString &path)
{
    PathInfo info;
    struct stat st {};
    if (::stat(nativePath(path).constData(), &st) != 0) {
        info.error = errno;
        return info;
    }
    info.mode = st.st_mode;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    return info;
}

// With search set, path is meant as a folder: creating or renaming entries in it takes write and
// search permission together.
int accessError(const QString &path, bool search)
{
    return ::access(nativePath(path).constData(), search ? W_OK | X_OK : W_OK) == 0 ? 0 : errno;
}

// A file that is already missing counts as removed.
bool removeFile(const QString &path)
{
    return ::unlink(nativePath(path).constData()) == 0 || errno == ENOENT;
}

StoredFile::~StoredFile()
{
    close();
}

void StoredFile::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

QString StoredFile::open(const QString &path, Access access, const QString &verb)
{
    close();
    const QString name = QDir::toNativeSeparators(path);
    // Non-blocking, so that a FIFO does not hang the open before it is found out.
    const int fd = ::open(nativePath(path).constData(), openFlags(access) | O_CLOEXEC | O_NONBLOCK,
                          0666);
    if (fd < 0)
        return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, systemErrorText(errno));
    // Stored before the checks below, so that close() or the destructor releases the descriptor
    // even when open() reports an error.
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, systemErrorText(errno));
    size_ = st.st_size;
    mode_ = st.st_mode;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("Cannot %1 %2: it is %3, not a file")
            .arg(verb, name, fileKindName(st.st_mode));
    return QString();
}

// A lock belongs to the opened inode, not to the path. While this call waits, another process may
// rename a new file over the path, as replace() does, and the lock gained would then guard the old
// file. So the identity is compared after locking, and on a mismatch the file is reopened, up to
// 1000 times.
QString StoredFile::lock(const QString &path, Access access, const QString &verb)
{
    const QString name = QDir::toNativeSeparators(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString error = open(path, access, verb);
        if (!error.isEmpty())
            return error;
        int rc;
        do
            rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, systemErrorText(errno));
        const PathInfo now = pathInfo(path);
        if (now.exists() && now.device == device_ && now.inode == inode_) {
            struct stat st {};
            if (::fstat(fd_, &st) == 0)
                size_ = st.st_size; // the size as of the lock
            return QString();
        }
        close();
    }
    return QStringLiteral("Cannot %1 %2: it keeps being replaced").arg(verb, name);
}

int StoredFile::rewind()
{
    return ::lseek(fd_, 0, SEEK_SET) < 0 ? errno : 0;
}

// Reads from the current file position, which rewind() resets. Returns 0 at the end of the file
// and -1 with error set on failure.
qint64 StoredFile::read(char *into, qint64 max, int &error)
{
    ssize_t n;
    do
        n = ::read(fd_, into, size_t(max));
    while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

// Uses pread, so the position that read() advances stays put. Reaching the end of the file is no
// error: out is shortened to the bytes found, and the caller must compare its size.
int StoredFile::readAt(qint64 offset, qint64 len, QByteArray &out) const
{
    out.resize(qsizetype(len));
    qint64 done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd_, out.data() + done, size_t(len - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += n;
    }
    out.resize(qsizetype(done));
    return 0;
}

// Searches from end back to from, end excluded, and returns the newline's offset, -1 when there is
// none, or -2 with error set. With from 0 and end 150000 the blocks begin at 84464, 18928 and 0.
qint64 StoredFile::lastNewline(qint64 from, qint64 end, int &error) const
{
    QByteArray block;
    error = 0;
    while (end > from) {
        const qint64 begin = std::max(from, end - SearchBlock);
        error = readAt(begin, end - begin, block);
        if (error == 0 && block.size() != end - begin)
            error = EIO; // the file shrank under the lock
        if (error != 0)
            return -2;
        for (qsizetype k = block.size(); k-- > 0;)
            if (block.at(k) == '\n')
                return begin + k;
        end = begin;
    }
    return -1;
}

int StoredFile::truncate(qint64 size)
{
    if (::ftruncate(fd_, off_t(size)) != 0)
        return errno;
    size_ = size;
    return 0;
}

// A short write is cut back to size_, so no partial record stays behind; size_ must therefore
// equal the file's real length beforehand.
int StoredFile::append(const QByteArray &bytes)
{
    const ssize_t n = ::write(fd_, bytes.constData(), size_t(bytes.size()));
    if (n != bytes.size()) {
        const int error = n < 0 ? errno : ENOSPC;
        (void)::ftruncate(fd_, off_t(size_));
        return error;
    }
    if (::fdatasync(fd_) != 0)
        return errno;
    size_ += n;
    return 0;
}

// Writes a temporary file beside the target and renames it over, so readers see either the old
// content or the new, never a mixture. This object's descriptor still refers to the file it opened
// before, not to the new one.
QString StoredFile::replace(const QString &path,
                            const std::function<bool(const WriteBytes &)> &write) const
{
    const QString name = QDir::toNativeSeparators(path);
    const QByteArray target = nativePath(path);
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + QByteArray::number(quint64(::getpid())) + '-' +
               QByteArray::number(QRandomGenerator::global()->generate(), 16);
        // O_EXCL refuses a name already taken; that case alone is retried with a fresh random
        // suffix.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(errno));
    }
    if (fd < 0)
        return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(EEXIST));
    // The error is passed by value, as close and unlink may overwrite errno.
    const auto failed = [&](int error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.constData());
        return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(error));
    };
    // The umask trims the mode given to open, so the recorded permissions are set explicitly;
    // mode_ is 0 when nothing was opened.
    if (mode_ != 0)
        (void)::fchmod(fd, mode_ & 07777);
    // Cleared so that a callback failing without a system error is reported as EIO and not as some
    // stale errno.
    errno = 0;
    if (!write([fd](const char *data, qint64 len) { return writeAll(fd, data, len); }))
        return failed(errno ? errno : EIO);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0)
        return failed(errno);
    ::close(fd);
    // Marks the descriptor as closed, so failed() does not close it again if the rename fails.
    fd = -1;
    if (::rename(temp.constData(), target.constData()) != 0)
        return failed(errno);
    // The rename itself is on disk only once the folder is.
    (void)syncFolderOf(target);
    return QString();
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int Descriptor::release()
{
    return std::exchange(fd_, -1);
}

// The copy shares the open file description, and with it the file offset and any flock. An empty
// Descriptor or a failed fcntl yields an empty one.
Descriptor Descriptor::duplicate() const
{
    return Descriptor(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

int openAppending(const QString &path, bool create, Descriptor &out)
{
    const int fd =
        ::open(nativePath(path).constData(),
               O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
    if (fd < 0)
        return errno;
    // Owns the descriptor from here, so the early returns close it; out changes only on success.
    Descriptor opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    out = std::move(opened);
    return 0;
}

// The file lies in the target's folder, so a later rename stays within one file system. Mode 0600
// keeps it private to the owner until changed.
int createBeside(const QString &path, Descriptor &out, QString &temp)
{
    const QByteArray target = nativePath(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = target + ".tmp-" + QByteArray::number(quint64(::getpid())) + '-' +
                                QByteArray::number(QRandomGenerator::global()->generate(), 16);
        const int fd =
            ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out.reset(fd);
            temp = QFile::decodeName(name);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Size must be the file's length before the call: a write that stops short is cut back to it and
// reported as ENOSPC. The rest is not written in a second call, which could let another appender's
// bytes in between.
int appendOnce(int fd, const QByteArray &bytes, qint64 size)
{
    ssize_t n;
    do
        n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    while (n < 0 && errno == EINTR);
    if (n == bytes.size())
        return 0;
    const int error = n < 0 ? errno : ENOSPC;
    (void)::ftruncate(fd, off_t(size));
    return error;
}

int writeFully(int fd, const char *data, qint64 len)
{
    errno = 0;
    return writeAll(fd, data, len) ? 0 : (errno ? errno : EIO);
}

// Unlike StoredFile::readAt, an early end of file is an error here (EIO), so on success out holds
// exactly len bytes.
int readRange(int fd, qint64 offset, qint64 len, QByteArray &out)
{
    out.resize(qsizetype(len));
    qint64 done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, out.data() + done, size_t(len - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += n;
    }
    return 0;
}

int syncData(int fd)
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int truncateTo(int fd, qint64 size)
{
    return ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno;
}

int renameFile(const QString &from, const QString &to)
{
    return ::rename(nativePath(from).constData(), nativePath(to).constData()) == 0 ? 0 : errno;
}

// Takes the path of a file, not of the folder: its parent is what gets synced, typically after
// renameFile.
int syncFolder(const QString &path)
{
    return syncFolderOf(nativePath(path));
}

} // namespace velmor
