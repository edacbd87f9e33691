#include "own_time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Nanoseconds this thread has waited on a run queue, 0 when the kernel does not say.
uint64_t runDelayNs()
{
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    // "<time on cpu> <time waiting to run> <timeslices>"
    char *end = nullptr;
    std::strtoull(text, &end, 10);
    return std::strtoull(end, nullptr, 10);
}

} // namespace

uint64_t OwnTime::nowMs()
{
    const uint64_t delay = runDelayNs();
    using namespace std::chrono;
    const uint64_t wall =
        uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
    // A wait that ends between the two readings would count before its wall time does.
    last_ = std::max(last_, (wall - std::min(wall, delay)) / 1000000);
    return last_;
}
