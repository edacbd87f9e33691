#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace velmor {

/// Device path of a port name: "COM" + n is the n-th serial port (/dev/ttyS<n-1>), any
/// other name is the device path itself.
QString portDevicePath(const QString &name);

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
    /// timeoutMs pass with no byte (then returns empty, keeping the partial line).
    QByteArray RecvString(int timeoutMs);
    /// First buffered byte; if none, moves everything the driver holds into the buffer,
    /// waiting up to timeoutMs for it. 0 with LastError set on timeout.
    uint8_t RecvByte(int timeoutMs);
    /// Bytes waiting in the driver, not counting the line buffer.
    int32_t WaitingData();

    /// A partial line this long is handed out as a line of its own, so a peer that never
    /// ends its line cannot grow the buffer without bound.
    static constexpr qsizetype MaxLineLength = 64 * 1024;
    static constexpr int WriteStallMs = 2000;

private:
    bool fillBuffer(int timeoutMs);
    qsizetype buffered() const { return buffer_.size() - head_; }
    QByteArray take(qsizetype count, qsizetype skip);
    void dropLostDevice(int err);

    int fd_ = -1;
    QByteArray buffer_; // LineBuffer: bytes from head_ on are not yet handed out
    qsizetype head_ = 0;
    qsizetype scanFrom_ = 0; // CR LF search resumes here
};

} // namespace velmor
