#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class QTextStream;

// How numbers and files leave the program.

namespace velmor::cli {

/// At most this many significant digits in printed numbers: more only shows the binary
/// approximation (0.9480000000000001).
inline constexpr int PrintedDigits = 10;

/// v rounded to PrintedDigits significant digits; NaN and infinities as they are.
double printable(double v);
/// v rounded, in its shortest '.' form without exponent.
QString numberText(double v);
/// Every number in the tree rounded by printable().
QJsonValue printableJson(const QJsonValue &value);
void printJson(QTextStream &out, const QJsonObject &object);

/// Replaces the file at path with bytes all at once (a temporary file renamed over it).
/// Returns an empty string, or the reason the system gave.
QString writeWholeFile(const QString &path, const QByteArray &bytes);

} // namespace velmor::cli
