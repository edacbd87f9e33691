#include "app/form1.h"

#include "serial/protocol.h"

void TForm1::AdvanceTimeIndex()
{
    // Wraps instead of overflowing after 2^31 samples.
    TimeIndex = int32_t(uint32_t(TimeIndex) + 1u);
}

void TForm1::ButtonStartClick()
{
    if (FClosed)
        return;
    FTestAbort = false;
    TimeIndex = 0;
    SeriesError->Clear();
    SeriesOutput->Clear();
    Timer1.SetInterval(uint32_t(velmor::pollIntervalMs(EditInterval->text())));
    Timer1.SetEnabled(true);
}

void TForm1::ButtonStopClick()
{
    FTestAbort = true;
    Timer1.SetEnabled(false);
}

void TForm1::Timer1Timer()
{
    Timer1.SetEnabled(false);
    if (FTestAbort || FClosed)
        return;
    SendAndReceive();
    // No poll may be armed once the window has closed during the wait.
    if (!FClosed)
        Timer1.SetEnabled(true);
}

void TForm1::SendAndReceive()
{
    if (!Ser->InstanceActive())
        return;
    FlushWaitingLogged();
    Ser->SendString(velmor::PollCommand + velmor::CommandTerminator);
    LogSent(velmor::PollCommand);
    const QByteArray reply = WaitReply(velmor::PollWait);
    if (FClosed)
        return;
    const velmor::PollSample sample = velmor::parsePollReply(reply);
    AdvanceTimeIndex();
    if (sample.hasError)
        SeriesError->Add(TimeIndex, sample.error);
    if (sample.hasOutput)
        SeriesOutput->Add(TimeIndex, sample.output);
    while (SeriesError->Count() > MaxPoints)
        SeriesError->DeleteFirst();
    while (SeriesOutput->Count() > MaxPoints)
        SeriesOutput->DeleteFirst();
}
