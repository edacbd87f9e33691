#include "features/runs.h"

#include "app/runs_panel.h"
#include "charts/chart.h"
#include "charts/run_axis.h"
#include "features/controller_owner.h"
#include "session/controller.h"
#include "session/recovery_file.h"

#include "session/file_targets.h"
#include "session/run_export.h"
#include "session/session_file.h"

#include <QAction>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QUndoStack>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

RunsFeature::RunsFeature(Widgets widgets, ControllerOwner &ctl, velmor::TuningDocument &doc,
                         WindowServices &services, Hooks hooks)
    : w_(widgets), ctl_(ctl), doc_(doc), services_(services), hooks_(std::move(hooks)),
      recovery_(std::make_unique<velmor::RecoveryFile>(doc))
{
}

RunsFeature::~RunsFeature()
{
    // The panel shows the document, which goes before the window's children do: the panel
    // goes first. The charts only read it when they redraw, which they no longer do.
    delete panel_;
    panel_ = nullptr;
    for (TChart *chart : {w_.error, w_.output})
        chart->SetServoRateSource({});
}

void RunsFeature::closedCleanly()
{
    recovery_->closedCleanly();
}

void RunsFeature::setUp(int chartsHandleWidth)
{
    panel_ = new RunsPanel(doc_, w_.panelTop);
    panel_->setObjectName(QStringLiteral("RunsPanel"));
    // The gap between console and panel is the divider that shares the room between them.
    // In a narrow window the panel sits right of the charts, with a divider of its own.
    consoleDesign_ = w_.console->geometry();
    clearDesign_ = w_.clearConsole->geometry();
    auto *chartsDivider = new RunsDivider(w_.panelCharts);
    chartsDivider->setObjectName(QStringLiteral("RunsChartsDivider"));
    chartsDivider->setFixedWidth(PanelGap - 1);
    chartsDivider->setToolTip(
        QStringLiteral("Drag to share the room between the charts and the runs"));
    chartsDivider->hide();
    auto *divider = new RunsDivider(w_.panelTop);
    divider->setObjectName(QStringLiteral("RunsDivider"));
    for (RunsDivider *d : {divider, chartsDivider})
        connect(d, &RunsDivider::dragged, this, [this, d](int x) {
            const int moved = x - (d->x() + d->width() / 2);
            if (moved == 0)
                return;
            panel_->setPreferredWidth(panel_->width() - moved);
            // What is remembered is the width it got, not a wish dragged past the limits.
            panel_->setPreferredWidth(panel_->width());
        });
    connect(panel_, &RunsPanel::preferredWidthChanged, this, &RunsFeature::place);
    w_.panelTop->installEventFilter(this);
    connect(panel_, &RunsPanel::overlaysChanged, this, &RunsFeature::showOverlays);
    connect(panel_, &RunsPanel::copyGainsRequested, this, &RunsFeature::copyGains);
    connect(panel_, &RunsPanel::suggestGainsRequested, this,
            [this](int number) { hooks_.suggest(number); });
    connect(panel_, &RunsPanel::autoTuneRequested, this, [this] { hooks_.autoTune(); });
    connect(panel_, &RunsPanel::exportCsvRequested, this, &RunsFeature::exportCsv);
    connect(panel_, &RunsPanel::saveSessionRequested, this, &RunsFeature::saveSession);
    connect(panel_, &RunsPanel::openSessionRequested, this, &RunsFeature::openSession);
    connect(panel_, &RunsPanel::deleteRequested, this,
            [this](const QList<int> &numbers) { doc_.deleteRuns(numbers); });
    connect(panel_, &RunsPanel::clearRequested, this, &RunsFeature::clearRuns);
    QAction *undo = doc_.undoStack().createUndoAction(w_.window);
    undo->setShortcut(QKeySequence::Undo);
    undo->setShortcutContext(Qt::WindowShortcut);
    w_.window->addAction(undo);
    auto *remove = new QAction(QStringLiteral("Delete run"), panel_->table());
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    connect(remove, &QAction::triggered, this, [this] { doc_.deleteRuns(panel_->selectedRuns()); });
    panel_->table()->addAction(remove);
    // Plain "Velmor" until a session has a file; then its name, marked while unsaved.
    plainTitle_ = w_.window->windowTitle();
    connect(&doc_, &velmor::TuningDocument::filePathChanged, this, &RunsFeature::showTitle);
    connect(recovery_.get(), &velmor::RecoveryFile::copyFailed, this, [this](const QString &error) {
        services_.logAndScroll(
            {QStringLiteral("Could not keep a recovery copy of the runs: %1").arg(error)});
    });
    connect(&doc_, &velmor::TuningDocument::modifiedChanged, this, &RunsFeature::showTitle);
    connect(&doc_, &velmor::TuningDocument::reset, this, &RunsFeature::showTitle);
    for (TChart *chart : {w_.error, w_.output}) {
        connect(chart, &TChart::SaveImageRequested, this, [this, chart] { saveChartImage(chart); });
        chart->SetServoRateSource([this] { return doc_.servoRateHz(); });
    }
    // A run cleared or deleted leaves the charts with it.
    connect(&doc_, &velmor::TuningDocument::reset, this, [this] {
        if (w_.error->CurrentRun() > 0 && !doc_.find(w_.error->CurrentRun()))
            for (TChart *chart : {w_.error, w_.output})
                chart->ClearRun();
    });
    place();
    // The window may shrink as far as the top row of controls stays whole and both charts
    // keep a readable height.
    const int frame = w_.panelCharts->height() - w_.panelCharts->contentsRect().height();
    w_.window->setMinimumSize(consoleDesign_.right() + 1 + PanelMargin,
                              w_.panelTop->height() + frame + chartsHandleWidth +
                                  2 * ChartMinHeight);
}

void RunsFeature::showTitle()
{
    if (doc_.filePath().isEmpty()) {
        // Restored runs are unsaved although no file was ever theirs.
        const bool restored = recovery_->holdsRestoredRuns() && doc_.isModified();
        w_.window->setWindowTitle(restored ? plainTitle_ + QStringLiteral("[*]") : plainTitle_);
        w_.window->setWindowModified(restored);
        return;
    }
    w_.window->setWindowTitle(
        QStringLiteral("%1[*] \u2014 %2").arg(QFileInfo(doc_.filePath()).fileName(), plainTitle_));
    w_.window->setWindowModified(doc_.isModified());
}

bool RunsFeature::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == w_.panelTop)
        place();
    return QObject::eventFilter(watched, event);
}

bool RunsFeature::besideCharts() const
{
    return panel_ && panel_->parentWidget() == w_.panelCharts;
}

void RunsFeature::place()
{
    if (!panel_)
        return;
    auto *divider = w_.panelTop->findChild<RunsDivider *>(QStringLiteral("RunsDivider"),
                                                          Qt::FindDirectChildrenOnly);
    auto *chartsDivider = w_.panelCharts->findChild<RunsDivider *>(
        QStringLiteral("RunsChartsDivider"), Qt::FindDirectChildrenOnly);
    auto *chartsLayout = qobject_cast<QBoxLayout *>(w_.panelCharts->layout());
    // Right of the console while the console keeps its designed width and the panel its
    // minimum; else beside the charts, where the window's full height is left for its rows.
    const bool aboveFits =
        w_.panelTop->width() >= consoleDesign_.right() + PanelGap + PanelMinWidth + PanelMargin + 1;
    constexpr int ConsoleMinWidth = 120;
    QRect console = consoleDesign_;
    if (!aboveFits) {
        if (!besideCharts() && chartsLayout) {
            chartsLayout->addWidget(chartsDivider);
            chartsLayout->addWidget(panel_);
            chartsDivider->show();
            panel_->show();
        }
        if (divider)
            divider->hide();
        // The console takes the top's width; the panel what the charts can give.
        console.setRight(std::max(console.right(), w_.panelTop->width() - PanelMargin - 1));
        const int room = w_.panelCharts->contentsRect().width() - (PanelGap - 1);
        const int wanted = panel_->preferredWidth().value_or(room * 3 / 8);
        panel_->setFixedWidth(
            std::clamp(wanted, PanelMinWidth, std::max(PanelMinWidth, room - ChartsMinWidth)));
    } else {
        if (besideCharts()) {
            if (chartsLayout) {
                chartsLayout->removeWidget(panel_);
                chartsLayout->removeWidget(chartsDivider);
            }
            chartsDivider->hide();
            panel_->setParent(w_.panelTop);
            panel_->setMinimumWidth(0);
            panel_->setMaximumWidth(QWIDGETSIZE_MAX);
            panel_->show();
        }
        if (divider)
            divider->show();
        // Once the divider was dragged the panel keeps its width and the console takes what
        // is left, down to a usable width.
        if (const auto wanted = panel_->preferredWidth()) {
            const int room = w_.panelTop->width() - PanelMargin - (PanelGap - 1) - console.left();
            const int panel =
                std::clamp(*wanted, PanelMinWidth, std::max(PanelMinWidth, room - ConsoleMinWidth));
            console.setWidth(std::max(ConsoleMinWidth, room - panel));
        }
    }
    w_.console->setGeometry(console);
    // "Clear consol" stays under the console's right edge, where it was designed to be.
    QRect clear = clearDesign_;
    clear.moveRight(clearDesign_.right() + console.right() - consoleDesign_.right());
    w_.clearConsole->setGeometry(clear);
    if (!aboveFits)
        return;
    const int left = console.right() + PanelGap;
    const int width = std::max(PanelMinWidth, w_.panelTop->width() - left - PanelMargin);
    panel_->setGeometry(left, console.top(), width,
                        w_.panelTop->height() - console.top() - PanelMargin);
    if (divider)
        divider->setGeometry(console.right() + 1, console.top(), PanelGap - 1, panel_->height());
}

void RunsFeature::showOverlays()
{
    const QList<int> selected = panel_->selectedRuns();
    const velmor::RunRecord *reference =
        doc_.baseline() ? doc_.find(*doc_.baseline())
                        : (doc_.runs().isEmpty() ? nullptr : &doc_.runs().last());
    QList<ChartOverlay> errors, outputs;
    for (int i = 0; i < selected.size(); ++i) {
        const velmor::RunRecord *record = doc_.find(selected[i]);
        if (!record)
            continue;
        const velmor::StepRun &run = record->run;
        const QString name = overlayLegendName(*record, reference, doc_.baseline().has_value());
        const QColor color = overlayColor(i);
        ChartOverlay e{name, color, {}, {}}, u{name, color, {}, {}};
        e.cyclesPerX = u.cyclesPerX = velmor::chartCyclesPerX(run);
        e.offsetX = velmor::chartX(run, 0, false);
        u.offsetX = velmor::chartX(run, 0, true);
        // The current run's overlay stays out of its legend: it is drawn as the series.
        e.run = u.run = record->number;
        e.x.reserve(int(run.error.size()));
        e.y.reserve(int(run.error.size()));
        for (size_t k = 0; k < run.error.size(); ++k) {
            e.x << velmor::chartX(run, k, false);
            e.y << run.error[k];
        }
        for (size_t k = 0; k < run.output.size(); ++k) {
            u.x << velmor::chartX(run, k, true);
            u.y << run.output[k];
        }
        errors << e;
        outputs << u;
    }
    w_.error->SetOverlays(errors);
    w_.output->SetOverlays(outputs);
    // Without a controller no Max output says how far the output goes: the recorded runs
    // do, so that one that reached its clamp is not cut off at the default range.
    if (!ctl_->isOpen()) {
        double reach = 0;
        for (const ChartOverlay &u : outputs)
            for (double v : u.y)
                if (std::isfinite(v))
                    reach = std::max(reach, std::abs(v));
        const double limit = velmor::paramLimit(w_.maxOutput->text(), 100);
        if (reach > limit) {
            w_.output->SetLeftRange(-reach * 1.05, reach * 1.05);
            w_.output->Invalidate();
        }
    }
}

void RunsFeature::copyGains(int runNumber)
{
    const velmor::RunRecord *record = doc_.find(runNumber);
    if (!record)
        return;
    // The boxes only: writing stays the operator's click.
    hooks_.copyGains(record->run.params);
}

void RunsFeature::exportCsv(const QList<int> &numbers)
{
    QList<const velmor::RunRecord *> records;
    for (int number : numbers)
        if (const velmor::RunRecord *record = doc_.find(number))
            records << record;
    if (records.isEmpty())
        return;
    const QString suggestion = records.size() == 1
                                   ? QStringLiteral("run-%1.csv").arg(records.first()->number)
                                   : QStringLiteral("runs.csv");
    const QString path = askFileName(FileAction::ExportCsv, suggestion);
    if (path.isEmpty())
        return;
    if (const QString problem = velmor::checkCsvTarget(path); !problem.isEmpty()) {
        services_.message(QStringLiteral("Could not write %1: %2").arg(path, problem));
        return;
    }
    // The samples, and beside them one row per run with its parameters and metrics.
    if (const auto failed = velmor::exportRunsCsv(path, records, doc_.servoRateHz())) {
        services_.message(
            QStringLiteral("Could not write %1: %2").arg(failed->path, failed->reason));
        return;
    }
    services_.logAndScroll(
        {QStringLiteral("Exported %1 runs to %2 and %3")
             .arg(records.size())
             .arg(QFileInfo(path).fileName(), QFileInfo(velmor::summaryCsvPath(path)).fileName())});
}

QString RunsFeature::askFileName(FileAction action, const QString &suggestion)
{
    // Dialogs start where the last one ended.
    QString start = suggestion;
    if (!lastFolder_.isEmpty() && QFileInfo(suggestion).isRelative())
        start = QDir(lastFolder_).filePath(suggestion);
    const QString path = askFileName_(w_.window, action, start);
    if (!path.isEmpty())
        lastFolder_ = QFileInfo(path).absolutePath();
    return path;
}

bool RunsFeature::saveSession()
{
    const QString suggestion =
        doc_.filePath().isEmpty() ? QStringLiteral("session.json") : doc_.filePath();
    const QString path = askFileName(FileAction::SaveSession, suggestion);
    if (path.isEmpty())
        return false;
    const QString error = doc_.save(path);
    if (!error.isEmpty()) {
        services_.message(error);
        return false;
    }
    return true;
}

bool RunsFeature::maySetRunsAside(const QString &what)
{
    if (!doc_.isModified() || doc_.runs().isEmpty())
        return true;
    switch (askSave_(w_.window, what)) {
    case SaveChoice::Save:
        return saveSession();
    case SaveChoice::Discard:
        return true;
    case SaveChoice::Cancel:
        break;
    }
    return false;
}

void RunsFeature::clearRuns()
{
    if (!maySetRunsAside(QStringLiteral("The runs of this session are not saved. Save them "
                                        "before clearing?")))
        return;
    doc_.clear();
}

void RunsFeature::openSession()
{
    if (!maySetRunsAside(QStringLiteral("The runs of this session are not saved. Save them "
                                        "before opening another session?")))
        return;
    const QString path = askFileName(FileAction::OpenSession, QString());
    if (!path.isEmpty())
        openSessionFile(path);
}

bool RunsFeature::openSessionFile(const QString &path)
{
    // Large files take seconds: they load on a thread of their own while the window goes on,
    // with progress and a Cancel.
    std::atomic<bool> cancelled{false}, finished{false};
    std::atomic<qint64> done{0}, total{1};
    std::variant<velmor::RunHistory, QString> loaded;
    std::thread worker([&] {
        loaded = velmor::loadSession(path, [&](qint64 d, qint64 t) {
            done = d;
            total = std::max<qint64>(t, 1);
            return !cancelled.load();
        });
        finished = true;
    });
    {
        QProgressDialog progress(QStringLiteral("Opening %1\u2026").arg(QFileInfo(path).fileName()),
                                 QStringLiteral("Cancel"), 0, 1000, w_.window);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(400);
        progress.setAutoReset(false);
        while (!finished) {
            progress.setValue(int(1000 * done / total));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (progress.wasCanceled())
                cancelled = true;
            if (!finished)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    worker.join();
    if (cancelled && std::holds_alternative<QString>(loaded))
        return false; // the operator stopped it: nothing to report
    const QString error = doc_.adoptLoaded(std::move(loaded), path);
    if (!error.isEmpty()) {
        services_.message(error);
        return false;
    }
    // The charts showed a run of the session set aside, whatever its number.
    if (w_.error->CurrentRun() > 0)
        for (TChart *chart : {w_.error, w_.output})
            chart->ClearRun();
    services_.logAndScroll({QStringLiteral("Opened %1: %2 runs")
                                .arg(QFileInfo(path).fileName())
                                .arg(doc_.runs().size())});
    return true;
}

void RunsFeature::useRecoveryFile(const QString &path)
{
    const velmor::RecoveryFile::Found found = recovery_->use(path);
    if (!found.damaged.isEmpty()) {
        services_.logAndScroll(
            {(found.runs > 0 ? QStringLiteral("The runs kept from the last session "
                                              "could be read only in part (%1); the "
                                              "file is kept as %2")
                             : QStringLiteral("The runs kept from the last session "
                                              "could not be read (%1); the file is "
                                              "kept as %2"))
                 .arg(found.damaged, found.keptAs)});
    }
    if (found.runs == 0)
        return;
    // Not modal: the window works while the offer waits, and nothing is lost until Discard.
    recoveryOffer_ = new QMessageBox(QMessageBox::Question, QStringLiteral("Velmor"),
                                     QStringLiteral("Velmor did not close normally last time. ") +
                                         velmor::recoveryOfferText(found.unsaved),
                                     QMessageBox::NoButton, w_.window);
    recoveryOffer_->setAttribute(Qt::WA_DeleteOnClose);
    recoveryOffer_->setObjectName(QStringLiteral("RecoveryOffer"));
    QPushButton *restore =
        recoveryOffer_->addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
    recoveryOffer_->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    recoveryOffer_->setDefaultButton(restore);
    recoveryOffer_->setModal(false);
    // It does not take the keyboard from the window the operator is typing into.
    recoveryOffer_->setAttribute(Qt::WA_ShowWithoutActivating);
    connect(recoveryOffer_, &QMessageBox::buttonClicked, this,
            [this, restore](QAbstractButton *button) { answerRecoveryOffer(button == restore); });
    recoveryOffer_->show();
}

void RunsFeature::answerRecoveryOffer(bool restore)
{
    if (!recovery_->offerWaiting())
        return;
    if (recoveryOffer_)
        recoveryOffer_->close();
    if (!restore) {
        recovery_->discard();
        return;
    }
    const int unsaved = recovery_->unsavedFound();
    recovery_->restore();
    services_.logAndScroll({velmor::recoveryRestoredText(unsaved)});
}

void RunsFeature::saveChartImage(TChart *chart)
{
    const QString path = askFileName(FileAction::SaveImage, chart->objectName().toLower() + ".png");
    if (!path.isEmpty() && !chart->SaveImage(path))
        services_.message(QStringLiteral("Could not write %1").arg(path));
}
