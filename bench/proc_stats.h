#pragma once

// What the kernel says about a process: CPU time, resident memory, the monotonic clock.

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace bench {

/// Nanoseconds of CLOCK_MONOTONIC (the clock std::chrono::steady_clock reads), comparable
/// between processes.
int64_t monoNs();
inline double secondsBetween(int64_t fromNs, int64_t toNs)
{
    return double(toNs - fromNs) / 1e9;
}

/// CPU time of every thread of a process, in seconds, at nanosecond resolution: this
/// process's CPU clock, or the sum of /proc/PID/task/*/schedstat for another (threads that
/// ended are no longer counted there); /proc/PID/stat's clock ticks when that is missing.
/// -1 when the process is gone.
double cpuSeconds(pid_t pid);

/// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long statusKiB(const char *field);

/// Sleeps on the monotonic clock until the given time.
void sleepUntilNs(int64_t ns);
void sleepMs(double ms);

struct Spread {
    double min = 0, median = 0, max = 0;
    int count = 0;
};
/// NaN values (figures a run could not produce) are left out.
Spread spread(std::vector<double> values);
/// The value below which the given share (0..1) of the values lies (nearest rank).
double percentile(std::vector<double> values, double share);

} // namespace bench
