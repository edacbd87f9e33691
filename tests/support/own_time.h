#pragma once

#include <cstdint>

/// Time as the calling thread lives it, in milliseconds: the monotonic clock less the time
/// the thread sat ready to run while other work had the processors (Linux schedstat). What
/// the thread computes or waits for counts; a machine loaded by other programs does not. On a
/// system without schedstat it is the monotonic clock.
///
/// Read it from one thread only; it never runs backwards.
class OwnTime {
public:
    uint64_t nowMs();

private:
    uint64_t last_ = 0;
};
