#include "serial/connection.h"

#include "serial/convert.h"

namespace velmor {

LineSettings parseLineSettings(const QString &baud, const QString &data, const QString &parity,
                               const QString &stop)
{
    LineSettings s;
    s.baudRate = toIntDef(baud, 9600);
    s.dataBits = toIntDef(data, 8);
    // A character outside Latin-1 becomes '?', which the port refuses as a parity.
    s.parity = parity.isEmpty() ? 'N' : parity.at(0).toLatin1();
    s.stopCode = stop == QLatin1String("1") ? 0 : 2;
    return s;
}

QString connectedLine(const QString &port, const QString &baud, const QString &data,
                      const QString &parity, const QString &stop)
{
    // Built by concatenation: the texts are the operator's and may hold '%'.
    return QLatin1String("Connected: ") + port + QLatin1Char(' ') + baud + QLatin1Char(',') + data +
           QLatin1Char(',') + parity + QLatin1Char(',') + stop + QLatin1String(" stop bit");
}

} // namespace velmor
