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

StepResponse stepResponse(const StepRun &run)
{
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    StepResponse r;
    r.step = run.step;
    r.prediv = run.prediv;
    r.error.assign(run.error.begin(), run.error.end());
    r.output = run.output;
    r.deadband = std::abs(paramNumber(run.params, SettingKey::Deadband, 0));
    r.maxOutput = std::abs(paramNumber(run.params, SettingKey::MaxOutput, unknown));
    r.maxFault = std::abs(paramNumber(run.params, SettingKey::MaxFault, unknown));
    r.endedEarly = run.ended != RunEnd::End;
    return r;
}

StepMetrics computeStepMetrics(const StepRun &run, double cycleSeconds)
{
    return computeStepMetrics(stepResponse(run), cycleSeconds);
}

QJsonValue jsonNumber(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

QList<QPair<QString, double>> namedMetrics(const StepMetrics &m)
{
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
        {QStringLiteral("iae"), m.iae},
        {QStringLiteral("ise"), m.ise},
        {QStringLiteral("itae"), m.itae},
        {QStringLiteral("itae_deadband"), m.itaeDeadband},
        {QStringLiteral("tail_rms"), m.tailRms},
        {QStringLiteral("clamp_share"), m.clampShare},
    };
    if (m.cycleSeconds > 0) {
        list.append({QStringLiteral("rise_time_s"), s.riseTime * m.cycleSeconds});
        list.append({QStringLiteral("settling_time_s"), s.settlingTime * m.cycleSeconds});
        list.append({QStringLiteral("peak_time_s"), s.peakTime * m.cycleSeconds});
    }
    return list;
}

QJsonObject namedMetricsJson(const StepMetrics &metrics)
{
    QJsonObject json;
    for (const auto &[name, value] : namedMetrics(metrics))
        json.insert(name, jsonNumber(value));
    return json;
}

QJsonObject stepInfoJson(const StepInfo &s)
{
    QJsonObject json;
    json.insert(QStringLiteral("rise_time"), jsonNumber(s.riseTime));
    json.insert(QStringLiteral("settling_time"), jsonNumber(s.settlingTime));
    json.insert(QStringLiteral("overshoot_pct"), jsonNumber(s.overshootPct));
    json.insert(QStringLiteral("undershoot_pct"), jsonNumber(s.undershootPct));
    json.insert(QStringLiteral("peak"), jsonNumber(s.peak));
    json.insert(QStringLiteral("peak_time"), jsonNumber(s.peakTime));
    json.insert(QStringLiteral("settling_min"), jsonNumber(s.settlingMin));
    json.insert(QStringLiteral("settling_max"), jsonNumber(s.settlingMax));
    return json;
}

} // namespace velmor
