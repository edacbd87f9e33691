#include "session/tuning_document.h"

#include "session/session_file.h"

#include <algorithm>

namespace velmor {

TuningDocument::TuningDocument(QObject *parent) : QObject(parent) {}

template <class F> void TuningDocument::resetting(F &&change)
{
    emit aboutToReset();
    change();
    emit reset();
    emit changed();
}

void TuningDocument::setModified(bool modified)
{
    // An empty document without a file has nothing to lose.
    if (modified && history_.size() == 0 && filePath_.isEmpty())
        modified = false;
    if (modified == modified_)
        return;
    modified_ = modified;
    emit modifiedChanged(modified_);
}

int TuningDocument::addRun(StepRun run)
{
    const int number = history_.add(std::move(run));
    if (number == 0)
        return 0;
    emit runAdded(number);
    emit changed();
    setModified(true);
    return number;
}

QList<RunRecord> TuningDocument::removeRuns(const QList<int> &numbers)
{
    QList<RunRecord> removed;
    for (const RunRecord &record : history_.runs())
        if (numbers.contains(record.number))
            removed << record;
    if (removed.isEmpty())
        return removed;
    resetting([&] {
        for (const RunRecord &record : removed)
            history_.remove(record.number);
    });
    setModified(true);
    return removed;
}

void TuningDocument::restoreRuns(const QList<RunRecord> &records, std::optional<int> baseline)
{
    if (records.isEmpty())
        return;
    resetting([&] {
        QList<RunRecord> all = history_.runs();
        for (const RunRecord &record : records)
            if (!history_.find(record.number))
                all << record;
        std::stable_sort(all.begin(), all.end(),
                         [](const RunRecord &a, const RunRecord &b) { return a.number < b.number; });
        RunHistory rebuilt = history_;
        rebuilt.clear();
        for (RunRecord &record : all)
            rebuilt.addRecord(std::move(record));
        rebuilt.setBaseline(baseline ? baseline : history_.baseline());
        history_ = std::move(rebuilt);
    });
    setModified(true);
}

void TuningDocument::clear()
{
    if (history_.size() == 0)
        return;
    resetting([&] { history_.clear(); });
    setModified(true);
}

void TuningDocument::setBaseline(std::optional<int> number)
{
    if (number == history_.baseline())
        return;
    resetting([&] { history_.setBaseline(number); });
    setModified(true);
}

void TuningDocument::setServoRateHz(double hz)
{
    const double before = history_.servoRateHz();
    history_.setServoRateHz(hz);
    if (history_.servoRateHz() == before)
        return;
    const double after = history_.servoRateHz();
    history_.setServoRateHz(before);
    resetting([&] { history_.setServoRateHz(after); });
    setModified(true);
}

int TuningDocument::highestNumber() const
{
    int highest = 0;
    for (const RunRecord &record : history_.runs())
        highest = std::max(highest, record.number);
    return highest;
}

void TuningDocument::replace(RunHistory history, const QString &filePath)
{
    resetting([&] { history_ = std::move(history); });
    knownUpTo_ = filePath.isEmpty() ? 0 : highestNumber();
    if (filePath != filePath_) {
        filePath_ = filePath;
        emit filePathChanged(filePath_);
    }
    setModified(false);
}

void TuningDocument::adoptUnsaved(RunHistory history)
{
    replace(std::move(history), QString());
    setModified(true);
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
        knownUpTo_ = merged.knownUpTo;
        resetting([&] { history_ = std::move(merged.history); });
        setModified(false);
        return {};
    }
    const QString error = saveSession(path, history_);
    if (!error.isEmpty())
        return error;
    knownUpTo_ = highestNumber();
    if (path != filePath_) {
        filePath_ = path;
        emit filePathChanged(filePath_);
    }
    setModified(false);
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
