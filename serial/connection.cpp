/*
 * Turns the operator's connection texts into typed port settings, filters and orders the device
 * list, and words the outcome of opening a port. The functions keep no state and open nothing
 * themselves, so they can be called in any order. Number texts that do not parse become defaults
 * instead of errors.
 */
#include "serial/connection.h"

#include <cerrno>
#include <cstring>

#include "serial/convert.h"

#include <algorithm>
#include <utility>

namespace velmor {

LineSettings parseLineSettings(const QString &baud, const QString &data, const QString &parity,
                               const QString &stop)
{
    LineSettings s;
    s.baudRate = toIntDef(baud, 9600);
    s.dataBits = toIntDef(data, 8);
    // A character outside Latin-1 becomes 0, which the port refuses as a parity.
    s.parity = parity.isEmpty() ? 'N' : parity.at(0).toLatin1();
    s.stopCode = stop == QLatin1String("1") ? 0 : 2;
    return s;
}

namespace {

// Splits "/dev/ttyUSB10" into "/dev/ttyUSB" and 10 for a natural order.
std::pair<QString, qlonglong> naturalKey(const QString &path)
{
    qsizetype digits = path.size();
    while (digits > 0 && path.at(digits - 1).isDigit())
        --digits;
    bool ok = false;
    const qlonglong n = path.mid(digits).toLongLong(&ok);
    // A path without a trailing number, or with one too long for a qlonglong, gets -1 and so sorts
    // before the numbered paths of the same stem.
    return {path.left(digits), ok ? n : -1};
}

} // namespace

QStringList systemPortPaths(const QStringList &locations)
{
    QStringList paths;
    for (const QString &location : locations)
        if (!location.isEmpty() && !location.startsWith(QLatin1String("/dev/ttyS")) &&
            !paths.contains(location))
            paths.append(location);
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        const auto ka = naturalKey(a), kb = naturalKey(b);
        // Paths such as ttyUSB1 and ttyUSB01 have equal keys; comparing the full text then still
        // gives them a fixed order.
        return ka != kb ? ka < kb : a < b;
    });
    return paths;
}

QString connectedLine(const QString &port, const QString &baud, const QString &data,
                      const QString &parity, const QString &stop)
{
    // Built by concatenation: the texts are the operator's and may hold '%'.
    return QLatin1String("Connected: ") + port + QLatin1Char(' ') + baud + QLatin1Char(',') + data +
           QLatin1Char(',') + parity + QLatin1Char(',') + stop + QLatin1String(" stop bit");
}

QString portOpenAdvice(int err)
{
    if (err <= 0)
        return {};
    // strerror may reuse its buffer on a later call, so the text is copied into a QString at once.
    // It comes in the locale's encoding, not necessarily UTF-8.
    const QString reason = QString::fromLocal8Bit(std::strerror(err));
    QString hint;
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        hint = QStringLiteral("check the name, or plug the adapter in");
        break;
    case EACCES:
    case EPERM:
        hint = QStringLiteral("add yourself to the dialout group");
        break;
    case EBUSY:
        hint = QStringLiteral("another program holds the port; close it first");
        break;
    default:
        break;
    }
    return hint.isEmpty() ? reason : reason + QStringLiteral(": ") + hint;
}

} // namespace velmor
