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

} // namespace velmor
