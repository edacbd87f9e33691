#include "session/session_json.h"

#include <QJsonArray>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <rapidjson/reader.h>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text between two pointers as a RapidJSON stream, read in place: strings are decoded
// over their own bytes and numbers are handed out where they stand, nothing is copied on its
// way. Past the end it reads '\0', which the reader takes for the end; a '\0' inside the
// text is refused by the reader or by the check for what follows the object.
class Bytes {
public:
    using Ch = char;
    Bytes(char *begin, char *end) : src_(begin), dst_(nullptr), head_(begin), end_(end) {}
    Ch Peek() const { return src_ < end_ ? *src_ : '\0'; }
    Ch Take() { return src_ < end_ ? *src_++ : '\0'; }
    size_t Tell() const { return size_t(src_ - head_); }
    // Decoding in place writes behind the reading: a string's text never grows.
    Ch *PutBegin() { return dst_ = src_; }
    void Put(Ch c) { *dst_++ = c; }
    void Flush() {}
    size_t PutEnd(Ch *begin) { return size_t(dst_ - begin); }
    Ch *Push(size_t count)
    {
        Ch *begin = dst_;
        dst_ += count;
        return begin;
    }
    void Pop(size_t count) { dst_ -= count; }

    const char *at() const { return src_; }
    const char *end() const { return end_; }
    /// Moves on to p, a place further on in the text (past what the handler read itself).
    void skipTo(const char *p) { src_ += p - src_; }
    void skipWhiteSpace()
    {
        while (src_ < end_ && (*src_ == ' ' || *src_ == '\t' || *src_ == '\n' || *src_ == '\r'))
            ++src_;
    }

private:
    char *src_;
    char *dst_;
    char *head_;
    char *end_;
};

} // namespace
} // namespace velmor

// Copied while a value is read, as RapidJSON's own in-place stream is: the reader then keeps
// the position in a register, and hands out a number from where it began.
template <> struct rapidjson::StreamTraits<velmor::Bytes> {
    enum { copyOptimization = 1 };
};

// Skipped on the bytes themselves, without a copy of the stream for each skip.
template <> inline void rapidjson::SkipWhitespace(velmor::Bytes &is)
{
    is.skipWhiteSpace();
}

namespace velmor {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The usual shapes of a sample, -?digits(.digits)? with at most 15 digits, without the
// general parser: m / 10^k of two exact doubles is correctly rounded, the same as from_chars.
// False for anything else (an exponent, more digits).
bool fastNumber(const char *p, const char *end, double &out, bool &integral)
{
    static constexpr double Pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    const char *digits = p;
    int64_t m = 0;
    while (p < end && isDigit(*p) && p - digits < 16)
        m = m * 10 + (*p++ - '0');
    const auto whole = p - digits;
    if (whole == 0 || whole > 15)
        return false;
    int fraction = 0;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && isDigit(*p) && whole + fraction < 16) {
            m = m * 10 + (*p++ - '0');
            ++fraction;
        }
        if (fraction == 0 || whole + fraction > 15)
            return false;
    }
    if (p != end)
        return false;
    const double value = double(m) / Pow10[fraction];
    out = negative ? -value : value;
    integral = fraction == 0;
    return true;
}

// -?digits with at most 15 digits, the usual error sample, as an integer; nullopt for any
// other text (fastNumber reads those as before).
std::optional<int64_t> plainInteger(const char *p, const char *end)
{
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    if (p == end || end - p > 15)
        return std::nullopt;
    int64_t m = 0;
    for (; p < end; ++p) {
        if (!isDigit(*p))
            return std::nullopt;
        m = m * 10 + (*p - '0');
    }
    return negative ? -m : m;
}

// A number's text (the reader checked its grammar) as a double; false when it lies beyond
// a double, including an underflow to nothing.
bool anyNumber(const char *begin, const char *end, double &out)
{
    const auto result = std::from_chars(begin, end, out);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(out);
}

// ---- the sample arrays ----
//
// A run's samples are most of a session's bytes: their flat arrays of numbers are read here,
// element by element, and the reader is moved on to the closing ']'. Going through the
// reader's events cost a third more time per sample; everything else goes through it.

// What went wrong in a sample array, and where.
struct SampleFault {
    JsonFault fault = JsonFault::None;
    QString text;
    const char *at = nullptr;
};

// A JSON number's text from p: its end, or nullptr with `at` where the grammar failed.
const char *numberEnd(const char *p, const char *end, const char *&at)
{
    if (p < end && *p == '-')
        ++p;
    if (p == end || !isDigit(*p))
        return at = p, nullptr;
    if (*p == '0')
        ++p;
    else
        while (p < end && isDigit(*p))
            ++p;
    if (p < end && *p == '.') {
        ++p;
        if (p == end || !isDigit(*p))
            return at = p, nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !isDigit(*p))
            return at = p, nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    return p;
}

QString notASampleText(bool error, size_t index)
{
    return error ? QStringLiteral("has an error sample %1 that is not a 32-bit integer").arg(index)
                 : QStringLiteral("has an output sample %1 that is not a number").arg(index);
}

// An error sample's text (grammar checked) as a 32-bit integer; false when it is none, with
// a number beyond a double marked out of range.
bool errorSample(const char *text, const char *end, int32_t &out, bool &outOfRange)
{
    double quick = 0;
    bool integral = false;
    int64_t v = 0;
    bool fits = false;
    if (const auto whole = plainInteger(text, end)) {
        fits = *whole >= std::numeric_limits<int32_t>::min() &&
               *whole <= std::numeric_limits<int32_t>::max();
        v = *whole;
    } else if (fastNumber(text, end, quick, integral)) {
        fits = integral && quick >= std::numeric_limits<int32_t>::min() &&
               quick <= std::numeric_limits<int32_t>::max();
        v = fits ? int64_t(quick) : 0;
    } else if (std::none_of(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) &&
               end - text <= 12) {
        const auto result = std::from_chars(text, end, v);
        fits = result.ec == std::errc() && v >= std::numeric_limits<int32_t>::min() &&
               v <= std::numeric_limits<int32_t>::max();
    } else {
        double d = 0;
        if (!anyNumber(text, end, d)) {
            outOfRange = true;
            return false;
        }
        fits = d >= std::numeric_limits<int32_t>::min() &&
               d <= std::numeric_limits<int32_t>::max() && d == std::trunc(d);
        v = fits ? int64_t(d) : 0;
    }
    out = int32_t(v);
    return fits;
}

// The elements from p (just past '[') on: error samples (integers within 32 bits) or output
// samples (numbers, null for a non-finite one). The place of the closing ']', or nullptr
// with the fault.
template <class T>
const char *readSamples(const char *p, const char *end, std::vector<T> &out, size_t maxSamples,
                        SampleFault &fault)
{
    constexpr bool error = std::is_same_v<T, int32_t>;
    const auto failed = [&](JsonFault kind, QString text, const char *at) -> const char * {
        fault = SampleFault{kind, std::move(text), at};
        return nullptr;
    };
    const auto skipSpace = [&] {
        while (p < end && isSpace(*p))
            ++p;
    };
    skipSpace();
    if (p < end && *p == ']')
        return p;
    for (;;) {
        skipSpace();
        if (p == end)
            return failed(JsonFault::Syntax, QString(), p);
        const char c = *p;
        T sample{};
        if (c == '"' || c == 't' || c == 'f' || c == '[' || c == '{' || (error && c == 'n'))
            return failed(JsonFault::Samples, notASampleText(error, out.size()), p);
        if constexpr (!error) {
            if (c == 'n') {
                if (end - p < 4 || std::memcmp(p, "null", 4) != 0)
                    return failed(JsonFault::Syntax, QString(), p);
                p += 4;
                sample = kNaN;
            }
        }
        if (c != 'n') {
            const char *bad = nullptr;
            const char *numberStop = numberEnd(p, end, bad);
            if (!numberStop)
                return failed(JsonFault::Syntax, QString(), bad);
            bool tooLarge = false;
            if constexpr (error) {
                if (!errorSample(p, numberStop, sample, tooLarge))
                    return tooLarge ? failed(JsonFault::Range, QStringLiteral("number out of range"), p)
                                    : failed(JsonFault::Samples, notASampleText(true, out.size()), p);
            } else {
                bool integral = false;
                if (!fastNumber(p, numberStop, sample, integral) && !anyNumber(p, numberStop, sample))
                    return failed(JsonFault::Range, QStringLiteral("number out of range"), p);
            }
            p = numberStop;
        }
        if (out.size() == maxSamples)
            return failed(JsonFault::Samples,
                          QStringLiteral("has more than %1 samples").arg(maxSamples), p);
        out.push_back(sample);
        skipSpace();
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        if (p < end && *p == ']')
            return p;
        return failed(JsonFault::Syntax, QString(), p);
    }
}

// The receiver of RapidJSON's events. Containers nest as frames; a run's sample arrays and
// a document's list of runs are frames that build no JSON value.
//
// The stream is copied while a number or a string is read (copyOptimization): in those
// events `bytes_` still stands where the value began; in the others, just past it.
class Handler {
public:
    enum class Shape { Object, Run, Document };

    Handler(Shape shape, Bytes &bytes, size_t maxSamples)
        : shape_(shape), bytes_(bytes), maxSamples_(maxSamples)
    {
        frames_.reserve(JsonMaxDepth + 1);
    }

    JsonProblem problem;
    QJsonObject top;      // Object and Document: the top object's members
    JsonRun run;          // Run: the run
    bool hadRuns = false; // Document: a "runs" list was there
    std::function<bool(JsonRun &&, int)> take;

    // ---- RapidJSON's handler interface ----
    bool Null() { return keyOnce() && value(QJsonValue(QJsonValue::Null)); }
    bool Bool(bool b) { return keyOnce() && value(QJsonValue(b)); }
    // Numbers come as text (kParseNumbersAsStringsFlag): these are never called.
    bool Int(int) { return syntax(); }
    bool Uint(unsigned) { return syntax(); }
    bool Int64(int64_t) { return syntax(); }
    bool Uint64(uint64_t) { return syntax(); }
    bool Double(double) { return syntax(); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        const char *end = text + length;
        if (!keyOnce())
            return false;
        double d = 0;
        if (!anyNumber(text, end, d))
            return outOfRange(text);
        return value(QJsonValue(d));
    }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        return keyOnce() && value(QJsonValue(QString::fromUtf8(text, qsizetype(length))));
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        // Checked with the value, once the ':' is read: a key without one is a syntax error.
        frames_.back().key = QString::fromUtf8(text, qsizetype(length));
        keyPending_ = true;
        return true;
    }
    bool StartObject()
    {
        if (!keyOnce() || !deeper())
            return false;
        if (frames_.empty()) {
            frames_.emplace_back(shape_ == Shape::Run ? Kind::Run : Kind::Top);
            return true;
        }
        if (frames_.back().kind == Kind::Runs) {
            frames_.emplace_back(Kind::Run);
            frames_.back().position = ++positions_;
            return true;
        }
        frames_.emplace_back(Kind::Object);
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        --depth_;
        switch (f.kind) {
        case Kind::Run:
            f.run.fields = std::move(f.object);
            if (shape_ == Shape::Run) {
                run = std::move(f.run);
                return true;
            }
            runsNext_ = bytes_.at();
            runsOpen_ = false;
            if (!take(std::move(f.run), f.position))
                return fail(JsonFault::Stopped, QString(), qint64(bytes_.Tell()));
            return true;
        case Kind::Top:
            top = std::move(f.object);
            return true;
        default:
            return value(QJsonValue(f.object));
        }
    }
    bool StartArray()
    {
        if (!keyOnce() || !deeper())
            return false;
        if (frames_.empty())
            return syntax(1); // a session's texts are objects
        Frame &parent = frames_.back();
        if (parent.kind == Kind::Runs)
            return syntax(1); // a run is an object
        if (parent.kind == Kind::Run && (parent.key == QLatin1String("error") ||
                                         parent.key == QLatin1String("output"))) {
            // Counted ahead, so that the vector is allocated once.
            const size_t count = flatCount();
            const bool error = parent.key == QLatin1String("error");
            JsonRun &r = parent.run;
            if (count > maxSamples_)
                return fail(JsonFault::Samples,
                            QStringLiteral("has more than %1 samples").arg(maxSamples_),
                            qint64(bytes_.Tell()));
            SampleFault fault;
            const char *close = nullptr;
            if (error) {
                r.error.reserve(count);
                close = readSamples(bytes_.at(), bytes_.end(), r.error, maxSamples_, fault);
            } else {
                r.output.reserve(count);
                close = readSamples(bytes_.at(), bytes_.end(), r.output, maxSamples_, fault);
            }
            if (!close)
                return fail(fault.fault, fault.text, offsetOf(fault.at));
            // The reader goes on at the ']': to it, an empty array.
            bytes_.skipTo(close);
            frames_.emplace_back(error ? Kind::Error : Kind::Output);
            return true;
        }
        if (parent.kind == Kind::Top && shape_ == Shape::Document &&
            parent.key == QLatin1String("runs")) {
            hadRuns = true;
            frames_.emplace_back(Kind::Runs);
            runsNext_ = bytes_.at();
            runsOpen_ = true;
            return true;
        }
        frames_.emplace_back(Kind::Array);
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        --depth_;
        switch (f.kind) {
        case Kind::Error:
            frames_.back().run.hasError = true;
            return true;
        case Kind::Output:
            frames_.back().run.hasOutput = true;
            return true;
        case Kind::Runs:
            return true;
        default:
            return value(QJsonValue(f.array));
        }
    }

    // Where the reading stopped decides what the operator is told. A value that did not
    // parse after "key": of a key given twice: the key was wrong first. Inside a list of runs,
    // anything but an object where a run begins is no run, as an element-by-element reading
    // would find.
    void placeProblem(JsonProblem &p, bool missingColon) const
    {
        if (keyPending_ && !missingColon && p.fault == JsonFault::Syntax && keyTwice()) {
            p.fault = JsonFault::Duplicate;
            p.text = QStringLiteral("duplicate key \"%1\"").arg(frames_.back().key);
            return;
        }
        if (p.fault != JsonFault::Syntax && p.fault != JsonFault::Range)
            return;
        if (frames_.empty()) {
            p = JsonProblem{JsonFault::Syntax, QString(), p.offset};
            return;
        }
        if (frames_.back().kind != Kind::Runs)
            return;
        // The start of the element being read, if one was: past the last run and its ','.
        const char *q = runsNext_;
        const char *end = bytes_.end();
        while (q < end && isSpace(*q))
            ++q;
        const bool element = runsOpen_ || (q < end && *q == ',');
        p = JsonProblem{JsonFault::Syntax, QString(), p.offset};
        if (element)
            p.run = positions_ + 1;
    }

    // The position of the run open when the reading stopped; 0 outside a run.
    int openRun() const
    {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            if (it->kind == Kind::Run)
                return it->position;
        return 0;
    }

private:
    enum class Kind { Top, Object, Array, Run, Error, Output, Runs };
    struct Frame {
        explicit Frame(Kind k) : kind(k) {}
        Kind kind;
        QJsonObject object;
        QJsonArray array;
        QString key;      // the member being read
        JsonRun run;      // Kind::Run: the samples read so far
        int position = 0; // Kind::Run in a document: from 1
    };

    bool fail(JsonFault fault, const QString &text, qint64 offset)
    {
        if (!problem.failed()) {
            problem.fault = fault;
            problem.text = text;
            problem.offset = offset;
        }
        return false;
    }
    // A value of the wrong kind where a container just began (back: the bracket).
    bool syntax(qint64 back = 0)
    {
        return fail(JsonFault::Syntax, QString(), qint64(bytes_.Tell()) - back);
    }
    qint64 offsetOf(const char *at) const { return qint64(at - (bytes_.at() - bytes_.Tell())); }
    bool outOfRange(const char *at)
    {
        return fail(JsonFault::Range, QStringLiteral("number out of range"), offsetOf(at));
    }
    bool deeper()
    {
        if (++depth_ > JsonMaxDepth)
            return fail(JsonFault::Depth, QStringLiteral("nested too deep"),
                        qint64(bytes_.Tell()) - 1);
        return true;
    }

    // A key given once in its object, checked as its value begins.
    bool keyOnce()
    {
        if (!keyPending_)
            return true;
        keyPending_ = false;
        if (keyTwice())
            return fail(JsonFault::Duplicate,
                        QStringLiteral("duplicate key \"%1\"").arg(frames_.back().key),
                        qint64(bytes_.Tell()));
        return true;
    }
    bool keyTwice() const
    {
        const Frame &f = frames_.back();
        bool twice = f.object.contains(f.key);
        if (f.kind == Kind::Run)
            twice = twice || (f.key == QLatin1String("error") && f.run.hasError) ||
                    (f.key == QLatin1String("output") && f.run.hasOutput);
        else if (f.kind == Kind::Top)
            twice = twice || (f.key == QLatin1String("runs") && hadRuns);
        return twice;
    }

    // A value inside an object or array being built.
    bool value(const QJsonValue &v)
    {
        if (frames_.empty())
            return syntax(); // a session's texts are objects
        Frame &f = frames_.back();
        switch (f.kind) {
        case Kind::Array:
            f.array.append(v);
            return true;
        case Kind::Runs:
            return syntax(); // a run is an object
        default:
            f.object.insert(f.key, v);
            return true;
        }
    }

    // Elements between here (just after '[') and the first ']': exact for a flat array,
    // a guess for the allocation otherwise.
    size_t flatCount() const
    {
        const char *p = bytes_.at();
        const char *close = static_cast<const char *>(std::memchr(p, ']', size_t(bytes_.end() - p)));
        if (!close)
            return 0;
        while (p < close && isSpace(*p))
            ++p;
        if (p == close)
            return 0;
        return size_t(std::count(p, close, ',')) + 1;
    }

    Shape shape_;
    Bytes &bytes_;
    size_t maxSamples_;
    std::vector<Frame> frames_;
    bool keyPending_ = false;
    int depth_ = 0;
    int positions_ = 0;
    // In a document's list of runs: just past the last run, or past the '[' while there was
    // none.
    const char *runsNext_ = nullptr;
    bool runsOpen_ = false;
};

JsonProblem read(Handler &handler, Bytes &bytes)
{
    rapidjson::Reader reader;
    // In place, numbers as text: converted here, so that a value beyond a double is refused
    // and the samples come back exactly as written (-0 stays -0).
    constexpr unsigned Flags = rapidjson::kParseInsituFlag |
                               rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseStopWhenDoneFlag;
    const rapidjson::ParseResult result = reader.Parse<Flags>(bytes, handler);
    JsonProblem problem = handler.problem;
    if (!problem.failed() && result.IsError()) {
        problem.fault = result.Code() == rapidjson::kParseErrorNumberTooBig ? JsonFault::Range
                                                                             : JsonFault::Syntax;
        if (problem.fault == JsonFault::Range)
            problem.text = QStringLiteral("number out of range");
        problem.offset = qint64(result.Offset());
    }
    if (problem.failed()) {
        handler.placeProblem(problem, result.Code() == rapidjson::kParseErrorObjectMissColon);
        if (problem.run == 0)
            problem.run = handler.openRun();
        return problem;
    }
    bytes.skipWhiteSpace();
    if (bytes.at() != bytes.end()) {
        problem.fault = JsonFault::Syntax;
        problem.offset = qint64(bytes.Tell());
        problem.trailing = true;
    }
    return problem;
}

} // namespace

JsonProblem readJsonObject(char *begin, char *end, QJsonObject &out)
{
    Bytes bytes(begin, end);
    Handler handler(Handler::Shape::Object, bytes, 0);
    const JsonProblem problem = read(handler, bytes);
    if (!problem.failed())
        out = std::move(handler.top);
    return problem;
}

JsonProblem readJsonRun(char *begin, char *end, size_t maxSamples, JsonRun &out)
{
    Bytes bytes(begin, end);
    Handler handler(Handler::Shape::Run, bytes, maxSamples);
    JsonProblem problem = read(handler, bytes);
    problem.run = 0; // a line is one run: its name is the line's
    if (!problem.failed() || problem.trailing)
        out = std::move(handler.run);
    return problem;
}

JsonProblem readJsonDocument(char *begin, char *end, size_t maxSamples, QJsonObject &top,
                             bool &hadRuns,
                             const std::function<bool(JsonRun &&run, int position)> &take)
{
    Bytes bytes(begin, end);
    Handler handler(Handler::Shape::Document, bytes, maxSamples);
    handler.take = take;
    const JsonProblem problem = read(handler, bytes);
    hadRuns = handler.hadRuns;
    if (!problem.failed())
        top = std::move(handler.top);
    return problem;
}

} // namespace velmor
