#pragma once

#include "features/window_services.h"

#include <memory>

class ChartFeed;
class ControllerOwner;
class ParamsFeature;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace velmor {
class TuningDocument;
struct SuggestedGains;
} // namespace velmor

/// Test: one step test, or a repeated one as a group, each run plotted as it arrives and kept
/// in the document.
class StepTestFeature {
public:
    struct Widgets {
        QPushButton *test;
        QSpinBox *repeats;
        QLineEdit *step, *prediv;
        QCheckBox *autoFwRw;
    };

    StepTestFeature(Widgets widgets, ParamsFeature &params, ChartFeed &feed, ControllerOwner &ctl,
                    velmor::TuningDocument &doc, WindowServices &services);
    ~StepTestFeature();

    void testClick();
    /// Stop: a repeated test ends after its current run.
    void stopRepeats() { stopRepeats_ = true; }
    /// Gains copied from a suggestion: the next runs made with them carry its prediction.
    void carryPrediction(const velmor::SuggestedGains &gains);

private:
    /// One step test; a run of a repeated test carries its group. False when no run was
    /// kept (inputs refused, not connected, the window closed).
    bool runStepTest(int repeatGroup = 0, int repeatIndex = 0, int repeatCount = 0);
    /// Up to `count` step tests with the same gains, as one group; Stop, a closed window or a
    /// lost port ends it after the current run.
    void runRepeatedTests(int count);

    Widgets w_;
    ParamsFeature &params_;
    ChartFeed &feed_;
    ControllerOwner &ctl_;
    velmor::TuningDocument &doc_;
    WindowServices &services_;
    bool stopRepeats_ = false;
    std::unique_ptr<velmor::SuggestedGains> suggested_;
};
