#pragma once

#include "serial/linebuffer.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace velmor {

/// Device path of a port name: "COM" + n is the n-th serial port (/dev/ttyS<n-1>), any
/// other name is the device path itself.
QString portDevicePath(const QString &name);

/// Whether a port could be opened, without raising DTR or changing its line settings: opened
/// non-blocking, its settings put back, closed. 0 or the errno of the failure.
int probePort(const QString &name);

/// How a receive waits for the port: the default blocks in poll(); the window installs one
/// that keeps processing its events meanwhile.
class PortWaiter {
public:
    virtual ~PortWaiter() = default;
    /// The port fd was opened / is about to be closed.
    virtual void portOpened(int fd) = 0;
    virtual void portClosing(int fd) = 0;
    /// Returns once fd may be read (data, hang-up, error), timeoutMs have passed, or fd is
    /// closed meanwhile.
    virtual void waitReadable(int fd, int timeoutMs) = 0;
};

/// Blocking serial port over POSIX termios. Never throws; every operation sets LastError
/// (0 on success, an errno value otherwise).
class TBlockSerial {
public:
    TBlockSerial() = default;
    ~TBlockSerial();
    TBlockSerial(const TBlockSerial &) = delete;
    TBlockSerial &operator=(const TBlockSerial &) = delete;

    int32_t LastError = 0;
    bool InstanceActive() const { return fd_ >= 0; }

    /// Opens the port exclusively, raises DTR and RTS and empties the queues. Refuses
    /// devices that are not terminals. Fails when already open.
    void Connect(const QString &portName);
    /// Line settings: parity 'N', 'E', 'O' in either case; stopCode 0 = one stop bit,
    /// otherwise two. Flow controls are always set off. Fails when the port is not open.
    void Config(int32_t baud, int32_t dataBits, char parity, int32_t stopCode, bool softFlow,
                bool hardFlow);
    /// Drops DTR and RTS and closes; harmless when not open.
    void CloseSocket();

    /// Writes all bytes; gives up when the device takes nothing for WriteStallMs.
    void SendString(const QByteArray &bytes);
    /// Returns at once if a whole line is buffered; otherwise waits until a CR LF arrives or
    /// timeoutMs pass with no byte (then returns empty, keeping the partial line). With
    /// maxWaitMs >= 0 it also returns empty once that long has passed in all, however the
    /// bytes trickle in.
    QByteArray RecvString(int timeoutMs, int maxWaitMs = -1);
    /// Whether a whole line (or a cut piece) is buffered, so RecvString would not wait.
    bool HasLine() { return buffer_.hasLine(); }
    /// First buffered byte; if none, moves everything the driver holds into the buffer,
    /// waiting up to timeoutMs for it. 0 with LastError set on timeout.
    uint8_t RecvByte(int timeoutMs);
    /// Bytes waiting in the driver, not counting the line buffer.
    int32_t WaitingData();

    /// Not owned; must outlive the port or be reset first. Null means poll().
    void SetWaiter(PortWaiter *waiter) { waiter_ = waiter; }
    /// The device went away (hang-up, error, node removed) while nothing was reading: closes
    /// the port as a lost device and returns true.
    bool CheckLost();
    /// File descriptor while open, -1 otherwise.
    int Handle() const { return fd_; }

    static constexpr qsizetype MaxLineLength = LineBuffer::MaxLineLength;
    static constexpr int WriteStallMs = 2000;

private:
    bool fillBuffer(int timeoutMs);
    bool readAvailable();
    void dropLostDevice(int err);

    int fd_ = -1;
    LineBuffer buffer_;
    PortWaiter *waiter_ = nullptr;
};

} // namespace velmor
