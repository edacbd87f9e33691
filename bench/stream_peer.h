#pragma once

// The controller's side of a pseudo-terminal, run as a process of its own so that the CPU
// time read for the window process never includes the peer's.

#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>

namespace bench {

/// What the controller sends when the step test command arrives (or on go()).
struct StreamPlan {
    enum class Kind {
        Paced,       ///< linesPerSecond for seconds, in bursts every millisecond, then END
        FlatLines,   ///< `lines` lines, all ready at once, then END
        FlatSeconds, ///< as many lines as the pty takes during `seconds`, then END
        Silent,      ///< nothing at all
        Trickle      ///< one byte every 50 ms and never a line end, until the next stream
    };
    Kind kind = Kind::Paced;
    double linesPerSecond = 0;
    double seconds = 0;
    long lines = 0;
};

/// One finished stream as the peer saw it; times on the monotonic clock (monoNs()).
struct StreamReport {
    int64_t startNs = 0;       ///< test command seen (or go())
    int64_t scheduleEndNs = 0; ///< the last line was due; for flat streams the start
    int64_t lastByteNs = 0;    ///< the pty took the last byte of END
    long lines = 0;            ///< sample lines, END not counted
    long bytes = 0;            ///< all bytes, END included
    long backlogAtEnd = 0;     ///< bytes due but not yet taken by the pty at scheduleEnd
    long queuedAtEnd = 0;      ///< bytes in the reading side's input queue at scheduleEnd
};

struct PeerStats {
    long polls = 0;                  ///< poll commands answered
    int64_t firstNs = 0, lastNs = 0; ///< when the first and the last arrived
    long streamBytesTaken = 0;       ///< bytes of the current (or last) stream the pty took
};

/// Answers the settings read ("l\r") with an empty listing, every poll ("h\r") with one
/// sample and the step test command ("...ok\r\n") with the planned stream; streams asked for
/// while one runs follow it. Lines alternate "e:<int>\r\r\n" and "o:<decimal>\r\r\n".
class StreamPeer {
public:
    /// Opens the pty and forks the peer. Call before the calling process starts a thread.
    explicit StreamPeer(const StreamPlan &plan);
    ~StreamPeer();
    StreamPeer(const StreamPeer &) = delete;
    StreamPeer &operator=(const StreamPeer &) = delete;

    /// Device path of the reading side.
    const std::string &path() const { return path_; }
    pid_t pid() const { return pid_; }
    /// Starts a stream now, as if the test command had arrived.
    void go();
    /// Waits until the next stream's last line was due (lastByteNs not yet known); false on
    /// timeout.
    bool waitScheduleEnd(StreamReport &out, int timeoutMs);
    /// Waits for the next stream whose last byte the pty took; false on timeout.
    bool waitReport(StreamReport &out, int timeoutMs);
    PeerStats stats(int timeoutMs = 2000);
    /// Bytes waiting in the reading side's input queue now (FIONREAD).
    int queued() const;

private:
    struct Message {
        char type = 0;
        StreamReport stream;
        PeerStats stats;
    };
    bool readMessage(Message &out, char type, int timeoutMs);

    std::string path_;
    pid_t pid_ = -1;
    int slave_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::deque<Message> backlog_; // messages read while waiting for another kind
};

/// The sample lines a peer sends, in order: line i of a stream is sampleLine(i).
const std::string &sampleLine(long i);

} // namespace bench
