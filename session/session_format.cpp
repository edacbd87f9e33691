/*
 * Turns a session into format 2 text and judges beforehand whether that text could be loaded
 * again. The header, run and meta lines are each built by one function; sessionToJson collects the
 * lines in one array and writeSessionText hands the same lines to a callback in pieces, so a
 * change to a line reaches both. checkSavable asks unsavableRun about the runs before it looks at
 * the size. trailingRunNumber is the counterpart of the end of sessionRunLine: it recognises
 * exactly the bytes written there, so the two must change together.
 */
#include "session/session_format.h"

#include "session/metrics_json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmor {

namespace {

// Without a precision argument to_chars gives the shortest text that reads back as the same
// double, with '.' in any locale: 0.1 becomes "0.1". NaN and infinity would come out as words that
// JSON does not have, so callers must pass a finite value.
void appendNumber(QByteArray &out, double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr - text);
}

void appendInt(QByteArray &out, qint64 value)
{
    // The longest qint64 takes 20 characters with its sign, so the conversion always fits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr - text);
}

// What the metrics were when saved, for a reader of the file; loading recomputes them.
QJsonObject metricsJson(const StepMetrics &m, double servoRateHz)
{
    QJsonObject json = namedMetricsJson(m, servoRateHz);
    json.insert(QStringLiteral("valid"), m.valid);
    if (!m.valid)
        json.insert(QStringLiteral("reason"), m.reason);
    json.insert(QStringLiteral("samples"), m.samples);
    json.insert(QStringLiteral("fault"), m.fault);
    json.insert(QStringLiteral("cut_short"), m.cutShort);
    return json;
}

// A text that is empty and was not listed becomes null, while an empty text whose key was seen
// stays "", so the two cases remain distinct in the file.
QJsonObject paramsJson(const ServoParams &given)
{
    QJsonObject params;
    for (int k = 0; k < ParamCount; ++k) {
        const QString &text = given.values[size_t(k)];
        // Texts, not numbers: "1.00000" must come back as it was typed or listed.
        params.insert(paramName(SettingKey(k)), given.seen[size_t(k)] || !text.isEmpty()
                                                    ? QJsonValue(text)
                                                    : QJsonValue(QJsonValue::Null));
    }
    return params;
}

} // namespace

QByteArray sessionRunLine(const RunRecord &record, double servoRateHz)
{
    // The small members go through QJsonDocument; the samples, which may be millions, are
    // written here.
    const StepRun &run = record.run;
    QJsonObject json;
    json.insert(QStringLiteral("started_at"),
                run.startedAt.isValid()
                    ? QJsonValue(run.startedAt.toUTC().toString(Qt::ISODateWithMs))
                    : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("step"), run.step);
    json.insert(QStringLiteral("prediv"), run.prediv);
    json.insert(QStringLiteral("parameters"), paramsJson(run.params));
    json.insert(QStringLiteral("parameters_written"), run.paramsWritten);
    json.insert(QStringLiteral("ended"), runEndName(run.ended));
    if (run.boxParams)
        json.insert(QStringLiteral("box_parameters"), paramsJson(*run.boxParams));
    if (!run.tag.isEmpty())
        json.insert(QStringLiteral("tag"), run.tag);
    // A group of 0 or less writes no "repeat" at all. RepeatGroupOwnNumber is -1, so appendRun has
    // to replace it with the run's number before the line is built, or the grouping would be lost.
    if (run.repeatGroup > 0)
        json.insert(QStringLiteral("repeat"),
                    QJsonObject{{QStringLiteral("group"), run.repeatGroup},
                                {QStringLiteral("index"), run.repeatIndex},
                                {QStringLiteral("count"), run.repeatCount}});
    if (run.prediction)
        json.insert(QStringLiteral("prediction"),
                    QJsonObject{{metricName(Metric::OvershootPct),
                                 jsonNumber(run.prediction->overshootPct)},
                                {metricName(Metric::SettlingTimeDeadband),
                                 jsonNumber(run.prediction->settlingCycles)},
                                {metricName(Metric::OvershootVsCommandPct),
                                 jsonNumber(run.prediction->overshootVsCommandPct)}});
    json.insert(QStringLiteral("metrics"), metricsJson(record.metrics, servoRateHz));
    QByteArray line = QJsonDocument(json).toJson(QJsonDocument::Compact);
    // The object always has members by now, so the text that follows can begin with a comma.
    line.chop(1); // the closing brace: the samples and the number follow
    // An estimate that saves repeated reallocation, not a limit: longer samples just make the
    // array grow.
    line.reserve(line.size() + qsizetype(run.error.size()) * 8 +
                 qsizetype(run.output.size()) * 12 + 64);
    line += ",\"error\":[";
    for (size_t k = 0; k < run.error.size(); ++k) {
        if (k)
            line += ',';
        appendInt(line, run.error[k]);
    }
    line += "],\"output\":[";
    for (size_t k = 0; k < run.output.size(); ++k) {
        if (k)
            line += ',';
        // JSON has no NaN: a non-finite output is written as null.
        if (std::isfinite(run.output[k]))
            appendNumber(line, run.output[k]);
        else
            line += "null";
    }
    // Added by hand because QJsonObject orders its members by key and could not keep this one
    // last. trailingRunNumber expects no space after the colon.
    line += "],\"number\":";
    appendInt(line, record.number);
    line += "}\n";
    return line;
}

// A null rate here can be filled in later by a meta line, which leaves the first line untouched.
QByteArray sessionHeaderLine(double servoRateHz, std::optional<int> baseline)
{
    QByteArray line = "{\"format\":2,\"application\":\"velmor\",\"servo_rate_hz\":";
    if (servoRateKnown(servoRateHz))
        appendNumber(line, servoRateHz);
    else
        line += "null";
    line += ",\"baseline\":";
    if (baseline)
        appendInt(line, *baseline);
    else
        line += "null";
    line += "}\n";
    return line;
}

// Writes the rate unchecked, so it must be known and finite; appendRun calls this only for a rate
// above 0 that servoRateKnown accepted.
QByteArray sessionRateLine(double servoRateHz)
{
    QByteArray line = "{\"meta\":{\"servo_rate_hz\":";
    appendNumber(line, servoRateHz);
    line += "}}\n";
    return line;
}

QByteArray sessionToJson(const RunHistory &history)
{
    QByteArray text = sessionHeaderLine(history.servoRateHz(), history.baseline());
    for (const RunRecord &record : history.runs())
        text += sessionRunLine(record, history.servoRateHz());
    return text;
}

bool writeSessionText(const RunHistory &history,
                      const std::function<bool(const char *data, qint64 len)> &write)
{
    const QByteArray header = sessionHeaderLine(history.servoRateHz(), history.baseline());
    if (!write(header.constData(), header.size()))
        return false;
    // Lines gather here until they reach 1048576 bytes, so short runs share one write and a longer
    // run goes out in one piece. What remains after the loop is handed over last, possibly with
    // length 0.
    QByteArray pending;
    for (const RunRecord &record : history.runs()) {
        pending += sessionRunLine(record, history.servoRateHz());
        if (pending.size() >= (1 << 20)) {
            if (!write(pending.constData(), pending.size()))
                return false;
            pending.clear();
        }
    }
    return write(pending.constData(), pending.size());
}

// Reports the first rule that is broken. appendRun cuts "run 1: " out of the message, so that
// prefix must keep its wording.
QString unsavableRun(const RunRecord &record)
{
    const StepRun &run = record.run;
    if (record.number < 1)
        return QStringLiteral("run number %1 is not from 1 to 2147483647").arg(record.number);
    if (!predivInRange(run.prediv))
        return QStringLiteral("run %1: prediv must be %2").arg(record.number).arg(predivRangeText());
    if (run.step == 0)
        return QStringLiteral("run %1: step must not be 0").arg(record.number);
    if (run.error.size() > MaxRunSamples || run.output.size() > MaxRunSamples)
        return QStringLiteral("run %1 has more than %2 samples")
            .arg(record.number)
            .arg(MaxRunSamples);
    return QString();
}

QString checkSavable(const RunHistory &history, const QString &name)
{
    qint64 bytes = 0;
    for (const RunRecord &record : history.runs()) {
        const QString wrong = unsavableRun(record);
        if (!wrong.isEmpty())
            return QStringLiteral("Cannot save %1: %2").arg(name, wrong);
        // A cheap bound on the line: every sample at its longest.
        bytes += qint64(record.run.error.size()) * 12 + qint64(record.run.output.size()) * 25;
    }
    // Building the whole text is costly, so it is done only when the estimate is over the limit.
    // Two runs with 10 million samples of each kind count 2 * (120000000 + 250000000) = 740000000
    // bytes, above 536870912, and are then measured exactly; short samples may still fit.
    if (bytes > MaxSessionBytes) {
        const QByteArray text = sessionToJson(history);
        if (text.size() > MaxSessionBytes)
            return QStringLiteral("Cannot save %1: the session would take %2 MiB, more than the "
                                  "%3 MiB a session file may have")
                .arg(name)
                .arg(text.size() >> 20)
                .arg(MaxSessionBytes >> 20);
    }
    return QString();
}

// Walks back over the digits before the final '}' and then compares the bytes in front of them
// with the key. A "number" inside a nested object is not mistaken for the run's, since "}}" leaves
// no digits before the last brace. On -1 lastRunNumber falls back to parsing the whole line.
qint64 trailingRunNumber(const QByteArray &tail)
{
    if (!tail.endsWith('}'))
        return -1;
    qsizetype k = tail.size() - 1;
    const qsizetype digitsEnd = k;
    while (k > 0 && tail.at(k - 1) >= '0' && tail.at(k - 1) <= '9')
        --k;
    const qsizetype digits = digitsEnd - k;
    static const char key[] = "\"number\":";
    const qsizetype keyLen = sizeof key - 1;
    // The key is 9 bytes and one more must precede it, hence k of at least 10: in `,"number":7}` k
    // is 10, the key fills bytes 1 to 9 and the comma is byte 0. Ten digits cannot overflow qint64
    // but can exceed an int, which the caller checks.
    if (digits == 0 || digits > 10 || k < keyLen + 1 ||
        std::memcmp(tail.constData() + k - keyLen, key, size_t(keyLen)) != 0 ||
        (tail.at(k - keyLen - 1) != ',' && tail.at(k - keyLen - 1) != '{'))
        return -1;
    return tail.mid(k, digits).toLongLong();
}

} // namespace velmor
