#pragma once

#include "servo_model.h"
#include "sim_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmorsim {

/// What simulated time follows.
enum class Clock {
    Real,  ///< the wall clock, at Options::speed
    Steps, ///< the commands received (SimProtocol::useStepsClock), for tests
};

/// The command line of velmor-sim.
struct Options {
    std::string link;
    Framing framing = Framing::CrCrLf;
    Clock clock = Clock::Real;
    double speed = 1.0;
    uint64_t seed = 1;
    double noise = 2e-6;
    Drive drive;
};

enum class ParseOutcome { Run, Help, Version, Refused };

/// The options text of --help.
extern const char Usage[];

/// Reads the arguments after the program name into `out`. Refused: `why` tells what is wrong
/// when there is more to say than the usage text.
ParseOutcome parseOptions(const std::vector<std::string> &args, Options &out, std::string &why);

} // namespace velmorsim
