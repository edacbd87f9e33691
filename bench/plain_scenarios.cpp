// Scenarios without the window: the plain read loop every figure is compared with, and the
// generic serial terminal cutecom taking the same stream.

#include "figures.h"
#include "proc_stats.h"
#include "stream_peer.h"
#include "x_probe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

std::string rateKey(double linesPerSecond)
{
    return std::to_string(long(linesPerSecond));
}

/// Reads the pty until END, counting lines; what the simplest client would do.
struct PlainRead {
    long lines = 0;
    int64_t endNs = 0;
    bool endSeen = false;
};

PlainRead readUntilEnd(int fd, int timeoutMs)
{
    PlainRead r;
    std::vector<char> buf(1 << 16);
    char tail[5] = {};
    const int64_t until = monoNs() + int64_t(timeoutMs) * 1000000;
    while (monoNs() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        for (const char *c = buf.data(), *e = buf.data() + n;
             (c = static_cast<const char *>(std::memchr(c, '\n', size_t(e - c)))); ++c)
            ++r.lines;
        // END may be split over two reads: the last five bytes are kept.
        const size_t keep = std::min<size_t>(5, size_t(n));
        std::memmove(tail, tail + keep, 5 - keep);
        std::memcpy(tail + 5 - keep, buf.data() + n - ssize_t(keep), keep);
        if (std::memcmp(tail, "END\r\n", 5) == 0) {
            r.endNs = monoNs();
            r.endSeen = true;
            --r.lines; // END itself
            break;
        }
    }
    return r;
}

int openRaw(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool findInPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, to - from) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

/// Whether the process holds the device open.
bool holdsOpen(pid_t pid, const std::string &device)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        char target[PATH_MAX] = {};
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && device == target)
            found = true;
    }
    closedir(d);
    return found;
}

void stopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const int64_t until = monoNs() + 3000000000ll;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (monoNs() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        sleepMs(10);
    }
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path) << content;
}

} // namespace

int baselineScenario(const Args &args)
{
    const std::string kind = text(args, "kind", "flat");
    StreamPlan plan;
    if (kind == "flat") {
        plan.kind = StreamPlan::Kind::FlatSeconds;
        plan.seconds = number(args, "seconds", 2);
    } else if (kind == "lines") {
        plan.kind = StreamPlan::Kind::FlatLines;
        plan.lines = long(number(args, "lines", 1000000));
    } else {
        plan.kind = StreamPlan::Kind::Paced;
        plan.linesPerSecond = number(args, "rate", 1000);
        plan.seconds = number(args, "seconds", 5);
    }
    StreamPeer peer(plan);
    const int fd = openRaw(peer.path());
    if (fd < 0)
        return 2;
    const double cpu0 = cpuSeconds(getpid());
    const int64_t t0 = monoNs();
    peer.go();
    const PlainRead r = readUntilEnd(fd, int(plan.seconds * 1000) + 30000);
    const double cpu = cpuSeconds(getpid()) - cpu0;
    ::close(fd);
    StreamReport done;
    const bool finished = peer.waitReport(done, 2000);
    if (!r.endSeen || !finished) {
        note("baseline " + kind + ": END not read");
        return 1;
    }
    const double seconds = secondsBetween(t0, r.endNs);
    if (kind == "flat" || kind == "lines") {
        figure("baseline." + kind + ".lines_per_s", double(r.lines) / seconds);
        figure("baseline." + kind + ".seconds", seconds);
    } else {
        const std::string key = "baseline." + rateKey(plan.linesPerSecond);
        figure(key + ".cpu_share", cpu / seconds);
        figure(key + ".cpu_us_per_line", cpu / double(r.lines) * 1e6);
        figure(key + ".last_byte_to_end_ms", secondsBetween(done.lastByteNs, r.endNs) * 1e3);
    }
    return 0;
}

int cutecomScenario(const Args &args)
{
    const double rate = number(args, "rate", 1000);
    const double seconds = number(args, "seconds", 5);
    const std::string key = "cutecom." + rateKey(rate);
    const std::string home = text(args, "home");
    if (!XProbe::supported()) {
        note(key + ": built without XTEST, cutecom's Open button cannot be pressed");
        return 0;
    }
    if (!findInPath("cutecom")) {
        note(key + ": cutecom is not installed");
        return 0;
    }
    if (home.empty() || !std::getenv("DISPLAY"))
        return 2;
    StreamPlan plan;
    plan.linesPerSecond = rate;
    plan.seconds = seconds;
    StreamPeer peer(plan);

    // A session of its own naming the pty, in a private configuration folder.
    const std::string config = home + "/.config";
    const std::string runtime = home + "/runtime";
    mkdir(home.c_str(), 0700);
    mkdir(config.c_str(), 0700);
    mkdir((config + "/CuteCom").c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    writeFile(config + "/CuteCom/CuteCom5.conf",
              "[CuteCom]\nsession=bench\n\n[sessions]\n1\\BaudRate=115200\n1\\DataBits=8\n"
              "1\\Device=" +
                  peer.path() +
                  "\n1\\FlowControl=0\n1\\OpenMode=3\n1\\Parity=0\n1\\StopBits=1\n"
                  "1\\autoReconnect=false\n1\\name=bench\n1\\showCtrlCharacters=false\n"
                  "1\\showTimestamp=false\nsize=1\n");

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        execlp("cutecom", "cutecom", "-s", "bench", static_cast<char *>(nullptr));
        _exit(127);
    }

    int status = 0;
    auto fail = [&](const std::string &why) {
        note(key + ": " + why);
        stopProcess(pid);
        return 0;
    };
    XProbe x;
    if (!x.ok())
        return fail("no XTEST link to the display");
    RootRect win;
    const int64_t appearBy = monoNs() + 20000000000ll;
    while (!x.findWindow("CuteCom - ", win)) {
        if (monoNs() > appearBy || waitpid(pid, &status, WNOHANG) == pid)
            return fail("its window did not appear");
        sleepMs(50);
    }
    sleepMs(500);
    // Its Open button, at the left end of the first row under the menu bar; a few points in
    // case the fonts moved it. The device being open is what counts.
    const int points[][2] = {{50, 43}, {40, 40}, {60, 46}, {50, 36}, {50, 50}, {30, 43}};
    bool opened = false;
    for (const auto &p : points) {
        x.movePointer(win.x + p[0], win.y + p[1]);
        x.click();
        for (int i = 0; i < 20 && !opened; ++i) {
            sleepMs(50);
            opened = holdsOpen(pid, peer.path());
        }
        if (opened)
            break;
    }
    if (!opened)
        return fail("its Open button could not be pressed (device not opened)");
    // A pty has no modem lines: cutecom reports the failed ioctl in a message box and closes
    // the port once the box is acknowledged. The box is left open; cutecom keeps reading and
    // showing the stream behind it.
    RootRect box;
    for (int i = 0; i < 20 && !x.findWindow("Device Error", box); ++i)
        sleepMs(50);
    if (x.findWindow("Device Error", box))
        note(key + ": cutecom's \"Device Error\" box (no modem lines on a pty) left open, as "
                   "acknowledging it closes the port");
    // The pointer leaves the window, and the window settles.
    x.movePointer(win.x + win.width + 50, win.y + win.height + 50);
    sleepMs(700);

    const pid_t xServer = pid_t(number(args, "xpid", 0));
    const double cpu0 = cpuSeconds(pid);
    const double x0 = xServer > 0 ? cpuSeconds(xServer) : NAN;
    const int64_t t0 = monoNs();
    peer.go();
    StreamReport end;
    if (!peer.waitScheduleEnd(end, int(seconds * 1000) + 5000))
        return fail("the stream did not start");
    // Drained: the peer has written everything, nothing is left in the pty, and cutecom used
    // no CPU for 300 ms. A cutecom that falls behind is given 30 s after the stream's end.
    const int64_t drainBy = end.scheduleEndNs + 30000000000ll;
    StreamReport done;
    bool finished = false;
    double quietCpu = cpuSeconds(pid);
    int64_t quietSince = monoNs();
    bool drained = false;
    while (monoNs() < drainBy) {
        if (!finished)
            finished = peer.waitReport(done, 100);
        else
            sleepMs(100);
        const double cpu = cpuSeconds(pid);
        if (!finished || peer.queued() > 0 || cpu - quietCpu > 0.0105) {
            quietCpu = cpu;
            quietSince = monoNs();
        } else if (monoNs() - quietSince >= 300000000) {
            drained = true;
            break;
        }
    }
    double lines = double(end.lines);
    double cpu = quietCpu - cpu0;
    const double xCpu = xServer > 0 ? cpuSeconds(xServer) - x0 : NAN;
    int64_t until = quietSince;
    if (!drained) {
        // Per line it did take: the bytes the pty took less those still queued.
        const PeerStats taken = peer.stats();
        cpu = cpuSeconds(pid) - cpu0;
        until = monoNs();
        const double lineBytes = double(end.bytes - 5) / double(end.lines);
        lines = std::max(0.0, double(taken.streamBytesTaken - peer.queued()) / lineBytes);
        note(key + ": cutecom had not taken the stream 30 s after it ended; " +
             std::to_string(long(lines)) + " of " + std::to_string(end.lines) +
             " lines taken, its figures are per line taken");
    }
    figure(key + ".cpu_us_per_line", cpu / lines * 1e6);
    figure(key + ".cpu_share", cpu / secondsBetween(t0, until));
    if (xServer > 0) {
        // Up to the end of the quiet wait: the X server's idle time there is nil.
        figure(key + ".x_cpu_share", xCpu / secondsBetween(t0, monoNs()));
        figure(key + ".x_cpu_us_per_line", xCpu / lines * 1e6);
    }
    figure(key + ".unread_kib", double(end.backlogAtEnd + end.queuedAtEnd) / 1024.0);
    figure(key + ".taken_share", lines / double(end.lines));
    figure(key + ".last_byte_to_drained_ms",
           drained ? secondsBetween(done.lastByteNs, quietSince) * 1e3 : NAN);
    stopProcess(pid);
    return 0;
}

} // namespace bench
