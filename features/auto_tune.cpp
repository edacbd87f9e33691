#include "app/form1.h"

#include <QPushButton>
#include <QSettings>
#include <algorithm>

void TForm1::OpenTunePanel()
{
    if (Ctl.closed())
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
            Output->SetCyclesPerX(velmor::chartCyclesPerX(prediv), 1);
        };
        hooks.sample = [this](const velmor::Sample &sample) { PlotTestSample(sample); };
        hooks.runDone = [this](const velmor::TuneRun &run) {
            if (run.documentNumber <= 0)
                return;
            ShowStepMarkers(run.documentNumber);
            for (TChart *chart : {Error, Output}) {
                chart->SetCurrentRun(run.documentNumber);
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
        hooks.startLost = [this](const velmor::ServoParams &start) { RememberLostStart(start); };
        FTunePanel = std::make_unique<TunePanel>(*Ctl, FDoc, std::move(hooks), this);
        // Queued: the panel is still on the stack when it says so.
        connect(FTunePanel.get(), &TunePanel::readyToClose, this, &QWidget::close,
                Qt::QueuedConnection);
        FTunePanel->setTestInputs(Step->text(), Prediv->text());
        FTunePanel->show();
        FTunePanel->fitToScreen();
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

void TForm1::RememberLostStart(const velmor::ServoParams &start)
{
    if (FConnection->connectedPort().isEmpty())
        return;
    FLostStart = velmor::LostTuningStart{FConnection->connectedPort(), start};
    // On disk now: the program may not get to close normally.
    if (FSettings)
        FLostStart->save(*FSettings);
    MemoAppendLines({QStringLiteral("The starting gains will be offered for writing back on the "
                                    "next connect to %1")
                         .arg(FConnection->connectedPort())});
    ScrollMemoToEnd();
}

void TForm1::ForgetLostStart()
{
    FLostStart.reset();
    if (FSettings)
        velmor::LostTuningStart::forget(*FSettings);
}

void TForm1::OfferLostStart()
{
    if (Ctl.closed() || !FLostStart || FLostStart->port != FConnection->connectedPort() || FLostStartOffer ||
        Ctl->state() != velmor::PortState::Connected)
        return;
    QStringList gains;
    for (int k = 0; k < velmor::GainCount; ++k)
        gains << velmor::gainName(k) + QLatin1Char(' ') +
                     FLostStart->params.value(velmor::GainKeys[size_t(k)]);
    // Not modal, like the recovery offer: the window works while it waits.
    FLostStartOffer = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Velmor"),
        QStringLiteral("A tuning lost this controller before its starting gains were written "
                       "back (%1). Write them back now?")
            .arg(gains.join(QStringLiteral(", "))),
        QMessageBox::NoButton, this);
    FLostStartOffer->setAttribute(Qt::WA_DeleteOnClose);
    FLostStartOffer->setObjectName(QStringLiteral("LostTuningOffer"));
    QPushButton *write =
        FLostStartOffer->addButton(QStringLiteral("Write back"), QMessageBox::AcceptRole);
    FLostStartOffer->addButton(QStringLiteral("Forget"), QMessageBox::DestructiveRole);
    FLostStartOffer->setDefaultButton(write);
    FLostStartOffer->setModal(false);
    FLostStartOffer->setAttribute(Qt::WA_ShowWithoutActivating);
    connect(FLostStartOffer, &QMessageBox::buttonClicked, this,
            [this, write](QAbstractButton *button) { AnswerLostTuningOffer(button == write); });
    FLostStartOffer->show();
}

void TForm1::AnswerLostTuningOffer(bool writeBack)
{
    if (Ctl.closed() || !FLostStart)
        return;
    if (FLostStartOffer)
        FLostStartOffer->close();
    if (!writeBack) {
        ForgetLostStart();
        return;
    }
    const velmor::ServoParams params = FLostStart->params;
    const velmor::WriteReport report = Ctl->writeParams(params);
    if (ReleaseIfClosed())
        return;
    const auto acknowledged =
        std::count_if(report.results.begin(), report.results.end(),
                      [](const velmor::CommandResult &r) { return r.acknowledged; });
    const auto commands = velmor::paramCommands(params, Ctl->groupSeparator()).size();
    if (report.sent && acknowledged == commands) {
        ForgetLostStart();
        ShowParams(params);
        MemoAppendLines(
            {QStringLiteral("The starting gains of the lost tuning were written back")});
    } else {
        MemoAppendLines({QStringLiteral("The starting gains could not be written back (%1 of %2 "
                                        "commands acknowledged); they are offered again on the "
                                        "next connect")
                             .arg(acknowledged)
                             .arg(commands)});
    }
    ScrollMemoToEnd();
}
