#include "app/form1.h"

#include "session/session_file.h"

#include <QFile>
#include <QSaveFile>
#include <QTableView>
#include <cmath>

namespace {

// Recorded runs are drawn in muted colours: red and blue belong to the current run.
const QColor OverlayColors[] = {{128, 128, 128}, {166, 118, 29}, {102, 166, 30}, {153, 112, 171},
                                {191, 129, 45},  {90, 110, 60},  {140, 100, 90}, {70, 70, 70}};

// A run's samples on the charts' X axis: the counter runs over both kinds of sample in
// arrival order, which a controller sends as e, o, e, o, ...
double sampleX(const velmor::StepRun &run, size_t k, bool output)
{
    const bool both = !run.error.empty() && !run.output.empty();
    return both ? double(2 * k + (output ? 1 : 0)) : double(k);
}

} // namespace

void TForm1::SetupRunsPanel()
{
    FRunsPanel = new RunsPanel(FRuns, PanelTop);
    FRunsPanel->setObjectName(QStringLiteral("RunsPanel"));
    PanelTop->installEventFilter(this);
    connect(FRunsPanel, &RunsPanel::overlaysChanged, this, &TForm1::ShowOverlays);
    connect(FRunsPanel, &RunsPanel::copyGainsRequested, this, &TForm1::CopyGainsToBoxes);
    connect(FRunsPanel, &RunsPanel::exportCsvRequested, this, &TForm1::ExportRunsCsv);
    connect(FRunsPanel, &RunsPanel::saveSessionRequested, this, &TForm1::SaveSession);
    connect(FRunsPanel, &RunsPanel::openSessionRequested, this, &TForm1::OpenSession);
    for (TChart *chart : {Error, Output})
        connect(chart, &TChart::SaveImageRequested, this, [this, chart] { SaveChartImage(chart); });
    PlaceRunsPanel();
    // The window may shrink only as far as the runs panel stays usable.
    setMinimumWidth(FRunsPanel->x() + RunsPanelMinWidth + RunsPanelMargin);
}

void TForm1::PlaceRunsPanel()
{
    if (!FRunsPanel)
        return;
    // Right of the console, as high as the top panel allows.
    const QRect console = MemoRaw->geometry();
    const int left = console.right() + RunsPanelGap;
    const int width = std::max(RunsPanelMinWidth, PanelTop->width() - left - RunsPanelMargin);
    FRunsPanel->setGeometry(left, console.top(), width,
                            PanelTop->height() - console.top() - RunsPanelMargin);
}

void TForm1::ShowOverlays()
{
    const QList<int> selected = FRunsPanel->selectedRuns();
    const velmor::RunRecord *reference = FRuns.baseline()
                                             ? FRuns.find(*FRuns.baseline())
                                             : (FRuns.size() > 0 ? &FRuns.runs().last() : nullptr);
    QList<ChartOverlay> errors, outputs;
    for (int i = 0; i < selected.size(); ++i) {
        const velmor::RunRecord *record = FRuns.find(selected[i]);
        if (!record)
            continue;
        const velmor::StepRun &run = record->run;
        QString name = QStringLiteral("Run %1").arg(record->number);
        if (reference && reference != record) {
            const QString changed = velmor::changedGains(run, reference->run);
            if (!changed.isEmpty())
                name += QStringLiteral(": ") + changed;
        }
        const QColor color = OverlayColors[i % std::size(OverlayColors)];
        ChartOverlay e{name, color, {}, {}}, u{name, color, {}, {}};
        e.x.reserve(int(run.error.size()));
        e.y.reserve(int(run.error.size()));
        for (size_t k = 0; k < run.error.size(); ++k) {
            e.x << sampleX(run, k, false);
            e.y << run.error[k];
        }
        for (size_t k = 0; k < run.output.size(); ++k) {
            u.x << sampleX(run, k, true);
            u.y << run.output[k];
        }
        errors << e;
        outputs << u;
    }
    Error->SetOverlays(errors);
    Output->SetOverlays(outputs);
}

void TForm1::ShowStepMarkers(int runNumber)
{
    const velmor::RunRecord *record = FRuns.find(runNumber);
    if (!record || !record->metrics.valid) {
        Error->SetStepMarkers(std::nullopt);
        return;
    }
    const velmor::StepRun &run = record->run;
    const velmor::StepInfo &info = record->metrics.byLastSample;
    // The band around the final position, in error counts: y - final = e_last - e.
    const double eLast = run.error.empty() ? std::nan("") : run.error.back();
    const double half = 0.02 * std::abs(info.finalValue);
    const QVector<QPointF> points = SeriesError->Points();
    auto xOfTime = [&](double cycles) {
        if (!std::isfinite(cycles) || run.prediv <= 0)
            return std::nan("");
        const auto k = qsizetype(std::llround(cycles / run.prediv));
        return k >= 0 && k < points.size() ? points[k].x() : std::nan("");
    };
    StepMarkers markers;
    markers.bandLow = eLast - half;
    markers.bandHigh = eLast + half;
    markers.riseStartX = xOfTime(info.riseStart);
    markers.riseEndX = xOfTime(info.riseStart + info.riseTime);
    markers.settlingX = xOfTime(info.settlingTime);
    Error->SetStepMarkers(markers);
}

void TForm1::CopyGainsToBoxes(int runNumber)
{
    const velmor::RunRecord *record = FRuns.find(runNumber);
    if (!record)
        return;
    // The boxes only: writing stays the operator's click.
    const auto boxes = ParamBoxes();
    for (velmor::SettingKey key :
         {velmor::SettingKey::P, velmor::SettingKey::I, velmor::SettingKey::D,
          velmor::SettingKey::FF0, velmor::SettingKey::FF1})
        boxes[size_t(key)]->setText(record->run.params.value(key));
}

void TForm1::ExportRunsCsv(const QList<int> &numbers)
{
    QList<const velmor::RunRecord *> records;
    for (int number : numbers)
        if (const velmor::RunRecord *record = FRuns.find(number))
            records << record;
    if (records.isEmpty())
        return;
    const QString suggestion = records.size() == 1
                                   ? QStringLiteral("run-%1.csv").arg(records.first()->number)
                                   : QStringLiteral("runs.csv");
    const QString path = FAskFileName(this, FileAction::ExportCsv, suggestion);
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        velmor::writeRunsCsv(file, records, FRuns.servoRateHz());
        if (file.commit())
            return;
    }
    FShowMessage(this, QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

void TForm1::SaveSession()
{
    const QString path =
        FAskFileName(this, FileAction::SaveSession, QStringLiteral("session.json"));
    if (path.isEmpty())
        return;
    const QString error = velmor::saveSession(path, FRuns);
    if (!error.isEmpty())
        FShowMessage(this, error);
}

void TForm1::OpenSession()
{
    const QString path = FAskFileName(this, FileAction::OpenSession, QString());
    if (!path.isEmpty())
        OpenSessionFile(path);
}

bool TForm1::OpenSessionFile(const QString &path)
{
    auto loaded = velmor::loadSession(path);
    if (const QString *error = std::get_if<QString>(&loaded)) {
        FShowMessage(this, *error);
        return false;
    }
    FRunsPanel->replaceHistory(std::get<velmor::RunHistory>(std::move(loaded)));
    return true;
}

void TForm1::SaveChartImage(TChart *chart)
{
    const QString path =
        FAskFileName(this, FileAction::SaveImage, chart->objectName().toLower() + ".png");
    if (!path.isEmpty() && !chart->SaveImage(path))
        FShowMessage(this, QStringLiteral("Could not write %1").arg(path));
}
