/*
 * Plays the controller's end of a pseudo-terminal for tests. The constructor opens the pair, makes
 * the line raw and starts a thread that reads the master, appends to received_, matches the rules
 * against it and writes the replies as they fall due. mutex_ guards received_ and the rules,
 * writeMutex_ the writes to the master, so a slow write does not hold up a test that looks at
 * received_. hangUp() ends the thread before it closes the master.
 */
#include "pty_peer.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

PtyPeer::PtyPeer()
{
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = QString::fromLocal8Bit(name);
    // A program started by a test must not hold the peer's side open: hangUp() would then
    // not reach the tool.
    for (int fd : {master_, slave_})
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // No echo or translation before the tool configures the line.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since run() polls the master and the wake pipe from its first pass.
    thread_ = std::thread([this] { run(); });
}

PtyPeer::~PtyPeer()
{
    hangUp();
    if (slave_ >= 0)
        ::close(slave_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void PtyPeer::hangUp()
{
    if (thread_.joinable()) {
        // Set before the byte is written, so a poll woken by the byte already finds it true. The
        // byte is never read back: the pipe stays readable and also ends the wait in writeAll(). A
        // second call finds no thread and master_ at -1, and does nothing.
        stop_ = true;
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    if (master_ >= 0) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        ::close(master_);
        master_ = -1;
    }
}

void PtyPeer::on(const QByteArray &trigger, const QByteArray &reply, int delayMs, int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({trigger, reply, delayMs, times});
}

void PtyPeer::send(const QByteArray &bytes)
{
    writeAll(bytes);
}

QByteArray PtyPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool PtyPeer::waitForReceived(const QByteArray &needle, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.count(needle) >= count; });
}

bool PtyPeer::waitUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs) const
{
    // done() runs with mutex_ held, so it must use its argument and not call received(), which
    // would lock the same mutex again.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done(received_); });
}

void PtyPeer::writeAll(const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    qsizetype done = 0;
    while (done < bytes.size() && master_ >= 0 && !stop_) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        // The master is non-blocking, so a full line fails the write at once. Waiting for room is
        // capped at 50 ms, after which the loop looks at stop_ again.
        pollfd p[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        ::poll(p, 2, 50);
    }
}

void PtyPeer::matchRules(std::vector<Pending> &out)
{
    // Caller holds mutex_. Earliest match first, so replies keep the order of the triggers.
    for (;;) {
        qsizetype best = -1;
        Rule *bestRule = nullptr;
        for (Rule &rule : rules_) {
            if (rule.remaining == 0)
                continue;
            // With a rule for "h\r" and "h\rh\r" received, the first match is at 0 and moves
            // matchedUpTo_ to 2, the second is at 2 and moves it to 4. When two rules match at the
            // same place, the one added first wins.
            const qsizetype at = received_.indexOf(rule.trigger, matchedUpTo_);
            if (at >= 0 && (best < 0 || at < best)) {
                best = at;
                bestRule = &rule;
            }
        }
        if (!bestRule)
            return;
        matchedUpTo_ = best + bestRule->trigger.size();
        if (bestRule->remaining > 0)
            --bestRule->remaining;
        out.push_back({nowMs() + bestRule->delayMs, bestRule->reply});
    }
}

void PtyPeer::run()
{
    std::vector<Pending> pending;
    char buf[65536];
    while (!stop_) {
        int timeout = 100;
        if (!pending.empty())
            timeout = int(std::max(0LL, pending.front().dueMs - nowMs()));
        pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(p, 2, timeout);
        if (stop_)
            break;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, qsizetype(n));
                matchRules(pending);
                // A reply without delay overtakes an earlier one that waits 50 ms; replies due in
                // the same millisecond keep the order of their triggers.
                std::stable_sort(
                    pending.begin(), pending.end(),
                    [](const Pending &a, const Pending &b) { return a.dueMs < b.dueMs; });
                changed_.notify_all();
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            // No slave open at the moment; don't spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (!pending.empty() && pending.front().dueMs <= nowMs()) {
            const QByteArray bytes = pending.front().bytes;
            pending.erase(pending.begin());
            writeAll(bytes);
        }
    }
}
