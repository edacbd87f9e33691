#include "session/run_history.h"

#include "serial/convert.h"

#include <algorithm>
#include <limits>
#include <cmath>

namespace velmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const QString Missing = QStringLiteral("\u2013");


const char *const GainNames[] = {"P", "I", "D", "FF0", "FF1"};

bool usableRate(double hz)
{
    return std::isfinite(hz) && hz > 0;
}

// Metrics that are not valid have no values, whatever the fields hold.
double metric(const RunRecord &record, double StepMetrics::*field)
{
    return record.metrics.valid ? record.metrics.*field : kNaN;
}

double infoMetric(const RunRecord &record, double StepInfo::*field)
{
    return record.metrics.valid ? record.metrics.byLastSample.*field : kNaN;
}

double timeInRowUnits(double cycles, double hz)
{
    return usableRate(hz) ? cycles * 1000.0 / hz : cycles;
}

// The integral was taken with dt and t in cycles: seconds scale each by 1/hz.
double itaeInRowUnits(double itaeCycles, double hz)
{
    return usableRate(hz) ? itaeCycles / (hz * hz) : itaeCycles;
}

bool isZeroText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c == QLatin1Char('0') || c == QLatin1Char('.'); });
}

// A value that rounds to zero is shown without a sign, never as "-0.0".
QString fixed(double v, int decimals)
{
    QString text = QString::number(v, 'f', decimals);
    if (text.startsWith(QLatin1Char('-')) && isZeroText(text.mid(1)))
        text.remove(0, 1);
    return text;
}

QString oneDecimal(double v)
{
    return std::isnan(v) ? Missing : fixed(v, 1);
}

QString compact(double v)
{
    return std::isnan(v) ? Missing : QString::number(v, 'g', 4);
}

// A time already in row units: whole cycles, or ms with one decimal.
QString timeText(double rowTime, double hz)
{
    if (std::isnan(rowTime))
        return Missing;
    return usableRate(hz) ? fixed(rowTime, 1) : QString::number(qlonglong(std::llround(rowTime)));
}

// Differences carry their sign; one that rounds to zero has none.
QString signedText(const QString &text)
{
    if (text == Missing || text.startsWith(QLatin1Char('-')) || isZeroText(text))
        return text;
    return QLatin1Char('+') + text;
}

// Gains as numbers in their shortest form ("1" for "1.00000"): the table is narrow.
QString gainText(const QString &text)
{
    if (text.isEmpty())
        return Missing;
    const auto number = parseDecimal(trimControl(text.toStdString()));
    return number ? QString::number(number->value, 'g', 7) : text;
}

bool sameGain(const QString &a, const QString &b)
{
    const auto x = parseDecimal(trimControl(a.toStdString()));
    const auto y = parseDecimal(trimControl(b.toStdString()));
    if (x && y)
        return x->value == y->value;
    return a == b;
}

} // namespace

int RunHistory::add(StepRun run)
{
    if (lastNumber_ == std::numeric_limits<int>::max())
        return 0;
    RunRecord record;
    record.number = lastNumber_ + 1;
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
    servoRateHz_ = usableRate(hz) ? hz : 0;
}

QString runColumnTitle(RunColumn column, double servoRateHz)
{
    const QString unit = usableRate(servoRateHz) ? QStringLiteral("ms") : QStringLiteral("cycles");
    switch (column) {
    case RunColumn::Number:
        return QStringLiteral("Run");
    case RunColumn::Time:
        return QStringLiteral("Time");
    case RunColumn::Step:
        return QStringLiteral("Step");
    case RunColumn::Prediv:
        return QStringLiteral("Prediv");
    case RunColumn::P:
    case RunColumn::I:
    case RunColumn::D:
    case RunColumn::FF0:
    case RunColumn::FF1:
        return QLatin1String(GainNames[int(column) - int(RunColumn::P)]);
    case RunColumn::Overshoot:
        return QStringLiteral("Overshoot (%)");
    case RunColumn::Rise:
        return QStringLiteral("Rise (%1)").arg(unit);
    case RunColumn::Settling:
        return QStringLiteral("Settling (%1)").arg(unit);
    case RunColumn::SteadyStateError:
        return QStringLiteral("SSE (counts)");
    case RunColumn::ItaeDeadband:
        return QStringLiteral("ITAE (deadband)");
    case RunColumn::Mark:
        return QStringLiteral("Mark");
    case RunColumn::DeltaOvershoot:
        return QStringLiteral("\u0394 Overshoot (%)");
    case RunColumn::DeltaSettling:
        return QStringLiteral("\u0394 Settling (%1)").arg(unit);
    case RunColumn::DeltaItae:
        return QStringLiteral("\u0394 ITAE");
    case RunColumn::Count:
        break;
    }
    return QString();
}

QString runCell(const RunRecord &record, RunColumn column, double servoRateHz,
                const RunRecord *baseline)
{
    const StepRun &run = record.run;
    switch (column) {
    case RunColumn::Number:
        return QString::number(record.number);
    case RunColumn::Time:
        return run.startedAt.isValid() ? run.startedAt.toLocalTime().toString(u"HH:mm:ss")
                                       : Missing;
    case RunColumn::Step:
        return QString::number(run.step);
    case RunColumn::Prediv:
        return QString::number(run.prediv);
    case RunColumn::P:
    case RunColumn::I:
    case RunColumn::D:
    case RunColumn::FF0:
    case RunColumn::FF1:
        return gainText(run.params.value(GainKeys[int(column) - int(RunColumn::P)]));
    case RunColumn::Overshoot:
        return oneDecimal(infoMetric(record, &StepInfo::overshootPct));
    case RunColumn::Rise:
        return timeText(timeInRowUnits(infoMetric(record, &StepInfo::riseTime), servoRateHz),
                        servoRateHz);
    case RunColumn::Settling:
        return timeText(timeInRowUnits(infoMetric(record, &StepInfo::settlingTimeDeadband), servoRateHz),
                        servoRateHz);
    case RunColumn::SteadyStateError:
        return oneDecimal(metric(record, &StepMetrics::steadyStateError));
    case RunColumn::ItaeDeadband:
        return compact(itaeInRowUnits(metric(record, &StepMetrics::itaeDeadband), servoRateHz));
    case RunColumn::Mark: {
        QStringList marks;
        if (!run.paramsWritten)
            marks << QStringLiteral("not written");
        if (run.boxParams)
            marks << QStringLiteral("boxes differ");
        if (record.metrics.fault)
            marks << QStringLiteral("fault");
        if (run.ended != RunEnd::End)
            marks << runEndName(run.ended);
        return marks.join(QStringLiteral(", "));
    }
    case RunColumn::DeltaOvershoot:
    case RunColumn::DeltaSettling:
    case RunColumn::DeltaItae: {
        if (!baseline || baseline->number == record.number)
            return QString();
        const BaselineDelta delta = baselineDelta(record, *baseline, servoRateHz);
        if (column == RunColumn::DeltaOvershoot)
            return signedText(oneDecimal(delta.overshootPct));
        if (column == RunColumn::DeltaItae)
            return signedText(compact(delta.itae));
        return signedText(timeText(delta.settling, servoRateHz));
    }
    case RunColumn::Count:
        break;
    }
    return QString();
}

BaselineDelta baselineDelta(const RunRecord &record, const RunRecord &baseline, double servoRateHz)
{
    BaselineDelta d;
    d.overshootPct =
        infoMetric(record, &StepInfo::overshootPct) - infoMetric(baseline, &StepInfo::overshootPct);
    d.settling = timeInRowUnits(infoMetric(record, &StepInfo::settlingTimeDeadband), servoRateHz) -
                 timeInRowUnits(infoMetric(baseline, &StepInfo::settlingTimeDeadband), servoRateHz);
    d.itae = itaeInRowUnits(metric(record, &StepMetrics::itaeDeadband), servoRateHz) -
             itaeInRowUnits(metric(baseline, &StepMetrics::itaeDeadband), servoRateHz);
    return d;
}

QString changedGains(const StepRun &run, const StepRun &reference)
{
    QStringList changes;
    for (int k = 0; k < 5; ++k) {
        const QString &was = reference.params.value(GainKeys[k]);
        const QString &now = run.params.value(GainKeys[k]);
        if (!sameGain(now, was))
            changes << QStringLiteral("%1 %2\u2192%3")
                           .arg(QLatin1String(GainNames[k]), gainText(was), gainText(now));
    }
    return changes.join(QStringLiteral(", "));
}

} // namespace velmor
