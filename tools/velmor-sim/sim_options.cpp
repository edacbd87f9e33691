/*
 * Turns the argument list into an Options record and one of four outcomes, reading left to right
 * and stopping at the first argument that decides the result. Values land in the caller's record
 * as they are read, so only after Run does it hold a complete, checked set. Drive values go
 * through two strict parsers that write their result only on success. Rules that need several
 * options at once wait until the whole list has been read, and Drive::validate() then judges the
 * drive as a whole.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmorsim {

// The defaults quoted here are plain text, not derived from Options and Drive, so a changed
// initializer there needs the same change here. The 0.1275 N*m is 255 output units * 0.01 A per
// unit * 0.05 N*m per A.
const char Usage[] =
    "Usage: velmor-sim [options]\n"
    "\n"
    "A simulated servo controller (DC motor, incremental encoder, PID regulator with two\n"
    "feed-forward terms) on a pseudo-terminal. The first line printed is the device path\n"
    "to connect to. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --link PATH        also make the symbolic link PATH to the device (removed on exit)\n"
    "  --framing NAME     line ends the controller sends: crcrlf (default: CR CR LF, every\n"
    "                     line read separately), crlf (lines run together) or lf\n"
    "  --speed N          simulated seconds per real second (default 1)\n"
    "  --clock NAME       real (default: time runs at --speed) or steps (time passes only\n"
    "                     while a step test streams, as fast as it is read: the same runs\n"
    "                     on any machine)\n"
    "  --seed N           seed of the torque noise, for repeatable runs (default 1)\n"
    "  --noise NM         standard deviation of the load torque noise in N*m (default 2e-6)\n"
    "  --inertia KGM2     rotor and load inertia in kg*m^2 (default 2e-5); the motor's own\n"
    "                     inertia when --load-inertia is given\n"
    "  --viscous NMS      viscous friction in N*m*s/rad (default 1e-4)\n"
    "  --coulomb NM       dry friction torque in N*m, opposing motion (default 0)\n"
    "  --torque-constant NM_PER_A\n"
    "                     motor torque per ampere (default 0.05)\n"
    "  --lines N          encoder lines per revolution (default 500)\n"
    "  --delay CYCLES     servo cycles before an output reaches the motor (default 0)\n"
    "\n"
    "Mechanics (friction and the encoder stay on the motor):\n"
    "  --load-torque NM   constant torque on the load in N*m, signed: gravity on a vertical\n"
    "                     or inclined axis (default 0; full output, 255, drives 0.1275 N*m)\n"
    "  --backlash RAD     total play between motor and load in radians of the motor shaft\n"
    "                     (default 0); one count at 500 lines x4 is 2*pi/2000 = 0.00314 rad.\n"
    "                     Without --load-inertia, motor and load share --inertia half and\n"
    "                     half, joined by the default coupling\n"
    "  --load-inertia KGM2\n"
    "                     the load as a second mass in kg*m^2, joined to the motor by a\n"
    "                     spring and damper (default 0: one rigid mass)\n"
    "  --coupling-stiffness NM_PER_RAD\n"
    "                     stiffness of that coupling (default 200: stiff, its mode near\n"
    "                     1 kHz with the default inertia shared)\n"
    "  --coupling-damping NMS_PER_RAD\n"
    "                     damping of that coupling (default 0.02)\n"
    "\n"
    "  --help             show this text\n"
    "  --version          show the version\n";

namespace {

// Accepts a text only if strtod consumes all of it and the result is finite; on failure `out`
// keeps its old value, which lets callers pass a Drive field directly.
bool parseDouble(const std::string &text, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // An empty text needs its own test: strtod leaves `end` on the terminator, so it would
    // otherwise pass as 0. "1e400" fails through ERANGE, while "inf" and "nan" parse cleanly and
    // are caught by isfinite.
    if (text.empty() || *end || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Accepts decimal digits only, so "+5", "-1", " 5" and "1e3" are all refused before any
// conversion. `out` is written only on success.
bool parseWhole(const std::string &text, int lo, int hi, int &out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char *end = nullptr;
    errno = 0;
    // Converted in long long so that a value too big for int is still compared correctly with the
    // bounds; one too big even for long long sets ERANGE. Since lo and hi are ints, the cast below
    // loses nothing.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end || errno == ERANGE || v < lo || v > hi)
        return false;
    out = int(v);
    return true;
}

/// Why an option's value is rejected.
std::string rejected(const std::string &option, const std::string &value, const char *expected)
{
    // For example: --lines '0': expected a whole number from 1 to 10000000.
    return option + " '" + value + "': expected " + expected;
}

} // namespace

// An option given twice keeps its last value. --help and --version return at once, so nothing
// after them is looked at, but a bad argument before them is refused first.
ParseOutcome parseOptions(const std::vector<std::string> &args, Options &o, std::string &why)
{
    // Several refusals below leave this empty, which tells the caller that the usage text is all
    // there is to say.
    why.clear();
    bool couplingGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Takes the next argument as the value whatever it looks like, even if it starts with
        // "--", and moves `i` past it. `arg` still refers to the option's name afterwards, which
        // the messages rely on. False when the list ends without a value.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        char *end = nullptr;
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::Help;
        } else if (arg == "--version" || arg == "-v") {
            return ParseOutcome::Version;
        } else if (arg == "--link") {
            if (!value(o.link))
                return ParseOutcome::Refused;
        } else if (arg == "--framing") {
            if (!value(v) || !parseFraming(v, o.framing))
                return ParseOutcome::Refused;
        } else if (arg == "--speed") {
            if (!value(v))
                return ParseOutcome::Refused;
            o.speed = std::strtod(v.c_str(), &end);
            // The range test is written as a negation so that NaN, which fails both comparisons,
            // is refused too. An empty value converts to 0 and falls to the same test.
            if (*end || !(o.speed > 0 && o.speed <= 1000))
                return ParseOutcome::Refused;
        } else if (arg == "--clock") {
            if (!value(v) || (v != "real" && v != "steps"))
                return ParseOutcome::Refused;
            o.stepClock = v == "steps";
        } else if (arg == "--seed") {
            if (!value(v))
                return ParseOutcome::Refused;
            // Base 10 is fixed, so a leading zero does not switch to octal: "010" is seed 10.
            o.seed = std::strtoull(v.c_str(), &end, 10);
            if (*end)
                return ParseOutcome::Refused;
        } else if (arg == "--noise") {
            if (!value(v))
                return ParseOutcome::Refused;
            o.noise = std::strtod(v.c_str(), &end);
            // Zero is a valid choice: the model then adds no noise and draws no random numbers.
            // NaN fails the negated comparison, infinity the isfinite test.
            if (*end || !(o.noise >= 0) || !std::isfinite(o.noise))
                return ParseOutcome::Refused;
        } else if (arg == "--inertia" || arg == "--viscous" || arg == "--coulomb" ||
                   arg == "--torque-constant") {
            if (!value(v))
                return ParseOutcome::Refused;
            double x = 0;
            // The two frictions may be 0, which switches them off. Inertia is a divisor in the
            // motion equations, and Drive::validate() wants the torque constant positive as well.
            const bool zeroAllowed = arg == "--viscous" || arg == "--coulomb";
            if (!parseDouble(v, x) || x < 0 || (x == 0 && !zeroAllowed)) {
                why = rejected(arg, v,
                               zeroAllowed ? "a number of at least 0" : "a positive number");
                return ParseOutcome::Refused;
            }
            if (arg == "--inertia")
                o.drive.inertiaKgM2 = x;
            else if (arg == "--viscous")
                o.drive.viscousNmPerRadPerS = x;
            else if (arg == "--coulomb")
                o.drive.coulombNm = x;
            else
                o.drive.torqueConstantNmPerA = x;
        } else if (arg == "--lines") {
            if (!value(v))
                return ParseOutcome::Refused;
            // Can write straight into the drive because the whole range check happens inside
            // parseWhole.
            if (!parseWhole(v, 1, 10000000, o.drive.encoderLines)) {
                why = rejected(arg, v, "a whole number from 1 to 10000000");
                return ParseOutcome::Refused;
            }
        } else if (arg == "--delay") {
            if (!value(v))
                return ParseOutcome::Refused;
            if (!parseWhole(v, 0, MaxDelayCycles, o.drive.delayCycles)) {
                // The 1000 is typed out here while the check uses MaxDelayCycles; the two have to
                // change together.
                why = rejected(arg, v, "a whole number of cycles from 0 to 1000");
                return ParseOutcome::Refused;
            }
        } else if (arg == "--load-torque") {
            if (!value(v))
                return ParseOutcome::Refused;
            // No range check beyond being finite, since the sign gives the direction of the load.
            if (!parseDouble(v, o.drive.loadTorqueNm)) {
                why = rejected(arg, v, "a number of N*m, either sign");
                return ParseOutcome::Refused;
            }
        } else if (arg == "--backlash") {
            if (!value(v))
                return ParseOutcome::Refused;
            double x = 0;
            // The limit is 2*pi, which the message rounds: 6.2831 is accepted, 6.2832 is refused.
            // Parsing into `x` first keeps an out-of-range number out of the drive.
            if (!parseDouble(v, x) || x < 0 || x > Drive::MaxBacklashRad) {
                why = rejected(arg, v, "a number of radians from 0 to 6.283 (one turn)");
                return ParseOutcome::Refused;
            }
            o.drive.backlashRad = x;
        } else if (arg == "--load-inertia") {
            if (!value(v))
                return ParseOutcome::Refused;
            double x = 0;
            // An explicit 0 is accepted and means no separate load mass, the same as leaving the
            // option out.
            if (!parseDouble(v, x) || x < 0) {
                why = rejected(arg, v, "a number of at least 0");
                return ParseOutcome::Refused;
            }
            o.drive.loadInertiaKgM2 = x;
        } else if (arg == "--coupling-stiffness") {
            if (!value(v))
                return ParseOutcome::Refused;
            double x = 0;
            if (!parseDouble(v, x) || x <= 0 || x > Drive::MaxCouplingStiffness) {
                why = rejected(arg, v, "a positive number up to 1e9");
                return ParseOutcome::Refused;
            }
            o.drive.couplingStiffnessNmPerRad = x;
            // Records that the option was present, not that its value differs from the default, so
            // spelling out the default stiffness still requires a second body.
            couplingGiven = true;
        } else if (arg == "--coupling-damping") {
            if (!value(v))
                return ParseOutcome::Refused;
            double x = 0;
            // Unlike the stiffness, the damping may be 0: the spring alone still joins the two
            // masses.
            if (!parseDouble(v, x) || x < 0 || x > Drive::MaxCouplingDamping) {
                why = rejected(arg, v, "a number from 0 to 1e6");
                return ParseOutcome::Refused;
            }
            o.drive.couplingDampingNmsPerRad = x;
            couplingGiven = true;
        } else {
            // Unknown options and stray words both end here, with `why` left empty.
            return ParseOutcome::Refused;
        }
    }
    // Checked after the loop so that the order of options does not matter: --coupling-damping 0.1
    // --backlash 0.01 passes, because the play makes two bodies by the time this runs.
    // --load-inertia 0 does not count as a second body.
    if (couplingGiven && !o.drive.twoBodies()) {
        // A coupling with nothing on its other side would silently do nothing.
        why = "--coupling-stiffness and --coupling-damping join motor and load: give "
              "--load-inertia or --backlash too";
        return ParseOutcome::Refused;
    }
    // Options were checked one by one; this is the last word on the drive as a whole.
    if (const std::string wrong = o.drive.validate(); !wrong.empty()) {
        // Refusing here matters because ServoModel replaces an invalid drive with the default one
        // without a word, and the run would then simulate a different motor from the one asked
        // for.
        why = wrong;
        return ParseOutcome::Refused;
    }
    // Also reached with no arguments at all, which leaves `o` as the caller passed it.
    return ParseOutcome::Run;
}

} // namespace velmorsim
