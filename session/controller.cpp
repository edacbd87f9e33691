#include "session/controller.h"

#include "session/event_wait.h"

#include <QLocale>
#include <algorithm>
#include <chrono>
#include <thread>

namespace velmor {

namespace {

// While lines flow, events are pumped at most this often: every complete line already
// buffered is taken first. Pumping once per line cost more than parsing it.
constexpr uint64_t PumpIntervalMs = 4;
// Stray input taken before a poll, at most: a device that streams without pause must not
// keep the flush going.
constexpr qsizetype MaxStrayBytes = 1 << 20;

} // namespace

Controller::Controller(MonotonicClock clock)
    : Ser(std::make_unique<TBlockSerial>()), clock_(std::move(clock))
{
}

Controller::~Controller()
{
    Ser->CloseSocket();
    Ser->SetWaiter(nullptr);
}

void Controller::setHooks(Hooks hooks)
{
    hooks_ = std::move(hooks);
    if (hooks_.pumpEvents && !waiter_) {
        waiter_ = std::make_unique<EventPortWaiter>();
        Ser->SetWaiter(waiter_.get());
        if (Ser->InstanceActive())
            waiter_->portOpened(Ser->Handle());
    }
}

void Controller::setClock(MonotonicClock clock)
{
    clock_ = std::move(clock);
}

void Controller::setPortWaiter(PortWaiter *waiter)
{
    if (!waiter_)
        Ser->SetWaiter(waiter);
}

QString Controller::groupSeparator() const
{
    return QLocale().groupSeparator();
}

bool Controller::isOpen() const
{
    return Ser->InstanceActive();
}

void Controller::setState(PortState next)
{
    if (next == state_)
        return;
    const PortState from = state_;
    state_ = next;
    if (!shutDown_ && hooks_.portStateChanged)
        hooks_.portStateChanged(from, next);
}

void Controller::afterIo()
{
    // The port closes by itself only when the device went away.
    if (state_ != PortState::Closed && !Ser->InstanceActive()) {
        ++losses_;
        setState(PortState::Closed);
    }
}

int Controller::open(const QString &portName, const LineSettings &line)
{
    if (shutDown_)
        return EBADF;
    Ser->Connect(portName);
    if (Ser->LastError != 0)
        return Ser->LastError;
    Ser->Config(line.baudRate, line.dataBits, line.parity, line.stopCode, false, false);
    if (const int err = Ser->LastError) {
        // A port that refuses its line settings is not left open and locked.
        Ser->CloseSocket();
        return err;
    }
    setState(PortState::Open);
    return 0;
}

void Controller::close()
{
    syncedCommands_.reset();
    syncedParams_.reset();
    Ser->CloseSocket();
    setState(PortState::Closed);
}

void Controller::confirmConnected()
{
    if (state_ == PortState::Open && Ser->InstanceActive())
        setState(PortState::Connected);
}

bool Controller::checkPortAlive()
{
    if (!Ser->CheckLost())
        return false;
    afterIo();
    return true;
}

void Controller::shutdown()
{
    shutDown_ = true;
    PendingCommands.clear();
    Ser->CloseSocket();
    state_ = PortState::Closed;
}

void Controller::idle(int ms)
{
    if (ms <= 0)
        return;
    if (hooks_.pumpEvents)
        waiter_->waitForEvents(ms, &shutDown_);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

QByteArray Controller::RecvStringL(int timeoutMs, int maxWaitMs)
{
    if (!Ser->InstanceActive()) {
        // Nothing can arrive: no byte, but no busy loop either until the deadline.
        idle(std::min(timeoutMs, maxWaitMs));
        return {};
    }
    const QByteArray line = Ser->RecvString(timeoutMs, maxWaitMs);
    afterIo();
    if (hooks_.rawReceived)
        hooks_.rawReceived(line);
    return line;
}

void Controller::FlushWaitingLogged()
{
    // The first byte pulls everything the driver holds into the line buffer, so normally
    // one byte is dropped and the rest heads the poll reply.
    QByteArray stray;
    while (stray.size() < MaxStrayBytes && Ser->WaitingData() > 0)
        stray.append(char(Ser->RecvByte(0)));
    afterIo();
    if (!stray.isEmpty() && hooks_.rawReceived)
        hooks_.rawReceived(stray);
}

QByteArray Controller::waitReply(const ReplyWaitRule &rule,
                                 const std::function<void(const QByteArray &)> &onLine)
{
    struct Depth {
        Controller &c;
        explicit Depth(Controller &owner) : c(owner)
        {
            if (c.waitDepth_++ == 0 && c.hooks_.waitStarted)
                c.hooks_.waitStarted();
        }
        ~Depth()
        {
            if (--c.waitDepth_ == 0 && c.hooks_.waitsEnded)
                c.hooks_.waitsEnded();
        }
    } depth(*this);

    const quint64 losses = losses_;
    // A receive never outlasts the transaction's deadline, however the bytes trickle in.
    const uint64_t realStart = monotonicMs();
    const uint64_t limit = rule.deadlineMs + (rule.stop == StopRule::ElapsedMoreThan ? 1 : 0);

    ReplyWaitIo io;
    io.pump = [&] {
        if (shutDown_ || losses_ != losses)
            return false;
        if (hooks_.cancelWait && hooks_.cancelWait())
            return false;
        // Events are processed at least every PumpIntervalMs: here, or while a receive
        // waits for the port. Lines already buffered are taken in between.
        if (hooks_.pumpEvents) {
            const uint64_t now = monotonicMs();
            const uint64_t last = std::max(lastPumpMs_, waiter_->lastEventsMs());
            if (now - last >= PumpIntervalMs) {
                lastPumpMs_ = now;
                hooks_.pumpEvents();
            }
        }
        return !shutDown_ && losses_ == losses;
    };
    io.receive = [&](int timeoutMs) {
        const uint64_t spent = monotonicMs() - realStart;
        return RecvStringL(timeoutMs, spent >= limit ? 0 : int(limit - spent));
    };
    io.now = clock_;
    io.onLine = onLine;
    return runReplyWait(rule, io);
}

ServoParams Controller::readSettings()
{
    ServoParams params;
    if (shutDown_ || !Ser->InstanceActive())
        return params;
    Ser->SendString(SettingsCommand + CommandTerminator);
    afterIo();
    const QByteArray reply = waitReply(SettingsWait);
    if (shutDown_)
        return params;
    for (const QByteArray &line : replyBodyLines(reply))
        if (const auto match = matchSettingsLine(line))
            params.set(match->key, QString::fromUtf8(match->value));
    if (std::all_of(params.seen.begin(), params.seen.end(), [](bool seen) { return seen; })) {
        syncedCommands_ = paramCommands(params, groupSeparator());
        syncedParams_ = params;
    }
    return params;
}

bool Controller::paramsInSync(const ServoParams &params) const
{
    return syncedCommands_ && *syncedCommands_ == paramCommands(params, groupSeparator());
}

WriteReport Controller::writeParams(const ServoParams &params)
{
    WriteReport report;
    if (shutDown_)
        return report;
    const QStringList commands = paramCommands(params, groupSeparator());
    sendParamCommands(commands, commands, params, report);
    return report;
}

WriteReport Controller::writeChanged(const ServoParams &params)
{
    WriteReport report;
    if (shutDown_)
        return report;
    const QStringList commands = paramCommands(params, groupSeparator());
    if (!syncedCommands_ || syncedCommands_->size() != commands.size())
        return writeParams(params);
    QStringList changed;
    for (qsizetype k = 0; k < commands.size(); ++k)
        if (commands[k] != (*syncedCommands_)[k])
            changed.append(commands[k]);
    if (changed.isEmpty()) {
        report.sent = Ser->InstanceActive();
        syncedParams_ = params;
        return report;
    }
    sendParamCommands(changed, commands, params, report);
    return report;
}

void Controller::sendParamCommands(const QStringList &toSend, const QStringList &all,
                                   const ServoParams &params, WriteReport &report)
{
    PendingCommands = toSend;
    if (!PendingCommands.isEmpty() && Ser->InstanceActive()) {
        report.sent = true;
        WriteChain chain{report, losses_};
        SendNextPending(chain);
    }
    const bool allAcknowledged = report.results.size() == toSend.size() &&
                                 std::all_of(report.results.begin(), report.results.end(),
                                             [](const CommandResult &r) { return r.acknowledged; });
    if (allAcknowledged) {
        syncedCommands_ = all;
        syncedParams_ = params;
    } else if (report.sent) {
        // Some commands may have taken: what the controller holds is no longer known.
        syncedCommands_.reset();
        syncedParams_.reset();
    }
}

// The chain recurses once per queued command (eleven levels), never per received byte.
void Controller::SendNextPending(WriteChain &chain)
{
    if (shutDown_ || PendingCommands.isEmpty())
        return;
    // After a Disconnect the rest of the chain passes its deadlines as before; a device that
    // went away ends the chain, nobody is there to answer.
    if (losses_ != chain.losses) {
        PendingCommands.clear();
        return;
    }
    const QString cmd = PendingCommands.first();
    // The port is not tested here: after a Disconnect the rest of the chain still passes.
    Ser->SendString(cmd.toLatin1() + CommandTerminator);
    afterIo();
    const QByteArray reply = waitReply(ParameterWait);
    if (shutDown_)
        return;
    if (hooks_.replyReceived)
        hooks_.replyReceived(reply);
    chain.report.results.append({cmd, reply.contains(ParameterWait.endMarker)});
    AckReceived(cmd, chain);
}

void Controller::AckReceived(const QString &, WriteChain &chain)
{
    if (!PendingCommands.isEmpty())
        PendingCommands.removeFirst();
    if (!PendingCommands.isEmpty())
        SendNextPending(chain);
}

std::optional<PollSample> Controller::poll()
{
    if (shutDown_ || !Ser->InstanceActive())
        return std::nullopt;
    FlushWaitingLogged();
    Ser->SendString(PollCommand + CommandTerminator);
    afterIo();
    const QByteArray reply = waitReply(PollWait);
    if (shutDown_)
        return std::nullopt;
    return parsePollReply(reply);
}

StepRun Controller::runStepTest(const StepRequest &request,
                                const std::function<void(const Sample &)> &onSample)
{
    StepRun run;
    run.startedAt = QDateTime::currentDateTimeUtc();
    run.prediv = request.prediv;
    // The run keeps what the controller was running; the boxes only as a note when they
    // differ (gains copied to the boxes and not yet written did not run).
    if (syncedParams_) {
        run.params = *syncedParams_;
        run.paramsWritten = true;
        if (!paramsInSync(request.params))
            run.boxParams = request.params;
    } else {
        run.params = request.params;
        run.paramsWritten = false;
    }
    run.step = stepToSend(request.step, request.autoFwRw, FwRwState);
    if (shutDown_) {
        run.ended = RunEnd::WindowClosed;
        return run;
    }
    // Sent whether or not the port is open: on a closed port the test runs to its deadline.
    Ser->SendString(testCommand(run.prediv, run.step));
    afterIo();
    const quint64 losses = losses_;
    const SampleStyle style = regionalSampleStyle();
    // The test streams: take its lines a few at a time.
    struct Coalescing {
        EventPortWaiter *waiter;
        bool before = false;
        explicit Coalescing(EventPortWaiter *w) : waiter(w)
        {
            if (waiter)
                before = waiter->setCoalescing(true);
        }
        ~Coalescing()
        {
            if (waiter)
                waiter->setCoalescing(before);
        }
    } coalescing(waiter_.get());
    const QByteArray text = waitReply(TestWait, [&](const QByteArray &received) {
        if (hooks_.replyReceived)
            hooks_.replyReceived(received);
        for (const QByteArray &line : splitLines(received)) {
            const Sample sample = decodeSampleLine(line, style);
            if (sample.kind == SampleKind::None)
                continue;
            if (sample.kind == SampleKind::Error)
                run.error.push_back(sample.error);
            else
                run.output.push_back(sample.output);
            if (onSample)
                onSample(sample);
        }
    });
    if (shutDown_)
        run.ended = RunEnd::WindowClosed;
    else if (text.contains(TestWait.endMarker))
        run.ended = RunEnd::End;
    else if (losses_ != losses)
        run.ended = RunEnd::PortLost;
    else
        run.ended = RunEnd::Deadline;
    return run;
}

} // namespace velmor
