/*
 * Keeps a session's runs under numbers that are not handed out twice, and judges whether one set
 * of repeats differs from another. New runs and loaded records both enter through addRecord, which
 * guards the numbering, and the baseline is held as a number that must belong to a kept run. For a
 * comparison, sameGainsRuns picks the repeats, and compareWithinNoise reduces each side's figures
 * to a range.
 */
#include "session/run_history.h"

#include "session/gain_vocabulary.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmor {

int RunHistory::add(StepRun run)
{
    // One more would overflow the int; 0 can mean failure because run numbers start at 1.
    if (lastNumber_ == std::numeric_limits<int>::max())
        return 0;
    RunRecord record;
    record.number = lastNumber_ + 1;
    // Computed before the next line moves the run away.
    record.metrics = computeStepMetrics(run);
    record.run = std::move(run);
    addRecord(std::move(record));
    return lastNumber_;
}

void RunHistory::addRecord(RunRecord record)
{
    // Numbers normally only grow, so the search for a reused one is rarely needed.
    if (record.number < 1 || (record.number <= lastNumber_ && find(record.number)))
        return;
    // Taking the maximum lets records load in any order: after 7 and then 3, the next run is 8.
    // Removing or clearing runs does not lower it.
    lastNumber_ = std::max(lastNumber_, record.number);
    runs_.append(std::move(record));
}

bool RunHistory::remove(int number)
{
    const auto it = std::find_if(runs_.begin(), runs_.end(),
                                 [number](const RunRecord &r) { return r.number == number; });
    if (it == runs_.end())
        return false;
    runs_.erase(it);
    if (baseline_ == number)
        baseline_.reset();
    return true;
}

void RunHistory::clear()
{
    runs_.clear();
    baseline_.reset();
}

// The pointer refers into the list itself, so use it before runs are next added or removed.
const RunRecord *RunHistory::find(int number) const
{
    for (const RunRecord &r : runs_)
        if (r.number == number)
            return &r;
    return nullptr;
}

void RunHistory::setBaseline(std::optional<int> number)
{
    baseline_ = number && find(*number) ? number : std::nullopt;
}

void RunHistory::setServoRateHz(double hz)
{
    servoRateHz_ = servoRateKnown(hz) ? hz : 0;
}

int RunHistory::nextRepeatGroup() const
{
    int highest = 0;
    // Only runs still held count, so a group number can come back once its runs are removed.
    // Groups 0 and 2 give 3, and an empty history gives 1.
    for (const RunRecord &r : runs_)
        highest = std::max(highest, r.run.repeatGroup);
    return highest == std::numeric_limits<int>::max() ? highest : highest + 1;
}

ValueSpread valueSpread(QList<double> values)
{
    values.removeIf([](double v) { return !std::isfinite(v); });
    ValueSpread s;
    if (values.isEmpty())
        return s;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    s.count = int(n);
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

QList<const RunRecord *> sameGainsRuns(const RunHistory &history, const RunRecord &record)
{
    QList<const RunRecord *> same;
    for (const RunRecord &r : history.runs()) {
        // Steps of 500 and -500 count as the same test. The 64-bit absolute value also holds the
        // magnitude of the lowest 32-bit step.
        if (!r.metrics.valid || r.run.prediv != record.run.prediv ||
            std::llabs(r.run.step) != std::llabs(record.run.step))
            continue;
        bool equal = true;
        for (int k = 0; k < ParamCount && equal; ++k)
            equal = sameParamText(SettingKey(k), r.run.params.value(SettingKey(k)),
                              record.run.params.value(SettingKey(k)));
        if (equal)
            same << &r;
    }
    return same;
}

NoiseVerdict compareWithinNoise(const QList<double> &runs, const QList<double> &baseline)
{
    const ValueSpread a = valueSpread(runs);
    const ValueSpread b = valueSpread(baseline);
    if (a.count == 0 || b.count == 0)
        return NoiseVerdict::None;
    // A lone run has no spread of its own: against repeats it falls outside their range
    // about half the time with nothing changed.
    if (a.count < 2 || b.count < 2)
        return NoiseVerdict::NeedsRepeat;
    // Lower is better, so the worst run here must beat the baseline's best. Runs 1 and 2 against 3
    // and 4 are Better; 1 and 3 against 3 and 4 touch at 3 and stay WithinNoise.
    if (a.max < b.min)
        return NoiseVerdict::Better;
    if (a.min > b.max)
        return NoiseVerdict::Worse;
    return NoiseVerdict::WithinNoise;
}

} // namespace velmor
