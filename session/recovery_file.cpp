#include "session/recovery_file.h"

#include "session/file_store.h"
#include "session/session_format.h"
#include "session/session_reader.h"
#include "session/tuning_document.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace velmor {

namespace {

// Up to this many samples the first copy is written before the change returns; beyond, the
// writer thread encodes it (half a second for 500 runs of 8,000 samples).
constexpr size_t SyncStartSamples = 200'000;
// A journal is rewritten once it is this many times what it keeps, and past a floor.
constexpr qint64 CompactFactor = 3;
constexpr qint64 CompactFloor = qint64(1) << 20;
constexpr qint64 FlushChunk = qint64(1) << 20;
const char RecoveryKey[] = "recovery";

using Spans = QList<QPair<int, JournalSpan>>;

QString cannotSave(const QString &path, int error)
{
    return QStringLiteral("Cannot save %1: %2")
        .arg(QDir::toNativeSeparators(path), systemErrorText(error));
}

std::optional<int> runNumberOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!(d >= 1 && d <= std::numeric_limits<int32_t>::max()) || d != std::trunc(d))
        return std::nullopt;
    return int(d);
}

bool isBlank(const char *begin, const char *end)
{
    return std::all_of(begin, end, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

bool startsAsMeta(const char *begin, const char *end)
{
    static const char prefix[] = "{\"meta\"";
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    return size_t(end - begin) >= sizeof prefix - 1 &&
           std::memcmp(begin, prefix, sizeof prefix - 1) == 0;
}

// A state line's fields; what is wrong with them, or empty.
QString readState(const QJsonObject &json, const QMap<int, RunRecord> &held, JournalState &out)
{
    const QJsonValue runs = json.value(QLatin1String("runs"));
    if (!runs.isArray())
        return QStringLiteral("a state without its runs");
    JournalState state;
    for (const QJsonValue &value : runs.toArray()) {
        const auto number = runNumberOf(value);
        if (!number || (!state.runs.isEmpty() && *number <= state.runs.last()))
            return QStringLiteral("a state whose runs are not increasing run numbers");
        if (!held.contains(*number))
            return QStringLiteral("a state naming run %1, which it does not hold").arg(*number);
        state.runs << *number;
    }
    const QJsonValue baseline = json.value(QLatin1String("baseline"));
    if (!baseline.isNull()) {
        state.baseline = runNumberOf(baseline);
        if (!state.baseline)
            return QStringLiteral("a state whose baseline is no run number");
    }
    const QJsonValue rate = json.value(QLatin1String("servo_rate_hz"));
    if (rate.isDouble())
        state.servoRateHz = rate.toDouble();
    else if (!rate.isNull())
        return QStringLiteral("a state whose servo rate is not a number");
    const QJsonValue saved = json.value(QLatin1String("saved_up_to"));
    if (saved.toInteger(-1) < 0 || saved.toDouble() > std::numeric_limits<int32_t>::max())
        return QStringLiteral("a state without the runs its file held");
    state.savedUpTo = int(saved.toInteger());
    out = std::move(state);
    return QString();
}

} // namespace

QByteArray journalStateLine(const JournalState &state)
{
    QJsonArray runs;
    for (int number : state.runs)
        runs.append(number);
    QJsonObject fields{
        {QStringLiteral("runs"), runs},
        {QStringLiteral("baseline"),
         state.baseline ? QJsonValue(*state.baseline) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("servo_rate_hz"), servoRateKnown(state.servoRateHz)
                                              ? QJsonValue(state.servoRateHz)
                                              : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("saved_up_to"), state.savedUpTo},
    };
    QJsonObject meta{{QLatin1String(RecoveryKey), fields}};
    QByteArray line =
        QJsonDocument(QJsonObject{{QStringLiteral("meta"), meta}}).toJson(QJsonDocument::Compact);
    line += '\n';
    return line;
}

JournalReplay replayJournal(const QByteArray &input)
{
    JournalReplay out;
    if (input.isEmpty())
        return out;
    QByteArray text = input; // read in place: a copy of its own
    char *begin = text.data();
    char *end = begin + text.size();
    char *nl = static_cast<char *>(std::memchr(begin, '\n', size_t(text.size())));
    QJsonObject header;
    if (nl) {
        QJsonParseError error;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromRawData(begin, nl - begin), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject())
            header = doc.object();
    }
    if (header.value(QLatin1String("application")).toString() != QLatin1String("velmor") ||
        header.value(QLatin1String("format")).toInteger() != SessionFormat) {
        // No journal: a whole session (an older copy), taken as a session is or refused.
        auto whole = sessionFromJson(input);
        if (QString *error = std::get_if<QString>(&whole)) {
            out.damaged = *error;
            return out;
        }
        out.history = std::get<RunHistory>(std::move(whole));
        out.unsaved = out.history.size();
        out.goodEnd = input.size();
        return out;
    }
    out.journal = true;
    JournalState state;
    state.servoRateHz = header.value(QLatin1String("servo_rate_hz")).toDouble();
    state.baseline = runNumberOf(header.value(QLatin1String("baseline")));
    QMap<int, RunRecord> held; // each number's last line
    QList<int> added;          // since the last state line
    qint64 lineNo = 1;
    char *line = nl + 1;
    out.goodEnd = line - begin;
    // A last line without its '\n' was cut short by a killed writer: never a change.
    while ((nl = static_cast<char *>(std::memchr(line, '\n', size_t(end - line))))) {
        ++lineNo;
        QString wrong;
        if (isBlank(line, nl)) {
        } else if (startsAsMeta(line, nl)) {
            QJsonParseError error;
            const QJsonDocument doc =
                QJsonDocument::fromJson(QByteArray::fromRawData(line, nl - line), &error);
            const QJsonObject meta = doc.object().value(QLatin1String("meta")).toObject();
            if (error.error != QJsonParseError::NoError) {
                wrong = QStringLiteral("is damaged or truncated");
            } else if (meta.contains(QLatin1String(RecoveryKey))) {
                wrong = readState(meta.value(QLatin1String(RecoveryKey)).toObject(), held, state);
                if (wrong.isEmpty())
                    added.clear();
                else
                    wrong = QStringLiteral("holds ") + wrong;
            } else if (meta.value(QLatin1String("servo_rate_hz")).isDouble() &&
                       !servoRateKnown(state.servoRateHz)) {
                state.servoRateHz = meta.value(QLatin1String("servo_rate_hz")).toDouble();
            }
            if (!wrong.isEmpty())
                wrong = QStringLiteral("The recovery copy is damaged: line %1 %2")
                            .arg(lineNo)
                            .arg(wrong);
        } else {
            SessionReader reader(QStringLiteral("The recovery copy"), 0);
            if (!reader.line(line, nl, lineNo) || reader.history().size() != 1) {
                wrong = reader.message();
            } else {
                RunRecord record = reader.history().runs().first();
                out.lines.insert(record.number, {line - begin, nl - line + 1});
                if (!added.contains(record.number))
                    added << record.number;
                held.insert(record.number, std::move(record));
            }
        }
        if (!wrong.isEmpty()) {
            out.damaged = wrong;
            break;
        }
        line = nl + 1;
        out.goodEnd = line - begin;
    }
    QList<int> alive = state.runs + added;
    std::sort(alive.begin(), alive.end());
    alive.erase(std::unique(alive.begin(), alive.end()), alive.end());
    out.history.setServoRateHz(state.servoRateHz);
    for (int number : alive)
        out.history.addRecord(std::move(held[number]));
    out.history.setBaseline(state.baseline);
    state.runs = alive;
    state.baseline = out.history.baseline();
    state.servoRateHz = out.history.servoRateHz();
    out.unsaved = int(std::count_if(alive.begin(), alive.end(),
                                    [&](int number) { return number > state.savedUpTo; }));
    out.state = std::move(state);
    return out;
}

QString recoveryOfferText(int unsavedRuns)
{
    if (unsavedRuns <= 0)
        return QStringLiteral("Restore the unsaved changes?");
    if (unsavedRuns == 1)
        return QStringLiteral("Restore the unsaved run?");
    return QStringLiteral("Restore the %1 unsaved runs?").arg(unsavedRuns);
}

QString recoveryRestoredText(int unsavedRuns)
{
    if (unsavedRuns <= 0)
        return QStringLiteral("Restored the unsaved changes");
    if (unsavedRuns == 1)
        return QStringLiteral("Restored the unsaved run");
    return QStringLiteral("Restored %1 unsaved runs").arg(unsavedRuns);
}

// ---- the writer ----

// The journal's descriptor and everything that waits for the disk. The window's thread
// appends under the lock (one write, no waiting for the disk); this thread syncs, writes
// the first copy of a large document and rewrites a grown journal, taking the lock only to
// rename and to take over what was appended meanwhile.
class RecoveryFile::Writer {
public:
    explicit Writer(RecoveryFile &owner) : owner_(owner), thread_([this] { run(); }) {}
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool active() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fd_.isOpen() || starting_;
    }

    qint64 bytesWritten() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

    /// Lets the file go as it is; with remove, deletes it.
    void drop(bool remove)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forget();
        if (remove && !path_.isEmpty())
            removeFile(path_);
    }

    /// Appends from here on to the journal found at path, cut back to goodEnd.
    int adopt(const QString &path, qint64 goodEnd, const QHash<int, JournalSpan> &lines)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forget();
        path_ = path;
        Descriptor fd;
        int error = openAppending(path, false, fd);
        if (error == 0)
            error = truncateTo(fd.get(), goodEnd);
        if (error != 0)
            return error;
        fd_ = std::move(fd);
        size_ = goodEnd;
        lines_ = lines;
        return 0;
    }

    /// A new journal of bytes, written and renamed before this returns.
    QString restart(const QString &path, const QByteArray &bytes, const Spans &spans)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forget();
        path_ = path;
        Descriptor fd;
        QString temp;
        int error = createBeside(path, fd, temp);
        if (error == 0)
            error = writeFully(fd.get(), bytes.constData(), bytes.size());
        if (error == 0)
            error = renameFile(temp, path);
        if (error != 0) {
            if (!temp.isEmpty())
                removeFile(temp);
            return cannotSave(path, error);
        }
        fd_ = std::move(fd);
        size_ = bytes.size();
        written_ += bytes.size();
        for (const auto &span : spans)
            lines_.insert(span.first, span.second);
        syncFile_ = syncFolder_ = true;
        wake_.notify_all();
        return QString();
    }

    /// A new journal of the runs (shared with the document until encoded), written here.
    void startInBackground(const QString &path, const RunHistory &history, QByteArray state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forget();
        path_ = path;
        starting_ = true;
        Job job;
        job.start = true;
        job.generation = generation_;
        job.path = path;
        job.runs = history.runs();
        job.header = sessionHeaderLine(history.servoRateHz(), history.baseline());
        job.rate = history.servoRateHz();
        job.state = std::move(state);
        job_ = std::move(job);
        wake_.notify_all();
    }

    /// One write at the end; while a new journal is being made, it takes these bytes too.
    QString append(const QByteArray &bytes, const Spans &spans)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (starting_) {
            tail_.push_back({bytes, spans});
            return QString();
        }
        if (!fd_.isOpen())
            return cannotSave(path_, EBADF);
        if (const int error = appendOnce(fd_.get(), bytes, size_))
            return cannotSave(path_, error);
        for (const auto &span : spans)
            lines_.insert(span.first, {size_ + span.second.offset, span.second.length});
        size_ += bytes.size();
        written_ += bytes.size();
        if (compacting_)
            tail_.push_back({bytes, spans});
        syncFile_ = true;
        wake_.notify_all();
        return QString();
    }

    /// Hands a rewrite to the thread when the journal has grown well past the runs it keeps.
    bool compactIfGrown(const QList<int> &runs, QByteArray header, QByteArray state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fd_.isOpen() || starting_ || compacting_ || job_)
            return false;
        qint64 live = header.size() + state.size();
        Job job;
        for (int number : runs) {
            const auto it = lines_.constFind(number);
            if (it == lines_.constEnd())
                return false;
            live += it->length;
            job.ranges << qMakePair(number, *it);
        }
        if (size_ <= CompactFactor * live + CompactFloor)
            return false;
        job.generation = generation_;
        job.path = path_;
        job.source = fd_.duplicate();
        job.header = std::move(header);
        job.state = std::move(state);
        job_ = std::move(job);
        compacting_ = true;
        wake_.notify_all();
        return true;
    }

    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !job_ && !busy_ && !syncFile_ && !syncFolder_; });
    }

private:
    struct Piece {
        QByteArray bytes;
        Spans spans;
    };
    // A new journal: of runs to encode (a start) or of ranges of the old one (a rewrite).
    struct Job {
        bool start = false;
        quint64 generation = 0;
        QString path;
        QByteArray header;
        QByteArray state;
        QList<RunRecord> runs;
        double rate = 0;
        Descriptor source;
        Spans ranges;
    };

    // Under the lock: no journal from here on; jobs under way find out by the generation.
    void forget()
    {
        ++generation_;
        fd_.reset();
        size_ = 0;
        lines_.clear();
        tail_.clear();
        job_.reset();
        starting_ = compacting_ = false;
    }

    void report(const QString &reason)
    {
        QMetaObject::invokeMethod(
            &owner_, [owner = &owner_, reason] { emit owner->copyFailed(reason); },
            Qt::QueuedConnection);
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_ || syncFile_ || syncFolder_; });
            if (job_) {
                Job job = std::move(*job_);
                job_.reset();
                busy_ = true;
                lock.unlock();
                make(job);
                job = Job(); // the runs shared with the document go before the lock is taken
                lock.lock();
                busy_ = false;
            } else if (syncFile_ || syncFolder_) {
                const bool file = std::exchange(syncFile_, false);
                const bool folder = std::exchange(syncFolder_, false);
                Descriptor fd = file ? fd_.duplicate() : Descriptor();
                const QString path = path_;
                busy_ = true;
                lock.unlock();
                int error = fd.isOpen() ? syncData(fd.get()) : 0;
                if (error == 0 && folder && !path.isEmpty())
                    error = syncFolder(path);
                fd.reset();
                lock.lock();
                busy_ = false;
                if (error != 0)
                    report(cannotSave(path, error));
            } else if (stop_) {
                break;
            }
            idle_.notify_all();
        }
    }

    // Writes the job's journal beside the old one and renames it over, with whatever was
    // appended meanwhile.
    void make(Job &job)
    {
        const bool start = job.start;
        Descriptor out;
        QString temp;
        Spans spans;
        qint64 at = 0;
        QByteArray pending = job.header;
        const auto flush = [&]() {
            const int error = writeFully(out.get(), pending.constData(), pending.size());
            at += pending.size();
            pending.clear();
            return error;
        };
        int error = createBeside(job.path, out, temp);
        if (start) {
            // A start the document no longer needs (saved, closed) stops at the next run.
            for (int k = 0; error == 0 && k < job.runs.size() && !stale(job); ++k) {
                const QByteArray line = sessionRunLine(job.runs.at(k), job.rate);
                spans << qMakePair(job.runs.at(k).number,
                                   JournalSpan{at + pending.size(), line.size()});
                pending += line;
                if (pending.size() >= FlushChunk)
                    error = flush();
            }
            job.runs.clear();
        } else {
            QByteArray line;
            for (const auto &range : job.ranges) {
                if (error != 0 || stale(job))
                    break;
                error = readRange(job.source.get(), range.second.offset, range.second.length, line);
                spans << qMakePair(range.first, JournalSpan{at + pending.size(), line.size()});
                pending += line;
                if (error == 0 && pending.size() >= FlushChunk)
                    error = flush();
            }
        }
        pending += job.state;
        if (error == 0)
            error = flush();
        if (error == 0)
            error = syncData(out.get());
        std::unique_lock<std::mutex> lock(mutex_);
        // A rewrite is never worth a wait at the close: the old journal holds everything.
        const bool current = job.generation == generation_ && (start || !stop_);
        if (current && error == 0) {
            for (const Piece &piece : tail_) {
                if ((error = writeFully(out.get(), piece.bytes.constData(), piece.bytes.size())))
                    break;
                for (const auto &span : piece.spans)
                    spans << qMakePair(span.first,
                                       JournalSpan{at + span.second.offset, span.second.length});
                at += piece.bytes.size();
            }
            if (error == 0)
                error = renameFile(temp, job.path);
        }
        if (!current || error != 0) {
            removeFile(temp);
            if (current) {
                starting_ = compacting_ = false;
                tail_.clear();
                // A start that failed leaves no journal: the next change tries again.
                if (start)
                    forget();
                report(cannotSave(job.path, error));
            }
            return;
        }
        written_ += at;
        fd_ = std::move(out);
        size_ = at;
        lines_.clear();
        for (const auto &span : spans)
            lines_.insert(span.first, span.second);
        tail_.clear();
        starting_ = compacting_ = false;
        syncFile_ = syncFolder_ = true;
    }

    bool stale(const Job &job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return job.generation != generation_ || (!job.start && stop_);
    }

    RecoveryFile &owner_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    // Under the lock.
    QString path_;
    Descriptor fd_;
    qint64 size_ = 0;
    qint64 written_ = 0;
    QHash<int, JournalSpan> lines_;
    quint64 generation_ = 0;
    bool starting_ = false;   // a new journal is being made: appends wait in tail_
    bool compacting_ = false; // a rewrite is being made: appends go to both
    std::vector<Piece> tail_;
    std::optional<Job> job_;
    bool busy_ = false;
    bool syncFile_ = false;
    bool syncFolder_ = false;
    bool stop_ = false;
    std::thread thread_; // last: it starts once the rest is there
};

// ---- the window's side ----

RecoveryFile::RecoveryFile(TuningDocument &document, QObject *parent)
    : QObject(parent), document_(document), writer_(std::make_unique<Writer>(*this))
{
    // Both come once the document's state is final, modified flag included.
    connect(&document_, &TuningDocument::changed, this, &RecoveryFile::keep);
    connect(&document_, &TuningDocument::modifiedChanged, this, [this](bool modified) {
        if (!modified)
            keep();
    });
}

RecoveryFile::~RecoveryFile() = default;

QString RecoveryFile::standardPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/recovery.json");
}

RecoveryFile::Found RecoveryFile::use(const QString &path)
{
    writer_->drop(false);
    path_ = path;
    found_.reset();
    written_ = JournalState();
    journaled_.clear();
    restored_ = false;
    Found found;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return found;
    JournalReplay replay;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        replay.damaged = QStringLiteral("Cannot read %1: %2")
                             .arg(QDir::toNativeSeparators(path), file.errorString());
    else if (file.size() > 2 * MaxSessionBytes)
        replay.damaged = QStringLiteral("The recovery copy is too large");
    else
        replay = replayJournal(file.readAll());
    file.close();
    if (!replay.damaged.isEmpty()) {
        // Never deleted: it may hold the only copy of an afternoon's runs.
        found.damaged = replay.damaged;
        found.keptAs = path + QStringLiteral(".damaged-") +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QFile::rename(path, found.keptAs);
        replay.journal = false; // what it kept is written anew once restored
    } else if (replay.history.size() == 0) {
        QFile::remove(path);
        return found;
    }
    if (replay.history.size() == 0)
        return found;
    found.runs = replay.history.size();
    found.unsaved = replay.unsaved;
    found_ = std::move(replay);
    return found;
}

int RecoveryFile::restore()
{
    if (!found_)
        return 0;
    JournalReplay found = std::move(*found_);
    found_.reset();
    RunHistory recovered = std::move(found.history);
    // Runs made while the offer waited come after the recovered ones.
    for (const RunRecord &record : document_.runs())
        recovered.add(record.run);
    restoredUpTo_ = found.state.savedUpTo;
    restored_ = true;
    // The journal found goes on: only what differs from it is written.
    if (found.journal && writer_->adopt(path_, found.goodEnd, found.lines) == 0) {
        written_ = found.state;
        journaled_ = QSet<int>(found.state.runs.begin(), found.state.runs.end());
    }
    // Modified from here on: the document's signal has the copy written at once.
    document_.adoptUnsaved(std::move(recovered));
    return document_.runs().size();
}

void RecoveryFile::discard()
{
    if (!found_)
        return;
    found_.reset();
    remove();
}

void RecoveryFile::closedCleanly()
{
    if (!found_)
        remove();
}

void RecoveryFile::sync()
{
    writer_->waitIdle();
}

qint64 RecoveryFile::bytesWritten() const
{
    return writer_->bytesWritten();
}

JournalState RecoveryFile::currentState() const
{
    JournalState state;
    for (const RunRecord &record : document_.runs())
        state.runs << record.number;
    std::sort(state.runs.begin(), state.runs.end());
    state.baseline = document_.baseline();
    state.servoRateHz = document_.servoRateHz();
    state.savedUpTo = !document_.filePath().isEmpty() ? document_.savedUpTo()
                      : restored_                     ? restoredUpTo_
                                                      : 0;
    return state;
}

void RecoveryFile::keep()
{
    // While the offer waits, the old file is what a second crash must not lose.
    if (path_.isEmpty() || found_)
        return;
    if (!document_.isModified())
        restored_ = false;
    if (!document_.isModified() || document_.runs().isEmpty()) {
        remove();
        return;
    }
    const JournalState now = currentState();
    if (!writer_->active()) {
        startJournal(now);
        return;
    }
    // What changed: the runs the journal lacks, then the state when it is not what the
    // journal already says.
    QByteArray bytes;
    Spans spans;
    for (const RunRecord &record : document_.runs()) {
        if (journaled_.contains(record.number))
            continue;
        const QByteArray line = sessionRunLine(record, now.servoRateHz);
        spans << qMakePair(record.number, JournalSpan{bytes.size(), line.size()});
        bytes += line;
        journaled_.insert(record.number);
        written_.runs.insert(
            std::lower_bound(written_.runs.begin(), written_.runs.end(), record.number),
            record.number);
    }
    if (written_ != now) {
        bytes += journalStateLine(now);
        written_ = now;
    }
    if (bytes.isEmpty())
        return;
    const QString error = writer_->append(bytes, spans);
    if (!error.isEmpty()) {
        // The journal is left as it was before this write; the next change starts a new one.
        writer_->drop(false);
        emit copyFailed(error);
        return;
    }
    // The rewrite keeps only the runs the document holds now: a run an undo brings back is
    // written again.
    if (writer_->compactIfGrown(written_.runs, sessionHeaderLine(now.servoRateHz, now.baseline),
                                journalStateLine(written_)))
        journaled_ = QSet<int>(written_.runs.begin(), written_.runs.end());
}

void RecoveryFile::startJournal(const JournalState &state)
{
    journaled_.clear();
    written_ = JournalState();
    QDir().mkpath(QFileInfo(path_).absolutePath());
    size_t samples = 0;
    for (const RunRecord &record : document_.runs())
        samples += record.run.error.size() + record.run.output.size();
    if (samples > SyncStartSamples) {
        writer_->startInBackground(path_, document_.history(), journalStateLine(state));
    } else {
        QByteArray bytes = sessionHeaderLine(state.servoRateHz, state.baseline);
        Spans spans;
        for (const RunRecord &record : document_.runs()) {
            const QByteArray line = sessionRunLine(record, state.servoRateHz);
            spans << qMakePair(record.number, JournalSpan{bytes.size(), line.size()});
            bytes += line;
        }
        bytes += journalStateLine(state);
        const QString error = writer_->restart(path_, bytes, spans);
        if (!error.isEmpty()) {
            emit copyFailed(error);
            return;
        }
    }
    for (int number : state.runs)
        journaled_.insert(number);
    written_ = state;
}

void RecoveryFile::remove()
{
    written_ = JournalState();
    journaled_.clear();
    if (!path_.isEmpty() && !found_)
        writer_->drop(true);
}

} // namespace velmor
