/*
 * Turns termination signals into data read from a descriptor. Both first() and waitReadable()
 * collect through drain(), which keeps the first signal's number and a running count; count()
 * itself collects nothing.
 */
#include "cli/signal_watch.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velmor::cli {

SignalWatch::SignalWatch()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    // Blocked before the descriptor exists, or a signal arriving in between would still end the
    // process.
    if (pthread_sigmask(SIG_BLOCK, &set, &old_) != 0)
        return;
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        pthread_sigmask(SIG_SETMASK, &old_, nullptr); // no way to read them: as before
}

SignalWatch::~SignalWatch()
{
    if (fd_ < 0)
        return;
    // Taken here, they would otherwise be delivered as the mask is put back.
    drain();
    ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalWatch::drain()
{
    signalfd_siginfo info;
    for (;;) {
        const ssize_t n = ::read(fd_, &info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        // The descriptor does not block, so an empty queue ends the loop here.
        if (n != ssize_t(sizeof info))
            return;
        // SIGINT, then SIGTERM: first_ stays at SIGINT while count_ reaches 2.
        if (first_ == 0)
            first_ = int(info.ssi_signo);
        ++count_;
    }
}

int SignalWatch::first()
{
    if (fd_ >= 0)
        drain();
    return first_;
}

void SignalWatch::waitReadable(int fd, int timeoutMs)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    const nfds_t n = fd_ >= 0 ? 2 : 1;
    if (::poll(p, n, timeoutMs) > 0 && n == 2 && (p[1].revents & POLLIN))
        drain();
}

} // namespace velmor::cli
