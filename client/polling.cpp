// The clock and the CPU count behind the socket ends' polling.
#include "polling.h"

#include <sched.h>
#include <time.h>

namespace okm {

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SpinNs() {
    static const int64_t spin = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= kSpinMinCpus
                   ? kSpinNs
                   : 0;
    }();
    return spin;
}

}  // namespace okm
