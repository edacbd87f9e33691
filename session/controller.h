#pragma once

#include "serial/blockserial.h"
#include "serial/connection.h"
#include "serial/protocol.h"
#include "serial/replywait.h"
#include "session/servo_params.h"
#include "session/step_run.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class EventPortWaiter;

/// Where the port stands. Open: opened and configured, the settings read-back not yet done;
/// the window shows "Disconnect" only once Connected.
enum class PortState { Closed, Open, Connected };

/// One parameter command of a write and how its transaction ended.
struct CommandResult {
    QString command;   ///< without terminator
    bool acknowledged; ///< the acknowledgement marker came before the deadline
};
struct WriteReport {
    bool sent = false; ///< false: the port was not open, nothing went out
    QList<CommandResult> results;
};

/// The four transactions with the controller over one serial port: settings read-back,
/// parameter write, live poll and step test. No widgets: the window and the command-line tool
/// both drive it; what the controller said comes back as typed results.
///
/// Everything runs on the caller's thread. With an event pump (the window's), every reply wait
/// processes events while it waits, so calls nest: a handler run meanwhile may call again.
/// Without one (the command line) the waits block.
class Controller {
public:
    struct Hooks {
        /// Processes pending events; empty for none. Installing one also makes every wait for
        /// the port keep processing events.
        std::function<void()> pumpEvents;
        /// Every received text as the receive call gave it (also empty), and stray input.
        std::function<void(const QByteArray &)> rawReceived;
        /// The reply buffer of each parameter command, and each line of a step test.
        std::function<void(const QByteArray &)> replyReceived;
        /// The outermost reply wait begins / has ended.
        std::function<void()> waitStarted;
        std::function<void()> waitsEnded;
        /// The port state changed (not called after shutdown).
        std::function<void(PortState from, PortState to)> portStateChanged;
    };

    explicit Controller(MonotonicClock clock = steadyClock());
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    void setHooks(Hooks hooks);
    void setClock(MonotonicClock clock);

    // ---- port ----
    /// Opens and configures the port. Returns 0, or the errno of the step that failed: the
    /// open's own when it failed, the configure step's otherwise (the port is then closed).
    int open(const QString &portName, const LineSettings &line);
    /// Closes the port (the operator's Disconnect); harmless when closed.
    void close();
    /// Open -> Connected once the read-back is done.
    void confirmConnected();
    PortState state() const { return state_; }
    bool isOpen() const;
    /// Notices a device that went away while no transaction runs; true when it did.
    bool checkPortAlive();

    // ---- transactions ----
    /// "l": the listing's recognised values (skipped when the port is closed).
    ServoParams readSettings();
    /// Writes all eleven parameters, one command per transaction. A call made while a write
    /// waits replaces the rest of that write's queue.
    WriteReport writeParams(const ServoParams &params);
    /// Writes only the commands whose text differs from what the controller is known to hold
    /// (all eleven when that is not known): a tuning writes a gain at a time and spares the
    /// controller's parameter memory. Nothing is sent when all are in sync.
    WriteReport writeChanged(const ServoParams &params);
    /// "h": nothing when the port is closed (nothing sent) or after shutdown.
    std::optional<PollSample> poll();
    /// Sends the test command and hands each sample line to onSample as it arrives.
    StepRun runStepTest(const StepRequest &request,
                        const std::function<void(const Sample &)> &onSample = {});

    /// A reply wait is running.
    bool busy() const { return waitDepth_ > 0; }
    /// The window closed: the port is closed, running waits end at their next pass and
    /// nothing is sent afterwards.
    void shutdown();
    bool isShutDown() const { return shutDown_; }

    /// Whether a write of these texts would send exactly what the controller was last
    /// told (every command acknowledged) or last listed (all eleven keys).
    bool paramsInSync(const ServoParams &params) const;
    /// The parameters the controller runs with, when known (last acknowledged or listed).
    const std::optional<ServoParams> &runningParams() const { return syncedParams_; }

    /// The digit-grouping character the parameter write refuses in decimal texts.
    QString groupSeparator() const;

private:
    QByteArray RecvStringL(int timeoutMs, int maxWaitMs);
    void FlushWaitingLogged();
    QByteArray waitReply(const ReplyWaitRule &rule,
                         const std::function<void(const QByteArray &)> &onLine = {});
    /// One write's chain: its report, and the lost-device count when it began.
    struct WriteChain {
        WriteReport &report;
        quint64 losses;
    };
    void SendNextPending(WriteChain &chain);
    /// Sends toSend as one write; once all are acknowledged the controller holds all
    /// (the commands of params).
    void sendParamCommands(const QStringList &toSend, const QStringList &all,
                           const ServoParams &params, WriteReport &report);
    void AckReceived(const QString &cmd, WriteChain &chain);
    void afterIo();
    void setState(PortState next);
    void idle(int ms);

    std::unique_ptr<TBlockSerial> Ser;
    std::unique_ptr<EventPortWaiter> waiter_;
    QStringList PendingCommands;
    std::optional<QStringList> syncedCommands_; // what the controller holds, when known
    std::optional<ServoParams> syncedParams_;   // the texts those commands came from
    bool FwRwState = false;
    PortState state_ = PortState::Closed;
    int waitDepth_ = 0;
    bool shutDown_ = false;
    quint64 losses_ = 0; // devices lost so far; a wait that sees it change ends
    uint64_t lastPumpMs_ = 0;
    MonotonicClock clock_;
    Hooks hooks_;
};

} // namespace velmor
