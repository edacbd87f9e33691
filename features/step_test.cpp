#include "app/form1.h"

#include "serial/convert.h"
#include "serial/protocol.h"

#include <QLocale>

void TForm1::TestClick()
{
    if (FClosed)
        return;
    TimeIndex = 0;
    SeriesError->Clear();
    SeriesOutput->Clear();
    Test->setEnabled(false);
    RunStepTest();
    Test->setEnabled(true);
}

void TForm1::RunStepTest()
{
    const velmor::TestInputs in = velmor::checkTestInputs(Prediv->text(), Step->text());
    if (in.error != velmor::TestInputError::None) {
        FShowMessage(this, velmor::testInputMessage(in.error));
        return;
    }
    const int32_t step = velmor::stepToSend(in.step, CB_auto_fw_rw->isChecked(), FwRwState);
    Ser->SendString(velmor::testCommand(in.prediv, step));
    ProcessTestData();
}

void TForm1::ProcessTestData()
{
    const QLocale locale;
    const QByteArray decimalPoint = locale.decimalPoint().toUtf8();
    const QByteArray groupSeparator = locale.groupSeparator().toUtf8();
    WaitReply(velmor::TestWait, [&](const QByteArray &received) {
        LogReceived(received);
        for (const QByteArray &line : velmor::splitLines(received)) {
            const velmor::SampleLine sample = velmor::classifySampleLine(line);
            if (sample.kind == velmor::SampleKind::Error) {
                SeriesError->Add(TimeIndex, velmor::toIntDef(sample.number, 0));
                AdvanceTimeIndex();
            } else if (sample.kind == velmor::SampleKind::Output) {
                SeriesOutput->Add(TimeIndex, velmor::toFloatRegionalDef(sample.number, decimalPoint,
                                                                        groupSeparator, 0.0));
                AdvanceTimeIndex();
            }
        }
    });
}
