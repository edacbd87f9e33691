// velmor-sim: a simulated servo controller on a pseudo-terminal.

#include "servo_model.h"
#include "sim_options.h"
#include "sim_protocol.h"

#include <algorithm>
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
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

int64_t nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    velmorsim::Options opt;
    std::string why;
    switch (velmorsim::parseOptions(std::vector<std::string>(argv + 1, argv + argc), opt, why)) {
    case velmorsim::ParseOutcome::Help:
        std::fputs(velmorsim::Usage, stdout);
        return 0;
    case velmorsim::ParseOutcome::Version:
        std::printf("velmor-sim %s\n", VELMOR_VERSION);
        return 0;
    case velmorsim::ParseOutcome::Refused:
        if (!why.empty())
            std::fprintf(stderr, "velmor-sim: %s\n", why.c_str());
        std::fputs(velmorsim::Usage, stderr);
        return 2;
    case velmorsim::ParseOutcome::Run:
        break;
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
        // On the step clock a streaming test does not wait for time to pass.
        const bool stepping = opt.stepClock && protocol.testRunning();
        const int r = ::poll(&p, 1, stepping ? 0 : 1);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                outgoing += protocol.feed(std::string(buf, size_t(n)));
        }
        if (opt.stepClock) {
            // A cycle at a time, and only while the reader keeps up, so that nothing is
            // dropped and every test sees the same ticks.
            if (protocol.testRunning() && outgoing.size() < 4096)
                outgoing += protocol.advance(std::max<int32_t>(model.gains.ticks, 1));
        } else if (const int64_t due = int64_t(double(nowNs() - start) * 1e-9 * opt.speed *
                                               velmorsim::Physics::TickRateHz);
                   due > ticksDone) {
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
