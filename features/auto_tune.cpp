#include "app/form1.h"

void TForm1::OpenTunePanel()
{
    if (FClosed)
        return;
    if (!FTunePanel) {
        TunePanel::Hooks hooks;
        // A tuning run is plotted as a Test is: from X 0 on cleared charts.
        hooks.runStarting = [this](int32_t prediv) {
            TimeIndex = 0;
            SeriesError->Clear();
            SeriesOutput->Clear();
            Error->SetStepMarkers(std::nullopt);
            Error->SetCyclesPerX(velmor::chartCyclesPerX(prediv));
            Output->SetCyclesPerX(velmor::chartCyclesPerX(prediv));
        };
        hooks.sample = [this](const velmor::Sample &sample) { PlotTestSample(sample); };
        hooks.runDone = [this](const velmor::TuneRun &run) {
            if (run.documentNumber <= 0)
                return;
            ShowStepMarkers(run.documentNumber);
            for (TChart *chart : {Error, Output}) {
                chart->SetCurrentName(QStringLiteral("Run %1 (current)").arg(run.documentNumber));
                chart->RunFinished();
            }
        };
        // A test or write of the operator's in the middle of a tuning would change what it
        // measures and what it restores.
        hooks.tuningChanged = [this](bool tuning) {
            Test->setEnabled(!tuning);
            ButtonSendParams->setEnabled(!tuning);
        };
        hooks.gainsSettled = [this](const velmor::ServoParams &params) {
            const auto boxes = ParamBoxes();
            for (velmor::SettingKey key : velmor::GainKeys)
                boxes[size_t(key)]->setText(params.value(key));
        };
        FTunePanel = std::make_unique<TunePanel>(*Ctl, FDoc, std::move(hooks), this);
        // Queued: the panel is still on the stack when it says so.
        connect(FTunePanel.get(), &TunePanel::readyToClose, this, &QWidget::close,
                Qt::QueuedConnection);
    }
    FTunePanel->setTestInputs(Step->text(), Prediv->text());
    FTunePanel->show();
    FTunePanel->raise();
    FTunePanel->activateWindow();
}

bool TForm1::WindDownTuning()
{
    return !FTunePanel || FTunePanel->windDown();
}
