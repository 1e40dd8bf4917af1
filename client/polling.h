// How both ends of a daemon's socket wait: a short poll without sleeping
// after their last work, then a sleep.
#ifndef CLIENT_POLLING_H_
#define CLIENT_POLLING_H_

#include <stdint.h>

namespace okm {

// Both ends of the socket poll for SpinNs() after their last work before
// they sleep. Waking a sleeping thread on another CPU costs 30-70 us on a
// virtual machine whose idle CPUs halt (the waker pays much of it too),
// more than a whole command; a frame that comes within that time is taken
// at once (a client's wait includes the frames queued before its own), and
// an idle daemon or client still sleeps. The price is at most this much CPU
// time per frame and thread, so it is paid only where no one else wants
// the CPU: SpinNs() is kSpinNs where this process may run on at least
// kSpinMinCpus CPUs (one for the poller, one for the thread it waits for)
// and the kernel counts no more runnable tasks than those CPUs, the caller
// and every other poller included, else 0: a poller would take the CPU
// from the thread it waits for, or from other work.
constexpr int64_t kSpinNs = 200 * 1000;
constexpr int kSpinMinCpus = 2;
// How often the count of runnable tasks is read again.
constexpr int64_t kIdleCheckNs = 10 * 1000 * 1000;
int64_t SpinNs();
// The rule above: `runnable` tasks (-1: unknown), the caller among them,
// each have one of `cpus` CPUs.
bool EveryTaskHasCpu(int cpus, int runnable);
// The CPUs this thread may run on.
int AllowedCpus();
// While polling, a descriptor is looked at again after half the time
// polled so far, at most kSpinPollGapNs later, the time between spent
// reading the clock: a tight loop of system calls on other CPUs slowed the
// TA's own by a third on a loaded machine, and a fixed gap would delay the
// quick answers most. A 2 us gap signed a tenth faster than 5 us for one
// client, at less CPU per signature (the answer is seen sooner).
constexpr int64_t kSpinPollGapNs = 2 * 1000;
// When to poll next, `since` being when polling began.
inline int64_t NextPollNs(int64_t since, int64_t now) {
    const int64_t half = (now - since) / 2;
    return now + (half < kSpinPollGapNs ? half : kSpinPollGapNs);
}
// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

}  // namespace okm

#endif  // CLIENT_POLLING_H_
