#include "session/step_run.h"

#include "serial/convert.h"

#include <cmath>

namespace velmor {

namespace {

const char *const EndNames[] = {"END", "deadline", "port lost", "window closed"};

double paramNumber(const ServoParams &params, SettingKey key, double fallback)
{
    const auto number = parseDecimal(trimControl(params.value(key).toStdString()));
    return number ? number->value : fallback;
}

} // namespace

QString runEndName(RunEnd end)
{
    return QLatin1String(EndNames[int(end)]);
}

std::optional<RunEnd> runEndByName(const QString &name)
{
    for (int k = 0; k < 4; ++k)
        if (name == QLatin1String(EndNames[k]))
            return RunEnd(k);
    return std::nullopt;
}

double chartX(const StepRun &run, size_t k, bool output)
{
    const bool both = !run.error.empty() && !run.output.empty();
    return both ? double(2 * k + (output ? 1 : 0)) : double(k);
}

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
    r.deadband = std::abs(paramNumber(run.params, SettingKey::Deadband, 0));
    r.maxOutput = paramLimit(run.params.value(SettingKey::MaxOutput), unknown);
    r.maxFault = paramLimit(run.params.value(SettingKey::MaxFault), unknown);
    r.endedEarly = run.ended != RunEnd::End;
    return r;
}

StepMetrics computeStepMetrics(const StepRun &run)
{
    // On the run's own samples: a long run copied as doubles would take twice its memory.
    return computeStepMetrics(stepSamples(run), 0);
}

QJsonValue jsonNumber(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

QJsonValue jsonMetric(double value)
{
    // Ten significant digits say all a metric can; more only shows binary noise
    // (0.9480000000000001).
    return std::isfinite(value) ? QJsonValue(QString::number(value, 'g', 10).toDouble())
                                : QJsonValue(QJsonValue::Null);
}

QList<QPair<QString, double>> namedMetrics(const StepMetrics &m, double servoRateHz)
{
    // Metrics are kept in servo cycles; seconds come from the servo rate. Metrics computed
    // with a cycle period already hold their integrals in seconds.
    double seconds = std::isfinite(servoRateHz) && servoRateHz > 0 ? 1.0 / servoRateHz : 0;
    double integralScale = seconds;
    if (m.cycleSeconds > 0) {
        seconds = m.cycleSeconds;
        integralScale = 1;
    }
    const double oneTime = integralScale > 0 ? integralScale : 1;
    const double twoTimes = oneTime * oneTime;
    const StepInfo &s = m.byLastSample;
    QList<QPair<QString, double>> list = {
        {QStringLiteral("rise_time"), s.riseTime},
        {QStringLiteral("settling_time"), s.settlingTime},
        {QStringLiteral("overshoot_pct"), s.overshootPct},
        {QStringLiteral("undershoot_pct"), s.undershootPct},
        {QStringLiteral("peak"), s.peak},
        {QStringLiteral("peak_time"), s.peakTime},
        {QStringLiteral("settling_min"), s.settlingMin},
        {QStringLiteral("settling_max"), s.settlingMax},
        {QStringLiteral("steady_state_error"), m.steadyStateError},
        {QStringLiteral("iae"), m.iae * oneTime},
        {QStringLiteral("ise"), m.ise * oneTime},
        {QStringLiteral("itae"), m.itae * twoTimes},
        {QStringLiteral("itae_deadband"), m.itaeDeadband * twoTimes},
        {QStringLiteral("tail_rms"), m.tailRms},
        {QStringLiteral("clamp_share"), m.clampShare},
        {QStringLiteral("settling_time_deadband"), s.settlingTimeDeadband},
    };
    if (seconds > 0) {
        list.append({QStringLiteral("rise_time_s"), s.riseTime * seconds});
        list.append({QStringLiteral("settling_time_s"), s.settlingTime * seconds});
        list.append({QStringLiteral("peak_time_s"), s.peakTime * seconds});
        list.append({QStringLiteral("settling_time_deadband_s"), s.settlingTimeDeadband * seconds});
    }
    return list;
}

QJsonObject namedMetricsJson(const StepMetrics &metrics, double servoRateHz)
{
    QJsonObject json;
    for (const auto &[name, value] : namedMetrics(metrics, servoRateHz))
        json.insert(name, jsonMetric(value));
    return json;
}

QJsonObject stepInfoJson(const StepInfo &s)
{
    QJsonObject json;
    json.insert(QStringLiteral("rise_time"), jsonMetric(s.riseTime));
    json.insert(QStringLiteral("settling_time"), jsonMetric(s.settlingTime));
    json.insert(QStringLiteral("overshoot_pct"), jsonMetric(s.overshootPct));
    json.insert(QStringLiteral("undershoot_pct"), jsonMetric(s.undershootPct));
    json.insert(QStringLiteral("peak"), jsonMetric(s.peak));
    json.insert(QStringLiteral("peak_time"), jsonMetric(s.peakTime));
    json.insert(QStringLiteral("settling_min"), jsonMetric(s.settlingMin));
    json.insert(QStringLiteral("settling_max"), jsonMetric(s.settlingMax));
    return json;
}

} // namespace velmor
