#include "app/form1.h"
#include "app/suggest_panel.h"

void TForm1::OpenSuggestPanel(int runNumber)
{
    const velmor::RunRecord *record = FDoc.find(runNumber);
    if (!record || Ctl.closed())
        return;
    // A closed panel has cancelled its work: it is made anew.
    if (FSuggestPanel && FSuggestPanel->runNumber() == runNumber && FSuggestPanel->isVisible()) {
        FSuggestPanel->raise();
        FSuggestPanel->activateWindow();
        return;
    }
    // One panel at a time: the old one's worker is cancelled and joined first.
    FSuggestPanel.reset();
    FSuggestPanel = std::make_unique<SuggestPanel>(*record, this);
    FSuggestPanel->setServoRateHz(FDoc.servoRateHz());
    connect(FSuggestPanel.get(), &SuggestPanel::copyRequested, this,
            [this](const SuggestPanel::Copy &copy) {
                // The boxes only: writing stays the operator's click.
                const auto boxes = ParamBoxes();
                for (size_t k = 0; k < copy.gains.texts.size(); ++k)
                    boxes[size_t(velmor::GainKeys[k])]->setText(copy.gains.texts[k]);
                FSuggestedGains = copy.gains;
                ShowNotice(FSuggestPanel.get(),
                           QStringLiteral("%1 gains copied: write them, then run a test to "
                                          "compare with the prediction")
                               .arg(copy.candidate));
            });
    FSuggestPanel->show();
}
