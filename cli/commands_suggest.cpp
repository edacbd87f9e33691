/*
 * Prints the gains suggested for a step run, and provides the command that takes such a run from a
 * session file instead of a controller. suggestCommand loads the session, finds the run by its
 * number, passes it to suggestForRun and prints the result as JSON or through printSuggestion. The
 * text goes from the refusal and the findings over the law check and the fitted model to a table
 * of candidates, then to their predicted spread and limits. It ends before the law check when no
 * model was identified.
 */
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
    // NaN means there is no value. Other finite values may turn to exponent form: 0.123456 prints
    // as 0.1235, but 12345.6 as 1.235e+04.
    if (std::isnan(v))
        return QStringLiteral("-");
    // Four digits are what a model's prediction is good for.
    return std::isinf(v) ? numberText(v) : QString::number(v, 'g', 4);
}

// Gives the nominal value with its range: nominal 12.3, lo 10.1 and hi 15 at one decimal read
// "12.3 (10.1-15.0)".
QString bandText(const Band &b, int decimals = 0)
{
    if (std::isnan(b.nominal))
        return QStringLiteral("-");
    // From 10000 up, in either sign, three significant digits replace the fixed notation and
    // decimals no longer counts: 25340 reads 2.53e+04.
    const auto text = [&](double v) {
        return std::abs(v) >= 1e4 ? QString::number(v, 'g', 3) : QString::number(v, 'f', decimals);
    };
    // The test is negated so that a NaN difference, like equal bounds, leaves just the nominal
    // value; lo >= hi would let NaN through to the range.
    if (!(b.hi - b.lo > 0))
        return text(b.nominal);
    return QStringLiteral("%1 (%2-%3)").arg(text(b.nominal), text(b.lo), text(b.hi));
}

QString effectText(const EffectTrial &t)
{
    // Stays empty for an effect without a case below, and the name then stands alone before the
    // fit.
    QString value;
    const DriveModel &m = t.model;
    switch (t.effect) {
    case DriveEffect::LoadTorque:
        value = QStringLiteral(" %1 output units").arg(m.load, 0, 'f', 1);
        break;
    case DriveEffect::Backlash:
        value = QStringLiteral(" %1 counts").arg(m.backlash, 0, 'f', 1);
        break;
    case DriveEffect::Coupling:
        value = QStringLiteral(" %1 rad/cycle, damping %2")
                    .arg(m.couplingRadPerCycle, 0, 'f', 3)
                    .arg(m.couplingDamping, 0, 'f', 3);
        break;
    }
    // The two fits are those without and with the effect, so the end of the text may read "(fit
    // 81.0 -> 92.5 %, kept)".
    return QStringLiteral("%1%2 (fit %3 -> %4 %, %5)")
        .arg(driveEffectName(t.effect), value)
        .arg(t.fitWithoutPct, 0, 'f', 1)
        .arg(t.fitWithPct, 0, 'f', 1)
        .arg(t.kept ? QStringLiteral("kept") : QStringLiteral("not kept"));
}

} // namespace

void printSuggestion(QTextStream &out, const GainSuggestion &s)
{
    if (!s.ok)
        out << "no recommended gains: " << s.reason
            << (s.advice.isEmpty() ? QString() : QStringLiteral("; try: ") + s.advice) << '\n';
    // A refusal says what the run shows, also where that is nothing.
    if (!s.ok && s.findings.empty())
        out << "findings: none (no hunting, ring, standing error, load, clamped or coarse "
               "output)\n";
    for (const Finding &f : s.findings)
        out << "finding: " << findingText(f) << '\n';
    if (!s.tradeOff.isEmpty())
        out << "why: " << s.tradeOff << '\n';
    // The law check, the model and the candidates all rest on an identified model, so without one
    // the refusal, findings and trade-off are the whole output.
    if (!s.identification.ok)
        return;
    const LawCheck &law = s.law;
    // The order of the cases matters: reproduced counts only once checked is set, and a finding
    // only where the outputs were not reproduced. A finding may span several lines, which are
    // joined with "; " to keep this to one. It is copied first because replace changes the string
    // in place and law is const.
    out << "law check: "
        << (!law.checked ? QStringLiteral("not checked (%1)").arg(law.reason)
            : law.reproduced
                ? QStringLiteral("gains applied as written (outputs reproduced at %1 of %2 "
                                 "samples)")
                      .arg(law.samplesReproduced)
                      .arg(law.samplesChecked)
            : law.finding.isEmpty() ? QStringLiteral("gains applied as written")
                                    : QString(law.finding).replace(QLatin1Char('\n'),
                                                                   QStringLiteral("; ")))
        << '\n';
    const DriveModel &m = s.identification.model;
    const ResidualAnalysis &r = s.identification.residuals;
    if (!r.explained) {
        // Its parameters are no figures of the drive: what it leaves instead.
        out << "model: does not explain the run down to its noise (" << r.left
            << "), fit_pct " << cellText(s.identification.fitPct) << '\n';
    } else {
        out << "model: k " << cellText(m.k) << ", tau_cycles " << cellText(m.tauCycles)
            << ", delay_cycles " << m.delayCycles << ", friction " << cellText(m.friction);
        // Load, motor share, backlash and coupling appear only when the model has them, so the
        // keys on this line differ from run to run.
        if (m.load != 0)
            out << ", load " << cellText(m.load);
        if (m.twoMass()) {
            out << ", motor_share " << cellText(m.motorShare);
            if (m.backlash > 0)
                out << ", backlash " << cellText(m.backlash);
            if (m.couplingRadPerCycle > 0)
                out << ", coupling_rad_per_cycle " << cellText(m.couplingRadPerCycle)
                    << ", coupling_damping " << cellText(m.couplingDamping);
        }
        out << ", fit_pct " << cellText(s.identification.fitPct) << ", residual_rms "
            << cellText(r.residualRms) << ", noise_floor " << cellText(r.noiseFloor) << '\n';
        // Trials that were not kept are listed as well, which shows what was tested and how little
        // or much it changed the fit.
        for (const EffectTrial &t : s.identification.effects)
            out << "  effect: " << effectText(t) << '\n';
    }

    // The predicted metrics under the names step prints.
    const Metric predicted[] = {Metric::OvershootPct, Metric::RiseTime,
                                Metric::SettlingTimeDeadband, Metric::ItaeDeadband};
    QStringList header = {QStringLiteral("name")};
    for (int k = 0; k < GainCount; ++k)
        header << gainJsonName(k);
    for (Metric metric : predicted)
        header << metricName(metric);
    // The default LoopMargins serves only for its names; its values are not used. Header and rows
    // must add their cells in the same order, or the columns no longer match their titles.
    for (const auto &[name, value] : namedMargins(LoopMargins()))
        header << name;
    header << QStringLiteral("meets_goals");
    QList<QStringList> rows = {header};
    for (const Suggestion &c : s.suggestions) {
        QStringList row = {suggestionRoleName(c.role)};
        for (const QString &text : gainTexts(c.gains, GainDigits::Controller))
            row << text;
        for (Metric metric : predicted)
            row << cellText(metricValue(c.predicted, metric));
        for (const auto &[name, value] : namedMargins(c.margins))
            row << cellText(value);
        row << (c.meetsGoals ? QStringLiteral("yes") : QStringLiteral("no"));
        rows << row;
    }
    // There is one width per header cell, indexed by the cells of each row, so no row may be
    // longer than the header.
    QList<int> widths(header.size(), 0);
    for (const QStringList &row : rows)
        for (int k = 0; k < row.size(); ++k)
            widths[k] = std::max(widths[k], int(row[k].size()));
    for (const QStringList &row : rows) {
        QString line;
        // Each cell but the last is padded to two more than its column's widest: 9 characters give
        // a column of 11. The last is left as it is, so lines have no trailing blanks.
        for (int k = 0; k < row.size(); ++k)
            line += k + 1 == row.size() ? row[k] : row[k].leftJustified(widths[k] + 2);
        out << line << '\n';
    }
    // The spread over the models that fit about as well, and the limits that hold the gains.
    out << "predicted (nominal, spread over " << s.identification.alike.size() + 1
        << " models that fit about as well):\n";
    // The count printed above is one more than alike holds, for the identified model itself: four
    // alike models read as a spread over 5.
    for (const Suggestion &c : s.suggestions) {
        for (const ScalePrediction &p : c.scales)
            out << "  " << suggestionRoleName(c.role) << " step " << p.step << ": overshoot "
                << bandText(p.overshootPct, 1) << " %, itae_deadband " << bandText(p.itaeDeadband)
                << ", settling " << bandText(p.settlingCycles) << " cycles"
                << (p.fault ? QStringLiteral(", fault") : QString())
                << (p.hunts ? QStringLiteral(", hunts") : QString()) << '\n';
        for (const QString &limit : c.limits)
            out << "  " << suggestionRoleName(c.role) << " limit: " << limit << '\n';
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
    // JSON is printed for a refusal too. As text, a refusal with neither a model nor findings
    // prints nothing here, since the failure message below already gives the reason.
    if (ctx.isSet("json"))
        printJson(ctx.out, suggestionJson(s));
    else if (s.identification.ok || !s.findings.empty())
        printSuggestion(ctx.out, s);
    ctx.out.flush();
    // A refusal ends with ExitFailed, apart from the ExitError of a session that cannot be loaded
    // or a run number it does not have.
    if (!s.ok)
        return ctx.fail(ExitFailed, QStringLiteral("no suggestion for run %1: %2")
                                        .arg(number)
                                        .arg(s.reason));
    return ExitOk;
}

} // namespace velmor::cli
