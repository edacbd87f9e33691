// What the operator sees, measured: the window on a real X server (an Xvfb of its own) and
// offscreen, against a peer process on a pseudo-terminal, each scenario in a process of its
// own, every figure over several runs (min / median / max).
//
//   velmor-bench [--runs N] [--quick] [--only TEXT] [--no-x]
//
// Progress goes to stderr; every figure of every run, then a summary table, to stdout.
// Each scenario runs as `velmor-bench --scenario NAME key=value...` and prints "FIG key value"
// lines; those can be run on their own too (the window ones need QT_QPA_PLATFORM).

#include "figures.h"
#include "proc_stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::monoNs;

// ---- child processes ----

volatile sig_atomic_t gChild = 0; // process group of the running scenario
// Process group of the X server, 0 while there is none. The signal handler reads it, hence the
// type.
volatile sig_atomic_t gXvfb = 0;
// An empty string means there is no directory to remove.
char gTempDir[256] = {};

// Called by nftw for each entry; a result other than 0 ends the walk there.
int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    return ::remove(path);
}

void removeTempDir()
{
    // FTW_DEPTH visits the contents before their directory, which remove() needs because it
    // deletes only empty directories. FTW_PHYS keeps the walk from following symbolic links out of
    // the tree. The 16 limits the directories held open at once.
    if (gTempDir[0])
        nftw(gTempDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // Clearing the name makes a further call do nothing.
    gTempDir[0] = 0;
}

void stopAll()
{
    // A negative argument to kill() addresses a whole process group. The test for a positive value
    // matters: 0 would address this program's own group. The scenario is killed outright, whereas
    // the X server gets SIGTERM and so a chance to tidy up.
    if (gChild > 0)
        kill(-gChild, SIGKILL);
    if (gXvfb > 0)
        kill(-gXvfb, SIGTERM);
}

void onSignal(int sig)
{
    // The children are stopped before the directory is removed, since they keep their home and
    // runtime files in it.
    stopAll();
    removeTempDir();
    // With the default action restored, raising the signal again ends the process by that very
    // signal, so whoever started the benchmark sees an interruption and not a normal exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

/// Starts a program in a process group of its own that dies with this process.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
            const std::vector<std::string> &unsetEnv, int stdoutFd, int keepFd = -1)
{
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent returns here, with -1 if the fork failed. Everything below runs in the child
    // alone.
    if (pid != 0)
        return pid;
    // The child becomes leader of a new group whose number is its own pid, which is why callers
    // can use kill(-pid) to reach it together with what it starts.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will ever come. The child
    // then already has another parent, and leaves.
    if (getppid() != parent)
        _exit(0);
    // The copy made by dup2() does not inherit close-on-exec, so the pipe survives as the
    // program's standard output. With -1 the child shares this program's output.
    if (stdoutFd >= 0)
        dup2(stdoutFd, 1);
    // Standard input is empty for the child. It is in a background group, where reading from the
    // terminal would stop it.
    const int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Pipes here are opened close-on-exec; this lifts that for the one descriptor the program is
    // to find under the same number.
    if (keepFd >= 0)
        fcntl(keepFd, F_SETFD, 0);
    // Removal comes before setting, so a name in both lists ends up set.
    for (const std::string &name : unsetEnv)
        unsetenv(name.c_str());
    for (const std::string &pair : setEnv) {
        // The first '=' splits the pair, so a value may contain more of them: "DISPLAY=:99" sets
        // DISPLAY to ":99".
        const size_t eq = pair.find('=');
        setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
    }
    // The pointers refer to the strings in argv, which stay alive until execvp() replaces the
    // process. The list must end with a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if the program could not be started. _exit() skips the atexit handlers, so the
    // child does not delete the parent's temporary directory, and does not flush copied output
    // buffers a second time.
    _exit(127);
}

// status is in waitpid() form. The initial -1 does not count as a normal exit, so a run that never
// got its pipe is reported as failed.
struct ChildResult {
    std::string out;
    bool timedOut = false;
    int status = -1;
};

// Collects the child's standard output until it ends or the time is up, then kills the group and
// reaps the child. Output read before a timeout is kept and still evaluated by main().
ChildResult runChild(const std::vector<std::string> &argv, const std::vector<std::string> &setEnv,
                     const std::vector<std::string> &unsetEnv, int timeoutS)
{
    ChildResult r;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return r;
    // The parent's copy of the write end is closed right after the start. While it stayed open,
    // read() could never report the end of the output.
    const pid_t pid = spawn(argv, setEnv, unsetEnv, pipeFds[1]);
    ::close(pipeFds[1]);
    // From here until it is reset to 0, an interrupt takes the scenario down as well.
    gChild = pid;
    // The cast comes before the multiplication because 240 s is 240,000,000,000 ns, far beyond an
    // int.
    const int64_t until = monoNs() + int64_t(timeoutS) * 1000000000;
    for (;;) {
        const int64_t left = (until - monoNs()) / 1000000;
        if (left <= 0) {
            r.timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // Waits for a second at most and then works out the remaining time anew; a poll that times
        // out or is interrupted simply leads to another round.
        if (::poll(&p, 1, int(std::min<int64_t>(left, 1000))) > 0) {
            char buf[4096];
            const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            // The end arrives only when every process holding the write end has closed it, so a
            // helper that outlives the scenario keeps the loop going until the time limit.
            if (n <= 0)
                break;
            r.out.append(buf, size_t(n));
        }
    }
    // The whole group goes: the scenario, its peer and anything it started.
    kill(-pid, SIGKILL);
    // Reaping frees the pid for reuse, so gChild is cleared directly afterwards to keep a later
    // signal from hitting a stranger.
    waitpid(pid, &r.status, 0);
    gChild = 0;
    ::close(pipeFds[0]);
    return r;
}

/// Starts Xvfb on a free display; its number, or -1.
int startXvfb()
{
    // Xvfb picks the display itself and writes its number, followed by a newline, to the
    // descriptor given with -displayfd. That avoids guessing a number another server may hold.
    // With -noreset the server does not start afresh each time the last client of a scenario
    // leaves.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                             "1920x1200x24", "-nolisten", "tcp", "-noreset"},
                            {}, {}, -1, fds[1]);
    ::close(fds[1]);
    // Set before the wait below, so that an interrupt during startup stops the server too.
    gXvfb = pid;
    std::string got;
    const int64_t until = monoNs() + 20000000000ll;
    // The number may come in pieces; only the newline shows that it is complete. The wait is
    // limited to 20 s.
    while (got.find('\n') == std::string::npos && monoNs() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // An early end of file means that Xvfb exited or could not be started, and there is no
            // point in waiting out the time.
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
    }
    ::close(fds[0]);
    // Without a complete number the server is killed and reaped, and the result -1 makes main() go
    // on with the offscreen platform alone.
    if (got.find('\n') == std::string::npos) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        gXvfb = 0;
        return -1;
    }
    // atoi stops at the newline: "99\n" gives 99.
    return std::atoi(got.c_str());
}

// Asks the server to stop, looks every 20 ms whether it has, and kills it after 3 s. Does nothing
// when no server is running.
void stopXvfb()
{
    if (gXvfb <= 0)
        return;
    kill(-gXvfb, SIGTERM);
    const int64_t until = monoNs() + 3000000000ll;
    // With WNOHANG the result is 0 while the server still runs. Any other result ends the loop, so
    // a server that has been reaped is not waited for twice.
    while (waitpid(gXvfb, nullptr, WNOHANG) == 0) {
        if (monoNs() > until) {
            kill(-gXvfb, SIGKILL);
            waitpid(gXvfb, nullptr, 0);
            break;
        }
        bench::sleepMs(20);
    }
    gXvfb = 0;
}

// Returns an empty string if the file cannot be read. The line end is cut off because the text is
// placed inside other lines.
std::string loadAverage()
{
    FILE *f = std::fopen("/proc/loadavg", "r");
    char buf[128] = {};
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    std::string s = buf;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// ---- figures ----

const char *const NoWindow = "-"; // platform column of figures without the window

// runs must be set before the first put(), which sizes every list by it.
struct Results {
    int runs = 0;
    // key -> platform -> one value per run (NaN: not measured)
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
    std::vector<std::string> notes;

    // run counts from 0 and must be below runs. New places are filled with NaN, so with three runs
    // a figure first seen in the last one is stored as NaN, NaN, v. A key reported twice in one
    // run keeps the later value.
    void put(const std::string &key, const std::string &platform, int run, double v)
    {
        auto &slot = values[key][platform];
        slot.resize(size_t(runs), NAN);
        slot[size_t(run)] = v;
    }
    // Looks up without creating entries. The NaN for a missing figure carries through the
    // divisions in derive(), so a ratio with a missing side becomes NaN by itself.
    double get(const std::string &key, const std::string &platform, int run) const
    {
        const auto k = values.find(key);
        if (k == values.end())
            return NAN;
        const auto p = k->second.find(platform);
        if (p == k->second.end() || size_t(run) >= p->second.size())
            return NAN;
        return p->second[size_t(run)];
    }
};

// scale turns the stored value into the unit shown: a share of 0.42 with scale 100 prints as 42 %.
struct Row {
    std::string key;
    std::string label;
    std::string unit;
    double scale;
};

// The rates also form part of the figure keys, written as whole numbers, as in
// "stream.20000.cpu_share". The scenario list, the catalogue and derive() all build on this one
// array.
const double Rates[] = {1000, 20000, 120000};
// Unsaved runs restored before a step test: the recovery copy's cost at a run's end.
const int Unsaved[] = {0, 100, 500};

// Knows just the values in Rates: any further rate would be labelled 120,000 until it is added
// here.
std::string rateText(double rate)
{
    return rate == 1000 ? "1,000" : rate == 20000 ? "20,000" : "120,000";
}

// The order of the rows is the order of the summary. Each key must match what a scenario prints or
// derive() stores, letter for letter. A row without results is left out, and a result without a
// row is printed after the others under its bare key.
std::vector<Row> catalogue()
{
    std::vector<Row> rows;
    for (double rate : Rates) {
        const std::string r = std::to_string(long(rate));
        const std::string s = "step stream " + rateText(rate) + " lines/s: ";
        rows.push_back({"stream." + r + ".cpu_share", s + "window CPU share", "%", 100});
        rows.push_back({"stream." + r + ".cpu_us_per_line", s + "window CPU per line", "us", 1});
        rows.push_back(
            {"stream." + r + ".x_cpu_share", s + "X server CPU share meanwhile", "%", 100});
        rows.push_back(
            {"stream." + r + ".x_cpu_us_per_line", s + "X server CPU per line", "us", 1});
        rows.push_back(
            {"stream." + r + ".unread_kib", s + "unread when the stream ended", "KiB", 1});
        rows.push_back(
            {"stream." + r + ".last_byte_to_end_ms", s + "last byte sent to END seen", "ms", 1});
        rows.push_back({"stream." + r + ".schedule_end_to_end_ms",
                        s + "stream's due end to END seen", "ms", 1});
        rows.push_back({"stream." + r + ".plotted_share", s + "lines plotted", "%", 100});
        rows.push_back({"stream." + r + ".end_seen", s + "END seen (1 yes, 0 deadline)", "", 1});
        rows.push_back({"baseline." + r + ".cpu_share", s + "plain read loop CPU share", "%", 100});
        rows.push_back(
            {"baseline." + r + ".cpu_us_per_line", s + "plain read loop CPU per line", "us", 1});
        rows.push_back({"baseline." + r + ".last_byte_to_end_ms",
                        s + "plain read loop last byte to END", "ms", 1});
        rows.push_back({"ratio.stream." + r + ".cpu_vs_baseline",
                        s + "window CPU / plain read loop CPU", "x", 1});
    }
    for (int kept : Unsaved) {
        const std::string k = "stream.1000.unsaved" + std::to_string(kept);
        const std::string s =
            "step stream 1,000 lines/s, " + std::to_string(kept) + " unsaved runs of 8,000: ";
        rows.push_back({k + ".last_byte_to_end_ms", s + "last byte sent to END seen", "ms", 1});
        rows.push_back({k + ".end_seen", s + "END seen (1 yes, 0 deadline)", "", 1});
        // These figures are reported in bytes and shown in KiB: 2048 × 1/1024 prints as 2.
        rows.push_back({k + ".copy_bytes_per_run_end", s + "recovery copy growth per run end",
                        "KiB", 1.0 / 1024});
        rows.push_back({k + ".write_bytes_per_run_end", s + "bytes handed to write() per run end",
                        "KiB", 1.0 / 1024});
        rows.push_back(
            {k + ".encode_8000_ms", s + "one run of 8,000 encoded (median of 9)", "ms", 1});
    }
    rows.push_back(
        {"flat.lines_per_s", "flat-out 1,000,000 lines: ingest incl. last redraw", "lines/s", 1});
    rows.push_back({"flat.seconds", "flat-out 1,000,000 lines: click to last redraw", "s", 1});
    rows.push_back({"flat.cpu_share", "flat-out 1,000,000 lines: window CPU share", "%", 100});
    rows.push_back(
        {"flat.end_seen", "flat-out 1,000,000 lines: END seen (1 yes, 0 deadline)", "", 1});
    rows.push_back(
        {"baseline.flat.lines_per_s", "flat-out: plain read loop over >= 1 s", "lines/s", 1});
    rows.push_back({"baseline.flat.seconds", "flat-out: plain read loop duration", "s", 1});
    rows.push_back({"baseline.lines.lines_per_s",
                    "flat-out: plain read loop, same 1,000,000 lines (short)", "lines/s", 1});
    rows.push_back(
        {"baseline.lines.seconds", "flat-out: plain read loop, same 1,000,000 lines", "s", 1});
    rows.push_back({"ratio.flat_vs_baseline", "flat-out: window / plain read loop", "x", 1});
    rows.push_back({"poll.reply_ms", "poll every 5 ms: measured reply time", "ms", 1});
    rows.push_back({"poll.polls_per_s", "poll every 5 ms: polls", "1/s", 1});
    rows.push_back({"poll.ideal_per_s", "poll every 5 ms: ideal 1000/(5 + reply)", "1/s", 1});
    rows.push_back({"poll.ratio", "poll every 5 ms: polls / ideal", "x", 1});
    for (const char *phase : {"idle", "stream", "silent", "trickle"}) {
        const std::string p = phase;
        // One label serves both platforms, which is why it names two end points: pixels on the X
        // server, and the paint when offscreen.
        const std::string s = p == "idle"     ? "click, idle: "
                              : p == "stream" ? "click, 120,000 lines/s: "
                              : p == "silent" ? "click, silent test: "
                                              : "click, trickling peer: ";
        rows.push_back(
            {"click." + p + ".p50_ms", s + "press to pixels (offscreen: to paint) p50", "ms", 1});
        rows.push_back(
            {"click." + p + ".p99_ms", s + "press to pixels (offscreen: to paint) p99", "ms", 1});
        rows.push_back(
            {"click." + p + ".max_ms", s + "press to pixels (offscreen: to paint) max", "ms", 1});
        rows.push_back({"click." + p + ".paint_p50_ms", s + "press to paint p50", "ms", 1});
        rows.push_back({"click." + p + ".paint_p99_ms", s + "press to paint p99", "ms", 1});
        rows.push_back({"click." + p + ".paint_max_ms", s + "press to paint max", "ms", 1});
        rows.push_back({"click." + p + ".clicks", s + "clicks measured", "", 1});
        rows.push_back({"click." + p + ".timeouts", s + "clicks not shown within 10 s", "", 1});
        rows.push_back({"click." + p + ".tests", s + "step tests run meanwhile", "", 1});
    }
    // The ".log" keys belong to the window streams run with logall=1, kept apart from the plain
    // streams at the same rates so that neither overwrites the other.
    for (double rate : Rates) {
        const std::string r = std::to_string(long(rate));
        const std::string s = "cutecom pair " + rateText(rate) + " lines/s: ";
        rows.push_back({"stream." + r + ".log.cpu_us_per_line",
                        s + "window (console on) CPU per line", "us", 1});
        rows.push_back(
            {"stream." + r + ".log.cpu_share", s + "window (console on) CPU share", "%", 100});
        rows.push_back({"stream." + r + ".log.x_cpu_us_per_line",
                        s + "X server CPU per line, for the window", "us", 1});
        rows.push_back({"stream." + r + ".log.x_cpu_share",
                        s + "X server CPU share, for the window", "%", 100});
        rows.push_back(
            {"stream." + r + ".log.unread_kib", s + "window unread at stream end", "KiB", 1});
        rows.push_back({"stream." + r + ".log.last_byte_to_end_ms",
                        s + "window last byte sent to END seen", "ms", 1});
        rows.push_back({"stream." + r + ".log.schedule_end_to_end_ms",
                        s + "window stream's due end to END seen", "ms", 1});
        rows.push_back(
            {"stream." + r + ".log.plotted_share", s + "window lines plotted", "%", 100});
        rows.push_back({"stream." + r + ".log.end_seen", s + "window END seen", "", 1});
        rows.push_back({"cutecom." + r + ".cpu_us_per_line", s + "cutecom CPU per line", "us", 1});
        rows.push_back({"cutecom." + r + ".cpu_share", s + "cutecom CPU share", "%", 100});
        rows.push_back({"cutecom." + r + ".x_cpu_us_per_line",
                        s + "X server CPU per line, for cutecom", "us", 1});
        rows.push_back(
            {"cutecom." + r + ".x_cpu_share", s + "X server CPU share, for cutecom", "%", 100});
        rows.push_back({"cutecom." + r + ".taken_share", s + "cutecom lines taken", "%", 100});
        rows.push_back(
            {"cutecom." + r + ".unread_kib", s + "cutecom unread at stream end", "KiB", 1});
        rows.push_back({"cutecom." + r + ".last_byte_to_drained_ms",
                        s + "cutecom last byte to drained", "ms", 1});
        rows.push_back({"ratio.cutecom." + r, s + "window CPU per line / cutecom's", "x", 1});
        rows.push_back(
            {"ratio.cutecom." + r + ".with_x", s + "same, each with its X server CPU", "x", 1});
    }
    rows.push_back({"memory.rss_growth_mib", "600,000 lines, console on: RSS growth", "MiB", 1});
    rows.push_back(
        {"memory.peak_growth_mib", "600,000 lines, console on: peak RSS over start", "MiB", 1});
    rows.push_back({"memory.memo_lines", "600,000 lines, console on: console lines", "", 1});
    rows.push_back({"memory.plotted_share", "600,000 lines, console on: lines plotted", "%", 100});
    rows.push_back({"memory.end_seen", "600,000 lines, console on: END seen", "", 1});
    // The same figures with the table empty and with 500 runs kept.
    for (const auto &[key, what] : {std::pair<std::string, std::string>{"overlays", "8 overlays"},
                                    {"overlays.kept", "8 overlays, 500 runs kept"}}) {
        rows.push_back({key + ".drawn", what + " of 1,000 samples: overlays drawn", "", 1});
        rows.push_back({key + ".add_and_redraw_p50_ms",
                        what + ": add a run and redraw both charts p50", "ms", 1});
        rows.push_back({key + ".add_and_redraw_max_ms",
                        what + ": add a run and redraw both charts max", "ms", 1});
        rows.push_back({key + ".redraw_p50_ms", what + ": redraw both charts p50", "ms", 1});
        rows.push_back({key + ".redraw_max_ms", what + ": redraw both charts max", "ms", 1});
    }
    return rows;
}

// Works out the ratios of one run from figures of that same run, so it has to follow the run's
// last scenario. Filtering with --only may leave one side unmeasured; the ratio is then NaN.
void derive(Results &res, const std::vector<std::string> &platforms, int run)
{
    for (const std::string &p : platforms) {
        // The plain read loop has no window and is stored once under NoWindow, so each platform is
        // divided by the same value. 500,000 lines/s against 2,000,000 gives 0.25.
        res.put("ratio.flat_vs_baseline", p, run,
                res.get("flat.lines_per_s", p, run) /
                    res.get("baseline.flat.lines_per_s", NoWindow, run));
        for (double rate : Rates) {
            const std::string r = std::to_string(long(rate));
            res.put("ratio.stream." + r + ".cpu_vs_baseline", p, run,
                    res.get("stream." + r + ".cpu_share", p, run) /
                        res.get("baseline." + r + ".cpu_share", NoWindow, run));
            // cutecom is run on the X server only, so there is nothing to compare for offscreen.
            if (p == "xcb") {
                const double window = res.get("stream." + r + ".log.cpu_us_per_line", p, run);
                const double cutecom = res.get("cutecom." + r + ".cpu_us_per_line", p, run);
                res.put("ratio.cutecom." + r, p, run, window / cutecom);
                // Each program's share of X server work is added to its own cost before dividing:
                // with 4 + 2 us for the window and 2 + 1 us for cutecom the ratio is 2.
                res.put("ratio.cutecom." + r + ".with_x", p, run,
                        (window + res.get("stream." + r + ".log.x_cpu_us_per_line", p, run)) /
                            (cutecom + res.get("cutecom." + r + ".x_cpu_us_per_line", p, run)));
            }
        }
    }
}

// Fewer decimals for larger values keep the columns narrow: 250000 has none, 1234.56 becomes
// 1234.6 and 0.01234 becomes 0.012. NaN is tested first, because it fails every comparison and
// would otherwise reach the last branch.
std::string formatValue(double v)
{
    char buf[32];
    if (std::isnan(v))
        return "n/a";
    const double a = std::fabs(v);
    if (a >= 100000)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else if (a >= 100)
        std::snprintf(buf, sizeof buf, "%.1f", v);
    else if (a >= 1)
        std::snprintf(buf, sizeof buf, "%.2f", v);
    else
        std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

void printSummary(const Results &res, const std::vector<std::string> &platforms)
{
    std::printf("\n== Summary: min / median / max over %d run(s); n = runs that produced the "
                "figure ==\n",
                res.runs);
    std::printf("%-68s %-7s %-9s %10s %10s %10s %2s\n", "figure", "unit", "platform", "min",
                "median", "max", "n");
    // Fixes the order within one figure: the platforms as they were run, then the value without a
    // window.
    std::vector<std::string> order = platforms;
    order.push_back(NoWindow);
    // Remembers which keys the catalogue has covered, so that the second loop prints only the
    // rest.
    std::map<std::string, bool> shown;
    auto printRow = [&](const std::string &key, const std::string &label, const std::string &unit,
                        double scale,
                        const std::map<std::string, std::vector<double>> &byPlatform) {
        for (const std::string &p : order) {
            const auto it = byPlatform.find(p);
            if (it == byPlatform.end())
                continue;
            const bench::Spread s = bench::spread(it->second);
            // A ratio whose two sides were not both measured says nothing.
            if (s.count == 0 && key.rfind("ratio.", 0) == 0)
                continue;
            std::printf("%-68s %-7s %-9s %10s %10s %10s %2d\n", label.c_str(), unit.c_str(),
                        p == NoWindow ? "no window" : p.c_str(), formatValue(s.min * scale).c_str(),
                        formatValue(s.median * scale).c_str(), formatValue(s.max * scale).c_str(),
                        s.count);
        }
    };
    for (const Row &row : catalogue()) {
        const auto it = res.values.find(row.key);
        if (it == res.values.end())
            continue;
        shown[row.key] = true;
        printRow(row.key, row.label, row.unit, row.scale, it->second);
    }
    // Figures missing from the catalogue are not lost: they appear here with the key as label, no
    // unit and no scaling.
    for (const auto &[key, byPlatform] : res.values)
        if (!shown.count(key))
            printRow(key, key, "", 1, byPlatform);
    if (!res.notes.empty()) {
        std::printf("\nNotes:\n");
        for (const std::string &n : res.notes)
            std::printf("  %s\n", n.c_str());
    }
    std::fflush(stdout);
}

struct Scenario {
    std::string platform; // "xcb", "offscreen" or NoWindow
    std::vector<std::string> args;
    int timeoutS;
};

// The text serves as the progress line and is also what --only searches, for example "xcb stream
// rate=1000 seconds=5". Scenarios without a window have no platform in front.
std::string describe(const Scenario &s)
{
    std::string d = s.platform == NoWindow ? "" : s.platform + " ";
    for (size_t i = 0; i < s.args.size(); ++i)
        d += (i ? " " : "") + s.args[i];
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    // The same executable is both the driver and each scenario. This branch comes first so that a
    // scenario creates no temporary directory, starts no X server and installs none of the
    // driver's signal handlers.
    if (argc >= 3 && std::strcmp(argv[1], "--scenario") == 0) {
        const std::string name = argv[2];
        bench::Args args;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            const size_t eq = a.find('=');
            // Words without '=' are dropped. The first '=' splits, so a value may contain further
            // ones.
            if (eq != std::string::npos)
                args[a.substr(0, eq)] = a.substr(eq + 1);
        }
        if (name == "baseline")
            return bench::baselineScenario(args);
        if (name == "cutecom")
            return bench::cutecomScenario(args);
        // QApplication is given only the program name: the key=value words are ours.
        int qtArgc = 1;
        return bench::windowScenario(name, args, qtArgc, argv);
    }

    int runs = 3;
    bool quick = false, useX = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of the branches and ends in
        // the usage message with exit code 2.
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--quick")
            quick = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--no-x")
            useX = false;
        else {
            std::fprintf(stderr, "usage: velmor-bench [--runs N] [--quick] [--only TEXT] "
                                 "[--no-x]\n");
            return 2;
        }
    }
    // The handlers are in place before the directory and the first child exist, so an interrupt at
    // any later point finds them to clean up.
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);
    // Unlike the handlers above, an ignored signal stays ignored across exec, so the programs
    // started by spawn() inherit this one.
    signal(SIGPIPE, SIG_IGN);

    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. If the path is too long for the buffer, the trailing X
    // characters are cut off, mkdtemp() rejects the name and the program exits with 2.
    std::snprintf(gTempDir, sizeof gTempDir, "%s/velmor-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(gTempDir)) {
        std::perror("mkdtemp");
        return 2;
    }
    // Covers the normal return from main(); a signal takes the path through onSignal() instead.
    std::atexit(removeTempDir);
    // Scenarios get a home and a runtime directory of their own, so the settings of the user who
    // runs the benchmark neither influence the figures nor get changed by them. The runtime
    // directory has to be accessible to its owner alone, hence mode 0700.
    const std::string home = std::string(gTempDir) + "/home";
    const std::string runtime = std::string(gTempDir) + "/runtime";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);

    std::vector<std::string> platforms;
    int display = -1;
    if (useX) {
        display = startXvfb();
        // "xcb" is listed only when the server really runs, and the loops over platforms below
        // follow from that.
        if (display >= 0)
            platforms.push_back("xcb");
        else
            std::fprintf(stderr, "velmor-bench: Xvfb could not be started; X figures skipped\n");
    }
    platforms.push_back("offscreen");
    const std::string self = "/proc/self/exe";
    char selfPath[4096] = {};
    // readlink() adds no terminating zero, so its result is used as the length. If it fails, the
    // name the program was called by has to do.
    const ssize_t n = readlink(self.c_str(), selfPath, sizeof selfPath - 1);
    const std::string program = n > 0 ? std::string(selfPath, size_t(n)) : argv[0];

    const int pollSeconds = quick ? 5 : 20;
    const int clicks = quick ? 12 : 50;
    Results res;
    // Must come before the first put(), which sizes its lists by this number.
    res.runs = runs;
    std::printf("velmor-bench: %d run(s), platforms:", runs);
    for (const std::string &p : platforms)
        std::printf(" %s", p.c_str());
    std::printf("; %ld cores; load average at start: %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                loadAverage().c_str());
    std::fflush(stdout);

    const int64_t started = monoNs();
    for (int run = 0; run < runs; ++run) {
        // The full list is gone through once per run instead of repeating each scenario on the
        // spot, so a passing load on the machine affects one run of several figures and not all
        // runs of one. The last number of each entry is its time limit in seconds, well above the
        // planned duration.
        std::vector<Scenario> list;
        list.push_back({NoWindow, {"baseline", "kind=flat", "seconds=2"}, 60});
        list.push_back({NoWindow, {"baseline", "kind=lines", "lines=1000000"}, 60});
        for (double rate : Rates)
            list.push_back(
                {NoWindow,
                 {"baseline", "kind=paced", "rate=" + std::to_string(long(rate)), "seconds=5"},
                 60});
        for (double rate : Rates)
            for (const std::string &p : platforms)
                list.push_back(
                    {p, {"stream", "rate=" + std::to_string(long(rate)), "seconds=5"}, 60});
        // Restoring up to 500 unsaved runs comes on top of the stream itself, hence the longer
        // limit.
        for (int kept : Unsaved)
            for (const std::string &p : platforms)
                list.push_back(
                    {p,
                     {"stream", "rate=1000", "seconds=5", "unsaved=" + std::to_string(kept)},
                     240});
        for (const std::string &p : platforms)
            list.push_back({p, {"flat", "lines=1000000"}, 90});
        for (const std::string &p : platforms)
            list.push_back(
                {p, {"poll", "seconds=" + std::to_string(pollSeconds)}, pollSeconds + 60});
        // The seed depends only on the run number: within a run all phases and platforms share it,
        // the next run gets another, and a later benchmark repeats the same series.
        for (const char *phase : {"idle", "stream", "silent", "trickle"})
            for (const std::string &p : platforms)
                list.push_back(
                    {p,
                     {"click", std::string("phase=") + phase, "clicks=" + std::to_string(clicks),
                      "rate=120000", "seed=" + std::to_string(run + 1)},
                     420});
        // The window with its console on and cutecom run directly after each other at the same
        // rate, as the two sides of the ratio in derive(). Each cutecom run gets a separate home
        // below the temporary directory, so no settings carry over.
        if (display >= 0)
            for (double rate : Rates) {
                const std::string r = std::to_string(long(rate));
                list.push_back({"xcb", {"stream", "rate=" + r, "seconds=5", "logall=1"}, 60});
                list.push_back({"xcb",
                                {"cutecom", "rate=" + r, "seconds=5",
                                 "home=" + std::string(gTempDir) + "/cutecom-" +
                                     std::to_string(run) + "-" + r},
                                240});
            }
        for (const std::string &p : platforms)
            list.push_back({p, {"memory", "lines=600000"}, 90});
        for (const std::string &p : platforms)
            list.push_back({p, {"overlays", "overlays=8", "samples=1000"}, 60});
        for (const std::string &p : platforms)
            list.push_back({p, {"overlays", "overlays=8", "samples=1000", "kept=500"}, 120});

        for (const Scenario &s : list) {
            const std::string what = describe(s);
            if (!only.empty() && what.find(only) == std::string::npos)
                continue;
            std::fprintf(stderr, "[run %d/%d, %4.0f s, load %s] %s\n", run + 1, runs,
                         bench::secondsBetween(started, monoNs()), loadAverage().c_str(),
                         what.c_str());
            std::vector<std::string> argvChild = {program, "--scenario"};
            argvChild.insert(argvChild.end(), s.args.begin(), s.args.end());
            // The environment is the same for every scenario, with a fixed locale, so texts and
            // number formats do not depend on the user's settings.
            std::vector<std::string> setEnv = {"HOME=" + home,
                                               "XDG_CONFIG_HOME=" + home + "/.config",
                                               "XDG_RUNTIME_DIR=" + runtime, "LC_ALL=C.UTF-8"};
            std::vector<std::string> unsetEnv = {"LANGUAGE"};
            // Offscreen scenarios lose DISPLAY, so nothing in them can reach an X server by
            // accident.
            if (s.platform == "offscreen") {
                setEnv.push_back("QT_QPA_PLATFORM=offscreen");
                unsetEnv.push_back("DISPLAY");
            } else if (display >= 0) {
                // The server's pid is handed over so that a scenario can account for the CPU time
                // the X server spends meanwhile. Windowless scenarios also pass through this
                // branch.
                argvChild.push_back("xpid=" + std::to_string(int(gXvfb)));
                setEnv.push_back("QT_QPA_PLATFORM=xcb");
                setEnv.push_back("DISPLAY=:" + std::to_string(display));
            }
            const ChildResult r = runChild(argvChild, setEnv, unsetEnv, s.timeoutS);
            size_t from = 0;
            int figures = 0;
            while (from < r.out.size()) {
                // A last line without a line end is handled too: find() returns npos, min() cuts
                // it to the size, and `from` then lies past the end and stops the loop.
                const size_t to = std::min(r.out.find('\n', from), r.out.size());
                const std::string line = r.out.substr(from, to - from);
                from = to + 1;
                char key[128] = {}, value[64] = {};
                // The widths 127 and 63 leave room for the terminating zero in each buffer. A line
                // lacking its value gives fewer than two fields and is skipped.
                if (line.rfind("FIG ", 0) == 0 &&
                    std::sscanf(line.c_str() + 4, "%127s %63s", key, value) == 2) {
                    const double v = std::strcmp(value, "nan") == 0 ? NAN : std::atof(value);
                    // Baseline values must be stored under NoWindow, because that is where
                    // derive() looks for the divisor.
                    const bool windowLess = s.args[0] == "baseline";
                    res.put(key, windowLess ? NoWindow : s.platform, run, v);
                    std::printf("run %d %-9s %-44s %s\n", run + 1,
                                windowLess ? "no-window" : s.platform.c_str(), key, value);
                    ++figures;
                } else if (line.rfind("NOTE ", 0) == 0) {
                    // Notes are prefixed with run and platform, since the summary prints them all
                    // together at the end.
                    const std::string note = "run " + std::to_string(run + 1) + " " +
                                             (s.platform == NoWindow ? "" : s.platform + " ") +
                                             line.substr(5);
                    res.notes.push_back(note);
                    std::printf("%s\n", note.c_str());
                }
            }
            std::fflush(stdout);
            const bool exited = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
            // An unclean exit counts as a failure only if no figure arrived; a scenario that
            // delivered some and then crashed is kept without a note. A timeout is noted in any
            // case, and figures printed before it stay in the results.
            if (r.timedOut || (!exited && figures == 0)) {
                const std::string why = r.timedOut
                                            ? "timed out after " + std::to_string(s.timeoutS) + " s"
                                            : "failed (status " + std::to_string(r.status) + ")";
                res.notes.push_back("run " + std::to_string(run + 1) + " " + what + ": " + why);
                std::fprintf(stderr, "  %s\n", why.c_str());
            }
        }
        // Must wait until the whole list is done, as the ratios combine figures from different
        // scenarios.
        derive(res, platforms, run);
    }
    // The server is stopped and reaped before the summary; the temporary directory follows when
    // the program exits.
    stopXvfb();
    std::printf("load average at end: %s; %.0f s in all\n", loadAverage().c_str(),
                bench::secondsBetween(started, monoNs()));
    printSummary(res, platforms);
    return 0;
}
