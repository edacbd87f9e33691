#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace velmor {

/// Line settings of a connect attempt, parsed from the combo box texts.
struct LineSettings {
    int32_t baudRate = 9600;
    int32_t dataBits = 8;
    char parity = 'N';
    int32_t stopCode = 0; ///< 0 = one stop bit, 2 = two
};

/// Baud and data bits fall back to 9600 and 8; parity is the first character as typed
/// (no parity for an empty box); anything but exactly "1" means two stop bits.
LineSettings parseLineSettings(const QString &baud, const QString &data, const QString &parity,
                               const QString &stop);

/// Console line of a successful connect, with the box texts as they stand.
QString connectedLine(const QString &port, const QString &baud, const QString &data,
                      const QString &parity, const QString &stop);

/// Names probed at start-up: COM1 to COM20.
inline constexpr int ScannedPortCount = 20;

/// Serial devices the system reports (USB adapters and boards), offered after COM1 to
/// COM20: legacy UARTs (/dev/ttyS*) are left to the COM probe, duplicates dropped, and the
/// rest sorted by name with numbers in numeric order (ttyUSB2 before ttyUSB10).
QStringList systemPortPaths(const QStringList &locations);

/// What an open error number means and what to do about it, for the operator:
/// "No such file or directory: check the name, or plug the adapter in". The system's text
/// alone for an error without a hint; empty for 0.
QString portOpenAdvice(int err);

} // namespace velmor
