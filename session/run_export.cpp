/*
 * Writes runs as two CSV tables, one row per sample and one row per run, and saves them side by
 * side. The table writers take any open device and skip null records; the path-based export gives
 * each of them its own file and stops at the first failure. Numbers are formatted without the
 * user's locale, and a value that is missing or not finite becomes an empty cell, so that columns
 * stay aligned.
 */
#include "session/run_export.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void appendInt(QByteArray &out, qint64 value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room. to_chars adds no terminating null; the length comes from the
    // returned pointer.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr - text);
}

QByteArray shortest(double v)
{
    // Gives the fewest digits that read back as the same double, without an exponent: 0.1 stays
    // "0.1" and 1e-7 becomes "0.0000001".
    return QString::number(v, 'f', QLocale::FloatingPointShortest).toLatin1();
}

QByteArray csvField(const QString &text)
{
    // Only a field with a comma, quote or line break is quoted, its own quotes doubled: a"b
    // becomes "a""b".
    QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') &&
        !bytes.contains('\r'))
        return bytes;
    bytes.replace("\"", "\"\"");
    return '"' + bytes + '"';
}

} // namespace

void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz)
{
    const bool rateKnown = servoRateKnown(servoRateHz);
    out.write(RunsCsvColumns);
    out.write("\r\n");
    QByteArray block;
    for (const RunRecord *record : runs) {
        if (!record)
            continue;
        const StepRun &run = record->run;
        const QByteArray number = QByteArray::number(record->number);
        // The two sample lists may differ in length; rows run to the end of the longer, and the
        // shorter leaves its cells empty.
        const size_t rows = std::max(run.error.size(), run.output.size());
        for (size_t k = 0; k < rows; ++k) {
            // Widened before the multiplication, so that the product is formed in 64 bits. Sample
            // 10 at prediv 4 is cycle 40, which at 2000 Hz is 20.000 ms.
            const qint64 cycles = qint64(k) * run.prediv;
            block += number;
            block += ',';
            appendInt(block, qint64(k));
            block += ',';
            appendInt(block, cycles);
            block += ',';
            if (rateKnown)
                block += QByteArray::number(double(cycles) * 1000.0 / servoRateHz, 'f', 3);
            block += ',';
            if (k < run.error.size())
                appendInt(block, run.error[k]);
            block += ',';
            if (k < run.output.size() && std::isfinite(run.output[k]))
                block += shortest(run.output[k]);
            block += ',';
            // position = step - e[k], in 64 bits: both are 32-bit
            if (k < run.error.size())
                appendInt(block, qint64(run.step) - qint64(run.error[k]));
            block += "\r\n";
            // Written out whenever it passes 64 KiB, so that memory does not grow with the export;
            // the remainder follows after the loop.
            if (block.size() > (1 << 16)) {
                out.write(block);
                block.clear();
            }
        }
    }
    out.write(block);
}

void writeRunsSummaryCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz)
{
    QByteArray header = "number,started_at,step,prediv";
    for (int k = 0; k < ParamCount; ++k)
        header += ',' + paramName(SettingKey(k)).toLatin1();
    // The columns are fixed here from empty metrics. Each run's values are later looked up by
    // these names, so a row keeps to the header whatever order its own metrics come in.
    QStringList metricNames;
    for (const auto &[name, value] : namedMetrics(StepMetrics(), servoRateHz)) {
        Q_UNUSED(value);
        metricNames << name;
        header += ',' + name.toLatin1();
    }
    out.write(header + "\r\n");
    for (const RunRecord *record : runs) {
        if (!record)
            continue;
        const StepRun &run = record->run;
        QByteArray row = QByteArray::number(record->number) + ',';
        if (run.startedAt.isValid())
            row += run.startedAt.toUTC().toString(Qt::ISODateWithMs).toLatin1();
        row += ',' + QByteArray::number(run.step) + ',' + QByteArray::number(run.prediv);
        for (int k = 0; k < ParamCount; ++k)
            row += ',' + csvField(run.params.values[size_t(k)]);
        QHash<QString, double> values;
        for (const auto &[name, value] : namedMetrics(record->metrics, servoRateHz))
            values.insert(name, value);
        for (const QString &name : metricNames) {
            row += ',';
            // A name the run lacks yields NaN and so ends as an empty cell, just like a metric
            // that is itself NaN.
            const double value = values.value(name, kNaN);
            if (std::isfinite(value))
                row += shortest(value);
        }
        out.write(row + "\r\n");
    }
}

QString summaryCsvPath(const QString &path)
{
    // Only the last suffix is split off: "a.b.csv" gives "a.b-summary.csv".
    const QFileInfo info(path);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral("-summary.") +
                               (info.suffix().isEmpty() ? QStringLiteral("csv") : info.suffix()));
}

std::optional<ExportFailure> exportRunsCsv(const QString &path,
                                           const QList<const RunRecord *> &runs,
                                           double servoRateHz)
{
    const std::pair<QString, std::function<void(QIODevice &)>> tables[] = {
        {path, [&](QIODevice &out) { writeRunsCsv(out, runs, servoRateHz); }},
        {summaryCsvPath(path), [&](QIODevice &out) { writeRunsSummaryCsv(out, runs, servoRateHz); }},
    };
    for (const auto &[target, write] : tables) {
        QSaveFile file(target);
        // QSaveFile writes to a temporary file and replaces the target on commit(), which also
        // fails after an earlier write error; that is why the table writers do not check their
        // writes. The files are committed one at a time, so when the summary fails the samples
        // table is already in place.
        if (!file.open(QIODevice::WriteOnly) || (write(file), !file.commit()))
            return ExportFailure{target, file.errorString()};
    }
    return std::nullopt;
}

} // namespace velmor
