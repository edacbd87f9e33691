#pragma once

#include "features/window_services.h"

#include <QObject>
#include <functional>
#include <memory>

class QWidget;
class SuggestPanel;

namespace velmor {
class TuningDocument;
struct SuggestedGains;
} // namespace velmor

/// "Suggest gains…": one panel at a time, for one run of the document.
class SuggestFeature : public QObject {
public:
    /// The panel's "copy": the boxes take the gains, the next runs carry the prediction.
    using CopyHook = std::function<void(const velmor::SuggestedGains &gains)>;

    SuggestFeature(QWidget *window, velmor::TuningDocument &doc, WindowServices &services,
                   CopyHook copied);
    ~SuggestFeature() override;

    /// The panel for a run, replacing one open for another run.
    void open(int runNumber);
    SuggestPanel *panel() const { return panel_.get(); }
    /// Closes the panel and stops its worker.
    void close();

private:
    QWidget *window_;
    velmor::TuningDocument &doc_;
    WindowServices &services_;
    CopyHook copied_;
    std::unique_ptr<SuggestPanel> panel_;
};
