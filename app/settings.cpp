/*
 * Moves the main window's remembered state between a QSettings store and the live widgets.
 * UseSettings takes the store over and loads it, ApplySettings pushes what was saved into the
 * widgets, and CurrentSettings reads the same widgets back for SaveSettings. A value that is empty
 * or unset leaves its widget as it was, so a partly filled store does no harm. The geometry is
 * fitted to the available area when it is applied and again on the first show, when the frame can
 * be measured.
 */
#include "app/form1.h"

#include "app/runs_panel.h"
#include "charts/chart.h"
#include "charts/chart_splitter.h"
#include "features/auto_tune.h"
#include "ui_form1.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <utility>

// Takes ownership of the store; null is accepted and leaves nothing to load or save. The move
// destroys the previous store, so the auto-tune feature gets the new pointer, null included,
// before the early return.
void TForm1::UseSettings(std::unique_ptr<QSettings> settings)
{
    FSettings = std::move(settings);
    FAutoTune->useSettings(FSettings.get());
    if (!FSettings)
        return;
    // The defaults are in place already; what was saved replaces them. A damaged or
    // unreadable file changes nothing.
    if (const auto saved = velmor::WindowSettings::load(*FSettings))
        ApplySettings(*saved);
}

void TForm1::ApplySettings(const velmor::WindowSettings &u)
{
    if (!u.port.isEmpty()) {
        // A device that is not plugged in now is still offered: plugging it in and pressing
        // Connect is all it takes.
        if (ui->ComboPort->findText(u.port) < 0)
            ui->ComboPort->insertItem(0, u.port);
        // Searched again because the insertion above shifts the indices.
        ui->ComboPort->setCurrentIndex(ui->ComboPort->findText(u.port));
    }
    const std::pair<QComboBox *, QString> combos[] = {{ui->ComboBaud, u.baud},
                                                      {ui->ComboData, u.dataBits},
                                                      {ui->ComboParity, u.parity},
                                                      {ui->ComboStop, u.stopBits}};
    // setEditText writes into the box's line edit, so a value missing from the list is kept as
    // typed text.
    for (const auto &[box, text] : combos)
        if (!text.isEmpty())
            box->setEditText(text);
    const std::pair<QLineEdit *, QString> edits[] = {
        {ui->EditInterval, u.interval}, {ui->Step, u.step}, {ui->Prediv, u.prediv}};
    for (const auto &[box, text] : edits)
        if (!text.isEmpty())
            box->setText(text);
    if (u.repeats)
        ui->SpinRepeats->setValue(*u.repeats);
    if (u.autoFwRw)
        ui->CB_auto_fw_rw->setChecked(*u.autoFwRw);
    if (u.logAll)
        ui->CB_LogAll->setChecked(*u.logAll);
    // Only a place some screen still shows, and no larger than it.
    if (u.geometry) {
        // A set FAvailableArea stands in for the screens. One shared pixel is enough; if nothing
        // overlaps, the saved geometry is dropped.
        bool shown = FAvailableArea && FAvailableArea->intersects(*u.geometry);
        if (!FAvailableArea)
            for (const QScreen *screen : QGuiApplication::screens())
                shown = shown || screen->availableGeometry().intersects(*u.geometry);
        if (shown)
            setGeometry(
                velmor::fitWindowToArea(*u.geometry, AvailableAreaFor(*u.geometry), minimumSize()));
    }
    // Comes after setGeometry, so that leaving the maximized state has the restored geometry to
    // return to.
    if (u.maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    // The divider has no height of its own before the first layout: sizes set now would
    // collapse Error. The splitter gives the height once it has been laid out.
    if (u.errorChartHeight)
        SplitterCharts->setPendingErrorHeight(*u.errorChartHeight);
    if (!u.servoRate.isEmpty())
        FRuns->panel()->setServoRateText(u.servoRate);
    if (u.runsPanelWidth)
        FRuns->panel()->setPreferredWidth(*u.runsPanelWidth);
    if (!u.runsColumns.isEmpty())
        FRuns->panel()->restoreColumnsState(u.runsColumns);
    // One saved value serves both charts; CurrentSettings reads it back from Error alone.
    for (TChart *chart : {ui->Error, ui->Output}) {
        if (u.showTimeAxis)
            chart->SetShowTimeAxis(*u.showTimeAxis);
        if (u.fitEachRun)
            chart->SetFitEachRun(*u.fitEachRun);
    }
    if (!u.lastFolder.isEmpty())
        FRuns->setLastFolder(u.lastFolder);
}

void TForm1::SetAvailableArea(const QRect &area)
{
    FAvailableArea = area;
    FitToScreen();
}

// Picks the screen that shares the largest area with r. A window 1000 wide at x 1500, across two
// 1920-wide screens side by side, overlaps them by 420 and 580 pixels, so the second wins. With no
// overlap the primary screen is taken, and with no screen at all the result is a null rectangle.
QRect TForm1::AvailableAreaFor(const QRect &r) const
{
    if (FAvailableArea)
        return *FAvailableArea;
    const QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(r);
        // Widened before multiplying so that the product cannot overflow int; a disjoint screen
        // gives 0.
        const qint64 area = qint64(common.width()) * common.height();
        if (!best || area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    if (bestArea == 0)
        best = QGuiApplication::primaryScreen();
    return best ? best->availableGeometry() : QRect();
}

void TForm1::FitToScreen()
{
    // The frame, once the window has one, must fit as well.
    const QRect client = geometry();
    const QMargins frame = isVisible() ? QMargins(client.left() - frameGeometry().left(),
                                                  client.top() - frameGeometry().top(),
                                                  frameGeometry().right() - client.right(),
                                                  frameGeometry().bottom() - client.bottom())
                                       : QMargins();
    const QRect wanted = client.marginsAdded(frame);
    // The rectangle being fitted includes the frame, so the minimum size must grow by it too.
    const QSize frameSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QRect fitted =
        velmor::fitWindowToArea(wanted, AvailableAreaFor(wanted), minimumSize() + frameSize)
            .marginsRemoved(frame);
    if (fitted != client)
        setGeometry(fitted);
}

// FShownOnce is set on the first show even when the window is maximized, so a skipped fit is not
// made up for on a later show.
void TForm1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Only now is the frame known.
    if (!std::exchange(FShownOnce, true) && !isMaximized())
        FitToScreen();
}

velmor::WindowSettings TForm1::CurrentSettings() const
{
    velmor::WindowSettings u;
    u.port = ui->ComboPort->currentText();
    u.baud = ui->ComboBaud->currentText();
    u.dataBits = ui->ComboData->currentText();
    u.parity = ui->ComboParity->currentText();
    u.stopBits = ui->ComboStop->currentText();
    u.interval = ui->EditInterval->text();
    u.step = ui->Step->text();
    u.prediv = ui->Prediv->text();
    u.repeats = ui->SpinRepeats->value();
    u.autoFwRw = ui->CB_auto_fw_rw->isChecked();
    u.logAll = ui->CB_LogAll->isChecked();
    // For a maximized window this is the size it returns to, not the screen-filling one.
    u.geometry = normalGeometry();
    u.maximized = isMaximized();
    // A share not yet given (the window never laid out) stays as it was remembered.
    u.errorChartHeight =
        SplitterCharts->pendingErrorHeight().value_or(SplitterCharts->sizes().value(0));
    u.servoRate = FRuns->panel()->servoRateText();
    u.runsPanelWidth = FRuns->panel()->preferredWidth();
    u.runsColumns = FRuns->panel()->columnsState();
    u.showTimeAxis = ui->Error->ShowTimeAxis();
    u.fitEachRun = ui->Error->FitEachRun();
    u.lastFolder = FRuns->lastFolder();
    return u;
}

void TForm1::SaveSettings()
{
    if (FSettings)
        CurrentSettings().save(*FSettings);
}
