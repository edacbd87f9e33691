#pragma once

#include "servo_model.h"
#include "sim_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmorsim {

/// The command line of velmor-sim.
struct Options {
    std::string link;
    Framing framing = Framing::CrCrLf;
    double speed = 1.0;
    /// Time passes only while a step test streams, as fast as its samples are read: runs
    /// that do not depend on the machine's speed.
    bool stepClock = false;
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
