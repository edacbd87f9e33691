#include "session/session_file.h"

#include "session/file_store.h"
#include "session/session_format.h"

#include <QDir>
#include <cerrno>
#include <cmath>
#include <limits>

namespace velmor {

namespace {

// The file read from its start, chunk by chunk, for readSession.
ReadSome readerOf(StoredFile &file)
{
    return [&file](char *into, qint64 max, QString &error) {
        int e = 0;
        const qint64 n = file.read(into, max, e);
        if (n < 0)
            error = systemErrorText(e);
        return n;
    };
}

std::variant<RunHistory, QString> readWhole(StoredFile &file, const QString &name,
                                            const LoadProgress &progress)
{
    if (const int e = file.rewind())
        return QStringLiteral("Cannot read %1: %2").arg(name, systemErrorText(e));
    return readSession(readerOf(file), file.size(), name, 0, progress);
}

QString noNumberLeft(const QString &name, int last)
{
    return QStringLiteral("Cannot add the run to %1: no run number left after run %2")
        .arg(name)
        .arg(last);
}

void nameOwnGroup(RunRecord &record)
{
    if (record.run.repeatGroup == RepeatGroupOwnNumber)
        record.run.repeatGroup = record.number;
}

// A file that was empty gets its header and first run by a rename: killed half-way it stays
// empty (a session without runs), never a torn header.
QString writeFirstRun(const QString &path, const StoredFile &file, const RunRecord &record,
                      double rate)
{
    RunHistory history;
    history.setServoRateHz(rate);
    history.addRecord(record);
    return file.replace(path, [&](const StoredFile::WriteBytes &write) {
        return writeSessionText(history, write);
    });
}

// A format 1 file (or no session at all) is read whole and written again as lines, the run
// added; its number, or why not.
std::variant<int, QString> rewriteWithRun(const QString &path, StoredFile &file,
                                          const QString &name, RunRecord record, double rate)
{
    auto loaded = readWhole(file, name, {});
    if (const QString *message = std::get_if<QString>(&loaded))
        return *message;
    RunHistory history = std::get<RunHistory>(std::move(loaded));
    int highest = 0;
    for (const RunRecord &r : history.runs())
        highest = std::max(highest, r.number);
    if (highest == std::numeric_limits<int>::max())
        return noNumberLeft(name, highest);
    record.number = highest + 1;
    nameOwnGroup(record);
    history.addRecord(record);
    if (history.servoRateHz() <= 0 && rate > 0)
        history.setServoRateHz(rate);
    const QString error = file.replace(path, [&](const StoredFile::WriteBytes &write) {
        return writeSessionText(history, write);
    });
    if (!error.isEmpty())
        return error;
    return record.number;
}

// A last line without its '\n' is what a killed writer left: cut off. 0 or errno.
int cutTornLine(StoredFile &file, qint64 headerEnd)
{
    QByteArray lastByte;
    if (const int e = file.readAt(file.size() - 1, 1, lastByte))
        return e;
    if (lastByte.size() != 1)
        return EIO;
    if (lastByte.at(0) == '\n')
        return 0;
    int e = 0;
    const qint64 cut = file.lastNewline(headerEnd - 1, file.size(), e);
    if (cut < 0)
        return e ? e : EIO;
    return file.truncate(cut + 1);
}

// The highest run number of a format 2 file: the last run's, as runs come in increasing
// order, found from the end without reading the rest. 0 when there is no run; the reason
// when the file cannot be read or its last run is damaged.
std::variant<int, QString> lastRunNumber(const StoredFile &file, qint64 headerEnd,
                                         const QString &name)
{
    const auto ioError = [&](int e) {
        return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(e));
    };
    qint64 lineEnd = file.size() - 1; // its '\n'
    while (lineEnd >= headerEnd) {
        // Usually the number is at the end of the line's last bytes.
        const qint64 tailBegin = std::max(headerEnd, lineEnd - SessionHeaderProbe);
        QByteArray tail;
        if (const int e = file.readAt(tailBegin, lineEnd - tailBegin, tail))
            return ioError(e);
        const qint64 number = trailingRunNumber(tail);
        if (number > 0 && number <= std::numeric_limits<int>::max())
            return int(number);
        // Otherwise the line is read as it is: a run written otherwise, or a meta line.
        int e = 0;
        const qint64 lineStart = file.lastNewline(headerEnd - 1, lineEnd, e) + 1;
        if (lineStart <= 0)
            return ioError(e ? e : EIO);
        QByteArray line;
        if (const int e2 = file.readAt(lineStart, lineEnd - lineStart, line))
            return ioError(e2);
        SessionReader check(name, 0);
        if (!check.line(line.data(), line.data() + line.size(), 0))
            return check.message();
        if (check.highest() > 0)
            return check.highest();
        lineEnd = lineStart - 1; // a meta or blank line: the one before
    }
    return 0;
}

} // namespace

std::variant<RunHistory, QString> loadSession(const QString &path, const LoadProgress &progress)
{
    StoredFile file;
    const QString error = file.open(path, StoredFile::Access::Read, QStringLiteral("read"));
    if (!error.isEmpty())
        return error;
    const QString name = QDir::toNativeSeparators(path);
    if (file.size() > MaxSessionBytes)
        return QStringLiteral("%1 is too large for a session file (%2 MiB; at most %3 MiB)")
            .arg(name)
            .arg(file.size() >> 20)
            .arg(MaxSessionBytes >> 20);
    return readWhole(file, name, progress);
}

std::variant<int, QString> appendRun(const QString &path, const StepRun &run, double servoRateHz)
{
    const QString name = QDir::toNativeSeparators(path);
    RunRecord record;
    record.number = 1;
    record.run = run;
    if (QString wrong = unsavableRun(record); !wrong.isEmpty())
        return QStringLiteral("Cannot add the run to %1: %2")
            .arg(name, wrong.replace(QLatin1String("run 1: "), QString()));
    record.metrics = computeStepMetrics(run);
    const double rate = servoRateKnown(servoRateHz) ? servoRateHz : 0;

    StoredFile file;
    const QString error = file.lock(path, StoredFile::Access::Append, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;
    const auto ioError = [&](int e) {
        return QStringLiteral("Cannot save %1: %2").arg(name, systemErrorText(e));
    };
    if (file.size() == 0) {
        nameOwnGroup(record);
        const QString written = writeFirstRun(path, file, record, rate);
        if (!written.isEmpty())
            return written;
        return record.number;
    }

    QByteArray head;
    if (const int e = file.readAt(0, std::min(file.size(), SessionHeaderProbe), head))
        return ioError(e);
    const qsizetype nl = head.indexOf('\n');
    SessionReader probe(name, 0);
    if (nl < 0 || !probe.header(head.constData(), head.constData() + nl)) {
        if (!probe.message().isEmpty())
            return probe.message();
        return rewriteWithRun(path, file, name, std::move(record), rate);
    }
    const qint64 headerEnd = nl + 1;
    if (const int e = cutTornLine(file, headerEnd))
        return ioError(e);
    const auto last = lastRunNumber(file, headerEnd, name);
    if (const QString *why = std::get_if<QString>(&last))
        return *why;
    if (std::get<int>(last) == std::numeric_limits<int>::max())
        return noNumberLeft(name, std::get<int>(last));
    record.number = std::get<int>(last) + 1;
    nameOwnGroup(record);

    // The metrics are written with the rate the file has, once it has one.
    QByteArray text;
    if (rate > 0 && !(probe.fileRate() > 0))
        text = sessionRateLine(rate);
    text += sessionRunLine(record, probe.fileRate() > 0 ? probe.fileRate() : rate);
    if (file.size() + text.size() > MaxSessionBytes)
        return QStringLiteral("Cannot add the run to %1: the file would grow past the %2 MiB a "
                              "session file may have")
            .arg(name)
            .arg(MaxSessionBytes >> 20);
    if (const int e = file.append(text))
        return ioError(e);
    return record.number;
}

QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz)
{
    auto result = appendRun(path, run, servoRateHz);
    const QString *error = std::get_if<QString>(&result);
    return error ? *error : QString();
}

} // namespace velmor
