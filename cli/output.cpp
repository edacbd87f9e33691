/*
 * Rounds numbers for reading and replaces files in one go. Text and JSON output pass through the
 * same rounding, so one value shows the same digits in both. A failed write comes back as text,
 * with errno as the second source for its wording.
 */
#include "cli/output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>
#include <QTextStream>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace velmor::cli {

double printable(double v)
{
    if (!std::isfinite(v))
        return v;
    // Through the decimal text, so that the double is the one nearest the rounded decimal
    // and prints in its short form.
    return QByteArray::number(v, 'g', PrintedDigits).toDouble();
}

QString numberText(double v)
{
    // The 'f' format keeps exponents out: 1e-7 comes out as 0.0000001.
    return QString::number(printable(v), 'f', QLocale::FloatingPointShortest);
}

QJsonValue printableJson(const QJsonValue &value)
{
    if (value.isDouble())
        return printable(value.toDouble());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &item : value.toArray())
            array.append(printableJson(item));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        // Works on the local copy; Qt's implicit sharing leaves the caller's object as it was.
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = printableJson(it.value());
        return object;
    }
    return value;
}

void printJson(QTextStream &out, const QJsonObject &object)
{
    out << QJsonDocument(printableJson(object).toObject()).toJson(QJsonDocument::Indented);
}

QString writeWholeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // Successful calls need not reset errno, so an older failure's value could be reported as this
    // one's.
    errno = 0;
    // A failed open or short write skips commit(), and the old file then stays as it was.
    const bool done =
        file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (done)
        return QString();
    const int err = errno;
    // QSaveFile says "Unknown error" for some failures that errno still names.
    const QString reason = file.errorString();
    if (err != 0 && (reason.isEmpty() || reason == QLatin1String("Unknown error")))
        return QString::fromLocal8Bit(std::strerror(err));
    return reason.isEmpty() ? QStringLiteral("not written") : reason;
}

} // namespace velmor::cli
