#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

// Strict JSON as session files hold it, read with RapidJSON's SAX reader: objects come back
// as QJsonObject, except the sample arrays of a run, which go straight into vectors (a long
// run's samples are most of the memory a session takes). Texts are read in place, so a text
// once read is changed (its strings decoded over themselves). Every text is untrusted:
// nesting is bounded, numbers beyond a double are refused rather than made infinite, a key
// twice in one object is refused, and nothing follows the object but white space. No session
// rules here beyond the shapes: what the fields mean is session_reader's.

namespace velmor {

/// Containers nested deeper than this are refused ("nested too deep").
inline constexpr int JsonMaxDepth = 32;

/// Why a text was refused.
enum class JsonFault {
    None,
    Syntax,    ///< not JSON, or not an object where one must be; offset says where
    Range,     ///< a number beyond a double: "number out of range"
    Depth,     ///< "nested too deep"
    Duplicate, ///< "duplicate key \"name\""
    Samples,   ///< a sample array refused: "has an error sample 3 that is not a 32-bit integer"
    Stopped,   ///< the receiver of the runs said stop
};

struct JsonProblem {
    JsonFault fault = JsonFault::None;
    QString text;      ///< what was wrong, for all but Syntax and Stopped
    qint64 offset = 0; ///< bytes from the start of the text to where it was found
    int run = 0;       ///< within a list of runs: the position (from 1) of the run being read
    bool trailing = false; ///< Syntax after the whole object: only what follows it is wrong
    bool failed() const { return fault != JsonFault::None; }
};

/// A run object: its members, with "error" and "output" read into vectors when they are
/// arrays (a member of that name that is no array stays among the fields).
struct JsonRun {
    QJsonObject fields;
    std::vector<int32_t> error;  ///< 32-bit integers
    std::vector<double> output;  ///< numbers, null as NaN
    bool hasError = false;
    bool hasOutput = false;
};

/// One object, whole (a header or a meta line).
JsonProblem readJsonObject(char *begin, char *end, QJsonObject &out);

/// One run object (a line of format 2); at most maxSamples samples of each kind. The run is
/// given also when only what follows it is wrong (trailing).
JsonProblem readJsonRun(char *begin, char *end, size_t maxSamples, JsonRun &out);

/// A format 1 document: the members of its top object into `top`, except a "runs" list,
/// whose runs are handed to `take` one by one as soon as each is read (position from 1);
/// take returning false stops the reading (Stopped). hadRuns: a "runs" list was there.
JsonProblem readJsonDocument(char *begin, char *end, size_t maxSamples, QJsonObject &top,
                             bool &hadRuns,
                             const std::function<bool(JsonRun &&run, int position)> &take);

} // namespace velmor
