#include "session/session_file.h"

#include "session/file_targets.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {

constexpr qint64 MaxFileBytes = qint64(512) * 1024 * 1024;
constexpr size_t MaxSamples = 10'000'000;
constexpr int MaxDepth = 32;
constexpr qint64 ReadChunk = qint64(4) << 20;
// The header and meta lines are short; a first line longer than this is no header.
constexpr qint64 HeaderProbe = 64 * 1024;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const QLatin1String Application("velmor");

QString errnoText(int error)
{
    return qt_error_string(error);
}

// ---- writing ----

void appendNumber(QByteArray &out, double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr - text);
}

void appendInt(QByteArray &out, qint64 value)
{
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

// One run as a line with its '\n'. The small members go through QJsonDocument; the samples,
// which may be millions, are written here.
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

QByteArray runLine(const RunRecord &record, double servoRateHz)
{
    const StepRun &run = record.run;
    const QJsonObject params = paramsJson(run.params);
    QJsonObject json;
    json.insert(QStringLiteral("started_at"),
                run.startedAt.isValid()
                    ? QJsonValue(run.startedAt.toUTC().toString(Qt::ISODateWithMs))
                    : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("step"), run.step);
    json.insert(QStringLiteral("prediv"), run.prediv);
    json.insert(QStringLiteral("parameters"), params);
    json.insert(QStringLiteral("parameters_written"), run.paramsWritten);
    json.insert(QStringLiteral("ended"), runEndName(run.ended));
    if (run.boxParams)
        json.insert(QStringLiteral("box_parameters"), paramsJson(*run.boxParams));
    if (!run.tag.isEmpty())
        json.insert(QStringLiteral("tag"), run.tag);
    if (run.prediction)
        json.insert(QStringLiteral("prediction"),
                    QJsonObject{{QStringLiteral("overshoot_pct"),
                                 jsonNumber(run.prediction->overshootPct)},
                                {QStringLiteral("settling_time_deadband"),
                                 jsonNumber(run.prediction->settlingCycles)}});
    json.insert(QStringLiteral("metrics"), metricsJson(record.metrics, servoRateHz));
    QByteArray line = QJsonDocument(json).toJson(QJsonDocument::Compact);
    line.chop(1); // the closing brace: the samples and the number follow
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
    line += "],\"number\":";
    appendInt(line, record.number);
    line += "}\n";
    return line;
}

QByteArray headerLine(double servoRateHz, std::optional<int> baseline)
{
    QByteArray line = "{\"format\":2,\"application\":\"velmor\",\"servo_rate_hz\":";
    if (std::isfinite(servoRateHz) && servoRateHz > 0)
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

QByteArray rateMetaLine(double servoRateHz)
{
    QByteArray line = "{\"meta\":{\"servo_rate_hz\":";
    appendNumber(line, servoRateHz);
    line += "}}\n";
    return line;
}

// Why a run would make a file that loading refuses; empty when it would not.
QString unsavable(const RunRecord &record)
{
    const StepRun &run = record.run;
    if (record.number < 1)
        return QStringLiteral("run number %1 is not from 1 to 2147483647").arg(record.number);
    if (!predivInRange(run.prediv))
        return QStringLiteral("run %1: prediv must be 1 to 200").arg(record.number);
    if (run.step == 0)
        return QStringLiteral("run %1: step must not be 0").arg(record.number);
    if (run.error.size() > MaxSamples || run.output.size() > MaxSamples)
        return QStringLiteral("run %1 has more than %2 samples").arg(record.number).arg(MaxSamples);
    return QString();
}

// ---- reading: a strict JSON scanner with a fast path for the sample arrays ----

enum class Fault { None, Syntax, Range, Depth, Duplicate };

class Scanner {
public:
    Scanner(const char *begin, const char *end) : p_(begin), begin_(begin), end_(end) {}

    Fault fault() const { return fault_; }
    const QString &problem() const { return problem_; }
    qint64 faultOffset() const { return at_ - begin_; }
    bool atEnd()
    {
        ws();
        return p_ == end_;
    }

    bool syntax()
    {
        return fail(Fault::Syntax, QString());
    }
    bool fail(Fault fault, const QString &problem)
    {
        if (fault_ == Fault::None) {
            fault_ = fault;
            problem_ = problem;
            at_ = p_;
        }
        return false;
    }

    void ws()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool peek(char c)
    {
        ws();
        return p_ < end_ && *p_ == c;
    }
    bool eat(char c)
    {
        if (!peek(c))
            return false;
        ++p_;
        return true;
    }
    bool expect(char c) { return eat(c) || syntax(); }

    // Object members: call first(), then for each key: key(out) ... until it returns false
    // with no fault.
    bool key(std::string &out, bool first)
    {
        if (!first && !eat(','))
            return false;
        ws();
        return string(out) && expect(':');
    }

    bool string(std::string &out)
    {
        out.clear();
        if (!eat('"'))
            return syntax();
        for (;;) {
            const char *run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
                ++p_;
            out.append(run, size_t(p_ - run));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20)
                return syntax();
            if (*p_++ == '"')
                return true;
            if (p_ == end_)
                return syntax();
            const char c = *p_++;
            switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t code = 0;
                if (!hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    p_ += 2;
                    char32_t low = 0;
                    if (!hex4(low))
                        return false;
                    if (low >= 0xDC00 && low < 0xE000)
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    else
                        code = 0xFFFD;
                } else if (code >= 0xD800 && code < 0xE000) {
                    code = 0xFFFD; // a lone surrogate
                }
                utf8(out, code);
                break;
            }
            default:
                --p_;
                return syntax();
            }
        }
    }

    // The usual shapes, -?digits(.digits)? with at most 15 digits, without the general
    // parser: m / 10^k of two exact doubles is correctly rounded, the same as from_chars.
    // False, with nothing consumed, for anything else.
    bool fastNumber(double &out, bool &integral)
    {
        static constexpr double Pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const char *q = p_;
        const bool negative = q < end_ && *q == '-';
        if (negative)
            ++q;
        const char *digits = q;
        int64_t m = 0;
        while (q < end_ && isDigit(*q) && q - digits < 16)
            m = m * 10 + (*q++ - '0');
        const auto whole = q - digits;
        if (whole == 0 || whole > 15 || (whole > 1 && *digits == '0'))
            return false;
        int fraction = 0;
        if (q < end_ && *q == '.') {
            ++q;
            while (q < end_ && isDigit(*q) && whole + fraction < 16) {
                m = m * 10 + (*q++ - '0');
                ++fraction;
            }
            if (fraction == 0 || whole + fraction > 15 || (q < end_ && isDigit(*q)))
                return false;
        }
        if (q < end_ && (*q == 'e' || *q == 'E' || isDigit(*q)))
            return false;
        const double value = double(m) / Pow10[fraction];
        out = negative ? -value : value;
        integral = fraction == 0;
        p_ = q;
        return true;
    }

    // A JSON number's text; false (syntax) when there is none.
    bool numberText(const char *&begin, bool &integral)
    {
        ws();
        begin = p_;
        integral = true;
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ == end_ || !isDigit(*p_))
            return syntax();
        if (*p_ == '0')
            ++p_;
        else
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !isDigit(*p_))
                return syntax();
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !isDigit(*p_))
                return syntax();
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        return true;
    }

    bool number(double &out)
    {
        const char *begin = nullptr;
        bool integral = false;
        if (!numberText(begin, integral))
            return false;
        const auto result = std::from_chars(begin, p_, out);
        if (result.ec == std::errc::result_out_of_range || !std::isfinite(out)) {
            p_ = begin;
            return fail(Fault::Range, QStringLiteral("number out of range"));
        }
        return result.ec == std::errc() && result.ptr == p_ ? true : syntax();
    }

    bool literal(const char *word)
    {
        const size_t n = std::strlen(word);
        ws();
        if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return syntax();
        p_ += n;
        return true;
    }

    bool value(QJsonValue &out, int depth)
    {
        if (depth > MaxDepth)
            return fail(Fault::Depth, QStringLiteral("nested too deep"));
        ws();
        if (p_ == end_)
            return syntax();
        switch (*p_) {
        case '{': {
            QJsonObject object;
            if (!this->object(object, depth))
                return false;
            out = object;
            return true;
        }
        case '[': {
            ++p_;
            QJsonArray array;
            if (!eat(']')) {
                do {
                    QJsonValue item;
                    if (!value(item, depth + 1))
                        return false;
                    array.append(item);
                } while (eat(','));
                if (!expect(']'))
                    return false;
            }
            out = array;
            return true;
        }
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = QString::fromStdString(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = QJsonValue(QJsonValue::Null);
            return literal("null");
        default: {
            double d = 0;
            if (!number(d))
                return false;
            out = d;
            return true;
        }
        }
    }

    bool object(QJsonObject &out, int depth)
    {
        if (depth > MaxDepth)
            return fail(Fault::Depth, QStringLiteral("nested too deep"));
        if (!expect('{'))
            return false;
        if (eat('}'))
            return true;
        std::string name;
        bool first = true;
        while (key(name, first)) {
            first = false;
            const QString qname = QString::fromStdString(name);
            if (out.contains(qname))
                return fail(Fault::Duplicate, QStringLiteral("duplicate key \"%1\"").arg(qname));
            QJsonValue item;
            if (!value(item, depth + 1))
                return false;
            out.insert(qname, item);
        }
        return fault_ == Fault::None && expect('}');
    }

    // Elements between '[' and the matching ']' of a flat array: counted ahead so that the
    // vector is allocated once (a long run's samples are most of the memory).
    size_t flatCount()
    {
        const char *close = static_cast<const char *>(std::memchr(p_, ']', size_t(end_ - p_)));
        if (!close)
            return 0;
        const char *q = p_;
        while (q < close && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t'))
            ++q;
        if (q == close)
            return 0;
        return size_t(std::count(q, close, ',')) + 1;
    }

    // Error samples: integers within 32 bits.
    // The opening of a sample array: room for its samples, or why not. True with done set
    // when the array is already closed (empty).
    template <class T> bool openSamples(std::vector<T> &out, QString &wrong, bool &done)
    {
        if (!expect('['))
            return false;
        const size_t count = flatCount();
        if (count > MaxSamples) {
            wrong = QStringLiteral("has more than %1 samples").arg(MaxSamples);
            return false;
        }
        out.reserve(count);
        done = eat(']');
        return true;
    }

    bool intSamples(std::vector<int32_t> &out, QString &wrong)
    {
        bool done = false;
        if (!openSamples(out, wrong, done))
            return false;
        if (done)
            return true;
        do {
            const char *begin = nullptr;
            bool integral = false;
            ws();
            if (p_ < end_ && (*p_ == '"' || *p_ == 'n' || *p_ == 't' || *p_ == 'f' || *p_ == '[' ||
                              *p_ == '{')) {
                wrong = QStringLiteral("has an error sample %1 that is not a 32-bit integer")
                            .arg(out.size());
                return false;
            }
            double quick = 0;
            if (fastNumber(quick, integral)) {
                if (!integral || quick < std::numeric_limits<int32_t>::min() ||
                    quick > std::numeric_limits<int32_t>::max()) {
                    wrong = QStringLiteral("has an error sample %1 that is not a 32-bit integer")
                                .arg(out.size());
                    return false;
                }
                if (out.size() == MaxSamples) {
                    wrong = QStringLiteral("has more than %1 samples").arg(MaxSamples);
                    return false;
                }
                out.push_back(int32_t(quick));
                continue;
            }
            if (!numberText(begin, integral))
                return false;
            int64_t v = 0;
            bool fits = false;
            if (integral && p_ - begin <= 12) {
                const auto result = std::from_chars(begin, p_, v);
                fits = result.ec == std::errc() && v >= std::numeric_limits<int32_t>::min() &&
                       v <= std::numeric_limits<int32_t>::max();
            } else {
                double d = 0;
                const auto result = std::from_chars(begin, p_, d);
                if (result.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
                    p_ = begin;
                    return fail(Fault::Range, QStringLiteral("number out of range"));
                }
                fits = d >= std::numeric_limits<int32_t>::min() &&
                       d <= std::numeric_limits<int32_t>::max() && d == std::trunc(d);
                v = fits ? int64_t(d) : 0;
            }
            if (!fits) {
                wrong = QStringLiteral("has an error sample %1 that is not a 32-bit integer")
                            .arg(out.size());
                return false;
            }
            if (out.size() == MaxSamples) {
                wrong = QStringLiteral("has more than %1 samples").arg(MaxSamples);
                return false;
            }
            out.push_back(int32_t(v));
        } while (eat(','));
        return expect(']');
    }

    // Output samples: numbers, null for a non-finite one.
    bool doubleSamples(std::vector<double> &out, QString &wrong)
    {
        bool done = false;
        if (!openSamples(out, wrong, done))
            return false;
        if (done)
            return true;
        do {
            ws();
            double d = kNaN;
            if (p_ < end_ && *p_ == 'n') {
                if (!literal("null"))
                    return false;
            } else if (p_ < end_ && (*p_ == '"' || *p_ == 't' || *p_ == 'f' || *p_ == '[' ||
                                     *p_ == '{')) {
                wrong = QStringLiteral("has an output sample %1 that is not a number")
                            .arg(out.size());
                return false;
            } else if (bool integral = false; !fastNumber(d, integral) && !number(d)) {
                return false;
            }
            if (out.size() == MaxSamples) {
                wrong = QStringLiteral("has more than %1 samples").arg(MaxSamples);
                return false;
            }
            out.push_back(d);
        } while (eat(','));
        return expect(']');
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool hex4(char32_t &code)
    {
        if (end_ - p_ < 4)
            return syntax();
        for (int k = 0; k < 4; ++k) {
            const char c = *p_++;
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= char32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= char32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= char32_t(c - 'A' + 10);
            else
                return syntax();
        }
        return true;
    }

    static void utf8(std::string &out, char32_t c)
    {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    const char *p_;
    const char *begin_;
    const char *end_;
    Fault fault_ = Fault::None;
    QString problem_;
    const char *at_ = nullptr;
};

// An integer within 32 bits held by a JSON number; nullopt for anything else.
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

// A whole number that does not fit 32 bits is out of range; a fraction or a text is no
// integer at all.
QString integerField(const QJsonObject &json, const char *name, int32_t &out)
{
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
    if (record.run.step == 0)
        return QStringLiteral("step must not be 0");
    wrong = integerField(json, "prediv", record.run.prediv);
    if (!wrong.isEmpty())
        return wrong;
    if (!predivInRange(record.run.prediv))
        return QStringLiteral("prediv must be 1 to 200");

    const QJsonValue params = json.value(QLatin1String("parameters"));
    if (!params.isObject())
        return QStringLiteral("has no parameters");
    wrong = readParams(params.toObject(), record.run.params);
    if (!wrong.isEmpty())
        return wrong;
    const QJsonValue boxes = json.value(QLatin1String("box_parameters"));
    if (boxes.isObject()) {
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

    const QJsonValue prediction = json.value(QLatin1String("prediction"));
    if (prediction.isObject()) {
        // A value the model had none for is null.
        const auto number = [&](const char *name, double &into) {
            const QJsonValue v = prediction.toObject().value(QLatin1String(name));
            into = v.isDouble() ? v.toDouble() : std::numeric_limits<double>::quiet_NaN();
            return v.isDouble() || v.isNull() || v.isUndefined();
        };
        RunPrediction p;
        if (!number("overshoot_pct", p.overshootPct) ||
            !number("settling_time_deadband", p.settlingCycles))
            return QStringLiteral("has a prediction that is not numbers");
        record.run.prediction = p;
    } else if (!prediction.isUndefined() && !prediction.isNull()) {
        return QStringLiteral("has a prediction that is not an object");
    }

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

// Builds a history from the lines or the document of a session, refusing it whole at the
// first fault.
class SessionReader {
public:
    SessionReader(const QString &subject, int keepAbove)
        : subject_(subject), keepAbove_(keepAbove)
    {
    }

    const QString &message() const { return message_; }
    RunHistory &history() { return history_; }
    int highest() const { return previous_; }
    double fileRate() const { return fileRate_; }

    /// A first line that is a format 2 header: true, and the lines follow. False with no
    /// message when it is something else (read it as one document).
    bool header(const char *begin, const char *end)
    {
        Scanner scan(begin, end);
        QJsonObject top;
        if (!scan.object(top, 0) || !scan.atEnd() ||
            top.value(QLatin1String("application")).toString() != Application)
            return false;
        const auto format = int32Of(top.value(QLatin1String("format")));
        if (!format || *format < 2)
            return false;
        if (*format > SessionFormat) {
            message_ = newer(*format);
            return false;
        }
        return topFields(top);
    }

    /// One line after the header (without its '\n').
    bool line(const char *begin, const char *end, qint64 lineNo)
    {
        Scanner scan(begin, end);
        if (scan.atEnd())
            return true;
        if (end - begin < HeaderProbe && looksLikeMeta(begin, end))
            return meta(scan, lineNo);
        RunRecord record;
        if (!run(scan, record, QStringLiteral("line %1").arg(lineNo)))
            return false;
        if (!scan.atEnd())
            return refuse(scan, QStringLiteral("line %1").arg(lineNo));
        return take(std::move(record));
    }

    /// A whole file that is one document: format 1.
    bool document(const char *begin, const char *end)
    {
        Scanner scan(begin, end);
        if (scan.atEnd()) {
            message_ = QStringLiteral("%1 is empty").arg(subject_);
            return false;
        }
        // A session is an object: other text is some other file, not a damaged session.
        if (!scan.peek('{')) {
            message_ = notSession();
            return false;
        }
        QJsonObject top;
        scan.expect('{');
        std::string name;
        bool first = true;
        bool hadRuns = false;
        while (scan.key(name, first)) {
            first = false;
            const QString qname = QString::fromStdString(name);
            if (top.contains(qname) || (qname == QLatin1String("runs") && hadRuns)) {
                scan.fail(Fault::Duplicate, QStringLiteral("duplicate key \"%1\"").arg(qname));
                return refuse(scan, QString());
            }
            if (qname == QLatin1String("runs") && scan.peek('[')) {
                hadRuns = true;
                if (!runs(scan))
                    return false;
                continue;
            }
            QJsonValue item;
            if (!scan.value(item, 1))
                return refuse(scan, QString());
            top.insert(qname, item);
        }
        if (scan.fault() != Fault::None || !scan.expect('}') || !scan.atEnd())
            return refuse(scan, QString());

        const QJsonValue format = top.value(QLatin1String("format"));
        if (top.value(QLatin1String("application")).toString() != Application ||
            !int32Of(format) || *int32Of(format) < 1) {
            message_ = notSession();
            return false;
        }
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

    /// After the last line: the baseline must be one of the runs.
    bool finish()
    {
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

private:
    static bool looksLikeMeta(const char *begin, const char *end)
    {
        static const char prefix[] = "{\"meta\"";
        while (begin < end && (*begin == ' ' || *begin == '\t'))
            ++begin;
        return size_t(end - begin) >= sizeof prefix - 1 &&
               std::memcmp(begin, prefix, sizeof prefix - 1) == 0;
    }

    QString notSession() const
    {
        return QStringLiteral("%1 is not a Velmor session file").arg(subject_);
    }
    QString newer(int format) const
    {
        return QStringLiteral("%1 was written by a newer Velmor (format %2); this version reads "
                              "formats 1 and %3")
            .arg(subject_)
            .arg(format)
            .arg(SessionFormat);
    }
    QString damaged(const QString &what) const
    {
        return QStringLiteral("%1 is damaged: %2").arg(subject_, what);
    }

    bool refuse(const Scanner &scan, const QString &where)
    {
        const QString place = where.isEmpty() ? QString() : where + QStringLiteral(": ");
        switch (scan.fault()) {
        case Fault::None:
        case Fault::Syntax:
            message_ = QStringLiteral("%1 is damaged or truncated (%2byte %3)")
                           .arg(subject_, where.isEmpty() ? QString() : where + QStringLiteral(", "))
                           .arg(scan.faultOffset() + 1);
            break;
        default:
            message_ = damaged(place + scan.problem());
            break;
        }
        return false;
    }

    bool topFields(const QJsonObject &top)
    {
        const QJsonValue rate = top.value(QLatin1String("servo_rate_hz"));
        if (rate.isDouble())
            fileRate_ = rate.toDouble();
        else if (!rate.isNull() && !rate.isUndefined()) {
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

    bool meta(Scanner &scan, qint64 lineNo)
    {
        const QString where = QStringLiteral("line %1").arg(lineNo);
        QJsonObject line;
        if (!scan.object(line, 0) || !scan.atEnd())
            return refuse(scan, where);
        const QJsonValue fields = line.value(QLatin1String("meta"));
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
            if (!(fileRate_ > 0)) {
                fileRate_ = rate.toDouble();
                history_.setServoRateHz(fileRate_);
            }
        }
        return true;
    }

    bool runs(Scanner &scan)
    {
        scan.expect('[');
        if (scan.eat(']'))
            return true;
        int position = 0;
        do {
            ++position;
            RunRecord record;
            if (!run(scan, record, QStringLiteral("the run at position %1").arg(position)) ||
                !take(std::move(record)))
                return false;
        } while (scan.eat(','));
        return scan.expect(']') || refuse(scan, QString());
    }

    // One run object; `where` names it until its number is known.
    bool run(Scanner &scan, RunRecord &record, const QString &where)
    {
        if (!scan.expect('{'))
            return refuse(scan, where);
        QJsonObject fields;
        bool hasError = false, hasOutput = false;
        QString wrong;
        std::string name;
        bool first = !scan.eat('}');
        bool closed = !first;
        while (!closed && scan.key(name, first)) {
            first = false;
            const bool isError = name == "error", isOutput = name == "output";
            const QString qname = QString::fromStdString(name);
            if (fields.contains(qname) || (isError && hasError) || (isOutput && hasOutput)) {
                scan.fail(Fault::Duplicate, QStringLiteral("duplicate key \"%1\"").arg(qname));
                return refuse(scan, where);
            }
            if ((isError || isOutput) && scan.peek('[')) {
                const bool ok = isError ? scan.intSamples(record.run.error, wrong)
                                        : scan.doubleSamples(record.run.output, wrong);
                if (!ok)
                    return wrong.isEmpty() ? refuse(scan, where) : refuseRun(where, wrong);
                (isError ? hasError : hasOutput) = true;
                continue;
            }
            QJsonValue item;
            if (!scan.value(item, 2))
                return refuse(scan, where);
            fields.insert(qname, item);
        }
        if (!closed && (scan.fault() != Fault::None || !scan.expect('}')))
            return refuse(scan, where);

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
        if (fields.contains(QLatin1String("error")) && !hasError)
            return refuseRun(runName, QStringLiteral("has no error samples"));
        if (fields.contains(QLatin1String("output")) && !hasOutput)
            return refuseRun(runName, QStringLiteral("has no output samples"));
        if (!hasError)
            return refuseRun(runName, QStringLiteral("has no error samples"));
        if (!hasOutput)
            return refuseRun(runName, QStringLiteral("has no output samples"));
        wrong = readRunFields(fields, record);
        if (!wrong.isEmpty())
            return refuseRun(runName, wrong);
        return true;
    }

    bool refuseRun(const QString &name, const QString &wrong)
    {
        // "run 2 has no step", "run 2: prediv must be 1 to 200"
        const bool verb = wrong.startsWith(QLatin1String("has ")) ||
                          wrong.startsWith(QLatin1String("does "));
        message_ = damaged(name + (verb ? QStringLiteral(" ") : QStringLiteral(": ")) + wrong);
        return false;
    }

    bool take(RunRecord record)
    {
        if (record.number == previous_) {
            message_ = damaged(QStringLiteral("run %1 appears twice").arg(record.number));
            return false;
        }
        if (record.number < previous_) {
            message_ = damaged(
                QStringLiteral("run %1 comes after run %2").arg(record.number).arg(previous_));
            return false;
        }
        previous_ = record.number;
        if (record.number <= keepAbove_)
            return true;
        record.metrics = computeStepMetrics(record.run);
        history_.addRecord(std::move(record));
        return true;
    }

    QString subject_;
    int keepAbove_ = 0;
    RunHistory history_;
    QString message_;
    int previous_ = 0;
    double fileRate_ = 0;
    std::optional<int> baseline_;
};

// ---- files ----

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Reads up to len bytes at offset; false with errno set on an error.
bool readAt(int fd, qint64 offset, qint64 len, QByteArray &out)
{
    out.resize(qsizetype(len));
    qint64 done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, out.data() + done, size_t(len - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += n;
    }
    out.resize(qsizetype(done));
    return true;
}

bool writeAll(int fd, const char *data, qint64 len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, size_t(len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= n;
    }
    return true;
}

// Streams a session from an open regular file: lines as they come, a format 1 document
// whole. Stops at the limit on the bytes actually read.
std::variant<RunHistory, QString> readSession(int fd, qint64 size, const QString &subject,
                                              int keepAbove, const LoadProgress &progress,
                                              int *highest = nullptr, double *fileRate = nullptr)
{
    SessionReader reader(subject, keepAbove);
    QByteArray buf;
    qsizetype start = 0; // the line being collected
    qsizetype scan = 0;  // searched for '\n' up to here
    qint64 total = 0;
    qint64 lineNo = 0;
    bool eof = false;
    enum { First, Lines, Document } mode = First;
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return QStringLiteral("Cannot read %1: %2").arg(subject, errnoText(errno));
    for (;;) {
        if (mode != Document) {
            const char *nl = scan < buf.size() ? static_cast<const char *>(std::memchr(
                                                     buf.constData() + scan, '\n',
                                                     size_t(buf.size() - scan)))
                                               : nullptr;
            // The first line decides the format, even when it has no '\n' (a compact format 1
            // document).
            const bool firstWhole = mode == First && !nl && eof;
            // Nothing at all is what a first append killed before its rename leaves: a
            // session without runs yet.
            if (firstWhole && buf.isEmpty())
                return RunHistory();
            if (nl || firstWhole) {
                const char *begin = buf.constData() + start;
                const char *end = nl ? nl : buf.constData() + buf.size();
                ++lineNo;
                if (mode == First) {
                    if (reader.header(begin, end)) {
                        mode = Lines;
                    } else if (!reader.message().isEmpty()) {
                        return reader.message();
                    } else {
                        mode = Document;
                        continue;
                    }
                } else if (!reader.line(begin, end, lineNo)) {
                    return reader.message();
                }
                if (firstWhole)
                    break;
                start = scan = (nl - buf.constData()) + 1;
                continue;
            }
            // A last line without its '\n' was cut short by its writer: it never was a run.
            if (eof)
                break;
        } else if (eof) {
            if (!reader.document(buf.constData(), buf.constData() + buf.size()))
                return reader.message();
            break;
        }
        if (mode != Document && start > 0) {
            const qsizetype rest = buf.size() - start;
            std::memmove(buf.data(), buf.constData() + start, size_t(rest));
            buf.resize(rest);
            scan -= start;
            start = 0;
        }
        const qsizetype old = buf.size();
        scan = old;
        buf.resize(old + qsizetype(ReadChunk));
        ssize_t n;
        do
            n = ::read(fd, buf.data() + old, size_t(ReadChunk));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return QStringLiteral("Cannot read %1: %2").arg(subject, errnoText(errno));
        buf.resize(old + n);
        total += n;
        eof = n == 0;
        if (total > MaxFileBytes)
            return QStringLiteral("%1 is too large for a session file (more than %2 MiB)")
                .arg(subject)
                .arg(MaxFileBytes >> 20);
        if (progress && !progress(total, std::max(size, total)))
            return QStringLiteral("Loading %1 was cancelled").arg(subject);
    }
    if (lineNo == 0)
        return QStringLiteral("%1 is empty").arg(subject);
    if (!reader.finish())
        return reader.message();
    if (highest)
        *highest = reader.highest();
    if (fileRate)
        *fileRate = reader.fileRate();
    return std::move(reader.history());
}

struct OpenedFile {
    Fd fd;
    struct stat st {};
};

// Opens for reading: a regular file only, found out before a byte is read.
QString openRegular(const QString &path, int flags, OpenedFile &file, const QString &verb)
{
    const QString name = QDir::toNativeSeparators(path);
    const int fd = ::open(nativePath(path).constData(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, errnoText(errno));
    file.fd.reset(fd);
    if (::fstat(fd, &file.st) != 0)
        return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, errnoText(errno));
    if (!S_ISREG(file.st.st_mode))
        return QStringLiteral("Cannot %1 %2: it is %3, not a file").arg(verb, name, fileKindName(file.st.st_mode));
    return QString();
}

// The session lock: an exclusive flock on the file itself. A save renames a new file over
// the path, so a lock won on a file no longer at the path is let go and taken again.
QString lockSession(const QString &path, int flags, OpenedFile &file, const QString &verb)
{
    const QString name = QDir::toNativeSeparators(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString error = openRegular(path, flags, file, verb);
        if (!error.isEmpty())
            return error;
        int rc;
        do
            rc = ::flock(file.fd.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return QStringLiteral("Cannot %1 %2: %3").arg(verb, name, errnoText(errno));
        struct stat now {};
        if (::stat(nativePath(path).constData(), &now) == 0 && now.st_dev == file.st.st_dev &&
            now.st_ino == file.st.st_ino) {
            ::fstat(file.fd.get(), &file.st); // the size as of the lock
            return QString();
        }
        file.fd.reset();
    }
    return QStringLiteral("Cannot %1 %2: it keeps being replaced").arg(verb, name);
}

// Writes text beside path and renames it over path (the caller holds the lock).
QString replaceFile(const QString &path, const OpenedFile &old,
                    const std::function<bool(int fd)> &write)
{
    const QString name = QDir::toNativeSeparators(path);
    const QByteArray target = nativePath(path);
    QByteArray temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = target + ".tmp-" + QByteArray::number(quint64(::getpid())) + '-' +
               QByteArray::number(QRandomGenerator::global()->generate(), 16);
        const int f = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f < 0 && errno != EEXIST)
            return QStringLiteral("Cannot save %1: %2").arg(name, errnoText(errno));
        fd.reset(f);
    }
    if (fd.get() < 0)
        return QStringLiteral("Cannot save %1: %2").arg(name, errnoText(EEXIST));
    const auto failed = [&](int error) {
        ::unlink(temp.constData());
        return QStringLiteral("Cannot save %1: %2").arg(name, errnoText(error));
    };
    if (old.st.st_size > 0 || old.st.st_mode != 0)
        (void)::fchmod(fd.get(), old.st.st_mode & 07777);
    if (!write(fd.get()))
        return failed(errno ? errno : EIO);
    if (::fsync(fd.get()) != 0)
        return failed(errno);
    fd.reset();
    if (::rename(temp.constData(), target.constData()) != 0)
        return failed(errno);
    return QString();
}

// The whole history as lines to fd.
bool writeHistory(int fd, const RunHistory &history)
{
    QByteArray header = headerLine(history.servoRateHz(), history.baseline());
    if (!writeAll(fd, header.constData(), header.size()))
        return false;
    QByteArray pending;
    for (const RunRecord &record : history.runs()) {
        pending += runLine(record, history.servoRateHz());
        if (pending.size() >= (1 << 20)) {
            if (!writeAll(fd, pending.constData(), pending.size()))
                return false;
            pending.clear();
        }
    }
    return writeAll(fd, pending.constData(), pending.size());
}

QString checkSavable(const RunHistory &history, const QString &name)
{
    qint64 bytes = 0;
    for (const RunRecord &record : history.runs()) {
        const QString wrong = unsavable(record);
        if (!wrong.isEmpty())
            return QStringLiteral("Cannot save %1: %2").arg(name, wrong);
        // A cheap bound on the line: every sample at its longest.
        bytes += qint64(record.run.error.size()) * 12 + qint64(record.run.output.size()) * 25;
    }
    if (bytes > MaxFileBytes) {
        const QByteArray text = sessionToJson(history);
        if (text.size() > MaxFileBytes)
            return QStringLiteral("Cannot save %1: the session would take %2 MiB, more than the "
                                  "%3 MiB a session file may have")
                .arg(name)
                .arg(text.size() >> 20)
                .arg(MaxFileBytes >> 20);
    }
    return QString();
}

// Where the last '\n' before `end` is, searching backwards; -1 when there is none.
qint64 lastNewline(int fd, qint64 from, qint64 end)
{
    QByteArray block;
    while (end > from) {
        const qint64 begin = std::max(from, end - HeaderProbe);
        if (!readAt(fd, begin, end - begin, block) || block.size() != end - begin)
            return -2;
        for (qsizetype k = block.size(); k-- > 0;)
            if (block.at(k) == '\n')
                return begin + k;
        end = begin;
    }
    return -1;
}

// `..."number":123}` at the end of a line: the number, or -1.
qint64 trailingNumber(const QByteArray &tail)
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
    if (digits == 0 || digits > 10 || k < keyLen + 1 ||
        std::memcmp(tail.constData() + k - keyLen, key, size_t(keyLen)) != 0 ||
        (tail.at(k - keyLen - 1) != ',' && tail.at(k - keyLen - 1) != '{'))
        return -1;
    return tail.mid(k, digits).toLongLong();
}

} // namespace

QByteArray sessionToJson(const RunHistory &history)
{
    QByteArray text = headerLine(history.servoRateHz(), history.baseline());
    for (const RunRecord &record : history.runs())
        text += runLine(record, history.servoRateHz());
    return text;
}

std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json)
{
    const QString subject = QStringLiteral("The session");
    if (json.size() > MaxFileBytes)
        return QStringLiteral("%1 is too large for a session file (more than %2 MiB)")
            .arg(subject)
            .arg(MaxFileBytes >> 20);
    SessionReader reader(subject, 0);
    const char *begin = json.constData();
    const char *end = begin + json.size();
    const char *nl = static_cast<const char *>(std::memchr(begin, '\n', size_t(json.size())));
    if (reader.header(begin, nl ? nl : end)) {
        qint64 lineNo = 1;
        while (nl) {
            const char *lineBegin = nl + 1;
            nl = static_cast<const char *>(std::memchr(lineBegin, '\n', size_t(end - lineBegin)));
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

std::variant<RunHistory, QString> loadSession(const QString &path, const LoadProgress &progress)
{
    OpenedFile file;
    const QString error = openRegular(path, O_RDONLY, file, QStringLiteral("read"));
    if (!error.isEmpty())
        return error;
    const QString name = QDir::toNativeSeparators(path);
    if (file.st.st_size > MaxFileBytes)
        return QStringLiteral("%1 is too large for a session file (%2 MiB; at most %3 MiB)")
            .arg(name)
            .arg(file.st.st_size >> 20)
            .arg(MaxFileBytes >> 20);
    return readSession(file.fd.get(), file.st.st_size, name, 0, progress);
}

QString saveSession(const QString &path, const RunHistory &history)
{
    const QString name = QDir::toNativeSeparators(path);
    const QString wrong = checkSavable(history, name);
    if (!wrong.isEmpty())
        return wrong;
    OpenedFile file;
    const bool existed = ::access(nativePath(path).constData(), F_OK) == 0;
    QString error = lockSession(path, O_RDWR | O_CREAT, file, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;
    error = replaceFile(path, file, [&](int fd) { return writeHistory(fd, history); });
    if (!error.isEmpty() && !existed && file.st.st_size == 0)
        ::unlink(nativePath(path).constData()); // the empty file the lock made
    return error;
}

std::variant<SavedSession, QString> saveSession(const QString &path, const RunHistory &history,
                                                int knownUpTo)
{
    const QString name = QDir::toNativeSeparators(path);
    OpenedFile file;
    const bool existed = ::access(nativePath(path).constData(), F_OK) == 0;
    QString error = lockSession(path, O_RDWR | O_CREAT, file, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;
    const auto dropCreated = [&] {
        if (!existed && file.st.st_size == 0)
            ::unlink(nativePath(path).constData());
    };

    // The runs others appended after knownUpTo, and the file's highest number.
    RunHistory appended;
    int highest = 0;
    double fileRate = 0;
    if (file.st.st_size > 0) {
        auto read = readSession(file.fd.get(), file.st.st_size, name, std::max(knownUpTo, 0), {},
                                &highest, &fileRate);
        if (const QString *message = std::get_if<QString>(&read))
            return QStringLiteral("Cannot save %1: %2").arg(name, *message);
        appended = std::get<RunHistory>(std::move(read));
    }

    SavedSession saved;
    const int shift = std::max(0, highest - std::max(knownUpTo, 0));
    RunHistory &merged = saved.history;
    for (const RunRecord &record : history.runs())
        if (record.number <= knownUpTo)
            merged.addRecord(record);
    for (const RunRecord &record : appended.runs())
        merged.addRecord(record);
    std::optional<int> baseline = history.baseline();
    for (const RunRecord &record : history.runs()) {
        if (record.number <= knownUpTo)
            continue;
        if (qint64(record.number) + shift > std::numeric_limits<int>::max()) {
            dropCreated();
            return QStringLiteral("Cannot save %1: no run number left for run %2")
                .arg(name)
                .arg(record.number);
        }
        RunRecord moved = record;
        moved.number = record.number + shift;
        if (shift)
            saved.renumbered.append({record.number, moved.number});
        if (baseline == record.number)
            baseline = moved.number;
        merged.addRecord(std::move(moved));
    }
    merged.setServoRateHz(history.servoRateHz() > 0 ? history.servoRateHz() : fileRate);
    merged.setBaseline(baseline);
    for (const RunRecord &record : merged.runs())
        saved.knownUpTo = std::max(saved.knownUpTo, record.number);
    saved.knownUpTo = std::max(saved.knownUpTo, highest);

    error = checkSavable(merged, name);
    if (error.isEmpty())
        error = replaceFile(path, file, [&](int fd) { return writeHistory(fd, merged); });
    if (!error.isEmpty()) {
        dropCreated();
        return error;
    }
    return saved;
}

std::variant<int, QString> appendRun(const QString &path, const StepRun &run, double servoRateHz)
{
    const QString name = QDir::toNativeSeparators(path);
    RunRecord record;
    record.number = 1;
    record.run = run;
    if (QString wrong = unsavable(record); !wrong.isEmpty())
        return QStringLiteral("Cannot add the run to %1: %2")
            .arg(name, wrong.replace(QLatin1String("run 1: "), QString()));
    record.metrics = computeStepMetrics(run);
    const bool rateGiven = std::isfinite(servoRateHz) && servoRateHz > 0;
    double fileRate = 0; // the rate the file's metrics are written with, once known

    OpenedFile file;
    QString error = lockSession(path, O_RDWR | O_CREAT | O_APPEND, file, QStringLiteral("save"));
    if (!error.isEmpty())
        return error;
    const int fd = file.fd.get();
    qint64 size = file.st.st_size;
    const auto ioError = [&](int e) {
        return QStringLiteral("Cannot save %1: %2").arg(name, errnoText(e));
    };

    QByteArray text;
    int last = 0;
    if (size == 0) {
        // A new file gets its header and first run by a rename: killed half-way it stays empty
        // (a session without runs), never a torn header.
        RunHistory history;
        history.setServoRateHz(rateGiven ? servoRateHz : 0);
        history.addRecord(record);
        error = replaceFile(path, file, [&](int out) { return writeHistory(out, history); });
        if (!error.isEmpty())
            return error;
        return record.number;
    } else {
        QByteArray head;
        if (!readAt(fd, 0, std::min(size, HeaderProbe), head))
            return ioError(errno);
        const qsizetype nl = head.indexOf('\n');
        SessionReader probe(name, 0);
        if (nl < 0 || !probe.header(head.constData(), head.constData() + nl)) {
            if (!probe.message().isEmpty())
                return probe.message();
            // Format 1 (or not a session at all): read whole, then written again as lines.
            auto loaded = readSession(fd, size, name, 0, {});
            if (const QString *message = std::get_if<QString>(&loaded))
                return *message;
            RunHistory history = std::get<RunHistory>(std::move(loaded));
            int highest = 0;
            for (const RunRecord &r : history.runs())
                highest = std::max(highest, r.number);
            if (highest == std::numeric_limits<int>::max())
                return QStringLiteral("Cannot add the run to %1: no run number left after run %2")
                    .arg(name)
                    .arg(highest);
            record.number = highest + 1;
            history.addRecord(record);
            if (history.servoRateHz() <= 0 && rateGiven)
                history.setServoRateHz(servoRateHz);
            error = replaceFile(path, file, [&](int out) { return writeHistory(out, history); });
            if (!error.isEmpty())
                return error;
            return record.number;
        }
        const qint64 headerEnd = nl + 1;

        // A last line without its '\n' is what a killed writer left: cut it off.
        QByteArray lastByte;
        if (!readAt(fd, size - 1, 1, lastByte) || lastByte.size() != 1)
            return ioError(errno ? errno : EIO);
        if (lastByte.at(0) != '\n') {
            const qint64 cut = lastNewline(fd, headerEnd - 1, size);
            if (cut < 0)
                return ioError(errno ? errno : EIO);
            if (::ftruncate(fd, off_t(cut + 1)) != 0)
                return ioError(errno);
            size = cut + 1;
        }

        // The highest number is the last run's: runs are in increasing order.
        qint64 lineEnd = size - 1; // its '\n'
        while (lineEnd >= headerEnd) {
            const qint64 tailBegin = std::max(headerEnd, lineEnd - HeaderProbe);
            QByteArray tail;
            if (!readAt(fd, tailBegin, lineEnd - tailBegin, tail))
                return ioError(errno);
            const qint64 number = trailingNumber(tail);
            if (number > 0 && number <= std::numeric_limits<int>::max()) {
                last = int(number);
                break;
            }
            const qint64 lineStart = lastNewline(fd, headerEnd - 1, lineEnd) + 1;
            if (lineStart <= 0)
                return ioError(errno ? errno : EIO);
            QByteArray line;
            if (!readAt(fd, lineStart, lineEnd - lineStart, line))
                return ioError(errno);
            SessionReader check(name, 0);
            if (!check.line(line.constData(), line.constData() + line.size(), 0))
                return check.message();
            if (check.highest() > 0) {
                last = check.highest();
                break;
            }
            lineEnd = lineStart - 1; // a meta or blank line: the one before
        }
        if (last == std::numeric_limits<int>::max())
            return QStringLiteral("Cannot add the run to %1: no run number left after run %2")
                .arg(name)
                .arg(last);
        record.number = last + 1;
        if (rateGiven && !(probe.fileRate() > 0))
            text = rateMetaLine(servoRateHz);
        fileRate = probe.fileRate();
    }
    text += runLine(record, fileRate > 0 ? fileRate : servoRateHz);
    if (size + text.size() > MaxFileBytes)
        return QStringLiteral("Cannot add the run to %1: the file would grow past the %2 MiB a "
                              "session file may have")
            .arg(name)
            .arg(MaxFileBytes >> 20);
    // One write, so that a reader or a killed writer leaves the line whole or cut short.
    const ssize_t n = ::write(fd, text.constData(), size_t(text.size()));
    if (n != text.size()) {
        const int e = n < 0 ? errno : ENOSPC;
        (void)::ftruncate(fd, off_t(size));
        return ioError(e);
    }
    if (::fdatasync(fd) != 0)
        return ioError(errno);
    return record.number;
}

QString appendRunToSession(const QString &path, const StepRun &run, double servoRateHz)
{
    auto result = appendRun(path, run, servoRateHz);
    const QString *error = std::get_if<QString>(&result);
    return error ? *error : QString();
}

namespace {

QByteArray shortest(double v)
{
    return QString::number(v, 'f', QLocale::FloatingPointShortest).toLatin1();
}

QByteArray csvField(const QString &text)
{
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
    const bool rateKnown = std::isfinite(servoRateHz) && servoRateHz > 0;
    out.write("run,k,cycles,ms,error,output,position\r\n");
    QByteArray block;
    for (const RunRecord *record : runs) {
        if (!record)
            continue;
        const StepRun &run = record->run;
        const QByteArray number = QByteArray::number(record->number);
        const size_t rows = std::max(run.error.size(), run.output.size());
        for (size_t k = 0; k < rows; ++k) {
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
            const double value = values.value(name, kNaN);
            if (std::isfinite(value))
                row += shortest(value);
        }
        out.write(row + "\r\n");
    }
}

} // namespace velmor
