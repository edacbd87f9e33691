// Reads one step response from stdin and prints its metrics as JSON on stdout.
//
// Input: a first line "step prediv deadband maxOutput maxFault cycleSeconds endedEarly", then
// one line "e u" per sample; "-" stands for a missing value, so the two counts can differ.
// Numbers use C syntax; "nan" and "inf" are accepted.
// Output: one JSON object; NaN is null, infinities are the strings "inf" and "-inf".

#include "analysis/step_metrics.h"

#include <QByteArray>
#include <QList>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

using namespace velmor;

namespace {

bool toNumber(const QByteArray &text, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok); // C locale whatever the environment says
    return ok;
}

QByteArray json(double v)
{
    if (std::isnan(v))
        return "null";
    if (std::isinf(v))
        return v > 0 ? "\"inf\"" : "\"-inf\"";
    return QByteArray::number(v, 'g', 17);
}

QByteArray json(bool v)
{
    return v ? "true" : "false";
}

QByteArray json(const StepInfo &s)
{
    return "{\"finalValue\": " + json(s.finalValue) + ", \"riseTime\": " + json(s.riseTime) +
           ", \"settlingTime\": " + json(s.settlingTime) +
           ", \"settlingTimeDeadband\": " + json(s.settlingTimeDeadband) +
           ", \"settlingMin\": " + json(s.settlingMin) +
           ", \"settlingMax\": " + json(s.settlingMax) +
           ", \"overshootPct\": " + json(s.overshootPct) +
           ", \"undershootPct\": " + json(s.undershootPct) + ", \"peak\": " + json(s.peak) +
           ", \"peakTime\": " + json(s.peakTime) + "}";
}

int fail(const char *what)
{
    std::fprintf(stderr, "metrics_probe: %s\n", what);
    return 2;
}

} // namespace

int main()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return fail("no header line");
    const QList<QByteArray> head = QByteArray::fromStdString(line).simplified().split(' ');
    double h[7];
    if (head.size() != 7)
        return fail("header needs 7 fields");
    for (int i = 0; i < 7; ++i) {
        if (!toNumber(head[i], h[i]))
            return fail("header field is not a number");
    }
    for (int i = 0; i < 2; ++i) {
        if (!(std::trunc(h[i]) == h[i] && h[i] >= -2147483648.0 && h[i] <= 2147483647.0))
            return fail("step and prediv must be 32-bit integers");
    }
    StepResponse run;
    run.step = int32_t(h[0]);
    run.prediv = int32_t(h[1]);
    run.deadband = h[2];
    run.maxOutput = h[3];
    run.maxFault = h[4];
    run.endedEarly = h[6] != 0;

    while (std::getline(std::cin, line)) {
        const QByteArray text = QByteArray::fromStdString(line).simplified();
        if (text.isEmpty())
            continue;
        const QList<QByteArray> fields = text.split(' ');
        if (fields.size() != 2)
            return fail("sample line needs 2 fields");
        std::vector<double> *columns[2] = {&run.error, &run.output};
        for (int i = 0; i < 2; ++i) {
            if (fields[i] == "-")
                continue;
            double v;
            if (!toNumber(fields[i], v))
                return fail("sample is not a number");
            columns[i]->push_back(v);
        }
    }

    const StepMetrics m = computeStepMetrics(run, h[5]);
    QByteArray reason = m.reason.toUtf8();
    reason.replace('\\', "\\\\").replace('"', "\\\"");
    const QByteArray out =
        "{\"valid\": " + json(m.valid) + ", \"reason\": \"" + reason +
        "\", \"samples\": " + QByteArray::number(m.samples) + ", \"fault\": " + json(m.fault) +
        ", \"cutShort\": " + json(m.cutShort) + ", \"byLastSample\": " + json(m.byLastSample) +
        ", \"byCommand\": " + json(m.byCommand) +
        ", \"steadyStateError\": " + json(m.steadyStateError) + ", \"iae\": " + json(m.iae) +
        ", \"ise\": " + json(m.ise) + ", \"itae\": " + json(m.itae) +
        ", \"itaeDeadband\": " + json(m.itaeDeadband) + ", \"tailRms\": " + json(m.tailRms) +
        ", \"clampShare\": " + json(m.clampShare) + "}\n";
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}
