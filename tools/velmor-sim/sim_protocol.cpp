/*
 * Speaks the controller's text protocol on top of a ServoModel: incoming bytes are gathered into
 * commands, each is carried out on the model, and the reply is returned as text. Starting a step
 * test only moves the target and arms a countdown of servo cycles; its samples come from later
 * calls that let time pass, until END closes the stream. The countdown, the last cycle seen and
 * the partly received command persist between calls, so the order of calls shapes the output.
 */
#include "sim_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmorsim {

namespace {

// Allows one leading sign and then digits only, which shuts out the leading blanks strtoll would
// skip. `out` changes only on success.
bool parseInt(const std::string &text, int64_t lo, int64_t hi, int64_t &out)
{
    if (text.empty())
        return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A sign with no digit after it is not a number.
    if (i >= text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parseNumber(const std::string &text, double &out)
{
    // The character filter keeps out forms strtod would accept, such as "inf", "nan", hex and
    // leading blanks. It lets nonsense like "1-2" through, which the `end` comparison below then
    // refuses.
    if (text.empty() || text.find_first_not_of("+-0123456789.eE") != std::string::npos)
        return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::string fixed(double v, int decimals)
{
    // The largest double has 309 digits before the point; with a sign, the point and the 5
    // decimals used here at most, that is 316 characters.
    char buf[512]; // the widest double printed in full
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

// Names match exactly, in lower case; `out` is untouched when the name is unknown.
bool parseFraming(const std::string &name, Framing &out)
{
    if (name == "crcrlf")
        out = Framing::CrCrLf;
    else if (name == "crlf")
        out = Framing::CrLf;
    else if (name == "lf")
        out = Framing::Lf;
    else
        return false;
    return true;
}

SimProtocol::SimProtocol(ServoModel &model, Framing framing) : model_(model), framing_(framing) {}

std::string SimProtocol::line(const std::string &text) const
{
    switch (framing_) {
    case Framing::CrCrLf:
        return text + "\r\r\n";
    case Framing::CrLf:
        return text + "\r\n";
    case Framing::Lf:
        break;
    }
    return text + "\n";
}

// A command may arrive split over several calls, and one call may carry several: "p2\rl\r" sets
// the gain and then lists it.
std::string SimProtocol::feed(const std::string &bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c != '\r' && c != '\n') {
            // Extra bytes are dropped but remembered through `overlong_`, so a cut-off command is
            // reported instead of being run as if it were whole.
            if (pending_.size() < MaxCommandLength)
                pending_ += c;
            else
                overlong_ = true;
            continue;
        }
        // CR ends a command; the LF after the test command's CR is an empty line.
        if (!pending_.empty() || overlong_) {
            // Time passes before the command acts, so samples of a running test come out ahead of
            // the reply and still reflect the old parameters.
            if (ticksPerCommand_ > 0)
                out += advance(ticksPerCommand_);
            out += overlong_ ? line("error: command too long") + line(">") : execute(pending_);
        }
        pending_.clear();
        overlong_ = false;
    }
    return out;
}

// The character in brackets is the one that sets the value, typed in lower case. Rounding affects
// only the text: a dead band of 2.5 is listed without its fraction but used in full.
std::string SimProtocol::listing() const
{
    const Gains &g = model_.gains;
    std::string out;
    out += line("(P)roportional gain = " + fixed(g.p, 5));
    out += line("(I)ntegral gain = " + fixed(g.i, 5));
    out += line("(D)erivative gain = " + fixed(g.d, 5));
    out += line("FF(0) velocity feed-forward = " + fixed(g.ff0, 5));
    out += line("FF(1) acceleration feed-forward = " + fixed(g.ff1, 5));
    out += line("Dead(b)and = " + fixed(g.deadband, 0));
    out += line("(M)ax output = " + fixed(g.maxOutput, 2));
    out += line("Max (F)ault error = " + fixed(g.faultLimit, 0));
    out += line("(X)PC cmd multiplier = " + std::to_string(g.multiplier));
    out += line("(T)icks per servo cycle = " + std::to_string(g.ticks));
    out += line("E(n)coder mode = " + std::to_string(g.encoderMode));
    return out;
}

// The error is worked out from the shaft's angle at this moment, while the output is the one the
// last servo cycle left.
std::string SimProtocol::sample() const
{
    return line("e:" + std::to_string(model_.error())) + line("o:" + fixed(model_.output(), 2));
}

// Expects a non-empty command, which feed() ensures. A refused command leaves the model and any
// running test as they were.
std::string SimProtocol::execute(const std::string &command)
{
    const std::string prompt = line(">");
    const std::string rejected = line("error: bad command '" + command + "'") + prompt;
    if (command == "l")
        return listing() + prompt;
    if (command == "h")
        return sample() + prompt;
    if (command[0] == 'r') {
        // r<prediv>c<step>ok
        const size_t c = command.find('c');
        // In "r1c5ok", `c` is 2 and the size 6, so 4 > 4 is false and one character remains for
        // the step; "r1cok" fails. Testing the size first keeps size() - 2 from wrapping round.
        if (c == std::string::npos || command.size() < 3 ||
            command.compare(command.size() - 2, 2, "ok") != 0 || c + 2 > command.size() - 2)
            return rejected;
        int64_t prediv = 0, step = 0;
        if (!parseInt(command.substr(1, c - 1), 1, 1000000, prediv) ||
            !parseInt(command.substr(c + 1, command.size() - 3 - c), INT32_MIN, INT32_MAX, step))
            return rejected;
        testPrediv_ = int(prediv);
        testCyclesLeft_ = TestWindowCycles;
        // Counting starts from the present cycle, so the first cycle considered for a sample is
        // the next one to run. A new test command during a test restarts the window.
        lastCycle_ = model_.cycles();
        // Both factors fit in 32 bits, so the 64-bit product is at most 2^62 in size and cannot
        // overflow; the model then clamps it.
        model_.step(step * model_.gains.multiplier);
        return {};
    }
    // Edits go to a copy that replaces the gains only if the value was good, so the cases below
    // may assign before `ok` is looked at.
    Gains next = model_.gains;
    const std::string value = command.substr(1);
    double number = 0;
    int64_t integer = 0;
    bool ok = true;
    switch (command[0]) {
    case 'p':
        ok = parseNumber(value, next.p);
        break;
    case 'i':
        ok = parseNumber(value, next.i);
        break;
    case 'd':
        ok = parseNumber(value, next.d);
        break;
    case '0':
        ok = parseNumber(value, next.ff0);
        break;
    case '1':
        ok = parseNumber(value, next.ff1);
        break;
    case 'b':
        ok = parseNumber(value, number) && number >= 0;
        next.deadband = number;
        break;
    case 'm':
        ok = parseNumber(value, number) && number >= 0;
        next.maxOutput = number;
        break;
    case 'f':
        ok = parseNumber(value, number) && number >= 0;
        next.faultLimit = number;
        break;
    case 'x':
        ok = parseInt(value, INT32_MIN, INT32_MAX, integer);
        next.multiplier = int32_t(integer);
        break;
    case 't':
        ok = parseInt(value, 1, 100000, integer);
        next.ticks = int32_t(integer);
        break;
    case 'n':
        ok = value == "0" || value == "1";
        // The same shaft angle gives half as many counts in mode 0 as in mode 1, so switching can
        // make the error jump: 400 counts on target become 200, an error of 200.
        next.encoderMode = value == "1";
        break;
    default:
        ok = false;
    }
    if (!ok)
        return rejected;
    // Only the gains and the fault flag change; the regulator's error sum and the commanded
    // position carry on.
    model_.gains = next;
    model_.clearFault();
    // Acknowledged by the prompt with a lone CR after it.
    return prompt;
}

std::string SimProtocol::advance(int64_t ticks)
{
    std::string out;
    // Step cycle by cycle while a test streams, so every sample is taken at its cycle: the
    // wall clock hands out ticks at any point of a cycle, and a chunk that ran past the
    // cycle's end would show the shaft where it was some ticks later (on a fast move a sample
    // repeating the one before, then a jump).
    while (ticks > 0) {
        // With 10 ticks per cycle, 4 of them already run, 25 ticks are split into 6, 10 and 9.
        const int64_t chunk = testRunning() ? std::min(ticks, model_.ticksToNextCycle()) : ticks;
        model_.advance(chunk);
        ticks -= chunk;
        while (testRunning() && model_.cycles() > lastCycle_) {
            ++lastCycle_;
            --testCyclesLeft_;
            // Keeps every testPrediv_-th cycle of the window: with 3, cycles 3, 6, 9 and so on.
            if ((TestWindowCycles - testCyclesLeft_) % testPrediv_ == 0)
                out += sample();
            if (!testRunning())
                out += line("END");
        }
    }
    return out;
}

// Runs a test without a clock, one servo cycle at a time, until enough text is ready or the test
// ends. `bytes` is a threshold, not a cap: the last cycle's lines may go past it. Returns nothing
// when no test is running.
std::string SimProtocol::runTest(size_t bytes)
{
    std::string out;
    while (testRunning() && out.size() < bytes)
        out += advance(std::max<int32_t>(model_.gains.ticks, 1));
    return out;
}

} // namespace velmorsim
