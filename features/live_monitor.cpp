#include "app/form1.h"

#include "serial/protocol.h"

#include <cmath>

void TForm1::AdvanceTimeIndex()
{
    // Wraps instead of overflowing after 2^31 samples.
    TimeIndex = int32_t(uint32_t(TimeIndex) + 1u);
}

void TForm1::ButtonStartClick()
{
    if (Ctl.closed())
        return;
    FTestAbort = false;
    TimeIndex = 0;
    SeriesError->Clear();
    SeriesOutput->Clear();
    Error->SetStepMarkers(std::nullopt);
    // X counts polls here, not servo cycles.
    for (TChart *chart : {Error, Output}) {
        chart->SetCyclesPerX(std::nan(""));
        chart->SetCurrentName(QString());
    }
    Timer1.SetInterval(uint32_t(velmor::pollIntervalMs(EditInterval->text())));
    Timer1.SetEnabled(true);
    if (!Ctl->isOpen())
        ShowNotice(ButtonStart, QStringLiteral("Not connected: nothing is polled until you "
                                               "connect"));
}

void TForm1::ButtonStopClick()
{
    FTestAbort = true;
    FStopRepeats = true;
    Timer1.SetEnabled(false);
}

void TForm1::Timer1Timer()
{
    Timer1.SetEnabled(false);
    if (FTestAbort || Ctl.closed())
        return;
    // A tick while another transaction waits would take its replies as the poll's own: it
    // is skipped, and the next tick polls again.
    if (!Ctl->busy())
        SendAndReceive();
    // No poll may be armed once the window has closed during the wait.
    if (!ReleaseIfClosed())
        Timer1.SetEnabled(true);
}

void TForm1::SendAndReceive()
{
    const std::optional<velmor::PollSample> sample = Ctl->poll();
    if (!sample)
        return;
    AdvanceTimeIndex();
    if (sample->hasError)
        SeriesError->Add(TimeIndex, sample->error);
    if (sample->hasOutput)
        SeriesOutput->Add(TimeIndex, sample->output);
    while (SeriesError->Count() > MaxPoints)
        SeriesError->DeleteFirst();
    while (SeriesOutput->Count() > MaxPoints)
        SeriesOutput->DeleteFirst();
}
