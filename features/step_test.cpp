#include "app/form1.h"

#include "serial/protocol.h"

void TForm1::TestClick()
{
    if (Ctl.closed())
        return;
    TimeIndex = 0;
    SeriesError->Clear();
    SeriesOutput->Clear();
    Error->SetStepMarkers(std::nullopt);
    Test->setEnabled(false);
    if (SpinRepeats->value() > 1)
        RunRepeatedTests(SpinRepeats->value());
    else
        RunStepTest();
    Test->setEnabled(true);
    ReleaseIfClosed();
}

void TForm1::RunRepeatedTests(int count)
{
    FStopRepeats = false;
    const int group = FDoc.history().nextRepeatGroup();
    for (int k = 1; k <= count; ++k) {
        if (k > 1) {
            TimeIndex = 0;
            SeriesError->Clear();
            SeriesOutput->Clear();
            Error->SetStepMarkers(std::nullopt);
        }
        // The direction alternates as it does between clicks when Auto Fw/Rev is set.
        if (!RunStepTest(group, k, count) || Ctl.closed() || FStopRepeats || !Ctl->isOpen())
            return;
    }
}

bool TForm1::RunStepTest(int repeatGroup, int repeatIndex, int repeatCount)
{
    const velmor::TestInputs in = velmor::checkTestInputs(Prediv->text(), Step->text());
    if (in.error != velmor::TestInputError::None) {
        FShowMessage(this, velmor::testInputMessage(in.error));
        return false;
    }
    // The command goes out all the same and the test waits for its deadline, but a run of
    // nothing is not kept.
    const bool connected = Ctl->isOpen();
    if (!connected)
        ShowNotice(Test, QStringLiteral("Not connected: no test runs until you connect"));
    // The error and output samples take turns on the counter.
    Error->SetCyclesPerX(velmor::chartCyclesPerX(in.prediv));
    // Each output sample is plotted one X after the error sample of its period.
    Output->SetCyclesPerX(velmor::chartCyclesPerX(in.prediv), 1);
    velmor::StepRequest request;
    request.prediv = in.prediv;
    request.step = in.step;
    request.autoFwRw = CB_auto_fw_rw->isChecked();
    request.params = ParamsFromBoxes();
    velmor::StepRun run =
        Ctl->runStepTest(request, [this](const velmor::Sample &sample) { PlotTestSample(sample); });
    if (Ctl.closed())
        return false;
    if (!connected && run.error.empty() && run.output.empty())
        return false;
    if (FSuggestedGains && velmor::predictionApplies(*FSuggestedGains, run))
        run.prediction = FSuggestedGains->prediction;
    run.repeatGroup = repeatGroup;
    run.repeatIndex = repeatIndex;
    run.repeatCount = repeatCount;
    const velmor::RunEnd ended = run.ended;
    const int number = FDoc.addRun(std::move(run));
    ShowStepMarkers(number);
    for (TChart *chart : {Error, Output}) {
        chart->SetCurrentRun(number);
        chart->RunFinished();
    }
    return ended != velmor::RunEnd::PortLost && ended != velmor::RunEnd::WindowClosed;
}

void TForm1::PlotTestSample(const velmor::Sample &sample)
{
    if (sample.kind == velmor::SampleKind::Error)
        SeriesError->Add(TimeIndex, sample.error);
    else
        SeriesOutput->Add(TimeIndex, sample.output);
    AdvanceTimeIndex();
}
