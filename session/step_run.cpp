/*
 * Gives a recorded step test the views the rest of the program needs: samples with limits for the
 * analysis, and names and values for its metrics. stepSamples reads the limits out of the
 * parameter texts, and both stepResponse and computeStepMetrics build on it, so they work from the
 * same limits. Metrics computed here stay in servo cycles; metricValue converts to seconds when a
 * value is asked for. The name tables are indexed by enum value, so they must change together with
 * the enums in the header.
 */
#include "session/step_run.h"

#include "serial/convert.h"

#include <cmath>
#include <iterator>
#include <utility>

namespace velmor {

namespace {

// Indexed by RunEnd's value, so the order must match the enum. runEndName and runEndByName share
// the table: two swapped entries would still convert back and forth without a mismatch while
// showing the wrong reason.
const char *const EndNames[] = {"END", "deadline", "port lost", "window closed"};

double paramNumber(const ServoParams &params, SettingKey key, double fallback)
{
    // The boxes hold free text, so a value that does not parse as a number gives the fallback
    // instead of an error.
    const auto number = parseDecimal(trimControl(params.value(key).toStdString()));
    return number ? number->value : fallback;
}

} // namespace

QString runEndName(RunEnd end)
{
    // There is no range check: end must be one of the four enumerators.
    return QLatin1String(EndNames[int(end)]);
}

std::optional<RunEnd> runEndByName(const QString &name)
{
    // The match is exact, including case, and an unknown name gives nullopt, so the caller chooses
    // what to do with it. The bound 4 is the length of EndNames and must grow with it.
    for (int k = 0; k < 4; ++k)
        if (name == QLatin1String(EndNames[k]))
            return RunEnd(k);
    return std::nullopt;
}

// Makes a copy that owns its samples and can outlive the run, with the errors widened from int32_t
// to double. The limits are taken from stepSamples, so the two forms cannot disagree about them.
StepResponse stepResponse(const StepRun &run)
{
    const StepSamples view = stepSamples(run);
    StepResponse r;
    r.step = run.step;
    r.prediv = run.prediv;
    r.error.assign(run.error.begin(), run.error.end());
    r.output = run.output;
    r.deadband = view.deadband;
    r.maxOutput = view.maxOutput;
    r.maxFault = view.maxFault;
    r.endedEarly = view.endedEarly;
    return r;
}

// Copies no samples: the pointers lead into the run's own vectors, so changing or destroying the
// run invalidates the result. The two counts are passed separately because a run may hold more
// error samples than output samples, or the reverse.
StepSamples stepSamples(const StepRun &run)
{
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    StepSamples r;
    r.step = run.step;
    r.prediv = run.prediv;
    r.error = run.error.data();
    r.errorCount = run.error.size();
    r.output = run.output.data();
    r.outputCount = run.output.size();
    // The sign is dropped, so "-3" counts as a deadband of 3; a missing or unreadable text gives
    // 0, which means no deadband.
    r.deadband = std::abs(paramNumber(run.params, SettingKey::Deadband, 0));
    r.maxOutput = paramLimit(run.params.value(SettingKey::MaxOutput), unknown);
    r.maxFault = paramLimit(run.params.value(SettingKey::MaxFault), unknown);
    // Every end other than the controller's END counts as early: deadline, lost port and closed
    // window alike.
    r.endedEarly = run.ended != RunEnd::End;
    return r;
}

// The result carries no servo rate, so the rate can become known or change later without computing
// the metrics again.
StepMetrics computeStepMetrics(const StepRun &run)
{
    // On the run's own samples: a long run copied as doubles would take twice its memory.
    return computeStepMetrics(stepSamples(run), 0);
}

namespace {

// Listed in the order of Metric. These names are also stored in files, so renaming an entry
// changes what is written.
const char *const MetricNames[] = {"rise_time",
                                   "settling_time",
                                   "overshoot_pct",
                                   "undershoot_pct",
                                   "peak",
                                   "peak_time",
                                   "settling_min",
                                   "settling_max",
                                   "steady_state_error",
                                   "iae",
                                   "ise",
                                   "itae",
                                   "itae_deadband",
                                   "tail_rms",
                                   "clamp_share",
                                   "settling_time_deadband",
                                   "overshoot_vs_command_pct",
                                   "itae_moving",
                                   "settling_time_hunt",
                                   "tail_spread",
                                   "limit_cycle_amplitude",
                                   "limit_cycle_period",
                                   "limit_cycle_hz",
                                   "rise_time_s",
                                   "settling_time_s",
                                   "peak_time_s",
                                   "settling_time_deadband_s"};
// Catches a metric added without a name, or the reverse, but not two names in the wrong order.
static_assert(std::size(MetricNames) == size_t(Metric::Count));

// The figures a StepInfo holds, under the names of the byLastSample metrics.
const std::pair<Metric, double StepInfo::*> InfoFigures[] = {
    {Metric::RiseTime, &StepInfo::riseTime},
    {Metric::SettlingTime, &StepInfo::settlingTime},
    {Metric::OvershootPct, &StepInfo::overshootPct},
    {Metric::UndershootPct, &StepInfo::undershootPct},
    {Metric::Peak, &StepInfo::peak},
    {Metric::PeakTime, &StepInfo::peakTime},
    {Metric::SettlingMin, &StepInfo::settlingMin},
    {Metric::SettlingMax, &StepInfo::settlingMax},
};

} // namespace

QString metricName(Metric metric)
{
    // Count and values outside the enum give an empty name instead of reading past the table.
    const int k = int(metric);
    return k >= 0 && k < int(Metric::Count) ? QLatin1String(MetricNames[k]) : QString();
}

QString metricNoiseRule()
{
    return noiseRuleText();
}

// limit_cycle_hz belongs here without an "_s" in its name, because a frequency in hertz also needs
// the length of a cycle.
bool isSecondsMetric(Metric metric)
{
    return metric == Metric::RiseTimeS || metric == Metric::SettlingTimeS ||
           metric == Metric::PeakTimeS || metric == Metric::SettlingTimeDeadbandS ||
           metric == Metric::LimitCycleHz;
}

double metricValue(const StepMetrics &m, Metric metric, double servoRateHz)
{
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    // Metrics are kept in servo cycles; seconds come from the servo rate. Metrics computed
    // with a cycle period already hold their integrals in seconds.
    const bool computedInSeconds = m.cycleSeconds > 0;
    // For metrics computed with a cycle period the helpers get rate 0, since converting integrals
    // already in seconds by servoRateHz would scale them twice.
    const double integralHz = computedInSeconds ? 0 : servoRateHz;
    // Length of one servo cycle. At 2000 Hz it is 0.0005 s, so a rise time of 40 cycles reads 0.02
    // s. The metrics' own period wins over servoRateHz, and with neither the NaN carries through
    // each product below.
    const double seconds = computedInSeconds              ? m.cycleSeconds
                           : servoRateKnown(servoRateHz) ? 1.0 / servoRateHz
                                                         : unknown;
    const StepInfo &s = m.byLastSample;
    switch (metric) {
    case Metric::RiseTime:
        return s.riseTime;
    case Metric::SettlingTime:
        return s.settlingTime;
    case Metric::OvershootPct:
        return s.overshootPct;
    case Metric::UndershootPct:
        return s.undershootPct;
    case Metric::Peak:
        return s.peak;
    case Metric::PeakTime:
        return s.peakTime;
    case Metric::SettlingMin:
        return s.settlingMin;
    case Metric::SettlingMax:
        return s.settlingMax;
    case Metric::SteadyStateError:
        return m.steadyStateError;
    case Metric::Iae:
        return integralInSeconds(m.iae, integralHz);
    case Metric::Ise:
        return integralInSeconds(m.ise, integralHz);
    case Metric::Itae:
        return itaeInSeconds(m.itae, integralHz);
    case Metric::ItaeDeadband:
        return itaeInSeconds(m.itaeDeadband, integralHz);
    case Metric::TailRms:
        return m.tailRms;
    case Metric::ClampShare:
        return m.clampShare;
    case Metric::SettlingTimeDeadband:
        return s.settlingTimeDeadband;
    // Read from byCommand, while the other step figures come from byLastSample through s.
    case Metric::OvershootVsCommandPct:
        return m.byCommand.overshootPct;
    case Metric::RiseTimeS:
        return s.riseTime * seconds;
    case Metric::SettlingTimeS:
        return s.settlingTime * seconds;
    case Metric::PeakTimeS:
        return s.peakTime * seconds;
    case Metric::SettlingTimeDeadbandS:
        return s.settlingTimeDeadband * seconds;
    case Metric::ItaeMoving:
        return itaeInSeconds(m.itaeMoving, integralHz);
    case Metric::SettlingTimeHunt:
        return m.settlingTimeHunt;
    case Metric::TailSpread:
        return m.noise.tailSpread;
    case Metric::LimitCycleAmplitude:
        // Measured and none found: 0, so that a repeat's median counts the runs without one.
        return !m.valid || std::isnan(m.noise.tailSpread) ? unknown
               : m.noise.limitCycle                      ? m.noise.limitCycleAmplitude
                                                         : 0.0;
    // Without a limit cycle the period is NaN, unlike the amplitude, since 0 cycles would not be a
    // meaningful period.
    case Metric::LimitCyclePeriod:
        return m.noise.limitCycle ? m.noise.limitCyclePeriod : unknown;
    // A period of 50 cycles at 2000 Hz lasts 0.025 s, which gives 40 Hz. The test for a positive
    // period keeps a zero out of the division, and an unknown cycle length makes the result NaN.
    case Metric::LimitCycleHz:
        return m.noise.limitCycle && m.noise.limitCyclePeriod > 0
                   ? 1.0 / (m.noise.limitCyclePeriod * seconds)
                   : unknown;
    // Listed so that the switch names every enumerator without a default, which lets a compiler
    // warn about a metric added but not handled. Count itself falls through to NaN.
    case Metric::Count:
        break;
    }
    return unknown;
}

QList<QPair<QString, double>> namedMetrics(const StepMetrics &m, double servoRateHz)
{
    // The same condition under which metricValue knows the cycle length. Without it the five
    // metrics that need seconds are left out, so 22 of the 27 are listed; those that remain can
    // still be NaN.
    const bool seconds = m.cycleSeconds > 0 || servoRateKnown(servoRateHz);
    QList<QPair<QString, double>> list;
    for (int k = 0; k < int(Metric::Count); ++k) {
        const auto metric = Metric(k);
        if (seconds || !isSecondsMetric(metric))
            list.append({metricName(metric), metricValue(m, metric, servoRateHz)});
    }
    return list;
}

// Works for either StepInfo of a run, against the last sample or the command, and uses the same
// names for both, so the caller has to keep the two lists apart. The deadband settling time is not
// in InfoFigures and so does not appear.
QList<QPair<QString, double>> namedStepInfo(const StepInfo &info)
{
    QList<QPair<QString, double>> list;
    for (const auto &[metric, field] : InfoFigures)
        list.append({metricName(metric), info.*field});
    return list;
}

} // namespace velmor
