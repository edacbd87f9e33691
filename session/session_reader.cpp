/*
 * Turns session text into a RunHistory, or into a message saying why it was refused. The first
 * line decides the path: header() accepts it and each later line goes through line(), or, when it
 * refuses without a message, the same text is given whole to document(). Both paths end in
 * build(), which checks one run, and take(), which enforces rising run numbers and adds the run to
 * history_. message_ holds the reason for a failure, and a reader that has failed is not used
 * further. finish() must come after the last run, because the baseline can be checked only then.
 * sessionFromJson() drives this over text in memory, readSession() over chunks from a callback.
 */
#include "session/session_reader.h"

#include "session/session_format.h"

#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmor {

namespace {

// The largest and smallest amounts asked for in one read, 4 MiB and 4 KiB. A single run line may
// be longer than a chunk; readSession then goes on collecting until its '\n' arrives.
constexpr qint64 ReadChunk = qint64(4) << 20;
constexpr qint64 MinReadChunk = 4096;
const QLatin1String Application("velmor");

// An integer within 32 bits held by a JSON number; nullopt for anything else.
std::optional<int32_t> int32Of(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // Both limits are exact as doubles, so the comparison does not round. The range is tested in
    // the negated form so that NaN fails too, and before the cast, since converting a double
    // outside the range to int32_t is undefined. 3.0 passes, 2.5 and 2147483648 do not.
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) ||
        d != std::trunc(d))
        return std::nullopt;
    return int32_t(d);
}

// A whole number that does not fit 32 bits is out of range; a fraction or a text is no
// integer at all.
QString integerField(const QJsonObject &json, const char *name, int32_t &out)
{
    // out is written only on success. A step of 3000000000 gives "step: number out of range"; 2.5,
    // "3" or a missing member gives "has no integer step". The wording matters to refuseRun, which
    // looks at how a text starts.
    const QJsonValue value = json.value(QLatin1String(name));
    if (const auto v = int32Of(value)) {
        out = *v;
        return QString();
    }
    if (value.isDouble() && value.toDouble() == std::trunc(value.toDouble()))
        return QStringLiteral("%1: number out of range").arg(QLatin1String(name));
    return QStringLiteral("has no integer %1").arg(QLatin1String(name));
}

QString readParams(const QJsonObject &object, ServoParams &into)
{
    // The name is checked before the value, so an unknown name is refused even when its value is
    // null. A known name with null is passed over and leaves that parameter unset. On failure
    // `into` may be partly filled, so the caller must drop it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto key = paramByName(it.key());
        if (!key)
            return QStringLiteral("has an unknown parameter '%1'").arg(it.key());
        if (it.value().isString())
            into.set(*key, it.value().toString());
        else if (!it.value().isNull())
            return QStringLiteral("has a parameter %1 that is not a text").arg(it.key());
    }
    return QString();
}

// The fields of one run other than its samples and number; what is wrong, or empty.
QString readRunFields(const QJsonObject &json, RunRecord &record)
{
    // The member must be there, though it may be null: a missing one is undefined, not null, and
    // is refused. With null, startedAt keeps its default. The optional members further down accept
    // both null and absence.
    const QJsonValue started = json.value(QLatin1String("started_at"));
    if (started.isString()) {
        record.run.startedAt = QDateTime::fromString(started.toString(), Qt::ISODateWithMs);
        if (!record.run.startedAt.isValid())
            return QStringLiteral("has a start time that is not a date and time");
    } else if (!started.isNull()) {
        return QStringLiteral("has no start time");
    }

    QString wrong = integerField(json, "step", record.run.step);
    if (!wrong.isEmpty())
        return wrong;
    // A zero step is a valid integer, so integerField lets it through and it has to be refused
    // here.
    if (record.run.step == 0)
        return QStringLiteral("step must not be 0");
    wrong = integerField(json, "prediv", record.run.prediv);
    if (!wrong.isEmpty())
        return wrong;
    if (!predivInRange(record.run.prediv))
        return QStringLiteral("prediv must be %1").arg(predivRangeText());

    const QJsonValue params = json.value(QLatin1String("parameters"));
    if (!params.isObject())
        return QStringLiteral("has no parameters");
    wrong = readParams(params.toObject(), record.run.params);
    if (!wrong.isEmpty())
        return wrong;
    const QJsonValue boxes = json.value(QLatin1String("box_parameters"));
    if (boxes.isObject()) {
        // Read into a local first, so that boxParams is set only from an object that was wholly
        // valid. An empty object still sets it, which keeps it apart from a run with no box
        // parameters at all.
        ServoParams noted;
        wrong = readParams(boxes.toObject(), noted);
        if (!wrong.isEmpty())
            return wrong;
        record.run.boxParams = noted;
    } else if (!boxes.isUndefined() && !boxes.isNull()) {
        return QStringLiteral("has box parameters that are not an object");
    }
    const QJsonValue tag = json.value(QLatin1String("tag"));
    if (tag.isString())
        record.run.tag = tag.toString();
    else if (!tag.isUndefined() && !tag.isNull())
        return QStringLiteral("has a tag that is not a text");

    const QJsonValue repeat = json.value(QLatin1String("repeat"));
    if (repeat.isObject()) {
        const QJsonObject group = repeat.toObject();
        int32_t number = 0, index = 0, count = 0;
        // The three integers must hold together: group at least 1 and index from 1 to count, which
        // makes count at least 1 as well. Index 2 of 3 passes, index 3 of 2 does not. Their own
        // messages are dropped for one that covers the whole object.
        if (!integerField(group, "group", number).isEmpty() ||
            !integerField(group, "index", index).isEmpty() ||
            !integerField(group, "count", count).isEmpty() || number < 1 || index < 1 ||
            index > count)
            return QStringLiteral("has a repeat that is not a group, index and count");
        record.run.repeatGroup = number;
        record.run.repeatIndex = index;
        record.run.repeatCount = count;
    } else if (!repeat.isUndefined() && !repeat.isNull()) {
        return QStringLiteral("has a repeat that is not an object");
    }

    const QJsonValue prediction = json.value(QLatin1String("prediction"));
    if (prediction.isObject()) {
        // A value the model had none for is null.
        const auto number = [&](Metric metric, double &into) {
            // Returns whether the value is acceptable, not whether there is one: null and a
            // missing member both give NaN and true, while a text or a bool gives false and
            // refuses the prediction.
            const QJsonValue v = prediction.toObject().value(metricName(metric));
            into = v.isDouble() ? v.toDouble() : std::numeric_limits<double>::quiet_NaN();
            return v.isDouble() || v.isNull() || v.isUndefined();
        };
        RunPrediction p;
        if (!number(Metric::OvershootPct, p.overshootPct) ||
            !number(Metric::SettlingTimeDeadband, p.settlingCycles) ||
            !number(Metric::OvershootVsCommandPct, p.overshootVsCommandPct))
            return QStringLiteral("has a prediction that is not numbers");
        record.run.prediction = p;
    } else if (!prediction.isUndefined() && !prediction.isNull()) {
        return QStringLiteral("has a prediction that is not an object");
    }

    // Required, unlike the tag or the prediction: absence is refused rather than read as false.
    const QJsonValue written = json.value(QLatin1String("parameters_written"));
    if (!written.isBool())
        return QStringLiteral("does not say whether its parameters were written");
    record.run.paramsWritten = written.toBool();

    const auto ended = runEndByName(json.value(QLatin1String("ended")).toString());
    if (!ended)
        return QStringLiteral("has no known end");
    record.run.ended = *ended;
    return QString();
}

bool isBlank(const char *begin, const char *end)
{
    // An empty range counts as blank. '\r' is included so that an empty line ended by "\r\n" is
    // skipped too; '\n' cannot occur, as the text was already split there.
    return std::all_of(begin, end, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A cheap look at the first bytes that decides which parser gets the line; meta() does the real
// checking. White space before the brace is allowed but not between brace and key, so `{ "meta"`
// is taken for a run.
bool looksLikeMeta(const char *begin, const char *end)
{
    static const char prefix[] = "{\"meta\"";
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    // sizeof counts the terminating zero, hence the minus one: 7 bytes are compared. The length is
    // tested first so that memcmp does not read past a shorter line.
    return size_t(end - begin) >= sizeof prefix - 1 &&
           std::memcmp(begin, prefix, sizeof prefix - 1) == 0;
}

QString lineName(qint64 lineNo)
{
    return QStringLiteral("line %1").arg(lineNo);
}

} // namespace

// Runs numbered keepAbove or lower are checked but not kept. As run numbers start at 1, 0 keeps
// every run.
SessionReader::SessionReader(const QString &subject, int keepAbove)
    : subject_(subject), keepAbove_(keepAbove)
{
}

// False has two meanings, told apart by message(): empty means this is no header and the text may
// still be a format 1 document, otherwise the session is refused. Callers must look at the message
// before trying document().
bool SessionReader::header(const char *begin, const char *end)
{
    // A copy: when it is no header, the text is read again as a document.
    QByteArray line(begin, end - begin);
    QJsonObject top;
    if (readJsonObject(line.data(), line.data() + line.size(), top).failed() ||
        top.value(QLatin1String("application")).toString() != Application)
        return false;
    const auto format = int32Of(top.value(QLatin1String("format")));
    if (!format || *format < 2)
        return false;
    // A newer format is refused before topFields looks at the other members, so the user hears
    // about the version and not about a field that may have changed.
    if (*format > SessionFormat) {
        message_ = newer(*format);
        return false;
    }
    return topFields(top);
}

bool SessionReader::line(char *begin, char *end, qint64 lineNo)
{
    if (isBlank(begin, end))
        return true;
    // Only a line shorter than SessionHeaderProbe is tried as a meta line; a longer one is read as
    // a run whatever it starts with.
    if (end - begin < SessionHeaderProbe && looksLikeMeta(begin, end))
        return meta(begin, end, lineNo);
    JsonRun json;
    const JsonProblem problem = readJsonRun(begin, end, MaxRunSamples, json);
    if (problem.fault == JsonFault::Samples)
        return refuseRun(lineName(lineNo), problem.text);
    // Trailing text is let through for now because the run before it was read whole. If that run
    // is itself wrong, build() reports it; if not, the trailing text is refused below, before
    // take() can add the run.
    if (problem.failed() && !problem.trailing)
        return refuse(problem, lineName(lineNo));
    // A whole run says what is wrong with it before the text after it does.
    RunRecord record;
    if (!build(std::move(json), lineName(lineNo), record))
        return false;
    if (problem.trailing)
        return refuse(problem, lineName(lineNo));
    return take(std::move(record));
}

// Expects the whole text at once. Runs enter history_ while the text is still being parsed, before
// application, format and baseline are looked at, so after a false return the history may hold
// runs and must not be used.
bool SessionReader::document(char *begin, char *end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r'))
        ++begin;
    if (begin == end) {
        message_ = QStringLiteral("%1 is empty").arg(subject_);
        return false;
    }
    // A session is an object: other text is some other file, not a damaged session.
    if (*begin != '{') {
        message_ = notSession();
        return false;
    }
    QJsonObject top;
    bool hadRuns = false;
    // The callback returning false stops the parser, and build() or take() has by then set
    // message_. Handing over each run as it is read avoids holding all of them a second time.
    const JsonProblem problem = readJsonDocument(
        begin, end, MaxRunSamples, top, hadRuns, [this](JsonRun &&json, int position) {
            RunRecord record;
            return build(std::move(json), QStringLiteral("the run at position %1").arg(position),
                         record) &&
                   take(std::move(record));
        });
    if (problem.fault == JsonFault::Stopped)
        return false; // the run said why
    // Position 0 means the fault lay outside the list of runs, and the message then names no run.
    const QString where =
        problem.run > 0 ? QStringLiteral("the run at position %1").arg(problem.run) : QString();
    if (problem.fault == JsonFault::Samples)
        return refuseRun(where, problem.text);
    if (problem.failed())
        return refuse(problem, where);

    const QJsonValue format = top.value(QLatin1String("format"));
    if (top.value(QLatin1String("application")).toString() != Application || !int32Of(format) ||
        *int32Of(format) < 1) {
        message_ = notSession();
        return false;
    }
    // This layout belongs to format 1 alone. A higher number gets here when the object is not
    // complete on the first line, for instance when spread over several lines, so header() could
    // not read it. Beyond SessionFormat it is reported as newer; from 2 up to SessionFormat it is
    // no session.
    if (*int32Of(format) > 1) {
        message_ = *int32Of(format) > SessionFormat ? newer(*int32Of(format)) : notSession();
        return false;
    }
    if (!hadRuns) {
        message_ = damaged(QStringLiteral("it has no list of runs"));
        return false;
    }
    return topFields(top);
}

bool SessionReader::finish()
{
    // Skipped when older runs were left out: the baseline may be one of those, and its absence
    // from history_ would then prove nothing.
    if (baseline_ && keepAbove_ == 0) {
        if (!history_.find(*baseline_)) {
            message_ = damaged(
                QStringLiteral("the baseline is run %1, which it does not hold").arg(*baseline_));
            return false;
        }
        history_.setBaseline(*baseline_);
    }
    return true;
}

QString SessionReader::notSession() const
{
    return QStringLiteral("%1 is not a Velmor session file").arg(subject_);
}

QString SessionReader::newer(int format) const
{
    return QStringLiteral("%1 was written by a newer Velmor (format %2); this version reads "
                          "formats 1 and %3")
        .arg(subject_)
        .arg(format)
        .arg(SessionFormat);
}

QString SessionReader::damaged(const QString &what) const
{
    return QStringLiteral("%1 is damaged: %2").arg(subject_, what);
}

bool SessionReader::refuse(const JsonProblem &problem, const QString &where)
{
    if (problem.fault == JsonFault::Syntax) {
        message_ = QStringLiteral("%1 is damaged or truncated (%2byte %3)")
                       .arg(subject_, where.isEmpty() ? QString() : where + QStringLiteral(", "))
                       .arg(problem.offset + 1);
    } else {
        message_ = damaged((where.isEmpty() ? QString() : where + QStringLiteral(": ")) +
                           problem.text);
    }
    return false;
}

// Joins name and reason into one sentence. A reason starting with "has " or "does " follows the
// name directly, others come after a colon, so a new reason must start with one of those two to
// read as a verb.
bool SessionReader::refuseRun(const QString &name, const QString &wrong)
{
    // "run 2 has no step", "run 2: prediv must be 1 to 200"
    const bool verb =
        wrong.startsWith(QLatin1String("has ")) || wrong.startsWith(QLatin1String("does "));
    message_ = damaged(name + (verb ? QStringLiteral(" ") : QStringLiteral(": ")) + wrong);
    return false;
}

// Shared by both formats. Null or missing members are accepted and leave fileRate_ and baseline_
// as they were. The baseline is only noted here, since after a header no run has been read yet;
// finish() checks it and sets it.
bool SessionReader::topFields(const QJsonObject &top)
{
    const QJsonValue rate = top.value(QLatin1String("servo_rate_hz"));
    if (rate.isDouble()) {
        fileRate_ = rate.toDouble();
    } else if (!rate.isNull() && !rate.isUndefined()) {
        message_ = damaged(QStringLiteral("the servo rate is not a number"));
        return false;
    }
    history_.setServoRateHz(fileRate_);
    const QJsonValue baseline = top.value(QLatin1String("baseline"));
    if (const auto number = int32Of(baseline)) {
        baseline_ = *number;
    } else if (!baseline.isNull() && !baseline.isUndefined()) {
        message_ = damaged(QStringLiteral("the baseline is not a run number"));
        return false;
    }
    return true;
}

bool SessionReader::meta(char *begin, char *end, qint64 lineNo)
{
    const QString where = lineName(lineNo);
    QJsonObject line;
    if (const JsonProblem problem = readJsonObject(begin, end, line); problem.failed())
        return refuse(problem, where);
    const QJsonValue fields = line.value(QLatin1String("meta"));
    // "meta" must be the only member, so a run that happens to start with that key is refused
    // rather than half read. Members inside it other than the servo rate are ignored.
    if (line.size() != 1 || !fields.isObject()) {
        message_ = damaged(where + QStringLiteral(": not a run"));
        return false;
    }
    const QJsonValue rate = fields.toObject().value(QLatin1String("servo_rate_hz"));
    if (!rate.isUndefined()) {
        if (!rate.isDouble()) {
            message_ = damaged(where + QStringLiteral(": the servo rate is not a number"));
            return false;
        }
        // The first positive rate wins. With none in the header, a meta line giving 20000 sets it,
        // and a later one giving 10000 changes nothing. Unlike in the header, a null rate is
        // refused above.
        if (!(fileRate_ > 0)) {
            fileRate_ = rate.toDouble();
            history_.setServoRateHz(fileRate_);
        }
    }
    return true;
}

// One run object; `where` names it until its number is known.
bool SessionReader::build(JsonRun &&json, const QString &where, RunRecord &record)
{
    const QJsonObject &fields = json.fields;
    // The number is settled first so that later messages can say "run 7" instead of a line or
    // position. A missing number and an unusable one, such as 0, 2.5 or a text, are worded
    // differently.
    const QJsonValue numberValue = fields.value(QLatin1String("number"));
    const auto number = int32Of(numberValue);
    if (!number || *number < 1) {
        message_ = damaged(numberValue.isUndefined()
                               ? where + QStringLiteral(" has no number")
                               : where + QStringLiteral(": the run number must be a whole "
                                                        "number from 1 to 2147483647"));
        return false;
    }
    record.number = *number;
    const QString runName = QStringLiteral("run %1").arg(*number);
    // Also the case when "error" is present but is not an array: it then stayed among the fields
    // and hasError is false.
    if (!json.hasError)
        return refuseRun(runName, QStringLiteral("has no error samples"));
    if (!json.hasOutput)
        return refuseRun(runName, QStringLiteral("has no output samples"));
    const QString wrong = readRunFields(fields, record);
    if (!wrong.isEmpty())
        return refuseRun(runName, wrong);
    // The samples are moved, not copied, as they can be large, and this comes last so that a
    // refused run does not get them.
    record.run.error = std::move(json.error);
    record.run.output = std::move(json.output);
    return true;
}

bool SessionReader::take(RunRecord record)
{
    // Numbers must rise strictly, but gaps are fine: 1, 2, 5 passes, 1, 5, 2 does not. An equal
    // number is tested first to give the clearer message.
    if (record.number == previous_) {
        message_ = damaged(QStringLiteral("run %1 appears twice").arg(record.number));
        return false;
    }
    if (record.number < previous_) {
        message_ = damaged(
            QStringLiteral("run %1 comes after run %2").arg(record.number).arg(previous_));
        return false;
    }
    // Updated before the keepAbove_ test, so skipped runs still count for the order. With
    // keepAbove_ at 5, run 5 is dropped here and a second run 5 after it is still refused. Metrics
    // are computed only for runs that are kept.
    previous_ = record.number;
    if (record.number <= keepAbove_)
        return true;
    record.metrics = computeStepMetrics(record.run);
    history_.addRecord(std::move(record));
    return true;
}

std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json)
{
    const QString subject = QStringLiteral("The session");
    if (json.size() > MaxSessionBytes)
        return QStringLiteral("%1 is too large for a session file (more than %2 MiB)")
            .arg(subject)
            .arg(MaxSessionBytes >> 20);
    SessionReader reader(subject, 0);
    QByteArray text = json; // read in place: a copy of its own
    // The non-const data() detaches text from the caller's array, so decoding in place leaves json
    // unchanged. begin, end and nl all point into this buffer, which must not be resized while
    // they are in use.
    char *begin = text.data();
    char *end = begin + text.size();
    char *nl = static_cast<char *>(std::memchr(begin, '\n', size_t(text.size())));
    // Without a '\n' the whole text is tried as the header; if it is one, the loop below does not
    // run and the session has no runs.
    if (reader.header(begin, nl ? nl : end)) {
        qint64 lineNo = 1;
        while (nl) {
            char *lineBegin = nl + 1;
            nl = static_cast<char *>(std::memchr(lineBegin, '\n', size_t(end - lineBegin)));
            // A last line without its '\n' was cut short by its writer.
            if (nl && !reader.line(lineBegin, nl, ++lineNo))
                return reader.message();
        }
    } else if (!reader.message().isEmpty() || !reader.document(begin, end)) {
        return reader.message();
    }
    if (!reader.finish())
        return reader.message();
    return std::move(reader.history());
}

std::variant<RunHistory, QString> readSession(const ReadSome &read, qint64 size,
                                              const QString &subject, int keepAbove,
                                              const LoadProgress &progress, SessionStats *stats)
{
    SessionReader reader(subject, keepAbove);
    QByteArray buf;
    // Positions are kept as indexes, not pointers, because resizing buf may move its storage.
    qsizetype start = 0; // the line being collected
    qsizetype scan = 0;  // searched for '\n' up to here
    qint64 total = 0;
    qint64 lineNo = 0;
    bool eof = false;
    // First becomes Lines or Document once the first line is complete and does not change again.
    // In Lines, finished lines are dropped from buf; in Document, everything is kept until the
    // end.
    enum { First, Lines, Document } mode = First;
    for (;;) {
        // Each pass either handles one line already in buf and continues, or falls through to read
        // more. Thus all complete lines are used up before the next read.
        if (mode != Document) {
            char *nl = scan < buf.size() ? static_cast<char *>(std::memchr(
                                               buf.data() + scan, '\n', size_t(buf.size() - scan)))
                                         : nullptr;
            // The first line decides the format, even when it has no '\n' (a compact format 1
            // document).
            const bool firstWhole = mode == First && !nl && eof;
            // Nothing at all is what a first append killed before its rename leaves: a
            // session without runs yet.
            if (firstWhole && buf.isEmpty())
                return RunHistory();
            if (nl || firstWhole) {
                char *begin = buf.data() + start;
                char *end = nl ? nl : buf.data() + buf.size();
                ++lineNo;
                if (mode == First) {
                    if (reader.header(begin, end)) {
                        mode = Lines;
                    } else if (!reader.message().isEmpty()) {
                        return reader.message();
                    } else {
                        // Nothing has been dropped yet and header() worked on a copy, so buf still
                        // holds the text unchanged from its first byte, as document() needs it.
                        mode = Document;
                        continue;
                    }
                } else if (!reader.line(begin, end, lineNo)) {
                    return reader.message();
                }
                // Here nl is null, so the next start cannot be computed from it, and there is
                // nothing left to read.
                if (firstWhole)
                    break;
                start = scan = (nl - buf.constData()) + 1;
                continue;
            }
            // A last line without its '\n' was cut short by its writer: it never was a run.
            if (eof)
                break;
        } else if (eof) {
            if (!reader.document(buf.data(), buf.data() + buf.size()))
                return reader.message();
            break;
        }
        // Moves the unfinished line to the front, so that buf grows with the longest line and not
        // with the file. With 100 bytes and start at 80, the last 20 move to the front and the
        // next chunk is added after them.
        if (mode != Document && start > 0) {
            const qsizetype rest = buf.size() - start;
            std::memmove(buf.data(), buf.constData() + start, size_t(rest));
            buf.resize(rest);
            scan -= start;
            start = 0;
        }
        const qsizetype old = buf.size();
        // The bytes before old were already searched and hold no '\n', so the next search begins
        // with the new ones. A line spanning many chunks is thus searched once, not again from its
        // start after each read.
        scan = old;
        // Up to the size given and a byte past it (to see the end), at least a little and
        // at most a chunk: a small file takes no large buffer.
        const qint64 chunk = std::clamp<qint64>(size - total + 1, MinReadChunk, ReadChunk);
        buf.resize(old + qsizetype(chunk));
        QString error;
        // A negative result is a failure described by error, and 0 is the end. Fewer bytes than
        // asked for is neither, so the loop simply reads on.
        const qint64 n = read(buf.data() + old, chunk, error);
        if (n < 0)
            return QStringLiteral("Cannot read %1: %2").arg(subject, error);
        buf.resize(old + qsizetype(n));
        total += n;
        eof = n == 0;
        // Tests what was really read, not the size given, which may be out of date if the file is
        // growing. For the same reason progress gets the larger of the two, so that the part done
        // does not exceed the whole.
        if (total > MaxSessionBytes)
            return QStringLiteral("%1 is too large for a session file (more than %2 MiB)")
                .arg(subject)
                .arg(MaxSessionBytes >> 20);
        if (progress && !progress(total, std::max(size, total)))
            return QStringLiteral("Loading %1 was cancelled").arg(subject);
    }
    if (lineNo == 0)
        return QStringLiteral("%1 is empty").arg(subject);
    if (!reader.finish())
        return reader.message();
    // Filled only after a successful finish(). The early return for an empty file and all failures
    // leave stats untouched, so the caller must give it starting values.
    if (stats) {
        stats->highest = reader.highest();
        stats->fileRate = reader.fileRate();
    }
    return std::move(reader.history());
}

} // namespace velmor
