#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// The controller's side of a real pseudo-terminal. A thread on the master side records
/// every byte the tool sends and answers scripted triggers with exact bytes.
class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    /// Path of the slave side, for the tool to open.
    QString path() const { return path_; }

    /// When trigger has arrived (after the previous match), send reply after delayMs.
    /// times < 0 answers every occurrence; otherwise only the first `times`.
    void on(const QByteArray &trigger, const QByteArray &reply, int delayMs = 0, int times = -1);
    /// Sends bytes now, from the calling thread.
    void send(const QByteArray &bytes);
    /// Everything the tool has sent so far.
    QByteArray received() const;
    /// Waits (up to timeoutMs) until the received bytes hold needle `count` times.
    bool waitForReceived(const QByteArray &needle, int count = 1, int timeoutMs = 5000) const;
    /// Waits (up to timeoutMs) until done(everything received so far) holds: what the tool
    /// has written may still be on its way to the peer's thread.
    bool waitUntil(const std::function<bool(const QByteArray &)> &done,
                   int timeoutMs = 5000) const;
    /// Closes the master side: the tool's device hangs up.
    void hangUp();
    /// File descriptor of the peer's own slave handle, for reading line settings.
    int slaveFd() const { return slave_; }

private:
    struct Rule {
        QByteArray trigger;
        QByteArray reply;
        int delayMs;
        int remaining;
    };
    struct Pending {
        long long dueMs;
        QByteArray bytes;
    };
    void run();
    void writeAll(const QByteArray &bytes);
    void matchRules(std::vector<Pending> &out);

    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    QString path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex writeMutex_;
    QByteArray received_;
    qsizetype matchedUpTo_ = 0;
    std::vector<Rule> rules_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
