#include "session/session_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <cmath>
#include <limits>

namespace velmor {

namespace {

constexpr qint64 MaxFileBytes = qint64(512) * 1024 * 1024;
constexpr qsizetype MaxSamples = 10'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const QLatin1String Application("velmor");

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

QJsonObject runJson(const RunRecord &record, double servoRateHz)
{
    const StepRun &run = record.run;
    QJsonObject params;
    for (int k = 0; k < ParamCount; ++k) {
        const QString &text = run.params.values[size_t(k)];
        // Texts, not numbers: "1.00000" must come back as it was typed or listed.
        params.insert(paramName(SettingKey(k)), run.params.seen[size_t(k)] || !text.isEmpty()
                                                    ? QJsonValue(text)
                                                    : QJsonValue(QJsonValue::Null));
    }
    QJsonArray error;
    for (int32_t e : run.error)
        error.append(e);
    QJsonArray output;
    for (double o : run.output)
        output.append(jsonNumber(o));

    QJsonObject json;
    json.insert(QStringLiteral("number"), record.number);
    json.insert(QStringLiteral("started_at"),
                run.startedAt.isValid()
                    ? QJsonValue(run.startedAt.toUTC().toString(Qt::ISODateWithMs))
                    : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("step"), run.step);
    json.insert(QStringLiteral("prediv"), run.prediv);
    json.insert(QStringLiteral("parameters"), params);
    json.insert(QStringLiteral("parameters_written"), run.paramsWritten);
    json.insert(QStringLiteral("ended"), runEndName(run.ended));
    json.insert(QStringLiteral("error"), error);
    json.insert(QStringLiteral("output"), output);
    json.insert(QStringLiteral("metrics"), metricsJson(record.metrics, servoRateHz));
    return json;
}

std::optional<int32_t> int32Of(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) ||
        d != std::trunc(d))
        return std::nullopt;
    return int32_t(d);
}

// Reads the fields of one run; returns what is wrong with it ("has no error samples"), or
// an empty text.
QString readRun(const QJsonObject &json, RunRecord &record)
{
    const QJsonValue started = json.value(QLatin1String("started_at"));
    if (started.isString()) {
        record.run.startedAt = QDateTime::fromString(started.toString(), Qt::ISODateWithMs);
        if (!record.run.startedAt.isValid())
            return QStringLiteral("has a start time that is not a date and time");
    } else if (!started.isNull()) {
        return QStringLiteral("has no start time");
    }

    const auto step = int32Of(json.value(QLatin1String("step")));
    if (!step)
        return QStringLiteral("has no integer step");
    record.run.step = *step;
    const auto prediv = int32Of(json.value(QLatin1String("prediv")));
    if (!prediv)
        return QStringLiteral("has no integer prediv");
    record.run.prediv = *prediv;

    const QJsonValue params = json.value(QLatin1String("parameters"));
    if (!params.isObject())
        return QStringLiteral("has no parameters");
    const QJsonObject paramObject = params.toObject();
    for (auto it = paramObject.begin(); it != paramObject.end(); ++it) {
        const auto key = paramByName(it.key());
        if (!key)
            return QStringLiteral("has an unknown parameter '%1'").arg(it.key());
        if (it.value().isString())
            record.run.params.set(*key, it.value().toString());
        else if (!it.value().isNull())
            return QStringLiteral("has a parameter %1 that is not a text").arg(it.key());
    }

    const QJsonValue written = json.value(QLatin1String("parameters_written"));
    if (!written.isBool())
        return QStringLiteral("does not say whether its parameters were written");
    record.run.paramsWritten = written.toBool();

    const auto ended = runEndByName(json.value(QLatin1String("ended")).toString());
    if (!ended)
        return QStringLiteral("has no known end");
    record.run.ended = *ended;

    const QJsonValue error = json.value(QLatin1String("error"));
    const QJsonValue output = json.value(QLatin1String("output"));
    if (!error.isArray())
        return QStringLiteral("has no error samples");
    if (!output.isArray())
        return QStringLiteral("has no output samples");
    const QJsonArray errorArray = error.toArray();
    const QJsonArray outputArray = output.toArray();
    if (errorArray.size() > MaxSamples || outputArray.size() > MaxSamples)
        return QStringLiteral("has more than %1 samples").arg(MaxSamples);
    record.run.error.reserve(size_t(errorArray.size()));
    for (qsizetype k = 0; k < errorArray.size(); ++k) {
        const auto e = int32Of(errorArray.at(k));
        if (!e)
            return QStringLiteral("has an error sample %1 that is not a 32-bit integer").arg(k);
        record.run.error.push_back(*e);
    }
    record.run.output.reserve(size_t(outputArray.size()));
    for (qsizetype k = 0; k < outputArray.size(); ++k) {
        const QJsonValue o = outputArray.at(k);
        // JSON has no NaN: a non-finite output was written as null.
        if (!o.isDouble() && !o.isNull())
            return QStringLiteral("has an output sample %1 that is not a number").arg(k);
        record.run.output.push_back(o.isNull() ? kNaN : o.toDouble());
    }
    return QString();
}

std::variant<RunHistory, QString> parseSession(const QByteArray &json, const QString &subject)
{
    if (json.isEmpty())
        return QStringLiteral("%1 is empty").arg(subject);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QStringLiteral("%1 is damaged or truncated (JSON error at offset %2)")
            .arg(subject)
            .arg(parseError.offset);
    const QJsonObject top = doc.object();
    const QJsonValue format = top.value(QLatin1String("format"));
    if (!doc.isObject() || top.value(QLatin1String("application")).toString() != Application ||
        !int32Of(format) || *int32Of(format) < 1)
        return QStringLiteral("%1 is not a Velmor session file").arg(subject);
    if (*int32Of(format) > SessionFormat)
        return QStringLiteral("%1 was written by a newer Velmor (format %2); this version reads "
                              "format %3")
            .arg(subject)
            .arg(*int32Of(format))
            .arg(SessionFormat);

    const auto damaged = [&](const QString &what) {
        return QStringLiteral("%1 is damaged: %2").arg(subject, what);
    };
    RunHistory history;
    const QJsonValue rate = top.value(QLatin1String("servo_rate_hz"));
    if (rate.isDouble())
        history.setServoRateHz(rate.toDouble());
    else if (!rate.isNull() && !rate.isUndefined())
        return damaged(QStringLiteral("the servo rate is not a number"));

    const QJsonValue runs = top.value(QLatin1String("runs"));
    if (!runs.isArray())
        return damaged(QStringLiteral("it has no list of runs"));
    const QJsonArray runArray = runs.toArray();
    int previous = 0;
    for (qsizetype k = 0; k < runArray.size(); ++k) {
        const QJsonObject runObject = runArray.at(k).toObject();
        const auto number = int32Of(runObject.value(QLatin1String("number")));
        if (!runArray.at(k).isObject() || !number || *number < 1)
            return damaged(QStringLiteral("the run at position %1 has no number").arg(k + 1));
        if (history.find(*number))
            return damaged(QStringLiteral("run %1 appears twice").arg(*number));
        if (*number < previous)
            return damaged(QStringLiteral("run %1 comes after run %2").arg(*number).arg(previous));
        previous = *number;
        RunRecord record;
        record.number = *number;
        const QString wrong = readRun(runObject, record);
        if (!wrong.isEmpty())
            return damaged(QStringLiteral("run %1 %2").arg(*number).arg(wrong));
        record.metrics = computeStepMetrics(record.run);
        history.addRecord(std::move(record));
    }

    const QJsonValue baseline = top.value(QLatin1String("baseline"));
    if (const auto number = int32Of(baseline)) {
        if (!history.find(*number))
            return damaged(
                QStringLiteral("the baseline is run %1, which it does not hold").arg(*number));
        history.setBaseline(*number);
    } else if (!baseline.isNull() && !baseline.isUndefined()) {
        return damaged(QStringLiteral("the baseline is not a run number"));
    }
    return history;
}

} // namespace

QByteArray sessionToJson(const RunHistory &history)
{
    QJsonArray runs;
    for (const RunRecord &record : history.runs())
        runs.append(runJson(record, history.servoRateHz()));
    QJsonObject json;
    json.insert(QStringLiteral("format"), SessionFormat);
    json.insert(QStringLiteral("application"), Application);
    json.insert(QStringLiteral("servo_rate_hz"), history.servoRateHz() > 0
                                                     ? QJsonValue(history.servoRateHz())
                                                     : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("baseline"), history.baseline() ? QJsonValue(*history.baseline())
                                                               : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("runs"), runs);
    // Compact: indenting would put every sample on a line of its own.
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json)
{
    return parseSession(json, QStringLiteral("The session"));
}

QString saveSession(const QString &path, const RunHistory &history)
{
    const QString name = QDir::toNativeSeparators(path);
    const QByteArray json = sessionToJson(history);
    // A file that loadSession would refuse is not written at all.
    if (json.size() > MaxFileBytes)
        return QStringLiteral("Cannot save %1: the session would take %2 MiB, more than the "
                              "%3 MiB a session file may have")
            .arg(name)
            .arg(json.size() >> 20)
            .arg(MaxFileBytes >> 20);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
        return QStringLiteral("Cannot save %1: %2").arg(name, file.errorString());
    return QString();
}

std::variant<RunHistory, QString> loadSession(const QString &path)
{
    const QString name = QDir::toNativeSeparators(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read %1: %2").arg(name, file.errorString());
    if (file.size() > MaxFileBytes)
        return QStringLiteral("%1 is too large for a session file (%2 MiB; at most %3 MiB)")
            .arg(name)
            .arg(file.size() >> 20)
            .arg(MaxFileBytes >> 20);
    const QByteArray json = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("Cannot read %1: %2").arg(name, file.errorString());
    return parseSession(json, name);
}

QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz)
{
    RunHistory history;
    if (QFileInfo::exists(path)) {
        auto loaded = loadSession(path);
        if (const QString *message = std::get_if<QString>(&loaded))
            return *message;
        history = std::get<RunHistory>(std::move(loaded));
    }
    history.add(run);
    if (history.servoRateHz() <= 0 && servoRateHz > 0)
        history.setServoRateHz(servoRateHz);
    return saveSession(path, history);
}

void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz)
{
    const bool rateKnown = std::isfinite(servoRateHz) && servoRateHz > 0;
    out.write("run,k,cycles,ms,error,output,position\r\n");
    for (const RunRecord *record : runs) {
        if (!record)
            continue;
        const StepRun &run = record->run;
        const QByteArray number = QByteArray::number(record->number);
        const size_t rows = std::max(run.error.size(), run.output.size());
        QByteArray line;
        for (size_t k = 0; k < rows; ++k) {
            const qint64 cycles = qint64(k) * run.prediv;
            line = number + ',' + QByteArray::number(qulonglong(k)) + ',' +
                   QByteArray::number(cycles) + ',';
            if (rateKnown)
                line += QByteArray::number(double(cycles) * 1000.0 / servoRateHz, 'f', 3);
            line += ',';
            if (k < run.error.size())
                line += QByteArray::number(run.error[k]);
            line += ',';
            if (k < run.output.size() && std::isfinite(run.output[k]))
                line +=
                    QString::number(run.output[k], 'f', QLocale::FloatingPointShortest).toLatin1();
            line += ',';
            // step - e[k] - (step - e[0]), without overflowing 32 bits
            if (k < run.error.size())
                line += QByteArray::number(qint64(run.error[0]) - qint64(run.error[k]));
            line += "\r\n";
            out.write(line);
        }
    }
}

} // namespace velmor
