#include "features/suggest.h"

#include "app/suggest_panel.h"
#include "session/tuning_document.h"

SuggestFeature::SuggestFeature(QWidget *window, velmor::TuningDocument &doc,
                               WindowServices &services, CopyHook copied)
    : window_(window), doc_(doc), services_(services), copied_(std::move(copied))
{
}

SuggestFeature::~SuggestFeature() = default;

void SuggestFeature::close()
{
    panel_.reset();
}

void SuggestFeature::open(int runNumber)
{
    const velmor::RunRecord *record = doc_.find(runNumber);
    if (!record)
        return;
    // A closed panel has cancelled its work: it is made anew.
    if (panel_ && panel_->runNumber() == runNumber && panel_->isVisible()) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    // One panel at a time: the old one's worker is cancelled and joined first.
    panel_.reset();
    panel_ = std::make_unique<SuggestPanel>(*record, window_);
    panel_->setServoRateHz(doc_.servoRateHz());
    connect(panel_.get(), &SuggestPanel::copyRequested, this,
            [this](const SuggestPanel::Copy &copy) {
                // The boxes only: writing stays the operator's click.
                copied_(copy.gains);
                services_.notice(panel_.get(),
                                 QStringLiteral("%1 gains copied: write them, then run a test "
                                                "to compare with the prediction")
                                     .arg(copy.candidate));
            });
    panel_->show();
}
