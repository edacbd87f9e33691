// velmor-sim: a simulated servo controller on a pseudo-terminal.

#include "servo_model.h"
#include "sim_protocol.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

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
    "  --seed N           seed of the torque noise, for repeatable runs (default 1)\n"
    "  --noise NM         standard deviation of the load torque noise in N*m (default 2e-6)\n"
    "  --inertia KGM2     rotor and load inertia in kg*m^2 (default 2e-5)\n"
    "  --viscous NMS      viscous friction in N*m*s/rad (default 1e-4)\n"
    "  --coulomb NM       dry friction torque in N*m, opposing motion (default 0)\n"
    "  --torque-constant NM_PER_A\n"
    "                     motor torque per ampere (default 0.05)\n"
    "  --lines N          encoder lines per revolution (default 500)\n"
    "  --delay CYCLES     servo cycles before an output reaches the motor (default 0)\n"
    "  --help             show this text\n"
    "  --version          show the version\n";

struct Options {
    std::string link;
    velmorsim::Framing framing = velmorsim::Framing::CrCrLf;
    double speed = 1.0;
    uint64_t seed = 1;
    double noise = 2e-6;
    velmorsim::Drive drive;
};

bool parseDouble(const std::string &text, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool parseWhole(const std::string &text, int lo, int hi, int &out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end || errno == ERANGE || v < lo || v > hi)
        return false;
    out = int(v);
    return true;
}

/// Prints why an option's value is rejected.
bool rejectValue(const std::string &option, const std::string &value, const char *expected)
{
    std::fprintf(stderr, "velmor-sim: %s '%s': expected %s\n", option.c_str(), value.c_str(),
                 expected);
    return false;
}

bool parseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        char *end = nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else if (arg == "--version" || arg == "-v") {
            std::printf("velmor-sim %s\n", VELMOR_VERSION);
            std::exit(0);
        } else if (arg == "--link") {
            if (!value(o.link))
                return false;
        } else if (arg == "--framing") {
            if (!value(v) || !velmorsim::parseFraming(v, o.framing))
                return false;
        } else if (arg == "--speed") {
            if (!value(v))
                return false;
            o.speed = std::strtod(v.c_str(), &end);
            if (*end || !(o.speed > 0 && o.speed <= 1000))
                return false;
        } else if (arg == "--seed") {
            if (!value(v))
                return false;
            o.seed = std::strtoull(v.c_str(), &end, 10);
            if (*end)
                return false;
        } else if (arg == "--noise") {
            if (!value(v))
                return false;
            o.noise = std::strtod(v.c_str(), &end);
            if (*end || !(o.noise >= 0))
                return false;
        } else if (arg == "--inertia" || arg == "--viscous" || arg == "--coulomb" ||
                   arg == "--torque-constant") {
            if (!value(v))
                return false;
            double x = 0;
            const bool zeroAllowed = arg == "--viscous" || arg == "--coulomb";
            if (!parseDouble(v, x) || x < 0 || (x == 0 && !zeroAllowed))
                return rejectValue(arg, v,
                                   zeroAllowed ? "a number of at least 0" : "a positive number");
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
                return false;
            if (!parseWhole(v, 1, 10000000, o.drive.encoderLines))
                return rejectValue(arg, v, "a whole number from 1 to 10000000");
        } else if (arg == "--delay") {
            if (!value(v))
                return false;
            if (!parseWhole(v, 0, velmorsim::MaxDelayCycles, o.drive.delayCycles))
                return rejectValue(arg, v, "a whole number of cycles from 0 to 1000");
        } else {
            return false;
        }
    }
    return true;
}

int64_t nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("velmor-sim: openpty");
        return 1;
    }
    // The simulator holds its own slave handle so that the device stays up between the
    // tool's connections; raw mode keeps the line free of echo and translation.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    if (!opt.link.empty()) {
        ::unlink(opt.link.c_str());
        if (::symlink(name, opt.link.c_str()) != 0) {
            std::perror("velmor-sim: symlink");
            return 1;
        }
    }
    std::printf("%s\n", name);
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Options were checked one by one; this is the last word on the drive as a whole.
    if (const std::string why = opt.drive.validate(); !why.empty()) {
        std::fprintf(stderr, "velmor-sim: %s\n", why.c_str());
        return 2;
    }
    velmorsim::ServoModel model(opt.seed, opt.noise, opt.drive);
    velmorsim::SimProtocol protocol(model, opt.framing);
    std::string outgoing;
    // Output nobody reads is dropped beyond this, as a controller's UART would drop it.
    const size_t maxOutgoing = 1 << 20;
    const int64_t start = nowNs();
    int64_t ticksDone = 0;
    char buf[4096];

    while (!stopRequested) {
        pollfd p{master, short(POLLIN | (outgoing.empty() ? 0 : POLLOUT)), 0};
        const int r = ::poll(&p, 1, 1);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                outgoing += protocol.feed(std::string(buf, size_t(n)));
        }
        const int64_t due =
            int64_t(double(nowNs() - start) * 1e-9 * opt.speed * velmorsim::Physics::TickRateHz);
        if (due > ticksDone) {
            outgoing += protocol.advance(due - ticksDone);
            ticksDone = due;
        }
        if (outgoing.size() > maxOutgoing)
            outgoing.erase(0, outgoing.size() - maxOutgoing);
        if (!outgoing.empty()) {
            const ssize_t n = ::write(master, outgoing.data(), outgoing.size());
            if (n > 0)
                outgoing.erase(0, size_t(n));
        }
    }
    if (!opt.link.empty())
        ::unlink(opt.link.c_str());
    ::close(master);
    ::close(slave);
    return 0;
}
