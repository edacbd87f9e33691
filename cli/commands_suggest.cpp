#include "cli/cli.h"
#include "cli/command.h"
#include "cli/output.h"

#include "session/run_suggestion.h"
#include "session/session_file.h"
#include "session/suggest_json.h"

#include <QTextStream>
#include <cmath>

namespace velmor::cli {

namespace {

QString cellText(double v)
{
    if (std::isnan(v))
        return QStringLiteral("-");
    // Four digits are what a model's prediction is good for.
    return std::isinf(v) ? numberText(v) : QString::number(v, 'g', 4);
}

} // namespace

void printSuggestion(QTextStream &out, const GainSuggestion &s)
{
    const LawCheck &law = s.law;
    out << "law check: "
        << (!law.checked ? QStringLiteral("not checked (%1)").arg(law.reason)
            : law.finding.isEmpty() ? QStringLiteral("gains applied as written")
                                    : QString(law.finding).replace(QLatin1Char('\n'),
                                                                   QStringLiteral("; ")))
        << '\n';
    const DriveModel &m = s.identification.model;
    out << "model: k " << cellText(m.k) << ", tau_cycles " << cellText(m.tauCycles)
        << ", delay_cycles " << m.delayCycles << ", friction " << cellText(m.friction)
        << ", fit_pct " << cellText(s.identification.fitPct) << '\n';

    // The predicted metrics under the names step prints.
    const Metric predicted[] = {Metric::OvershootPct, Metric::RiseTime,
                                Metric::SettlingTimeDeadband, Metric::ItaeDeadband};
    QStringList header = {QStringLiteral("name")};
    for (int k = 0; k < GainCount; ++k)
        header << gainJsonName(k);
    for (Metric metric : predicted)
        header << metricName(metric);
    for (const auto &[name, value] : namedMargins(LoopMargins()))
        header << name;
    header << QStringLiteral("meets_goals");
    QList<QStringList> rows = {header};
    for (const Suggestion &c : s.suggestions) {
        QStringList row = {c.name};
        for (const QString &text : gainTexts(c.gains, GainDigits::Controller))
            row << text;
        for (Metric metric : predicted)
            row << cellText(metricValue(c.predicted, metric));
        for (const auto &[name, value] : namedMargins(c.margins))
            row << cellText(value);
        row << (c.meetsGoals ? QStringLiteral("yes") : QStringLiteral("no"));
        rows << row;
    }
    QList<int> widths(header.size(), 0);
    for (const QStringList &row : rows)
        for (int k = 0; k < row.size(); ++k)
            widths[k] = std::max(widths[k], int(row[k].size()));
    for (const QStringList &row : rows) {
        QString line;
        for (int k = 0; k < row.size(); ++k)
            line += k + 1 == row.size() ? row[k] : row[k].leftJustified(widths[k] + 2);
        out << line << '\n';
    }
}

int suggestCommand(const Context &ctx)
{
    const QString path = ctx.value("from");
    auto loaded = loadSession(path);
    if (const QString *message = std::get_if<QString>(&loaded))
        return ctx.fail(ExitError, *message);
    const RunHistory history = std::get<RunHistory>(std::move(loaded));
    const int number = ctx.intValue("run");
    const RunRecord *record = history.find(number);
    if (!record)
        return ctx.fail(ExitError, QStringLiteral("%1 has no run %2").arg(path).arg(number));

    const GainSuggestion s = suggestForRun(record->run);
    if (ctx.isSet("json"))
        printJson(ctx.out, suggestionJson(s));
    else if (s.ok)
        printSuggestion(ctx.out, s);
    ctx.out.flush();
    if (!s.ok)
        return ctx.fail(ExitFailed, QStringLiteral("no suggestion for run %1: %2")
                                        .arg(number)
                                        .arg(s.reason));
    return ExitOk;
}

} // namespace velmor::cli
