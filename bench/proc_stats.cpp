/*
 * Measures time, CPU use and memory through clock_gettime and /proc, and condenses lists of
 * measurements into a spread or a percentile. No function keeps state between calls, and failure
 * travels in the return value: -1 from the /proc readers, NaN from the statistics when no value is
 * left. cpuSeconds falls back from nanosecond sources to clock ticks, and sleepMs turns a duration
 * into an absolute deadline for sleepUntilNs.
 */
#include "proc_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace bench {

int64_t monoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// utime + stime from /proc/PID/stat: whole clock ticks (usually 10 ms each).
double statTicksSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return -1;
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 are skipped; 14 and 15 are utime and stime.
    if (std::sscanf(text.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    // With 100 ticks per second, 250 ticks become 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

double cpuSeconds(pid_t pid)
{
    // The scheduler's own nanosecond count, the one utime + stime are derived from: at 1,000
    // lines/s a few clock ticks would be the whole figure.
    if (pid == getpid()) {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/task", int(pid));
    DIR *tasks = opendir(dir);
    if (!tasks)
        return -1;
    double sum = 0;
    bool any = false;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string(dir) + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        // A thread can end between readdir and this read; its file then yields nothing and the
        // thread is skipped.
        if (in >> ns) {
            sum += double(ns) / 1e9;
            any = true;
        }
    }
    closedir(tasks);
    // The flag tells a true sum of zero from no readable schedstat at all.
    return any ? sum : statTicksSeconds(pid);
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon test after the prefix makes the whole name match: "VmR" does not find "VmRSS:".
    const size_t len = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

void sleepUntilNs(int64_t ns)
{
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    // An interrupted sleep resumes towards the same absolute deadline, so interruptions do not
    // lengthen it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

void sleepMs(double ms)
{
    sleepUntilNs(monoNs() + int64_t(ms * 1e6));
}

Spread spread(std::vector<double> values)
{
    // NaN compares false with everything, which would break the ordering std::sort needs.
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    Spread s;
    s.count = int(values.size());
    if (values.empty()) {
        s.min = s.median = s.max = NAN;
        return s;
    }
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t n = values.size();
    // An even count averages the middle pair: 1, 2, 3, 10 give 2.5.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // For 10 values, share 0.5 gives rank 5, index 4; share 0 gives rank 0, which the clamp lifts
    // to the smallest value.
    const size_t rank = size_t(std::ceil(share * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

} // namespace bench
