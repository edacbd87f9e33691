#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <sys/types.h>

// Files as the session files need them: a descriptor that closes itself, regular files only,
// an exclusive flock that follows renames, appends in one write and replacement by rename.
// The one place in session/ that calls the file system beyond Qt; no session format here.
// Errors are errno values (0 for none); systemErrorText says them.

namespace velmor {

/// The system's text for an errno value.
QString systemErrorText(int error);

/// What a file of this mode is when it is no regular file: "a directory", "a FIFO",
/// "a device", "a socket".
QString fileKindName(mode_t mode);

/// What stat says of a path (following links).
struct PathInfo {
    int error = 0; ///< 0 when it exists, else errno (ENOENT: nothing there)
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool exists() const { return error == 0; }
};
PathInfo pathInfo(const QString &path);
/// 0 when the path may be written (search: entered, for a folder), else errno.
int accessError(const QString &path, bool search);
/// Removes a file; true when it is gone.
bool removeFile(const QString &path);

/// A descriptor that closes itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release();
    /// A second descriptor of the same open file (closed or synced on another thread).
    Descriptor duplicate() const;

private:
    int fd_ = -1;
};

// A journal as the recovery copy keeps it: appended from one thread, synced, compacted and
// renamed from another. 0 or errno.

/// Opens a regular file for appends and reads (created when create).
int openAppending(const QString &path, bool create, Descriptor &out);
/// A new file beside path for appends and reads, to be renamed over it; its path in temp.
int createBeside(const QString &path, Descriptor &out, QString &temp);
/// bytes at the end with one write (whole or cut short, never mixed with another's); a failed
/// write is cut back to size, the file's size before it.
int appendOnce(int fd, const QByteArray &bytes, qint64 size);
/// All of len bytes, in as many writes as it takes.
int writeFully(int fd, const char *data, qint64 len);
/// len bytes at offset; EIO when the file holds fewer.
int readRange(int fd, qint64 offset, qint64 len, QByteArray &out);
int syncData(int fd);
int truncateTo(int fd, qint64 size);
int renameFile(const QString &from, const QString &to);
/// Syncs the folder holding path: what a rename or a new file there did outlives a power cut.
int syncFolder(const QString &path);

/// An open regular file, closed when it goes, with its size as of the open or the lock.
class StoredFile {
public:
    enum class Access {
        Read,      ///< reading only
        Update,    ///< reading and writing; created when missing
        Append,    ///< the same, every write at the end
    };

    StoredFile() = default;
    StoredFile(const StoredFile &) = delete;
    StoredFile &operator=(const StoredFile &) = delete;
    ~StoredFile();

    /// Opens path for `access`: a regular file only, found out before a byte is read. Empty,
    /// or "Cannot VERB NAME: reason" ("it is a FIFO, not a file", the system's text).
    QString open(const QString &path, Access access, const QString &verb);
    /// The same, then waits for the exclusive lock on the file. A file renamed away meanwhile
    /// (a save replaced it) is let go and the one now at the path taken instead.
    QString lock(const QString &path, Access access, const QString &verb);

    bool isOpen() const { return fd_ >= 0; }
    qint64 size() const { return size_; }

    /// Reading from the start on, chunk by chunk: rewind(), then read() until it gives 0.
    int rewind();
    /// Up to max bytes into `into`; the count, 0 at the end, -1 with error set.
    qint64 read(char *into, qint64 max, int &error);
    /// Up to len bytes at offset (fewer at the end); 0 or errno.
    int readAt(qint64 offset, qint64 len, QByteArray &out) const;
    /// Where the last '\n' in [from, end) is; -1 when there is none, -2 with error set.
    qint64 lastNewline(qint64 from, qint64 end, int &error) const;
    /// Cuts the file to size; 0 or errno.
    int truncate(qint64 size);
    /// Adds bytes at the end with one write, so that a reader or a killed writer sees them
    /// whole or cut short, and waits until they are on disk. A failed write is cut back.
    /// 0 or errno.
    int append(const QByteArray &bytes);

    /// Writes through `write` beside path and renames the result over path, keeping this
    /// file's permissions; the caller holds the lock. Empty, or "Cannot save NAME: reason"
    /// with nothing left beside path.
    using WriteBytes = std::function<bool(const char *data, qint64 len)>;
    QString replace(const QString &path, const std::function<bool(const WriteBytes &)> &write) const;

private:
    void close();

    int fd_ = -1;
    qint64 size_ = 0;
    mode_t mode_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace velmor
