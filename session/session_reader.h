#pragma once

#include "session/run_history.h"
#include "session/session_json.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

// Reading the session format (session_format.h) with every rule checked: a text is taken
// whole or refused with a message for the operator saying why. No files here: the bytes
// come from the caller.

namespace velmor {

/// Called while loading with the bytes read so far and the file's size; false cancels.
using LoadProgress = std::function<bool(qint64 done, qint64 total)>;

/// Builds a history from the lines or the document of a session, refusing it whole at the
/// first fault. Messages name the text by `subject` ("The session", a file's name).
class SessionReader {
public:
    /// Runs numbered up to keepAbove are checked but not kept (a merging save reads only
    /// what others appended).
    SessionReader(const QString &subject, int keepAbove);

    /// Why the text was refused; empty while it was not.
    const QString &message() const { return message_; }
    RunHistory &history() { return history_; }
    /// The highest run number read so far.
    int highest() const { return previous_; }
    /// The servo rate the text gives, 0 for none.
    double fileRate() const { return fileRate_; }

    /// A first line (without its '\n') that is a format 2 header: true, and lines follow.
    /// False with no message when it is something else (read it as one document), with a
    /// message when it is a header this version cannot read.
    bool header(const char *begin, const char *end);
    /// One line after the header (without its '\n'); lineNo names it in messages. Read in
    /// place: the line is changed.
    bool line(char *begin, char *end, qint64 lineNo);
    /// A whole text that is one document: format 1. Read in place: the text is changed.
    bool document(char *begin, char *end);
    /// After the last line: the baseline must be one of the runs.
    bool finish();

private:
    QString notSession() const;
    QString newer(int format) const;
    QString damaged(const QString &what) const;
    bool refuse(const JsonProblem &problem, const QString &where);
    bool refuseRun(const QString &name, const QString &wrong);
    bool topFields(const QJsonObject &top);
    bool meta(char *begin, char *end, qint64 lineNo);
    bool build(JsonRun &&json, const QString &where, RunRecord &record);
    bool take(RunRecord record);

    QString subject_;
    int keepAbove_ = 0;
    RunHistory history_;
    QString message_;
    int previous_ = 0;
    double fileRate_ = 0;
    std::optional<int> baseline_;
};

/// The history the text (format 1 or 2) holds, or a message for the operator saying why it
/// is refused.
std::variant<RunHistory, QString> sessionFromJson(const QByteArray &json);

/// Gives up to max bytes at into: the count, 0 at the end, -1 with the reason in error.
using ReadSome = std::function<qint64(char *into, qint64 max, QString &error)>;

/// What a streamed read found besides the runs it kept.
struct SessionStats {
    int highest = 0;     ///< the highest run number in the text
    double fileRate = 0; ///< the servo rate the text gives, 0 for none
};

/// Reads a session of `size` bytes (as the file said; the bytes actually read count) chunk
/// by chunk: lines as they come, a format 1 document whole. Refused past the size a session
/// may have; an empty text is a session without runs. Runs numbered up to keepAbove are
/// checked but not kept.
std::variant<RunHistory, QString> readSession(const ReadSome &read, qint64 size,
                                              const QString &subject, int keepAbove,
                                              const LoadProgress &progress,
                                              SessionStats *stats = nullptr);

} // namespace velmor
