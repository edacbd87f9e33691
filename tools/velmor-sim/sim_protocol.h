#pragma once

#include "servo_model.h"

#include <string>

namespace velmorsim {

/// How the simulator ends each line it sends.
enum class Framing {
    CrCrLf, ///< CR CR LF: the tool reads every line, prompt and acknowledgement separately
    CrLf,   ///< plain CR LF: lines run together in the tool's reply buffer
    Lf,     ///< LF only: the tool sees no line end at all
};

bool parseFraming(const std::string &name, Framing &out);

/// The controller's command interpreter over a ServoModel. Bytes go in through feed();
/// what the controller sends comes back from feed() and advance().
class SimProtocol {
public:
    explicit SimProtocol(ServoModel &model, Framing framing = Framing::CrCrLf);

    /// Consumes received bytes; returns the replies to every complete command.
    std::string feed(const std::string &bytes);
    /// Advances the model by base ticks; returns streamed test samples, if a test runs.
    std::string advance(int64_t ticks);

    /// Simulated time that follows the commands instead of the wall clock, for tests: the
    /// model runs TicksPerCommand base ticks before each command is executed, and a step
    /// test runs only as runTest() asks for its samples. The same commands then always give
    /// the same bytes, however fast they come and however slowly the samples are read.
    void useStepsClock() { ticksPerCommand_ = TicksPerCommand; }
    /// With the steps clock, the time before each command: 10 ms.
    static constexpr int64_t TicksPerCommand = 100;
    /// Runs a running test on, servo cycle by servo cycle, until at least `bytes` are ready
    /// to send or the test has ended; returns them.
    std::string runTest(size_t bytes);

    /// Servo cycles a step test streams samples for.
    static constexpr int TestWindowCycles = 1000;
    /// Longest command line kept; a longer one is answered as malformed.
    static constexpr size_t MaxCommandLength = 256;

    bool testRunning() const { return testCyclesLeft_ > 0; }

private:
    std::string line(const std::string &text) const;
    std::string execute(const std::string &command);
    std::string listing() const;
    std::string sample() const;

    ServoModel &model_;
    Framing framing_;
    std::string pending_;
    bool overlong_ = false;
    int64_t ticksPerCommand_ = 0;
    int testCyclesLeft_ = 0;
    int testPrediv_ = 1;
    uint64_t lastCycle_ = 0;
};

} // namespace velmorsim
