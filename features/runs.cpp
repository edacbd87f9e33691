#include "app/form1.h"

#include "session/file_targets.h"
#include "session/run_export.h"
#include "session/session_file.h"

#include <QAction>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QProgressDialog>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTableView>
#include <QUndoStack>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

void TForm1::SetupRunsPanel()
{
    FRunsPanel = new RunsPanel(FDoc, PanelTop);
    FRunsPanel->setObjectName(QStringLiteral("RunsPanel"));
    // The gap between console and panel is the divider that shares the room between them.
    // In a narrow window the panel sits right of the charts, with a divider of its own.
    FConsoleDesign = MemoRaw->geometry();
    FClearDesign = Clear_consol->geometry();
    auto *chartsDivider = new RunsDivider(PanelCharts);
    chartsDivider->setObjectName(QStringLiteral("RunsChartsDivider"));
    chartsDivider->setFixedWidth(RunsPanelGap - 1);
    chartsDivider->setToolTip(QStringLiteral("Drag to share the room between the charts and the runs"));
    chartsDivider->hide();
    auto *divider = new RunsDivider(PanelTop);
    divider->setObjectName(QStringLiteral("RunsDivider"));
    for (RunsDivider *d : {divider, chartsDivider})
        connect(d, &RunsDivider::dragged, this, [this, d](int x) {
            const int moved = x - (d->x() + d->width() / 2);
            if (moved == 0)
                return;
            FRunsPanel->setPreferredWidth(FRunsPanel->width() - moved);
            // What is remembered is the width it got, not a wish dragged past the limits.
            FRunsPanel->setPreferredWidth(FRunsPanel->width());
        });
    connect(FRunsPanel, &RunsPanel::preferredWidthChanged, this, &TForm1::PlaceRunsPanel);
    PanelTop->installEventFilter(this);
    connect(FRunsPanel, &RunsPanel::overlaysChanged, this, &TForm1::ShowOverlays);
    connect(FRunsPanel, &RunsPanel::copyGainsRequested, this, &TForm1::CopyGainsToBoxes);
    connect(FRunsPanel, &RunsPanel::suggestGainsRequested, this, &TForm1::OpenSuggestPanel);
    connect(FRunsPanel, &RunsPanel::autoTuneRequested, this, &TForm1::OpenTunePanel);
    connect(FRunsPanel, &RunsPanel::exportCsvRequested, this, &TForm1::ExportRunsCsv);
    connect(FRunsPanel, &RunsPanel::saveSessionRequested, this, &TForm1::SaveSession);
    connect(FRunsPanel, &RunsPanel::openSessionRequested, this, &TForm1::OpenSession);
    connect(FRunsPanel, &RunsPanel::deleteRequested, this, &TForm1::DeleteRuns);
    connect(FRunsPanel, &RunsPanel::clearRequested, this, &TForm1::ClearRuns);
    QAction *undo = FDoc.undoStack().createUndoAction(this);
    undo->setShortcut(QKeySequence::Undo);
    undo->setShortcutContext(Qt::WindowShortcut);
    addAction(undo);
    auto *remove = new QAction(QStringLiteral("Delete run"), FRunsPanel->table());
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    connect(remove, &QAction::triggered, this, [this] { DeleteRuns(FRunsPanel->selectedRuns()); });
    FRunsPanel->table()->addAction(remove);
    // Plain "Velmor" until a session has a file; then its name, marked while unsaved.
    const QString plainTitle = windowTitle();
    auto showTitle = [this, plainTitle] {
        if (FDoc.filePath().isEmpty()) {
            // Restored runs are unsaved although no file was ever theirs.
            const bool restored = FRecovery.holdsRestoredRuns() && FDoc.isModified();
            setWindowTitle(restored ? plainTitle + QStringLiteral("[*]") : plainTitle);
            setWindowModified(restored);
            return;
        }
        setWindowTitle(QStringLiteral("%1[*] \u2014 %2")
                           .arg(QFileInfo(FDoc.filePath()).fileName(), plainTitle));
        setWindowModified(FDoc.isModified());
    };
    connect(&FDoc, &velmor::TuningDocument::filePathChanged, this, showTitle);
    connect(&FRecovery, &velmor::RecoveryFile::copyFailed, this, [this](const QString &error) {
        MemoAppendLines({QStringLiteral("Could not keep a recovery copy of the runs: %1").arg(error)});
        ScrollMemoToEnd();
    });
    connect(&FDoc, &velmor::TuningDocument::modifiedChanged, this, showTitle);
    connect(&FDoc, &velmor::TuningDocument::reset, this, showTitle);
    for (TChart *chart : {Error, Output}) {
        connect(chart, &TChart::SaveImageRequested, this, [this, chart] { SaveChartImage(chart); });
        chart->SetServoRateSource([this] { return FDoc.servoRateHz(); });
    }
    // A run cleared or deleted leaves the charts with it.
    connect(&FDoc, &velmor::TuningDocument::reset, this, [this] {
        if (Error->CurrentRun() > 0 && !FDoc.find(Error->CurrentRun()))
            for (TChart *chart : {Error, Output})
                chart->ClearRun();
    });
    // One cursor over both charts: the readout shows error and output at the same time.
    connect(Error, &TChart::cursorMoved, Output, &TChart::setCursorX);
    connect(Output, &TChart::cursorMoved, Error, &TChart::setCursorX);
    // The two menu options are the window's, whichever chart they were set in.
    for (auto [from, to] : {std::pair{Error, Output}, std::pair{Output, Error}}) {
        connect(from, &TChart::showTimeAxisChanged, to, &TChart::SetShowTimeAxis);
        connect(from, &TChart::fitEachRunChanged, to, &TChart::SetFitEachRun);
    }
    PlaceRunsPanel();
    // The window may shrink as far as the top row of controls stays whole and both charts
    // keep a readable height.
    const int frame = PanelCharts->height() - PanelCharts->contentsRect().height();
    setMinimumSize(FConsoleDesign.right() + 1 + RunsPanelMargin,
                   PanelTop->height() + frame + SplitterCharts->handleWidth() + 2 * ChartMinHeight);
}

bool TForm1::RunsPanelBesideCharts() const
{
    return FRunsPanel && FRunsPanel->parentWidget() == PanelCharts;
}

void TForm1::PlaceRunsPanel()
{
    if (!FRunsPanel)
        return;
    auto *divider = PanelTop->findChild<RunsDivider *>(QStringLiteral("RunsDivider"),
                                                       Qt::FindDirectChildrenOnly);
    auto *chartsDivider = PanelCharts->findChild<RunsDivider *>(
        QStringLiteral("RunsChartsDivider"), Qt::FindDirectChildrenOnly);
    auto *chartsLayout = qobject_cast<QBoxLayout *>(PanelCharts->layout());
    // Right of the console while the console keeps its designed width and the panel its
    // minimum; else beside the charts, where the window's full height is left for its rows.
    const bool aboveFits = PanelTop->width() >= FConsoleDesign.right() + RunsPanelGap +
                                                    RunsPanelMinWidth + RunsPanelMargin + 1;
    constexpr int ConsoleMinWidth = 120;
    QRect console = FConsoleDesign;
    if (!aboveFits) {
        if (!RunsPanelBesideCharts() && chartsLayout) {
            chartsLayout->addWidget(chartsDivider);
            chartsLayout->addWidget(FRunsPanel);
            chartsDivider->show();
            FRunsPanel->show();
        }
        if (divider)
            divider->hide();
        // The console takes the top's width; the panel what the charts can give.
        console.setRight(std::max(console.right(), PanelTop->width() - RunsPanelMargin - 1));
        const int room = PanelCharts->contentsRect().width() - (RunsPanelGap - 1);
        const int wanted = FRunsPanel->preferredWidth().value_or(room * 3 / 8);
        FRunsPanel->setFixedWidth(std::clamp(wanted, RunsPanelMinWidth,
                                             std::max(RunsPanelMinWidth, room - ChartsMinWidth)));
    } else {
        if (RunsPanelBesideCharts()) {
            if (chartsLayout) {
                chartsLayout->removeWidget(FRunsPanel);
                chartsLayout->removeWidget(chartsDivider);
            }
            chartsDivider->hide();
            FRunsPanel->setParent(PanelTop);
            FRunsPanel->setMinimumWidth(0);
            FRunsPanel->setMaximumWidth(QWIDGETSIZE_MAX);
            FRunsPanel->show();
        }
        if (divider)
            divider->show();
        // Once the divider was dragged the panel keeps its width and the console takes what
        // is left, down to a usable width.
        if (const auto wanted = FRunsPanel->preferredWidth()) {
            const int room =
                PanelTop->width() - RunsPanelMargin - (RunsPanelGap - 1) - console.left();
            const int panel = std::clamp(*wanted, RunsPanelMinWidth,
                                         std::max(RunsPanelMinWidth, room - ConsoleMinWidth));
            console.setWidth(std::max(ConsoleMinWidth, room - panel));
        }
    }
    MemoRaw->setGeometry(console);
    // "Clear consol" stays under the console's right edge, where it was designed to be.
    QRect clear = FClearDesign;
    clear.moveRight(FClearDesign.right() + console.right() - FConsoleDesign.right());
    Clear_consol->setGeometry(clear);
    if (!aboveFits)
        return;
    const int left = console.right() + RunsPanelGap;
    const int width = std::max(RunsPanelMinWidth, PanelTop->width() - left - RunsPanelMargin);
    FRunsPanel->setGeometry(left, console.top(), width,
                            PanelTop->height() - console.top() - RunsPanelMargin);
    if (divider)
        divider->setGeometry(console.right() + 1, console.top(), RunsPanelGap - 1,
                             FRunsPanel->height());
}

void TForm1::ShowOverlays()
{
    const QList<int> selected = FRunsPanel->selectedRuns();
    const velmor::RunRecord *reference =
        FDoc.baseline() ? FDoc.find(*FDoc.baseline())
                        : (FDoc.runs().isEmpty() ? nullptr : &FDoc.runs().last());
    QList<ChartOverlay> errors, outputs;
    for (int i = 0; i < selected.size(); ++i) {
        const velmor::RunRecord *record = FDoc.find(selected[i]);
        if (!record)
            continue;
        const velmor::StepRun &run = record->run;
        const QString name = overlayLegendName(*record, reference, FDoc.baseline().has_value());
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
    Error->SetOverlays(errors);
    Output->SetOverlays(outputs);
    // Without a controller no Max output says how far the output goes: the recorded runs
    // do, so that one that reached its clamp is not cut off at the default range.
    if (!Ctl->isOpen()) {
        double reach = 0;
        for (const ChartOverlay &u : outputs)
            for (double v : u.y)
                if (std::isfinite(v))
                    reach = std::max(reach, std::abs(v));
        const double limit = velmor::paramLimit(EditM->text(), 100);
        if (reach > limit) {
            Output->SetLeftRange(-reach * 1.05, reach * 1.05);
            Output->Invalidate();
        }
    }
}

void TForm1::ShowStepMarkers(int runNumber)
{
    const velmor::RunRecord *record = FDoc.find(runNumber);
    if (!record || !record->metrics.valid) {
        Error->SetStepMarkers(std::nullopt);
        return;
    }
    const velmor::StepRun &run = record->run;
    const velmor::StepInfo &info = record->metrics.byLastSample;
    // The deadband-aware band around the final position, drawn in error counts (e = step - y).
    const auto [low, high] =
        velmor::settlingBand(info.finalValue, velmor::stepSamples(run).deadband);
    auto xOfTime = [&](double cycles) {
        if (!std::isfinite(cycles) || run.prediv <= 0)
            return std::nan("");
        const auto k = std::llround(cycles / run.prediv);
        return k >= 0 && size_t(k) < run.error.size() ? velmor::chartX(run, size_t(k), false)
                                                      : std::nan("");
    };
    StepMarkers markers;
    markers.bandLow = double(run.step) - high;
    markers.bandHigh = double(run.step) - low;
    // In error counts the command is at 0.
    markers.target = 0;
    markers.bandHalfWidth = (high - low) / 2;
    markers.riseStartX = xOfTime(info.riseStart);
    markers.riseEndX = xOfTime(info.riseStart + info.riseTime);
    markers.settlingX = xOfTime(info.settlingTimeDeadband);
    Error->SetStepMarkers(markers);
}

void TForm1::CopyGainsToBoxes(int runNumber)
{
    const velmor::RunRecord *record = FDoc.find(runNumber);
    if (!record)
        return;
    // The boxes only: writing stays the operator's click.
    const auto boxes = ParamBoxes();
    for (velmor::SettingKey key : velmor::GainKeys)
        boxes[size_t(key)]->setText(record->run.params.value(key));
}

void TForm1::ExportRunsCsv(const QList<int> &numbers)
{
    QList<const velmor::RunRecord *> records;
    for (int number : numbers)
        if (const velmor::RunRecord *record = FDoc.find(number))
            records << record;
    if (records.isEmpty())
        return;
    const QString suggestion = records.size() == 1
                                   ? QStringLiteral("run-%1.csv").arg(records.first()->number)
                                   : QStringLiteral("runs.csv");
    const QString path = AskFileName(FileAction::ExportCsv, suggestion);
    if (path.isEmpty())
        return;
    if (const QString problem = velmor::checkCsvTarget(path); !problem.isEmpty()) {
        FShowMessage(this, QStringLiteral("Could not write %1: %2").arg(path, problem));
        return;
    }
    // The samples, and beside them one row per run with its parameters and metrics.
    if (const auto failed = velmor::exportRunsCsv(path, records, FDoc.servoRateHz())) {
        FShowMessage(this, QStringLiteral("Could not write %1: %2").arg(failed->path, failed->reason));
        return;
    }
    MemoAppendLines({QStringLiteral("Exported %1 runs to %2 and %3")
                         .arg(records.size())
                         .arg(QFileInfo(path).fileName(),
                              QFileInfo(velmor::summaryCsvPath(path)).fileName())});
    ScrollMemoToEnd();
}

QString TForm1::AskFileName(FileAction action, const QString &suggestion)
{
    // Dialogs start where the last one ended.
    QString start = suggestion;
    if (!FLastFolder.isEmpty() && QFileInfo(suggestion).isRelative())
        start = QDir(FLastFolder).filePath(suggestion);
    const QString path = FAskFileName(this, action, start);
    if (!path.isEmpty())
        FLastFolder = QFileInfo(path).absolutePath();
    return path;
}

void TForm1::DeleteRuns(const QList<int> &numbers)
{
    FDoc.deleteRuns(numbers);
}

bool TForm1::SaveSession()
{
    const QString suggestion = FDoc.filePath().isEmpty() ? QStringLiteral("session.json")
                                                         : FDoc.filePath();
    const QString path = AskFileName(FileAction::SaveSession, suggestion);
    if (path.isEmpty())
        return false;
    const QString error = FDoc.save(path);
    if (!error.isEmpty()) {
        FShowMessage(this, error);
        return false;
    }
    return true;
}

bool TForm1::MaySetRunsAside(const QString &what)
{
    if (!FDoc.isModified() || FDoc.runs().isEmpty())
        return true;
    switch (FAskSave(this, what)) {
    case SaveChoice::Save:
        return SaveSession();
    case SaveChoice::Discard:
        return true;
    case SaveChoice::Cancel:
        break;
    }
    return false;
}

void TForm1::ClearRuns()
{
    if (!MaySetRunsAside(QStringLiteral("The runs of this session are not saved. Save them "
                                        "before clearing?")))
        return;
    FDoc.clear();
}

void TForm1::OpenSession()
{
    if (!MaySetRunsAside(QStringLiteral("The runs of this session are not saved. Save them "
                                        "before opening another session?")))
        return;
    const QString path = AskFileName(FileAction::OpenSession, QString());
    if (!path.isEmpty())
        OpenSessionFile(path);
}

bool TForm1::OpenSessionFile(const QString &path)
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
                                 QStringLiteral("Cancel"), 0, 1000, this);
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
    const QString error = FDoc.adoptLoaded(std::move(loaded), path);
    if (!error.isEmpty()) {
        FShowMessage(this, error);
        return false;
    }
    // The charts showed a run of the session set aside, whatever its number.
    if (Error->CurrentRun() > 0)
        for (TChart *chart : {Error, Output})
            chart->ClearRun();
    MemoAppendLines({QStringLiteral("Opened %1: %2 runs")
                         .arg(QFileInfo(path).fileName())
                         .arg(FDoc.runs().size())});
    ScrollMemoToEnd();
    return true;
}

void TForm1::UseRecoveryFile(const QString &path)
{
    const velmor::RecoveryFile::Found found = FRecovery.use(path);
    if (!found.damaged.isEmpty()) {
        MemoAppendLines({(found.runs > 0 ? QStringLiteral("The runs kept from the last session "
                                                          "could be read only in part (%1); the "
                                                          "file is kept as %2")
                                         : QStringLiteral("The runs kept from the last session "
                                                          "could not be read (%1); the file is "
                                                          "kept as %2"))
                             .arg(found.damaged, found.keptAs)});
        ScrollMemoToEnd();
    }
    if (found.runs == 0)
        return;
    // Not modal: the window works while the offer waits, and nothing is lost until Discard.
    FRecoveryOffer = new QMessageBox(QMessageBox::Question, QStringLiteral("Velmor"),
                                     QStringLiteral("Velmor did not close normally last time. ") +
                                         velmor::recoveryOfferText(found.unsaved),
                                     QMessageBox::NoButton, this);
    FRecoveryOffer->setAttribute(Qt::WA_DeleteOnClose);
    FRecoveryOffer->setObjectName(QStringLiteral("RecoveryOffer"));
    QPushButton *restore =
        FRecoveryOffer->addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
    FRecoveryOffer->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    FRecoveryOffer->setDefaultButton(restore);
    FRecoveryOffer->setModal(false);
    // It does not take the keyboard from the window the operator is typing into.
    FRecoveryOffer->setAttribute(Qt::WA_ShowWithoutActivating);
    connect(FRecoveryOffer, &QMessageBox::buttonClicked, this,
            [this, restore](QAbstractButton *button) { AnswerRecoveryOffer(button == restore); });
    FRecoveryOffer->show();
}

void TForm1::AnswerRecoveryOffer(bool restore)
{
    if (!FRecovery.offerWaiting())
        return;
    if (FRecoveryOffer)
        FRecoveryOffer->close();
    if (!restore) {
        FRecovery.discard();
        return;
    }
    const int unsaved = FRecovery.unsavedFound();
    FRecovery.restore();
    MemoAppendLines({velmor::recoveryRestoredText(unsaved)});
    ScrollMemoToEnd();
}

void TForm1::SaveChartImage(TChart *chart)
{
    const QString path =
        AskFileName(FileAction::SaveImage, chart->objectName().toLower() + ".png");
    if (!path.isEmpty() && !chart->SaveImage(path))
        FShowMessage(this, QStringLiteral("Could not write %1").arg(path));
}
