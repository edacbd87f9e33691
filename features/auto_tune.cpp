/*
 * Runs the auto-tune panel and looks after starting gains that a tuning could not write back. The
 * panel reports through hooks, which pass its samples and runs to the charts, lock the window's
 * Test and Write buttons and hand over settled gains. Lost starting gains are held in memory and
 * in the settings under their port name. On a later connect to that port they are offered in a
 * message box, and they are forgotten only when the operator declines or every command is
 * acknowledged.
 */
#include "features/auto_tune.h"

#include "app/tune_panel.h"
#include "features/chart_feed.h"
#include "features/controller_owner.h"
#include "features/params.h"
#include "session/controller.h"
#include "session/gain_vocabulary.h"
#include "session/tuning_document.h"
#include "session/window_settings.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <algorithm>

AutoTuneFeature::AutoTuneFeature(QWidget *window, Widgets widgets, ControllerOwner &ctl,
                                 velmor::TuningDocument &doc, ChartFeed &feed,
                                 ParamsFeature &params, WindowServices &services, Hooks hooks)
    : window_(window), w_(widgets), ctl_(ctl), doc_(doc), feed_(feed), params_(params),
      services_(services), hooks_(std::move(hooks))
{
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
// panel_ is the last member and so is destroyed first, while everything its hooks refer to still
// exists.
AutoTuneFeature::~AutoTuneFeature() = default;

void AutoTuneFeature::useSettings(QSettings *settings)
{
    settings_ = settings;
    // Dropped before loading, so that gains from the previous settings are not offered when the
    // new ones hold none or are null.
    lostStart_.reset();
    if (!settings_)
        return;
    if (auto found = velmor::LostTuningStart::load(*settings_))
        lostStart_ = std::make_unique<velmor::LostTuningStart>(std::move(*found));
}

void AutoTuneFeature::close()
{
    panel_.reset();
}

bool AutoTuneFeature::windDown()
{
    return !panel_ || panel_->windDown();
}

void AutoTuneFeature::connectionChanged(bool connected)
{
    if (panel_)
        panel_->connectionChanged(connected);
}

void AutoTuneFeature::open()
{
    // The panel is built on the first call and then kept until close(), so later calls only
    // refresh its inputs and bring it to the front.
    if (!panel_) {
        TunePanel::Hooks hooks;
        // A tuning run is plotted as a Test is: from X 0 on cleared charts.
        hooks.runStarting = [this](int32_t prediv) {
            feed_.clear();
            feed_.setPrediv(prediv);
        };
        hooks.sample = [this](const velmor::Sample &sample) { feed_.plotTestSample(sample); };
        hooks.runDone = [this](const velmor::TuneRun &run) {
            // Only a run with a positive document number can be looked up for its markers; for
            // others the charts keep what was plotted.
            if (run.documentNumber > 0)
                feed_.showRun(run.documentNumber);
        };
        // A test or write of the operator's in the middle of a tuning would change what it
        // measures and what it restores.
        hooks.tuningChanged = [this](bool tuning) {
            w_.test->setEnabled(!tuning);
            w_.write->setEnabled(!tuning);
        };
        hooks.gainsSettled = [this](const velmor::ServoParams &params) {
            params_.setGains(params);
        };
        hooks.startLost = [this](const velmor::ServoParams &start) { rememberLostStart(start); };
        panel_ = std::make_unique<TunePanel>(*ctl_, doc_, std::move(hooks), window_);
        // Queued: the panel is still on the stack when it says so.
        connect(
            panel_.get(), &TunePanel::readyToClose, this, [this] { hooks_.closeWindow(); },
            Qt::QueuedConnection);
        panel_->setTestInputs(w_.step->text(), w_.prediv->text());
        panel_->show();
        panel_->fitToScreen();
    }
    panel_->setTestInputs(w_.step->text(), w_.prediv->text());
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void AutoTuneFeature::rememberLostStart(const velmor::ServoParams &start)
{
    const QString port = hooks_.connectedPort();
    // Without a port name there is nothing to match on a later connect; gains remembered earlier
    // stay.
    if (port.isEmpty())
        return;
    // One start is held at a time: a newer loss replaces the older one, whatever its port.
    lostStart_ = std::make_unique<velmor::LostTuningStart>(velmor::LostTuningStart{port, start});
    // On disk now: the program may not get to close normally.
    if (settings_)
        lostStart_->save(*settings_);
    services_.logAndScroll({QStringLiteral("The starting gains will be offered for writing back "
                                           "on the next connect to %1")
                                .arg(port)});
}

void AutoTuneFeature::forgetLostStart()
{
    // Both copies have to go, or the next useSettings() would load the gains again.
    lostStart_.reset();
    if (settings_)
        velmor::LostTuningStart::forget(*settings_);
}

void AutoTuneFeature::offerLostStart()
{
    // The closed check stands first because the last condition goes through the controller. offer_
    // is a QPointer that turns null when its box is destroyed, so an open offer blocks a second
    // one but an answered one does not.
    if (ctl_.closed() || !lostStart_ || lostStart_->port != hooks_.connectedPort() || offer_ ||
        ctl_->state() != velmor::PortState::Connected)
        return;
    QStringList gains;
    for (int k = 0; k < velmor::GainCount; ++k)
        gains << velmor::gainName(k) + QLatin1Char(' ') +
                     lostStart_->params.value(velmor::GainKeys[size_t(k)]);
    // Not modal, like the recovery offer: the window works while it waits.
    offer_ = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Velmor"),
        QStringLiteral("A tuning lost this controller before its starting gains were written "
                       "back (%1). Write them back now?")
            .arg(gains.join(QStringLiteral(", "))),
        QMessageBox::NoButton, window_);
    offer_->setAttribute(Qt::WA_DeleteOnClose);
    offer_->setObjectName(QStringLiteral("LostTuningOffer"));
    QPushButton *write = offer_->addButton(QStringLiteral("Write back"), QMessageBox::AcceptRole);
    offer_->addButton(QStringLiteral("Forget"), QMessageBox::DestructiveRole);
    offer_->setDefaultButton(write);
    offer_->setModal(false);
    offer_->setAttribute(Qt::WA_ShowWithoutActivating);
    // Only the Write back button counts as yes; any other button means Forget.
    connect(offer_, &QMessageBox::buttonClicked, this,
            [this, write](QAbstractButton *button) { answerLostStartOffer(button == write); });
    offer_->show();
}

void AutoTuneFeature::answerLostStartOffer(bool writeBack)
{
    if (ctl_.closed() || !lostStart_)
        return;
    if (offer_)
        offer_->close();
    if (!writeBack) {
        forgetLostStart();
        return;
    }
    // A copy, since forgetLostStart() destroys the original before showParams() reads the gains.
    const velmor::ServoParams params = lostStart_->params;
    const velmor::WriteReport report = ctl_->writeParams(params);
    // From here the controller must not be used; the remembered gains stay for a later connect.
    if (ctl_.releaseIfClosed())
        return;
    const auto acknowledged =
        std::count_if(report.results.begin(), report.results.end(),
                      [](const velmor::CommandResult &r) { return r.acknowledged; });
    // The expected number comes from the commands these gains produce, not from the results, so a
    // write that stopped early cannot pass as complete. With 5 commands and 4 acknowledged, the
    // gains stay remembered and the log says 4 of 5.
    const auto commands = velmor::paramCommands(params, ctl_->groupSeparator()).size();
    if (report.sent && acknowledged == commands) {
        forgetLostStart();
        params_.showParams(params);
        services_.logAndScroll(
            {QStringLiteral("The starting gains of the lost tuning were written back")});
    } else {
        services_.logAndScroll({QStringLiteral("The starting gains could not be written back (%1 "
                                               "of %2 commands acknowledged); they are offered "
                                               "again on the next connect")
                                    .arg(acknowledged)
                                    .arg(commands)});
    }
}
