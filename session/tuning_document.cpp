#include "session/tuning_document.h"

#include "session/run_commands.h"
#include "session/session_file.h"
#include "session/session_save.h"

#include <QSet>
#include <algorithm>

namespace velmor {

// While one lives, signals wait; the last to go sends them, every state being final then.
class TuningDocument::Batch {
public:
    explicit Batch(TuningDocument &document) : document_(document) { ++document_.batch_; }
    ~Batch()
    {
        if (--document_.batch_ == 0)
            document_.settle();
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

private:
    TuningDocument &document_;
};

TuningDocument::TuningDocument(QObject *parent) : QObject(parent)
{
    // An undo or redo from outside (the window's Ctrl+Z) changes the runs inside the stack,
    // which moves its index only afterwards: the signals wait for that.
    connect(&undo_, &QUndoStack::indexChanged, this, [this] { settle(); });
    connect(&undo_, &QUndoStack::cleanChanged, this, [this] { settle(); });
}

TuningDocument::~TuningDocument()
{
    // The stack empties itself as it goes: nobody is to hear of that from a document that
    // is going.
    disconnect(&undo_, nullptr, this, nullptr);
}

bool TuningDocument::isModified() const
{
    if (history_.size() == 0 && filePath_.isEmpty())
        return false;
    return !undo_.isClean();
}

void TuningDocument::settle()
{
    if (batch_ > 0)
        return;
    // Taken first: a receiver may change the document again.
    const bool reset = std::exchange(pendingReset_, false);
    const bool change = std::exchange(pendingChange_, false);
    const bool path = std::exchange(pendingPath_, false);
    const QList<int> added = std::exchange(pendingAdded_, {});
    const bool modified = isModified();
    const bool modifiedNews = modified != modifiedShown_;
    modifiedShown_ = modified;
    if (reset)
        emit this->reset();
    for (int number : added)
        emit runAdded(number);
    if (path)
        emit filePathChanged(filePath_);
    if (modifiedNews)
        emit modifiedChanged(modified);
    if (change)
        emit changed();
}

void TuningDocument::beginReset()
{
    if (!pendingReset_)
        emit aboutToReset();
    pendingReset_ = true;
    pendingChange_ = true;
}

void TuningDocument::setFilePath(const QString &path)
{
    if (path == filePath_)
        return;
    filePath_ = path;
    pendingPath_ = true;
}

int TuningDocument::addRun(StepRun run)
{
    Batch batch(*this);
    const int number = history_.add(std::move(run));
    if (number == 0)
        return 0;
    pendingAdded_ << number;
    pendingChange_ = true;
    undo_.resetClean();
    return number;
}

void TuningDocument::deleteRuns(const QList<int> &numbers)
{
    if (std::none_of(numbers.begin(), numbers.end(), [this](int n) { return find(n); }))
        return;
    Batch batch(*this);
    undo_.push(new DeleteRunsCommand(*this, numbers));
}

void TuningDocument::clear()
{
    if (history_.size() == 0)
        return;
    Batch batch(*this);
    undo_.push(new ClearRunsCommand(*this));
}

void TuningDocument::setBaseline(std::optional<int> number)
{
    if (number && !find(*number))
        number.reset();
    if (number == history_.baseline())
        return;
    Batch batch(*this);
    undo_.push(new BaselineCommand(*this, number));
}

void TuningDocument::setServoRateHz(double hz)
{
    RunHistory probe;
    probe.setServoRateHz(hz);
    if (probe.servoRateHz() == history_.servoRateHz())
        return;
    Batch batch(*this);
    beginReset();
    history_.setServoRateHz(hz);
    undo_.resetClean();
}

// The three below run inside the undo stack, which moves its index only after them: they
// leave their signals pending for settle().

QList<RunRecord> TuningDocument::takeRuns(const QList<int> &numbers)
{
    const QSet<int> wanted(numbers.begin(), numbers.end());
    QList<RunRecord> removed;
    if (std::none_of(runs().begin(), runs().end(),
                     [&](const RunRecord &r) { return wanted.contains(r.number); }))
        return removed;
    beginReset();
    const std::optional<int> baseline = history_.baseline();
    QList<RunRecord> all = history_.runs();
    history_.clear(); // numbers go on from where they were
    for (RunRecord &record : all) {
        if (wanted.contains(record.number))
            removed << std::move(record);
        else
            history_.addRecord(std::move(record));
    }
    history_.setBaseline(baseline);
    return removed;
}

void TuningDocument::putBack(QList<RunRecord> records, std::optional<int> baseline)
{
    if (records.isEmpty())
        return;
    beginReset();
    const std::optional<int> kept = baseline ? baseline : history_.baseline();
    QList<RunRecord> all = history_.runs();
    history_.clear(); // `all` holds the only copy: moved, never copied
    QSet<int> held;
    for (const RunRecord &record : all)
        held.insert(record.number);
    for (RunRecord &record : records)
        if (!held.contains(record.number))
            all << std::move(record);
    std::stable_sort(all.begin(), all.end(),
                     [](const RunRecord &a, const RunRecord &b) { return a.number < b.number; });
    for (RunRecord &record : all)
        history_.addRecord(std::move(record));
    history_.setBaseline(kept);
}

void TuningDocument::applyBaseline(std::optional<int> number)
{
    beginReset();
    history_.setBaseline(number);
}

int TuningDocument::highestNumber() const
{
    int highest = 0;
    for (const RunRecord &record : history_.runs())
        highest = std::max(highest, record.number);
    return highest;
}

void TuningDocument::adopt(RunHistory history, const QString &filePath)
{
    beginReset();
    history_ = std::move(history);
    knownUpTo_ = filePath.isEmpty() ? 0 : highestNumber();
    setFilePath(filePath);
    clearUndo();
}

void TuningDocument::clearUndo()
{
    undo_.clear();
    // An empty stack is left as it was, and it may have left its clean state for good.
    undo_.setClean();
}

void TuningDocument::replace(RunHistory history, const QString &filePath)
{
    Batch batch(*this);
    adopt(std::move(history), filePath);
}

void TuningDocument::adoptUnsaved(RunHistory history)
{
    Batch batch(*this);
    adopt(std::move(history), QString());
    undo_.resetClean();
}

QString TuningDocument::writeCopy(const QString &path) const
{
    return saveSession(path, history_);
}

QString TuningDocument::save(const QString &path)
{
    if (path == filePath_ && !filePath_.isEmpty()) {
        // Over its own file: keep what other writers appended since it was read.
        auto saved = saveSession(path, history_, knownUpTo_);
        if (auto *error = std::get_if<QString>(&saved))
            return *error;
        SavedSession &merged = std::get<SavedSession>(saved);
        Batch batch(*this);
        beginReset();
        knownUpTo_ = merged.knownUpTo;
        history_ = std::move(merged.history);
        // Runs others appended moved this document's new ones: the undo stack's numbers may
        // name other runs now.
        if (merged.shift > 0)
            clearUndo();
        else
            undo_.setClean();
        return {};
    }
    const QString error = saveSession(path, history_);
    if (!error.isEmpty())
        return error;
    Batch batch(*this);
    knownUpTo_ = highestNumber();
    setFilePath(path);
    undo_.setClean();
    return {};
}

QString TuningDocument::open(const QString &path)
{
    return adoptLoaded(loadSession(path), path);
}

QString TuningDocument::adoptLoaded(std::variant<RunHistory, QString> loaded, const QString &path)
{
    if (auto *error = std::get_if<QString>(&loaded))
        return *error;
    replace(std::get<RunHistory>(std::move(loaded)), path);
    return {};
}

QString TuningDocument::appendRun(const QString &path, int number) const
{
    const RunRecord *record = history_.find(number);
    if (!record)
        return QStringLiteral("no run %1").arg(number);
    return appendRunToSession(path, record->run, history_.servoRateHz());
}

} // namespace velmor
