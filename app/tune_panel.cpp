/*
 * Runs an automatic gain tuning from a window and lets the operator keep its result or go back to
 * the starting gains. start() turns the input boxes into settings and creates the tuner; nextRun()
 * then steps it once per event-loop turn, while the tuner's observers feed the table, the chart
 * and the hooks. When no run is left, tuningFinished() shows the result and finish() settles which
 * gains stay. inCall_ is set while the tuner is being called, so that a click or a close arriving
 * then is refused or put off until afterCall(). The free functions turn the tuner's records into
 * the texts shown.
 */
#include "app/tune_panel.h"

#include "app/run_cells.h"
#include "serial/convert.h"
#include "serial/protocol.h"
#include "session/number_text.h"
#include "session/run_history.h"
#include "session/tuning_document.h"

#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include "charts/qcp.h"

using velmor::GainCount;
using velmor::GainKeys;
using velmor::TuneRun;
using velmor::gainName;

namespace {

// Runs table: run, source, the five gains, ITAE, overshoot, verdict.
enum RunColumn { ColRun, ColSource, ColGain0, ColItae = ColGain0 + GainCount, ColOvershoot,
                 // Cells are filled by position, so the row builders, titles and tooltips must
                 // follow this order. With five gains ColGain0 is 2, ColItae 7 and ColVerdict 9,
                 // which makes RunColumns, the column count, 10.
                 ColVerdict, RunColumns };

// As the runs panel's ITAE column shows it, in its unit.
QString itaeText(const velmor::StepMetrics &m, double servoRateHz)
{
    // The shared cell formatter takes a whole record, so an otherwise default one carries the
    // metrics to it.
    velmor::RunRecord record;
    record.metrics = m;
    return velmor::runCell(record, velmor::RunColumn::ItaeDeadband, servoRateHz, nullptr);
}

// An ITAE figure alone, as the runs panel shows one.
QString itaeValue(double itae, double servoRateHz)
{
    velmor::StepMetrics m;
    m.valid = true;
    m.itaeDeadband = itae;
    return itaeText(m, servoRateHz);
}

// "3 runs, median 90.7k (83.6k–102.5k)"
QString spreadOf(const velmor::TuneTrial &trial, double servoRateHz)
{
    return trial.spreadText([servoRateHz](double v) { return itaeValue(v, servoRateHz); });
}

// As the runs panel names it: "run 15, tune 3/12".
QString runName(const TuneRun &run, int budget)
{
    return velmor::tuneRunName(run.documentNumber, run.index, budget);
}

QString capitalised(QString text)
{
    // An empty text has no first character to index and is returned as it is.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// Against the command, as the tuning judges a run.
QString overshootText(const velmor::StepMetrics &m)
{
    // Invalid metrics go on as NaN, not as a number that would read like a measured overshoot.
    return velmor::readableNumber(
        m.valid ? velmor::metricValue(m, velmor::Metric::OvershootVsCommandPct) : std::nan(""),
        1);
}

// A bound box: empty is open; otherwise a number, in the operator's notation or with a dot.
std::optional<std::optional<double>> boundOf(const QLineEdit *box)
{
    // The outer optional tells whether the box could be read, the inner one whether it sets a
    // bound. An empty box gives a filled outer and an empty inner optional, "abc" gives an empty
    // outer one, and "0.5" gives 0.5.
    const QString text = box->text().trimmed();
    if (text.isEmpty())
        return std::optional<double>();
    bool ok = false;
    // The operator's locale is tried first, so a text that both notations accept is read the
    // operator's way.
    double v = QLocale().toDouble(text, &ok);
    if (!ok)
        v = QLocale::c().toDouble(text, &ok);
    // Infinity and NaN are refused even if they convert: an open bound is written as an empty box,
    // and NaN would slip through the comparison of min with max.
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return std::optional<double>(v);
}

// Cells are cut to their column: the whole text is in the tooltip.
void setCells(QTableWidget *table, int row, const QStringList &cells)
{
    // Stops at the shorter of the list and the table's columns. The table takes ownership of each
    // item and deletes the one it replaces, so rows can be filled again without cleaning up.
    for (int c = 0; c < cells.size() && c < table->columnCount(); ++c) {
        auto *item = new QTableWidgetItem(cells[c]);
        item->setToolTip(cells[c]);
        table->setItem(row, c, item);
    }
}

QStringList gainCells(const TuneRun &run)
{
    QStringList cells;
    // The order of GainKeys has to match that of gainName(), which heads the same columns.
    for (velmor::SettingKey key : GainKeys)
        cells << velmor::gainText(run.params.value(key));
    return cells;
}

void setRow(QTableWidget *table, int row, const velmor::TuneResult &r, const TuneRun &run,
            const QString &first, double servoRateHz)
{
    setCells(table, row,
             QStringList{first, tuneRunSource(run)}
                 << gainCells(run) << itaeText(run.metrics, servoRateHz)
                 << overshootText(run.metrics) << tuneRunVerdict(r, run));
}

// A trial in the result table: its ITAE as the median of its runs at the step with their
// range, its decision.
void setTrialRow(QTableWidget *table, int row, const velmor::TuneResult &r, const TuneRun &run,
                 const QString &first, double servoRateHz)
{
    // The row stands for the whole trial, so the source is given without a run number. Where no
    // trial is found, the run's own ITAE takes the place of the spread, and where there is no
    // decision, the run's verdict takes its place.
    const velmor::TuneTrial *trial = velmor::trialOf(r, run.trial);
    setCells(table, row,
             QStringList{first, run.source}
                 << gainCells(run)
                 << (trial ? spreadOf(*trial, servoRateHz) : itaeText(run.metrics, servoRateHz))
                 << overshootText(run.metrics)
                 << (trial && !trial->decision.isEmpty() ? trial->decision
                                                          : tuneRunVerdict(r, run)));
}

QTableWidget *makeTable(QWidget *parent, const char *name)
{
    auto *table = new QTableWidget(0, RunColumns, parent);
    table->setObjectName(QLatin1String(name));
    const QStringList headers = tuneColumnTitles();
    const QStringList tips = tuneColumnDescriptions();
    // The labels come before the tooltips: setting them creates the header items that the loop
    // below uses.
    table->setHorizontalHeaderLabels(headers);
    for (int c = 0; c < headers.size() && c < table->columnCount(); ++c)
        table->horizontalHeaderItem(c)->setToolTip(tips.value(c));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

} // namespace

QString tuneRunSource(const TuneRun &run)
{
    // A confirmation is told apart by its step, another run by its repeat. With source "x" and
    // trial 4, a confirmation at step 50 reads "x 50, trial 4", and the second repeat reads "x,
    // trial 4 run 2".
    if (run.confirmation)
        return QStringLiteral("%1 %2, trial %3").arg(run.source).arg(run.step).arg(run.trial);
    return QStringLiteral("%1, trial %2 run %3").arg(run.source).arg(run.trial).arg(run.repeat);
}

QString tuneRunVerdict(const velmor::TuneResult &r, const TuneRun &run)
{
    // A rejected run shows its own reason, even if it was the one that decided its trial.
    if (!run.accepted)
        return run.rejection;
    // The deciding run is the later of the last entry in runs and smallRun. With runs 4 and 6 and
    // smallRun 7, run 7 shows the decision while 4 and 6, if accepted, read "accepted". The test
    // for empty runs has to come before back().
    const velmor::TuneTrial *trial = velmor::trialOf(r, run.trial);
    // The run that decided its trial carries the decision.
    if (trial && !trial->decision.isEmpty() && !trial->runs.empty() &&
        run.index == std::max(trial->runs.back(), trial->smallRun))
        return trial->decision;
    return QStringLiteral("accepted");
}

QStringList tuneColumnTitles()
{
    QStringList titles{QStringLiteral("Run"), QStringLiteral("Source")};
    for (int k = 0; k < GainCount; ++k)
        titles << gainName(k);
    // A rate of 0 serves until a tuning starts; start() then replaces this title with one for the
    // document's servo rate.
    titles << velmor::runColumnTitle(velmor::RunColumn::ItaeDeadband, 0)
           << QStringLiteral("Overshoot (% of command)") << QStringLiteral("Result");
    return titles;
}

QStringList tuneColumnDescriptions()
{
    // One text per column in the order of tuneColumnTitles(), since makeTable() pairs the two
    // lists by index.
    QStringList tips{QStringLiteral("Run: its number in the runs panel, and in this tuning"),
                     QStringLiteral("Source: how the tuning chose the run's gains, the trial "
                                    "(one set of gains) and which of its runs")};
    for (int k = 0; k < GainCount; ++k)
        tips << QStringLiteral("%1: the gain the run was made with").arg(gainName(k));
    tips << QStringLiteral("ITAE beyond deadband (counts\u00b7cycles\u00b2): time-weighted "
                           "absolute error, errors within the deadband counted as zero; lower "
                           "is better")
         << QStringLiteral("Overshoot (% of command): how far the axis went past the commanded "
                           "step; the tuning rejects runs above the overshoot limit")
         << QStringLiteral("Result: accepted, or why the run was rejected; the run that decides "
                           "its trial (the same gains run again) says what was decided and why");
    return tips;
}

QStringList tuneBoundsColumnTitles()
{
    // buildUi() relies on index 0 being min and 1 being max, for the columns as well as for the
    // tooltips of the boxes. The titles also end up in the headings' object names, so a new
    // wording changes those too.
    return {QStringLiteral("min"), QStringLiteral("max")};
}

QStringList tuneBoundsColumnDescriptions()
{
    return {QStringLiteral("min: the lowest value the tuning may give the gain; empty for no "
                           "lower bound"),
            QStringLiteral("max: the highest value the tuning may give the gain; empty for no "
                           "upper bound")};
}

// Builds the text from clauses that bring their own leading punctuation, with the closing full
// stop added at the end. After the reason comes one of three findings: no gains held the bounds, a
// run beat the start, or none did. A tuning without runs gets none of them. What happened to the
// gains follows once finish() has settled them.
QString tuneOutcomeText(const velmor::TuneResult &r, int budget, double servoRateHz)
{
    QString text = capitalised(r.reason);
    const velmor::TuneTrial *start = velmor::trialOf(r, r.startTrial);
    const velmor::TuneTrial *best = velmor::trialOf(r, r.bestTrial);
    if (!r.runs.empty() && !r.best) {
        text += QStringLiteral(". No gains held the bounds in every run of their trial: only "
                               "restoring is offered");
    } else if (r.best && r.improved) {
        text += QStringLiteral(". %1 beat the starting gains beyond their spread: ITAE %2")
                    .arg(capitalised(runName(*r.best, budget)))
                    .arg(best ? spreadOf(*best, servoRateHz)
                              : itaeText(r.best->metrics, servoRateHz));
        // Two spreads are compared only if the starting trial was accepted; otherwise the text
        // names the bound it broke, from the trial's decision or, failing that, from the starting
        // run's rejection.
        if (start && start->accepted)
            text += QStringLiteral(" against %1").arg(spreadOf(*start, servoRateHz));
        else if (r.startRun)
            text += QStringLiteral(", the starting gains broke a bound (%1)")
                        .arg(start && !start->decision.isEmpty() ? start->decision
                                                                  : r.startRun->rejection);
        if (best && !best->decision.isEmpty())
            text += QStringLiteral("; ") + best->decision;
    } else if (r.best) {
        text += QStringLiteral(". No run beat the starting gains beyond their spread");
        if (best && start && best->number != start->number) {
            // Kept for a bound the start broke, not for its ITAE.
            text += QStringLiteral(" (ITAE %1 against %2); %3 holds the bounds the starting "
                                   "gains broke (%4)")
                        .arg(spreadOf(*best, servoRateHz), spreadOf(*start, servoRateHz),
                             runName(*r.best, budget),
                             start->decision.isEmpty() && r.startRun ? r.startRun->rejection
                                                                     : start->decision);
        }
    }
    if (!r.startKept.isEmpty())
        text += QStringLiteral(": ") + r.startKept;
    // A failed write is tested first, because after it neither of the other two statements about
    // the controller's gains can be made. Gains count as kept only if there is a best run and the
    // start was not restored.
    if (r.finished) {
        if (r.finishFailed)
            text += QStringLiteral(". The gains could not be written: the controller may hold "
                                   "the last run's gains");
        else if (r.best && !r.restored)
            text += QStringLiteral(". The gains of %1 are kept").arg(runName(*r.best, budget));
        else
            text += QStringLiteral(". The starting gains are on the controller");
    }
    // A reason that already ends in a full stop does not get a second one.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

// Qt::Window gives the panel a window of its own although it has a parent, which still deletes it.
TunePanel::TunePanel(velmor::Controller &controller, velmor::TuningDocument &document,
                     Hooks hooks, QWidget *parent)
    : QWidget(parent, Qt::Window), controller_(controller), document_(document),
      hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("TunePanel"));
    setWindowTitle(QStringLiteral("Auto-tune"));
    // The widgets have to exist before updateButtons() sets their states. With no tuner yet it
    // enables Start and the inputs and disables Stop, Keep and Restore.
    buildUi();
    updateButtons();
}

TunePanel::~TunePanel() = default;

void TunePanel::buildUi()
{
    // The contents scroll where the screen is smaller than they are: the window fits any
    // screen and sizes to its contents where there is room.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("ScrollTune"));
    // Lets the contents grow with the window; without it they would stay at their own size inside
    // the scroll area.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto *contents = new QWidget(scroll_);
    contents->setObjectName(QStringLiteral("TuneContents"));
    scroll_->setWidget(contents);
    outer->addWidget(scroll_);
    auto *layout = new QVBoxLayout(contents);
    QWidget *const self = contents;

    auto *inputs = new QGroupBox(QStringLiteral("Test and limits"), self);
    auto *form = new QFormLayout;
    step_ = new QLineEdit(QStringLiteral("200"), inputs);
    step_->setObjectName(QStringLiteral("EditTuneStep"));
    prediv_ = new QLineEdit(QStringLiteral("1"), inputs);
    prediv_->setObjectName(QStringLiteral("EditTunePrediv"));
    budget_ = new QSpinBox(inputs);
    budget_->setObjectName(QStringLiteral("SpinTuneBudget"));
    // The range is set before the value, since a spin box cuts a value to the range it has at that
    // moment.
    budget_->setRange(1, 100);
    budget_->setValue(velmor::TunerSettings{}.budget);
    overshoot_ = new QDoubleSpinBox(inputs);
    overshoot_->setObjectName(QStringLiteral("SpinTuneOvershoot"));
    overshoot_->setRange(0, 100);
    overshoot_->setValue(5);
    clamp_ = new QDoubleSpinBox(inputs);
    clamp_->setObjectName(QStringLiteral("SpinTuneClamp"));
    clamp_->setRange(0, 100);
    // The setting is a share and the box shows per cent: 0.02 appears as 2, and
    // settingsFromInputs() divides by 100 again.
    clamp_->setValue(100 * velmor::TunerSettings{}.maxClampShare);
    form->addRow(QStringLiteral("Step"), step_);
    form->addRow(QStringLiteral("Prediv"), prediv_);
    form->addRow(QStringLiteral("Runs at most"), budget_);
    form->addRow(QStringLiteral("Overshoot limit (% of command)"), overshoot_);
    form->addRow(QStringLiteral("Output at the clamp, limit %"), clamp_);
    // The bounds in a box of their own, a row per gain: "min" and "max" head their columns
    // and never read as parts of the limits beside them.
    auto *boundsBox = new QGroupBox(QStringLiteral("Gain bounds (empty: open)"), inputs);
    boundsBox->setObjectName(QStringLiteral("GroupTuneBounds"));
    auto *bounds = new QGridLayout(boundsBox);
    const QStringList boundTitles = tuneBoundsColumnTitles();
    const QStringList boundTips = tuneBoundsColumnDescriptions();
    for (int c = 0; c < boundTitles.size(); ++c) {
        auto *heading = new QLabel(boundTitles[c], boundsBox);
        heading->setObjectName(QStringLiteral("LabelTuneBound%1").arg(boundTitles[c]));
        heading->setToolTip(boundTips[c]);
        heading->setAlignment(Qt::AlignCenter);
        // Column 0 is left to the gains' names and row 0 to these headings, hence the offsets of
        // one here and in the loop below.
        bounds->addWidget(heading, 0, c + 1);
    }
    for (int k = 0; k < GainCount; ++k) {
        auto *name = new QLabel(gainName(k), boundsBox);
        name->setObjectName(QStringLiteral("LabelTuneBoundGain%1").arg(gainName(k)));
        bounds->addWidget(name, k + 1, 0);
        min_[size_t(k)] = new QLineEdit(boundsBox);
        min_[size_t(k)]->setObjectName(QStringLiteral("EditTuneMin%1").arg(gainName(k)));
        min_[size_t(k)]->setToolTip(boundTips.value(0));
        max_[size_t(k)] = new QLineEdit(boundsBox);
        max_[size_t(k)]->setObjectName(QStringLiteral("EditTuneMax%1").arg(gainName(k)));
        max_[size_t(k)]->setToolTip(boundTips.value(1));
        name->setBuddy(min_[size_t(k)]);
        bounds->addWidget(min_[size_t(k)], k + 1, 1);
        bounds->addWidget(max_[size_t(k)], k + 1, 2);
    }
    auto *inputsLayout = new QHBoxLayout(inputs);
    inputsLayout->addLayout(form);
    inputsLayout->addWidget(boundsBox);
    layout->addWidget(inputs);

    auto *buttons = new QHBoxLayout;
    start_ = new QPushButton(QStringLiteral("Start"), self);
    start_->setObjectName(QStringLiteral("ButtonTuneStart"));
    stopButton_ = new QPushButton(QStringLiteral("Stop"), self);
    stopButton_->setObjectName(QStringLiteral("ButtonTuneStop"));
    notice_ = new QLabel(self);
    notice_->setObjectName(QStringLiteral("LabelTuneNotice"));
    notice_->setStyleSheet(QStringLiteral("color: #a00000"));
    buttons->addWidget(start_);
    buttons->addWidget(stopButton_);
    buttons->addWidget(notice_, 1);
    layout->addLayout(buttons);
    connect(start_, &QPushButton::clicked, this, [this] { start(); });
    connect(stopButton_, &QPushButton::clicked, this, &TunePanel::stop);

    progress_ = new QProgressBar(self);
    progress_->setObjectName(QStringLiteral("TuneProgress"));
    // A range of 0 to 1 at value 0 draws an empty bar; 0 to 0 would show Qt's moving busy
    // indicator.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_->setFormat(QString());
    layout->addWidget(progress_);
    auto *figures = new QHBoxLayout;
    best_ = new QLabel(self);
    best_->setObjectName(QStringLiteral("LabelTuneBest"));
    writes_ = new QLabel(self);
    writes_->setObjectName(QStringLiteral("LabelTuneWrites"));
    // Each parameter command is a write of the controller's memory, which wears.
    writes_->setToolTip(QStringLiteral("Each write wears the controller's parameter memory"));
    figures->addWidget(best_, 1);
    figures->addWidget(writes_);
    layout->addLayout(figures);

    chart_ = new QCustomPlot(self);
    chart_->setObjectName(QStringLiteral("ChartTuneItae"));
    chart_->setMinimumHeight(150);
    chart_->xAxis->setLabel(QStringLiteral("run"));
    chart_->yAxis->setLabel(QStringLiteral("ITAE"));
    // showRuns() addresses the graphs by index, so the order in which they are added here matters:
    // 0 accepted, 1 rejected, 2 kept.
    QCPGraph *accepted = chart_->addGraph();
    accepted->setName(QStringLiteral("held the bounds"));
    accepted->setLineStyle(QCPGraph::lsNone);
    accepted->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, QColor(0, 140, 60), 8));
    QCPGraph *rejected = chart_->addGraph();
    rejected->setName(QStringLiteral("rejected"));
    rejected->setLineStyle(QCPGraph::lsNone);
    rejected->setScatterStyle(
        QCPScatterStyle(QCPScatterStyle::ssCross, QPen(QColor(200, 0, 0), 2), Qt::NoBrush, 9));
    // Drawn over the other two: the circle of 13 leaves the disc of 8 or the cross of 9 visible
    // inside it.
    QCPGraph *kept = chart_->addGraph();
    kept->setName(QStringLiteral("kept (best trial)"));
    kept->setLineStyle(QCPGraph::lsNone);
    kept->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, QPen(QColor(0, 60, 160), 2),
                                          Qt::NoBrush, 13));
    // The legend in a row of its own under the plot: it never hides a point.
    chart_->legend->setVisible(true);
    // The legend is taken out of its inset layout first, because a layout element belongs to one
    // layout at a time; take() does not delete it.
    chart_->axisRect()->insetLayout()->take(chart_->legend);
    chart_->plotLayout()->addElement(1, 0, chart_->legend);
    chart_->legend->setFillOrder(QCPLegend::foColumnsFirst);
    // The tiny stretch factor holds the legend's row to the height it needs and leaves the rest to
    // the plot.
    chart_->plotLayout()->setRowStretchFactor(1, 0.001);
    layout->addWidget(chart_);

    runs_ = makeTable(self, "TableTuneRuns");
    layout->addWidget(runs_, 1);

    auto *result = new QGroupBox(QStringLiteral("Result"), self);
    auto *resultLayout = new QVBoxLayout(result);
    result_ = makeTable(result, "TableTuneResult");
    // The table holds two rows at most, the start and the best, so a small height does.
    result_->setMaximumHeight(90);
    result_->setWordWrap(true);
    outcome_ = new QLabel(result);
    outcome_->setObjectName(QStringLiteral("LabelTuneOutcome"));
    outcome_->setWordWrap(true);
    auto *choice = new QHBoxLayout;
    keep_ = new QPushButton(QStringLiteral("Keep these gains"), result);
    keep_->setObjectName(QStringLiteral("ButtonTuneKeep"));
    restore_ = new QPushButton(QStringLiteral("Restore starting gains"), result);
    restore_->setObjectName(QStringLiteral("ButtonTuneRestore"));
    close_ = new QPushButton(QStringLiteral("Close"), result);
    close_->setObjectName(QStringLiteral("ButtonTuneClose"));
    close_->setToolTip(QStringLiteral("Closes the window; before a choice the starting gains "
                                      "are written back"));
    choice->addStretch(1);
    choice->addWidget(keep_);
    choice->addWidget(restore_);
    choice->addWidget(close_);
    resultLayout->addWidget(result_);
    resultLayout->addWidget(outcome_);
    resultLayout->addLayout(choice);
    layout->addWidget(result);
    connect(keep_, &QPushButton::clicked, this, [this] { finish(true); });
    connect(restore_, &QPushButton::clicked, this, [this] { finish(false); });
    // Goes through closeEvent(), so this button and the window frame's close button follow the
    // same rules.
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
}

void TunePanel::setTestInputs(const QString &step, const QString &prediv)
{
    // During a tuning the boxes keep showing the values it was started with.
    if (tuning())
        return;
    step_->setText(step);
    prediv_->setText(prediv);
}

QString TunePanel::notice() const
{
    return notice_->text();
}

void TunePanel::setNotice(const QString &text)
{
    notice_->setText(text);
}

bool TunePanel::tuning() const
{
    // tuner_ stays in place after the last run, for its result; its existence alone does not mean
    // that a tuning is under way.
    return tuner_ && tuner_->running();
}

bool TunePanel::undecided() const
{
    // True between the last run and the choice to keep or restore. A tuning that ended without a
    // run leaves nothing to choose, so it blocks neither a new start nor closing.
    return tuner_ && !tuner_->running() && !tuner_->result().finished &&
           !tuner_->result().runs.empty();
}

std::optional<velmor::TunerSettings> TunePanel::settingsFromInputs()
{
    // The checks end at the first bad input, which goes into the notice; the caller gets nullopt
    // and must not create a tuner.
    const velmor::TestInputs in = velmor::checkTestInputs(prediv_->text(), step_->text());
    if (in.error != velmor::TestInputError::None) {
        setNotice(velmor::testInputMessage(in.error));
        return std::nullopt;
    }
    velmor::TunerSettings s;
    s.step = in.step;
    s.prediv = in.prediv;
    s.budget = budget_->value();
    s.maxOvershootPct = overshoot_->value();
    s.maxClampShare = clamp_->value() / 100;
    for (size_t k = 0; k < size_t(GainCount); ++k) {
        const auto lo = boundOf(min_[k]), hi = boundOf(max_[k]);
        if (!lo || !hi) {
            setNotice(QStringLiteral("The bounds of %1 are not numbers").arg(gainName(int(k))));
            return std::nullopt;
        }
        // The first star gets past "readable" and the second reaches the number, so both bounds
        // must be set before they are compared. Equal bounds pass and pin the gain to one value.
        if (*lo && *hi && **lo > **hi) {
            setNotice(QStringLiteral("The bounds of %1: min is above max").arg(gainName(int(k))));
            return std::nullopt;
        }
        s.bounds[k] = velmor::GainBounds{*lo, *hi};
    }
    return s;
}

bool TunePanel::start()
{
    // A tuning not yet kept or restored still owns the controller's gains: a new one would
    // take them for the starting gains.
    if (tuning() || undecided() || inCall_)
        return false;
    if (!controller_.isOpen()) {
        setNotice(QStringLiteral("Not connected: connect before tuning"));
        return false;
    }
    if (controller_.busy()) {
        setNotice(QStringLiteral("Busy: wait until the test or write has ended"));
        return false;
    }
    // Read before anything is cleared or replaced, so a bad input leaves the previous tuning's
    // result in view.
    const auto settings = settingsFromInputs();
    if (!settings)
        return false;
    setNotice(QString());
    tuner_ = std::make_unique<velmor::Tuner>(controller_, &document_, *settings);
    tuner_->setRunObserver([this](const TuneRun &run) { runMeasured(run); });
    // nextRun() sets newRun_ before each run, and the first sample to arrive clears it.
    // runStarting is therefore called ahead of that sample, and not at all for a run that delivers
    // none.
    tuner_->setSampleObserver([this](const velmor::Sample &sample) {
        if (newRun_) {
            newRun_ = false;
            if (hooks_.runStarting)
                hooks_.runStarting(tuner_->settings().prediv);
        }
        if (hooks_.sample)
            hooks_.sample(sample);
    });
    stopAsked_ = false;
    runs_->setRowCount(0);
    result_->setRowCount(0);
    // The ITAE under the runs panel's caption, in its unit.
    for (QTableWidget *table : {runs_, result_})
        table->setHorizontalHeaderItem(
            ColItae, new QTableWidgetItem(velmor::runColumnTitle(velmor::RunColumn::ItaeDeadband,
                                                                 document_.servoRateHz())));
    outcome_->clear();
    best_->clear();
    writes_->clear();
    // Empties the graphs' data but keeps the graphs, whose indices and styles come from buildUi().
    for (int g = 0; g < chart_->graphCount(); ++g)
        chart_->graph(g)->data()->clear();
    // Half a run of margin on both sides: a budget of 12 gives 0.5 to 12.5, so runs 1 and 12 do
    // not sit on the frame.
    chart_->xAxis->setRange(0.5, settings->budget + 0.5);
    chart_->replot();
    progress_->setRange(0, settings->budget);
    progress_->setValue(0);
    if (hooks_.tuningChanged)
        hooks_.tuningChanged(true);
    updateButtons();
    // The first run waits for the next turn of the event loop, so the hook and the buttons are
    // done and start() has returned before it begins.
    scheduleNext();
    return true;
}

void TunePanel::stop()
{
    if (!tuning())
        return;
    // Keeps the Stop button disabled until the next start() clears it. The tuning itself ends
    // later, when next() reports that no run is left and nextRun() calls tuningFinished().
    stopAsked_ = true;
    tuner_->stop();
    setNotice(QStringLiteral("Stopping after this run…"));
    updateButtons();
}

void TunePanel::scheduleNext()
{
    // One run per event-loop turn: paints, clicks and the close reach the window between runs.
    QTimer::singleShot(0, this, &TunePanel::nextRun);
}

void TunePanel::nextRun()
{
    // The posted call may arrive when the tuning is over or the tuner is already being called;
    // then it does nothing.
    if (!tuning() || inCall_)
        return;
    const int number = int(tuner_->result().runs.size()) + 1;
    progress_->setFormat(
        QStringLiteral("Run %1 of %2").arg(number).arg(tuner_->settings().budget));
    newRun_ = true;
    // next() calls the observers set in start() before it returns. The flag makes start(),
    // finish() and connectionChanged() return at once if they are reached from within it, and
    // makes closeEvent() and windDown() wait.
    inCall_ = true;
    const bool more = tuner_->next();
    inCall_ = false;
    if (more)
        scheduleNext();
    else
        tuningFinished();
    // Comes last, with inCall_ cleared and any result shown, because a postponed close may call
    // finish(). While runs remain it returns at once.
    afterCall();
}

void TunePanel::runMeasured(const TuneRun &run)
{
    // A run may decide the runs of its trial before it: the table and the chart are drawn
    // again from the tuning's own record.
    showRuns();
    const velmor::TuneResult &r = tuner_->result();
    const int budget = tuner_->settings().budget;
    const double hz = document_.servoRateHz();
    // Progress counts the recorded runs, not trials; a trial may take several runs of the budget.
    progress_->setValue(int(r.runs.size()));
    const velmor::TuneTrial *best = velmor::trialOf(r, r.bestTrial);
    // best is a run and bestTrial the number of a trial; both are needed, one for the name and the
    // other for the spread.
    best_->setText(r.best && best ? QStringLiteral("Best ITAE so far: %1 (%2)")
                                        .arg(spreadOf(*best, hz), runName(*r.best, budget))
                                  : QStringLiteral("No gains kept yet"));
    writes_->setText(QStringLiteral("Parameter writes: %1").arg(r.writes));
    // Called after the panel has been brought up to date, so the hook finds the run already shown.
    if (hooks_.runDone)
        hooks_.runDone(run);
}

void TunePanel::showRuns()
{
    const velmor::TuneResult &r = tuner_->result();
    const int budget = tuner_->settings().budget;
    const double hz = document_.servoRateHz();
    // Rows are matched to r.runs by position, and setCells() overwrites those already there.
    runs_->setRowCount(int(r.runs.size()));
    for (int g = 0; g < chart_->graphCount(); ++g)
        chart_->graph(g)->data()->clear();
    for (size_t k = 0; k < r.runs.size(); ++k) {
        const TuneRun &t = r.runs[k];
        setRow(runs_, int(k), r, t, runName(t, budget), hz);
        if (t.confirmation)
            continue; // another step: its ITAE is on another scale
        // The ITAE is plotted over the run's own index, so a confirmation that was skipped leaves
        // a gap. A run of the best trial gets a second point in graph 2, which circles it.
        chart_->graph(t.accepted ? 0 : 1)->addData(t.index, t.metrics.itaeDeadband);
        if (t.trial == r.bestTrial)
            chart_->graph(2)->addData(t.index, t.metrics.itaeDeadband);
    }
    chart_->yAxis->rescale();
    // Widens the fitted range about its middle so that marks clear the frame: 100 to 200 becomes
    // 92.5 to 207.5.
    chart_->yAxis->scaleRange(1.15);
    // A queued replot is drawn from the event loop, which merges several requests into one.
    chart_->replot(QCustomPlot::rpQueuedReplot);
}

void TunePanel::tuningFinished()
{
    const velmor::TuneResult &r = tuner_->result();
    progress_->setValue(int(r.runs.size()));
    progress_->setFormat(QStringLiteral("%1 of %2 runs: %3")
                             .arg(r.runs.size())
                             .arg(tuner_->settings().budget)
                             .arg(tuneEndName(r.end)));
    setNotice(QString());
    showResult();
    // The device went away before the starting gains were written back, so they are handed to the
    // hook, or they would be known to this panel alone.
    if (r.end == velmor::TuneEnd::DeviceLost && !r.restored && hooks_.startLost)
        hooks_.startLost(r.start);
    if (hooks_.tuningChanged)
        hooks_.tuningChanged(false);
    updateButtons();
    // Emitted last, when the result, the hooks and the buttons already reflect the end.
    emit tuningEnded();
}

void TunePanel::showResult()
{
    const velmor::TuneResult &r = tuner_->result();
    const int budget = tuner_->settings().budget;
    const double hz = document_.servoRateHz();
    writes_->setText(QStringLiteral("Parameter writes: %1").arg(r.writes));
    showRuns();
    // Built afresh because this runs twice for a tuning with a choice: when the runs end and again
    // after finish().
    result_->setRowCount(0);
    if (r.startRun) {
        result_->insertRow(0);
        setTrialRow(result_, 0, r, *r.startRun, QStringLiteral("start"), hz);
    }
    // Where the starting run is itself the best, its row already shows it. Comparing the indices
    // avoids a second row for the same run.
    if (r.best && (!r.startRun || r.best->index != r.startRun->index)) {
        const int row = result_->rowCount();
        result_->insertRow(row);
        setTrialRow(result_, row, r, *r.best,
                    QStringLiteral("best: %1").arg(runName(*r.best, budget)), hz);
    }
    // Only now is the wrapped text in the cells, from which the row heights follow.
    result_->resizeRowsToContents();
    outcome_->setText(tuneOutcomeText(r, budget, hz));
}

void TunePanel::finish(bool keep)
{
    // Does nothing when no choice is open, which lets closeEvent(), windDown() and afterCall()
    // call it without checking first.
    if (!undecided() || inCall_)
        return;
    inCall_ = true;
    const velmor::TuneResult &r = tuner_->finish(keep);
    inCall_ = false;
    // Shown again because the outcome text now has the fate of the gains to add and the count of
    // writes may have changed.
    showResult();
    updateButtons();
    // Reports the gains now in force: the best run's if they were to be kept and exist, otherwise
    // the start's. A failed write reports the start as lost if the port is closed; with the port
    // open the outcome text alone tells of it.
    if (!r.finishFailed && hooks_.gainsSettled)
        hooks_.gainsSettled(keep && r.best ? r.best->params : r.start);
    else if (r.finishFailed && !controller_.isOpen() && hooks_.startLost)
        hooks_.startLost(r.start);
    afterCall();
}

void TunePanel::afterCall()
{
    // The postponed work has to wait until the tuner is neither running nor being called.
    if (inCall_ || tuning())
        return;
    if (closeWhenDone_) {
        // Cleared before finish(), which itself ends in afterCall(); left set, it would start the
        // same close again from inside.
        closeWhenDone_ = false;
        finish(false);
        hide();
    }
    // The inner afterCall() may already have cleared this flag, so the signal goes out once per
    // wait. Without a postponed close the choice may still be open here; calling windDown() again
    // settles it by restoring.
    if (windowWaiting_ && !inCall_) {
        windowWaiting_ = false;
        emit readyToClose();
    }
}

bool TunePanel::windDown()
{
    // False tells the caller to wait for readyToClose(), which afterCall() emits. True means
    // nothing is under way any more and an open choice has been settled by restoring.
    if (tuning() || inCall_) {
        windowWaiting_ = true;
        if (tuning())
            tuner_->stop();
        return false;
    }
    finish(false);
    return true;
}

void TunePanel::closeEvent(QCloseEvent *event)
{
    // Closing before a choice restores the starting gains, once the current run has ended.
    if (tuning() || inCall_) {
        // afterCall() completes the close. stop() returns at once if only finish() is in progress,
        // so the flag is needed in that case as well.
        closeWhenDone_ = true;
        stop();
        // Keeps the window open while the run ends; afterCall() hides it later.
        event->ignore();
        return;
    }
    finish(false);
    event->accept();
}

void TunePanel::connectionChanged(bool connected)
{
    // A tuning under way handles the loss itself: it ends in tuningFinished(), which reports the
    // starting gains if they were not restored.
    if (tuning() || inCall_)
        return;
    // A choice left open when the port closed: the start is remembered for the next connect
    // to that port, as when the device went away.
    if (!connected) {
        // The table and the outcome stay on display after this and are cleared on the next
        // connect.
        if (undecided() && !tuner_->result().restored && hooks_.startLost)
            hooks_.startLost(tuner_->result().start);
        return;
    }
    // What an earlier connection's tuning showed says nothing of this one.
    tuner_.reset();
    runs_->setRowCount(0);
    result_->setRowCount(0);
    for (int g = 0; g < chart_->graphCount(); ++g)
        chart_->graph(g)->data()->clear();
    chart_->replot();
    outcome_->clear();
    best_->clear();
    writes_->clear();
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_->setFormat(QString());
    setNotice(QString());
    // With the tuner gone no choice is open any more, so Start is enabled again and Keep and
    // Restore are disabled.
    updateButtons();
}

void TunePanel::fitToScreen()
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    // Contents as they ask, plus what the window adds around them, within the screen.
    const QSize frame = frameGeometry().size() - geometry().size();
    QWidget *contents = scroll_->widget();
    // The scroll bar's width is added so that, when the height has to be cut, the vertical bar
    // does not take room from the contents and force a horizontal one.
    const QSize wanted = contents->sizeHint() + QSize(scroll_->verticalScrollBar()->sizeHint().width(), 0);
    // Never more than a 1280 x 720 screen holds: the window opens the same on every screen.
    const QSize fits = wanted.boundedTo(room.size() - frame).boundedTo(QSize(1280, 720) - frame);
    resize(fits);
    // Inside the screen's available area, title bar included.
    QRect at = frameGeometry();
    // QRect's right() is left plus width minus 1, hence the + 1. On a screen from 0 to 1919, a
    // window 800 wide at 1500 moves to 1120. The inner max keeps the upper limit from falling
    // below the lower one, which std::clamp requires; a window too wide stays at the left edge.
    at.moveLeft(std::clamp(at.left(), room.left(), std::max(room.left(), room.right() - at.width() + 1)));
    at.moveTop(std::clamp(at.top(), room.top(), std::max(room.top(), room.bottom() - at.height() + 1)));
    move(at.topLeft());
}

void TunePanel::updateButtons()
{
    // The states are worked out afresh from the tuner, so this has to be called after each change
    // to it or to stopAsked_.
    const bool running = tuning();
    const bool open = undecided();
    start_->setEnabled(!running && !open);
    stopButton_->setEnabled(running && !stopAsked_);
    // Without a best run only restoring is possible. open has to be tested first, since it also
    // ensures that tuner_ exists.
    keep_->setEnabled(open && tuner_->result().best.has_value());
    restore_->setEnabled(open);
    for (QWidget *w : std::initializer_list<QWidget *>{step_, prediv_, budget_, overshoot_, clamp_})
        w->setEnabled(!running);
    // The inputs are locked during the runs alone. Changing them while a choice is open does not
    // touch the finished tuning, whose settings the tuner holds.
    for (size_t k = 0; k < size_t(GainCount); ++k) {
        min_[k]->setEnabled(!running);
        max_[k]->setEnabled(!running);
    }
}
