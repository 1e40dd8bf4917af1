// The clock, and whether polling pays, behind the socket ends' waits.
#include "polling.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>

namespace okm {
namespace {

// The kernel's count of runnable tasks (the fourth field of /proc/loadavg,
// "running/total"), pollers included; -1 when it cannot be read.
int RunnableTasks() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = text;
    for (int spaces = 0; *p != '\0' && spaces < 3; ++p) spaces += *p == ' ';
    char* end = nullptr;
    const long running = strtol(p, &end, 10);
    return end != p && *end == '/' ? static_cast<int>(running) : -1;
}

}  // namespace

int AllowedCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool EveryTaskHasCpu(int cpus, int runnable) { return runnable >= 0 && runnable <= cpus; }

int64_t SpinNs() {
    // Looked at again every kIdleCheckNs at most, per thread (a thread's
    // CPUs are its own): a read of /proc costs a few microseconds, and the
    // load changes slowly next to one command.
    thread_local int64_t checked_ns = -kIdleCheckNs;
    thread_local bool spin = false;
    const int64_t now = MonotonicNs();
    if (now - checked_ns >= kIdleCheckNs) {
        checked_ns = now;
        const int cpus = AllowedCpus();
        spin = cpus >= kSpinMinCpus && EveryTaskHasCpu(cpus, RunnableTasks());
    }
    return spin ? kSpinNs : 0;
}

}  // namespace okm
