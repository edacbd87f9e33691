/*
 * Runs step tests and keeps their results. A click clears the charts, checks the typed inputs,
 * starts the test with the parameters from the boxes and plots the samples as they come; the
 * finished run goes into the document and is shown from there. A repeated test loops over the same
 * single-run step under one group number. The window can close during a run, so ctl_.closed() is
 * asked again before the results are used.
 */
#include "features/step_test.h"

#include "features/chart_feed.h"
#include "features/controller_owner.h"
#include "features/params.h"
#include "serial/protocol.h"
#include "session/controller.h"
#include "session/run_suggestion.h"
#include "session/tuning_document.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

StepTestFeature::StepTestFeature(Widgets widgets, ParamsFeature &params, ChartFeed &feed,
                                 ControllerOwner &ctl, velmor::TuningDocument &doc,
                                 WindowServices &services)
    : w_(widgets), params_(params), feed_(feed), ctl_(ctl), doc_(doc), services_(services)
{
}

StepTestFeature::~StepTestFeature() = default;

// The copy replaces any earlier one and is kept after use, so each later run it applies to gets
// the prediction.
void StepTestFeature::carryPrediction(const velmor::SuggestedGains &gains)
{
    suggested_ = std::make_unique<velmor::SuggestedGains>(gains);
}

void StepTestFeature::testClick()
{
    if (ctl_.closed())
        return;
    feed_.clear();
    // Disabled until the test returns, so a click that comes in meanwhile cannot start a second
    // test inside the first.
    w_.test->setEnabled(false);
    if (w_.repeats->value() > 1)
        runRepeatedTests(w_.repeats->value());
    else
        runStepTest();
    w_.test->setEnabled(true);
    ctl_.releaseIfClosed();
}

void StepTestFeature::runRepeatedTests(int count)
{
    // Cleared at the start, so a Stop pressed before this test does not end it.
    stopRepeats_ = false;
    const int group = doc_.history().nextRepeatGroup();
    for (int k = 1; k <= count; ++k) {
        if (k > 1)
            feed_.clear();
        // The direction alternates as it does between clicks when Auto Fw/Rev is set.
        if (!runStepTest(group, k, count) || ctl_.closed() || stopRepeats_ || !ctl_->isOpen())
            return;
    }
}

bool StepTestFeature::runStepTest(int repeatGroup, int repeatIndex, int repeatCount)
{
    const velmor::TestInputs in = velmor::checkTestInputs(w_.prediv->text(), w_.step->text());
    if (in.error != velmor::TestInputError::None) {
        services_.message(velmor::testInputMessage(in.error));
        return false;
    }
    // The command goes out all the same and the test waits for its deadline, but a run of
    // nothing is not kept.
    const bool connected = ctl_->isOpen();
    if (!connected)
        services_.notice(w_.test, QStringLiteral("Not connected: no test runs until you connect"));
    // The error and output samples take turns on the counter.
    feed_.setPrediv(in.prediv);
    velmor::StepRequest request;
    request.prediv = in.prediv;
    request.step = in.step;
    request.autoFwRw = w_.autoFwRw->isChecked();
    request.params = params_.paramsFromBoxes();
    velmor::StepRun run = ctl_->runStepTest(
        request, [this](const velmor::Sample &sample) { feed_.plotTestSample(sample); });
    if (ctl_.closed())
        return false;
    if (!connected && run.error.empty() && run.output.empty())
        return false;
    if (suggested_ && velmor::predictionApplies(*suggested_, run))
        run.prediction = suggested_->prediction;
    run.repeatGroup = repeatGroup;
    run.repeatIndex = repeatIndex;
    run.repeatCount = repeatCount;
    // Read before the move below hands the run over.
    const velmor::RunEnd ended = run.ended;
    feed_.showRun(doc_.addRun(std::move(run)));
    // A run cut short by a lost port is kept and shown, yet returns false so that a repeated test
    // stops there.
    return ended != velmor::RunEnd::PortLost && ended != velmor::RunEnd::WindowClosed;
}
