/*
 * Opens a terminal device for exclusive use, sets up its line and moves bytes between it and
 * callers who want lines or single bytes. Connect must succeed before Config, sending or
 * receiving, and each of these reports its outcome in LastError. Receiving takes from buffer_
 * first; when that is not enough, fillBuffer waits and readAvailable moves the driver's bytes into
 * the buffer. The descriptor is non-blocking, so waiting is left to poll or the installed waiter.
 * A lost device closes the port and discards what was buffered.
 */
#include "serial/blockserial.h"

#include "serial/replywait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace velmor {

namespace {

constexpr int ErrNotOpen = EBADF;
constexpr int ErrTimeout = ETIMEDOUT;
constexpr ssize_t ReadChunk = 16384;
// Reads per fill: enough to take a fast stream in few calls, bounded so one fill cannot
// hold the GUI thread for long.
constexpr int ReadsPerFill = 4;

bool deviceGone(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

// Matches exact rates only: 9600 gives B9600, while 250000 is not in the table and returns false
// with out untouched. The termios codes need not equal the rate, hence the table.
bool baudConstant(int32_t baud, speed_t &out)
{
    static const struct {
        int32_t rate;
        speed_t code;
    } table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &entry : table)
        if (entry.rate == baud) {
            out = entry.code;
            return true;
        }
    return false;
}

void setModemLines(int fd, bool on)
{
    int bits = TIOCM_DTR | TIOCM_RTS;
    // A pty has no modem lines: the ioctl fails with ENOTTY or EINVAL, which is not an error.
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

} // namespace

int probePort(const QString &name)
{
    const QByteArray path = portDevicePath(name).toLocal8Bit();
    if (path.isEmpty())
        return ENOENT;
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    termios saved{};
    if (!::isatty(fd))
        err = ENOTTY;
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (tcgetattr(fd, &saved) != 0)
        err = errno;
    else
        // Nothing was changed; putting the settings back guards against a driver that
        // resets them on open.
        (void)tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    return err;
}

QString portDevicePath(const QString &name)
{
    if (name.startsWith(QLatin1String("COM")) && name.size() > 3) {
        bool ok = false;
        const int n = name.mid(3).toInt(&ok, 10);
        // COM3 becomes /dev/ttyS2. COM0 and COM+3 stay as typed: n must be at least 1, and toInt
        // would accept the sign that digitsOnly refuses.
        const bool digitsOnly = std::all_of(
            name.begin() + 3, name.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
        if (ok && digitsOnly && n >= 1)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    return name;
}

TBlockSerial::~TBlockSerial()
{
    CloseSocket();
}

void TBlockSerial::Connect(const QString &portName)
{
    if (fd_ >= 0) {
        LastError = EBUSY;
        return;
    }
    const QByteArray path = portDevicePath(portName).toLocal8Bit();
    if (path.isEmpty()) {
        LastError = ENOENT;
        return;
    }
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LastError = errno;
        return;
    }
    // Takes the error by value, so the errno passed in survives the close.
    auto fail = [&](int err) {
        ::close(fd);
        LastError = err;
    };
    // Commands must never end up in a regular file or /dev/null.
    if (!::isatty(fd))
        return fail(ENOTTY);
    // TIOCEXCL does not stop root; the lock does, also within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    (void)ioctl(fd, TIOCEXCL);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return fail(errno);
    // Raw mode passes bytes on without echo or line editing. CLOCAL ignores the carrier line,
    // CREAD turns the receiver on, and VMIN and VTIME at 0 let a read return at once.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(errno);
    setModemLines(fd, true);
    tcflush(fd, TCIOFLUSH);
    // Stored only after the last step that can fail, so a refused Connect leaves the object
    // closed.
    fd_ = fd;
    buffer_.clear();
    if (waiter_)
        waiter_->portOpened(fd_);
    LastError = 0;
}

void TBlockSerial::Config(int32_t baud, int32_t dataBits, char parity, int32_t stopCode,
                          bool softFlow, bool hardFlow)
{
    if (fd_ < 0) {
        LastError = ErrNotOpen;
        return;
    }
    // Changes gather in this copy and reach the port in the single tcsetattr at the end, so a
    // refused value leaves the line as it was.
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
        LastError = errno;
        return;
    }
    speed_t speed;
    if (!baudConstant(baud, speed)) {
        LastError = EINVAL;
        return;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // The sizes are values of one field, not separate flags: after cfmakeraw it holds CS8, and
    // OR-ing CS7 into that would still give CS8.
    tio.c_cflag &= ~tcflag_t(CSIZE);
    switch (dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    case 8:
        tio.c_cflag |= CS8;
        break;
    default:
        LastError = EINVAL;
        return;
    }
    switch (parity) {
    case 'N':
    case 'n':
        tio.c_cflag &= ~tcflag_t(PARENB | PARODD);
        break;
    case 'E':
    case 'e':
        tio.c_cflag = (tio.c_cflag | PARENB) & ~tcflag_t(PARODD);
        break;
    case 'O':
    case 'o':
        tio.c_cflag |= PARENB | PARODD;
        break;
    default:
        LastError = EINVAL;
        return;
    }
    if (stopCode == 0)
        tio.c_cflag &= ~tcflag_t(CSTOPB);
    else
        tio.c_cflag |= CSTOPB;
    if (hardFlow)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
    if (softFlow)
        tio.c_iflag |= IXON | IXOFF;
    else
        tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    LastError = tcsetattr(fd_, TCSANOW, &tio) == 0 ? 0 : errno;
}

void TBlockSerial::CloseSocket()
{
    if (fd_ >= 0) {
        // The waiter is told while the descriptor is still valid; after the close its number may
        // be reused by another open.
        if (waiter_)
            waiter_->portClosing(fd_);
        setModemLines(fd_, false);
        ::close(fd_);
        fd_ = -1;
    }
    // Unread bytes of this port must not head the input of the next one.
    buffer_.clear();
    LastError = 0;
}

void TBlockSerial::dropLostDevice(int err)
{
    // Unplugged or hung up: close as CloseSocket would, but keep the cause.
    CloseSocket();
    LastError = err;
}

bool TBlockSerial::CheckLost()
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // poll reports hang-up and error even though only POLLIN is asked for; the timeout of 0 keeps
    // this check from waiting.
    const bool hungUp = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    struct stat st {};
    // A removed device node has no links left, while the open descriptor still reaches it.
    const bool removed = ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
    if (!hungUp && !removed)
        return false;
    dropLostDevice(removed ? ENODEV : EIO);
    return true;
}

void TBlockSerial::SendString(const QByteArray &bytes)
{
    if (fd_ < 0) {
        LastError = ErrNotOpen;
        return;
    }
    // A write may take only part: if 60 of 100 bytes go, the loop offers the other 40 from done
    // onward. Each stall gets its own WriteStallMs, so a slow device that keeps taking bytes is
    // not cut off.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (deviceGone(errno))
                dropLostDevice(errno);
            else
                LastError = errno;
            return;
        }
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, WriteStallMs);
        if (r == 0) {
            LastError = ErrTimeout;
            return;
        }
        if (r < 0 && errno != EINTR) {
            LastError = errno;
            return;
        }
    }
    LastError = 0;
}

bool TBlockSerial::readAvailable()
{
    char chunk[ReadChunk];
    for (int i = 0; i < ReadsPerFill; ++i) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, qsizetype(n));
            if (n < ReadChunk)
                return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        // An end or error after a successful read is left to the next fill, because dropping the
        // device now would clear the bytes just buffered. With exactly 16384 bytes waiting, the
        // second read finds nothing and this returns true.
        if (i > 0)
            return true;
        // Readable but nothing to read, EIO or ENXIO: the device is gone.
        dropLostDevice(n < 0 && deviceGone(errno) ? errno : EIO);
        return false;
    }
    return true;
}

bool TBlockSerial::fillBuffer(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    // Looks without waiting first, so bytes already there are taken without running the waiter.
    int r = ::poll(&p, 1, 0);
    if (r == 0 && timeoutMs > 0) {
        if (waiter_) {
            const int fd = fd_;
            waiter_->waitReadable(fd, timeoutMs);
            // Events ran meanwhile: a handler may have closed the port.
            if (fd_ < 0 || fd_ != fd) {
                // A plain CloseSocket leaves 0, which would look like success, so it becomes
                // ErrNotOpen; a cause such as EIO from a lost device is kept.
                if (LastError == 0)
                    LastError = ErrNotOpen;
                return false;
            }
            p = pollfd{fd_, POLLIN, 0};
            r = ::poll(&p, 1, 0);
        } else {
            do {
                r = ::poll(&p, 1, timeoutMs);
            } while (r < 0 && errno == EINTR);
        }
    }
    if (r < 0) {
        LastError = errno;
        return false;
    }
    if (r == 0) {
        LastError = ErrTimeout;
        return false;
    }
    const qsizetype before = buffer_.size();
    if (!readAvailable())
        return false;
    // True must mean new bytes, because RecvString restarts its silence count on it; an
    // interrupted read brings none.
    if (buffer_.size() == before) {
        LastError = ErrTimeout;
        return false;
    }
    return true;
}

QByteArray TBlockSerial::RecvString(int timeoutMs, int maxWaitMs)
{
    if (fd_ < 0) {
        LastError = ErrNotOpen;
        return {};
    }
    const uint64_t start = monotonicMs();
    uint64_t silenceSince = start;
    for (;;) {
        if (auto line = buffer_.takeLine()) {
            LastError = 0;
            return *line;
        }
        const uint64_t now = monotonicMs();
        // Two limits run side by side: silence since the last bytes and time since the call. With
        // timeoutMs 100, maxWaitMs 250 and bytes arriving at 180 ms, silence allows 100 more but
        // the total only 70, so the next wait is 70. A negative timeoutMs counts as 0.
        const int64_t silenceLeft = int64_t(std::max(timeoutMs, 0)) - int64_t(now - silenceSince);
        const int64_t totalLeft =
            maxWaitMs < 0 ? INT_MAX : int64_t(maxWaitMs) - int64_t(now - start);
        const int64_t left = std::max<int64_t>(0, std::min(silenceLeft, totalLeft));
        // Even with no time left, what the driver already holds is taken: a line that is
        // already there is never reported as a timeout. A false return is a timeout, or a
        // port lost or closed meanwhile: LastError tells which.
        if (!fillBuffer(int(std::min<int64_t>(left, INT_MAX))))
            return {};
        silenceSince = monotonicMs();
        // The total was used up before the fill above; unless that fill completed a line, the call
        // ends and the partial line stays buffered.
        if (totalLeft <= 0 && !buffer_.hasLine()) {
            LastError = ErrTimeout;
            return {};
        }
    }
}

uint8_t TBlockSerial::RecvByte(int timeoutMs)
{
    if (fd_ < 0) {
        LastError = ErrNotOpen;
        return 0;
    }
    if (buffer_.isEmpty()) {
        if (!fillBuffer(timeoutMs))
            return 0;
        // Take everything the driver holds now, not just one read's worth.
        while (WaitingData() > 0 && fillBuffer(0)) {
        }
        if (buffer_.isEmpty()) {
            LastError = ErrTimeout;
            return 0;
        }
    }
    // A draining fill may have set an error although a byte is at hand.
    LastError = 0;
    return uint8_t(buffer_.takeByte());
}

int32_t TBlockSerial::WaitingData()
{
    if (fd_ < 0)
        return 0;
    int n = 0;
    // A failed query counts as nothing waiting and leaves LastError alone.
    if (ioctl(fd_, FIONREAD, &n) != 0)
        return 0;
    return n;
}

} // namespace velmor
