/*
 * Presents one step run either as a JSON object or as indented text lines. Both forms take metrics
 * that are already computed and pass the servo rate on to the metric helpers.
 */
#include "cli/run_report.h"

#include "cli/listing.h"
#include "cli/output.h"
#include "session/metrics_json.h"

#include <QTextStream>
#include <cmath>

namespace velmor::cli {

QJsonObject runJson(const StepRun &run, const StepMetrics &m, double servoRateHz)
{
    // Numbers go in unrounded; printJson() rounds the whole tree. QJsonObject sorts its keys, so
    // the order of these inserts does not show.
    QJsonObject json;
    json.insert(QStringLiteral("step"), run.step);
    json.insert(QStringLiteral("prediv"), run.prediv);
    json.insert(QStringLiteral("samples"), m.samples);
    json.insert(QStringLiteral("ended"), runEndName(run.ended));
    json.insert(QStringLiteral("parameters"), listedJson(run.params));
    json.insert(QStringLiteral("metrics"), namedMetricsJson(m, servoRateHz));
    json.insert(QStringLiteral("metrics_vs_command"), stepInfoJson(m.byCommand));
    json.insert(QStringLiteral("fault"), m.fault);
    json.insert(QStringLiteral("cut_short"), m.cutShort);
    return json;
}

void printMetrics(QTextStream &out, const StepMetrics &metrics, double servoRateHz,
                  const char *indent)
{
    // Only NaN counts as "no value"; an infinity goes through numberText().
    for (const auto &[name, value] : namedMetrics(metrics, servoRateHz))
        out << indent << name << ' '
            << (std::isnan(value) ? QStringLiteral("-") : numberText(value)) << '\n';
}

} // namespace velmor::cli
