#include "app/form1.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSplitter>

void TForm1::UseSettings(std::unique_ptr<QSettings> settings)
{
    FSettings = std::move(settings);
    if (!FSettings)
        return;
    // The defaults are in place already; what was saved replaces them. A damaged or
    // unreadable file changes nothing.
    if (const auto saved = velmor::WindowSettings::load(*FSettings))
        ApplySettings(*saved);
    FLostStart = velmor::LostTuningStart::load(*FSettings);
}

void TForm1::ApplySettings(const velmor::WindowSettings &u)
{
    if (!u.port.isEmpty()) {
        // A device that is not plugged in now is still offered: plugging it in and pressing
        // Connect is all it takes.
        if (ComboPort->findText(u.port) < 0)
            ComboPort->insertItem(0, u.port);
        ComboPort->setCurrentIndex(ComboPort->findText(u.port));
    }
    const std::pair<QComboBox *, QString> combos[] = {{ComboBaud, u.baud},
                                                      {ComboData, u.dataBits},
                                                      {ComboParity, u.parity},
                                                      {ComboStop, u.stopBits}};
    for (const auto &[box, text] : combos)
        if (!text.isEmpty())
            box->setEditText(text);
    const std::pair<QLineEdit *, QString> edits[] = {
        {EditInterval, u.interval}, {Step, u.step}, {Prediv, u.prediv}};
    for (const auto &[box, text] : edits)
        if (!text.isEmpty())
            box->setText(text);
    if (u.autoFwRw)
        CB_auto_fw_rw->setChecked(*u.autoFwRw);
    if (u.logAll)
        CB_LogAll->setChecked(*u.logAll);
    // Only a place some screen still shows.
    if (u.geometry) {
        for (const QScreen *screen : QGuiApplication::screens())
            if (screen->availableGeometry().intersects(*u.geometry)) {
                setGeometry(*u.geometry);
                break;
            }
    }
    if (u.maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    if (u.errorChartHeight) {
        // The divider has no height of its own before the first layout: sizes set now would
        // collapse Error. The share is given once the splitter has been laid out.
        FPendingErrorHeight = *u.errorChartHeight;
        SplitterCharts->installEventFilter(this);
        ApplyChartShare();
    }
    if (!u.servoRate.isEmpty())
        FRunsPanel->setServoRateText(u.servoRate);
    if (u.runsPanelWidth)
        FRunsPanel->setPreferredWidth(*u.runsPanelWidth);
    if (!u.runsColumns.isEmpty())
        FRunsPanel->restoreColumnsState(u.runsColumns);
    for (TChart *chart : {Error, Output}) {
        if (u.showTimeAxis)
            chart->SetShowTimeAxis(*u.showTimeAxis);
        if (u.fitEachRun)
            chart->SetFitEachRun(*u.fitEachRun);
    }
    if (!u.lastFolder.isEmpty())
        FLastFolder = u.lastFolder;
}

void TForm1::ApplyChartShare()
{
    if (!FPendingErrorHeight)
        return;
    const QList<int> sizes = SplitterCharts->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    const int minimum = std::max(Error->minimumHeight(), 1);
    const int minimumOutput = std::max(Output->minimumHeight(), 1);
    if (!SplitterCharts->isVisible() || total < minimum + minimumOutput)
        return;
    const int error = std::clamp(*FPendingErrorHeight, minimum, total - minimumOutput);
    FPendingErrorHeight.reset();
    SplitterCharts->setSizes({error, total - error});
}

velmor::WindowSettings TForm1::CurrentSettings() const
{
    velmor::WindowSettings u;
    u.port = ComboPort->currentText();
    u.baud = ComboBaud->currentText();
    u.dataBits = ComboData->currentText();
    u.parity = ComboParity->currentText();
    u.stopBits = ComboStop->currentText();
    u.interval = EditInterval->text();
    u.step = Step->text();
    u.prediv = Prediv->text();
    u.autoFwRw = CB_auto_fw_rw->isChecked();
    u.logAll = CB_LogAll->isChecked();
    u.geometry = normalGeometry();
    u.maximized = isMaximized();
    // A share not yet given (the window never laid out) stays as it was remembered.
    u.errorChartHeight = FPendingErrorHeight ? *FPendingErrorHeight : SplitterCharts->sizes().value(0);
    u.servoRate = FRunsPanel->servoRateText();
    u.runsPanelWidth = FRunsPanel->preferredWidth();
    u.runsColumns = FRunsPanel->columnsState();
    u.showTimeAxis = Error->ShowTimeAxis();
    u.fitEachRun = Error->FitEachRun();
    u.lastFolder = FLastFolder;
    return u;
}

void TForm1::SaveSettings()
{
    if (FSettings)
        CurrentSettings().save(*FSettings);
}
