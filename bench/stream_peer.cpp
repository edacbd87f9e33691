/*
 * Forks a child that plays a serial device on the master side of a pseudo-terminal, while the
 * parent keeps the slave open, sends one-byte commands down one pipe and reads typed reports from
 * another. In the child a single ppoll loop turns commands and received text into replies or
 * streams of sample lines, and buffers what the pty refuses. A stream that ends reports twice: 'e'
 * when its END line is queued, 's' once its last byte is written. The parent may wait for these in
 * either order, because readMessage sets other types aside.
 */
#include "stream_peer.h"

#include "proc_stats.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr long PatternLines = 2000;
const char EndLine[] = "END\r\n";
const char PollReply[] = "e:5\r\r\no:1.5\r\r\n>\r\n";

std::vector<std::string> makePattern()
{
    std::vector<std::string> lines;
    lines.reserve(PatternLines);
    char buf[32];
    for (long i = 0; i < PatternLines; ++i) {
        if (i % 2 == 0)
            std::snprintf(buf, sizeof buf, "e:%ld\r\r\n", i % 2000 - 1000);
        else
            std::snprintf(buf, sizeof buf, "o:%.1f\r\r\n", double(i % 500) / 10.0);
        lines.emplace_back(buf);
    }
    return lines;
}

// Continues after partial writes and interruptions. Other errors end it silently: if the parent is
// gone, the loop notices on the control pipe and exits.
void writeFully(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n > 0) {
            p += n;
            size -= size_t(n);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// The peer process. It never returns: it exits when told to, when its parent goes, or when
// the control pipe breaks.
class PeerLoop {
public:
    PeerLoop(const StreamPlan &plan, int master, int slave, int ctlIn, int reportOut)
        : plan_(plan), master_(master), slave_(slave), ctlIn_(ctlIn), reportOut_(reportOut)
    {
        if (plan_.kind == StreamPlan::Kind::FlatLines) {
            // Built before any command arrives, so the whole stream is ready at once.
            for (long i = 0; i < plan_.lines; ++i)
                flatText_ += sampleLine(i);
        }
    }

    // The order within a pass matters: commands and input come first, so a trigger can start its
    // stream at once; advance then queues what is due, flush writes it without waiting for another
    // poll, and only then can the end be detected.
    [[noreturn]] void run()
    {
        char buf[65536];
        for (;;) {
            // POLLOUT is requested only while bytes are waiting; otherwise a writable pty would
            // wake the loop continuously.
            pollfd p[2] = {{master_, short(POLLIN | (pendingOut() ? POLLOUT : 0)), 0},
                           {ctlIn_, POLLIN, 0}};
            // Once END is queued only the pty's room matters (POLLOUT): no timed wake-ups.
            timespec timeout{0, 100 * 1000000};
            if (active_ && !endQueued_) {
                // A wake time already past becomes a zero wait, as ppoll rejects a negative
                // timeout and the loop would exit with code 3.
                const int64_t wait = std::max<int64_t>(0, nextWakeNs_ - monoNs());
                timeout = {time_t(wait / 1000000000), long(wait % 1000000000)};
            }
            const int ready = ::ppoll(p, 2, &timeout, nullptr);
            if (ready < 0 && errno != EINTR)
                _exit(3);
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
                control();
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    received(buf, size_t(n));
            }
            // Streams run one at a time; further triggers stay counted until the current one
            // finishes.
            if (!active_ && triggers_ > 0) {
                --triggers_;
                startStream();
            }
            if (active_)
                advance();
            flush();
            if (active_ && endQueued_ && !pendingOut())
                finishStream();
        }
    }

private:
    size_t pendingOut() const { return out_.size() - outAt_; }

    // Handles one byte per call; the rest stay in the pipe and make the next ppoll return at once.
    // End of file means the parent closed its end, and it exits the process just as 'q' does.
    void control()
    {
        char c = 0;
        const ssize_t n = ::read(ctlIn_, &c, 1);
        if (n <= 0 || c == 'q')
            _exit(0);
        if (c == 'g')
            ++triggers_;
        if (c == 'p') {
            // The struct travels as raw bytes after its type letter, which works because both ends
            // are the same program, split by fork.
            char msg[1 + sizeof(PeerStats)] = {'p'};
            std::memcpy(msg + 1, &stats_, sizeof stats_);
            writeFully(reportOut_, msg, sizeof msg);
        }
    }

    void received(const char *data, size_t size)
    {
        in_.append(data, size);
        static const char *const triggers[] = {"l\r", "h\r", "ok\r\n"};
        for (;;) {
            // The earliest trigger in the buffer is handled first, so replies keep the order of
            // the requests: "h\rok\r\n" answers the poll, then counts a stream. Text in front of a
            // trigger is discarded with it.
            size_t best = std::string::npos;
            int which = -1;
            for (int t = 0; t < 3; ++t) {
                const size_t at = in_.find(triggers[t]);
                if (at != std::string::npos && at < best) {
                    best = at;
                    which = t;
                }
            }
            if (which < 0)
                break;
            in_.erase(0, best + std::strlen(triggers[which]));
            if (which == 0) {
                queue(">\r\n");
            } else if (which == 1) {
                queue(PollReply);
                const int64_t now = monoNs();
                // The old count is tested, so firstNs is set by the first poll only and lastNs by
                // each one.
                if (stats_.polls++ == 0)
                    stats_.firstNs = now;
                stats_.lastNs = now;
            } else if (plan_.kind != StreamPlan::Kind::Silent) {
                ++triggers_;
            }
        }
        // Only a tail that may start a trigger is kept.
        if (in_.size() > 3)
            in_.erase(0, in_.size() - 3);
    }

    void queue(const char *text) { out_ += text; }

    // Resets what belongs to a single stream; the poll counters in stats_ carry on. A FlatLines
    // stream is queued whole here, END included, so advance has nothing left to do for it.
    void startStream()
    {
        active_ = true;
        endQueued_ = false;
        report_ = StreamReport{};
        report_.startNs = monoNs();
        stats_.streamBytesTaken = 0;
        queuedLines_ = 0;
        nextWakeNs_ = report_.startNs;
        // Adding 0.5 rounds to the nearest line: 1000 lines/s for 2.5 s gives 2500 even if the
        // product falls slightly short.
        totalLines_ = plan_.kind == StreamPlan::Kind::Paced
                          ? long(plan_.linesPerSecond * plan_.seconds + 0.5)
                          : plan_.lines;
        if (plan_.kind == StreamPlan::Kind::FlatLines) {
            out_ += flatText_;
            queuedLines_ = plan_.lines;
            report_.bytes = long(flatText_.size());
            queueEnd();
        }
    }

    // The argument is a total since the stream began, not an amount to add; a total already
    // reached queues nothing.
    void queueLines(long upTo)
    {
        for (; queuedLines_ < upTo; ++queuedLines_) {
            const std::string &line = sampleLine(queuedLines_);
            out_ += line;
            report_.bytes += long(line.size());
        }
    }

    void queueEnd()
    {
        // Offers the pty everything first, so that the backlog measured next is what it really
        // refused. END is appended after both measurements and is therefore in neither, though it
        // counts in bytes.
        flush();
        // What the tool had not taken when the stream ended: the peer's own backlog (the pty
        // refused it) and the reading side's queue.
        report_.scheduleEndNs = plan_.kind == StreamPlan::Kind::Paced
                                    ? report_.startNs + int64_t(plan_.seconds * 1e9)
                                    : monoNs();
        report_.backlogAtEnd = long(pendingOut());
        int queued = 0;
        ioctl(slave_, FIONREAD, &queued);
        report_.queuedAtEnd = queued;
        out_ += EndLine;
        // The array size includes the terminating zero, so 6 - 1 = 5 bytes are counted.
        report_.bytes += long(sizeof EndLine - 1);
        report_.lines = queuedLines_;
        endQueued_ = true;
        send('e');
    }

    void advance()
    {
        if (endQueued_)
            return;
        const int64_t now = monoNs();
        const double elapsed = secondsBetween(report_.startNs, now);
        if (plan_.kind == StreamPlan::Kind::Paced) {
            // Due lines are computed from the stream's start, not from the last wake-up, so a late
            // wake-up catches up: at 1000 lines/s, 12.5 ms after the start make 12 lines due. Once
            // the time is over the full total is queued, whatever the rounding.
            const long due = std::min(totalLines_, long(plan_.linesPerSecond * elapsed));
            queueLines(elapsed >= plan_.seconds ? totalLines_ : due);
            if (queuedLines_ >= totalLines_)
                queueEnd();
            // Bursts every millisecond, on the millisecond grid of the stream's start.
            while (nextWakeNs_ <= now)
                nextWakeNs_ += 1000000;
        } else if (plan_.kind == StreamPlan::Kind::Trickle) {
            // Line noise or a wrong baud rate: bytes keep coming, a line never ends.
            queue("~");
            flush();
            // This branch never queues END, so such a stream stays active and sends no report.
            nextWakeNs_ = now + 50000000;
        } else if (plan_.kind == StreamPlan::Kind::FlatSeconds) {
            // Tops up by 8192 lines whenever less than 64 KiB is waiting, which keeps the pty
            // supplied without letting the buffer grow for the whole duration.
            if (elapsed >= plan_.seconds) {
                queueEnd();
            } else if (pendingOut() < (1 << 16)) {
                queueLines(queuedLines_ + 8192);
            }
            nextWakeNs_ = now + 1000000;
        } else {
            nextWakeNs_ = now + 100000000;
        }
    }

    void flush()
    {
        while (pendingOut() > 0) {
            const size_t chunk = std::min<size_t>(pendingOut(), 1 << 16);
            // Stamped before the write: the reader cannot have the bytes earlier, however long
            // this process waits for the CPU afterwards.
            const int64_t before = monoNs();
            const ssize_t n = ::write(master_, out_.data() + outAt_, chunk);
            // The master is non-blocking, so a full pty ends the loop here and the remainder waits
            // for POLLOUT.
            if (n <= 0)
                break;
            outAt_ += size_t(n);
            lastWriteNs_ = before;
            if (active_)
                stats_.streamBytesTaken += long(n);
        }
        if (outAt_ == out_.size()) {
            out_.clear();
            outAt_ = 0;
        } else if (outAt_ > (1 << 20)) {
            // The written part is cut off only beyond 1 MiB, because each erase moves all the
            // remaining bytes to the front.
            out_.erase(0, outAt_);
            outAt_ = 0;
        }
    }

    void finishStream()
    {
        // The buffer is empty at this point, so the latest write stamp belongs to the write that
        // completed the stream.
        report_.lastByteNs = lastWriteNs_;
        active_ = false;
        send('s');
    }

    void send(char type)
    {
        char msg[1 + sizeof(StreamReport)] = {type};
        std::memcpy(msg + 1, &report_, sizeof report_);
        writeFully(reportOut_, msg, sizeof msg);
    }

    StreamPlan plan_;
    int master_, slave_, ctlIn_, reportOut_;
    std::string flatText_;
    std::string in_;
    std::string out_;
    // Bytes of out_ before this offset are already written; it never exceeds the size of out_.
    size_t outAt_ = 0;
    int triggers_ = 0;
    bool active_ = false;
    bool endQueued_ = false;
    long queuedLines_ = 0;
    long totalLines_ = 0;
    int64_t nextWakeNs_ = 0;
    int64_t lastWriteNs_ = 0;
    StreamReport report_;
    PeerStats stats_;
};

} // namespace

const std::string &sampleLine(long i)
{
    static const std::vector<std::string> pattern = makePattern();
    return pattern[size_t(i % PatternLines)];
}

StreamPeer::StreamPeer(const StreamPlan &plan)
{
    int master = -1;
    char name[256] = {};
    if (openpty(&master, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
    // Raw from the start, until the reading side configures the line itself.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    sampleLine(0); // the pattern is built once, before the fork
    // Taken before the fork: if the parent dies before prctl takes effect, no death signal comes,
    // but getppid then differs and the child exits.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        // A write to a vanished parent then fails with an error instead of killing the child.
        signal(SIGPIPE, SIG_IGN);
        ::close(down[1]);
        ::close(up[0]);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // run never returns, so the child cannot fall through into the parent's code below.
        PeerLoop(plan, master, slave_, down[0], up[1]).run();
    }
    ::close(master);
    ::close(down[0]);
    ::close(up[1]);
    // With the child's pipe ends closed in this process, a read here sees end of file once the
    // child is gone.
    toPeer_ = down[1];
    fromPeer_ = up[0];
    // Programs this process starts must not hold the pty or the pipes.
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

// Asks the child to quit, checks every 2 ms for about a second, then kills it. Each path collects
// it with waitpid, so no zombie stays behind.
StreamPeer::~StreamPeer()
{
    if (pid_ > 0) {
        const char q = 'q';
        (void)!::write(toPeer_, &q, 1);
        int status = 0;
        const int64_t until = monoNs() + 1000000000;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (monoNs() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            sleepMs(2);
        }
    }
    ::close(toPeer_);
    ::close(fromPeer_);
    ::close(slave_);
}

// Returns without waiting. The child counts the request, so a call during a running stream starts
// another one afterwards.
void StreamPeer::go()
{
    const char g = 'g';
    (void)!::write(toPeer_, &g, 1);
}

// Looks through messages set aside earlier, oldest first, then reads the pipe until one of the
// wanted type arrives. Returns false on timeout, end of file or an unknown type, and leaves out
// untouched.
bool StreamPeer::readMessage(Message &out, char type, int timeoutMs)
{
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if (it->type == type) {
            out = *it;
            backlog_.erase(it);
            return true;
        }
    }
    const int64_t until = monoNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        // Recomputed on each pass, so messages of other types do not extend the total wait. Less
        // than a millisecond left counts as expired.
        const int left = int((until - monoNs()) / 1000000);
        pollfd p{fromPeer_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        Message m;
        if (::read(fromPeer_, &m.type, 1) != 1)
            return false;
        // Messages are written whole (well below PIPE_BUF), so the body is already there.
        if (m.type == 's' || m.type == 'e') {
            if (::read(fromPeer_, &m.stream, sizeof m.stream) != sizeof m.stream)
                return false;
        } else if (m.type == 'p') {
            if (::read(fromPeer_, &m.stats, sizeof m.stats) != sizeof m.stats)
                return false;
        } else {
            return false;
        }
        if (m.type == type) {
            out = m;
            return true;
        }
        // Kept for a later call: waiting for 's' first still leaves the 'e' report available.
        backlog_.push_back(m);
    }
}

bool StreamPeer::waitScheduleEnd(StreamReport &out, int timeoutMs)
{
    Message m;
    if (!readMessage(m, 'e', timeoutMs))
        return false;
    out = m.stream;
    return true;
}

bool StreamPeer::waitReport(StreamReport &out, int timeoutMs)
{
    Message m;
    if (!readMessage(m, 's', timeoutMs))
        return false;
    out = m.stream;
    return true;
}

// A round trip through the child's loop. If no answer comes in time, the caller gets the stats of
// a fresh Message, with no sign of the failure.
PeerStats StreamPeer::stats(int timeoutMs)
{
    const char p = 'p';
    (void)!::write(toPeer_, &p, 1);
    Message m;
    readMessage(m, 'p', timeoutMs);
    return m.stats;
}

// Bytes the pty has accepted but the reading side has not yet taken; 0 also when the query fails.
int StreamPeer::queued() const
{
    int n = 0;
    ioctl(slave_, FIONREAD, &n);
    return n;
}

} // namespace bench
