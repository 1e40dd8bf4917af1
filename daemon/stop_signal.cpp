// The daemon's stop signals.
#include "stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace kmctl {
namespace serve {

namespace {

// Turns SIGINT and SIGTERM into a readable pipe end. InstallStopSignals makes the pipe before it
// sets the handlers, so OnSignal has a descriptor to write to. LogStopSignal prints the recorded
// values later, outside the handler, where fprintf would not be async-signal-safe.
int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_sender_pid = 0;
volatile sig_atomic_t g_stop_sender_uid = 0;

void OnSignal(int signal_number, siginfo_t* info, void*) {
    g_stop_signal = signal_number;
    g_stop_sender_pid = info != nullptr ? static_cast<sig_atomic_t>(info->si_pid) : 0;
    g_stop_sender_uid = info != nullptr ? static_cast<sig_atomic_t>(info->si_uid) : 0;
    const char c = 's';
    // Comes after the stores, so the values are set when the loop wakes. If the pipe is full the
    // write fails without blocking, and the pipe is readable anyway.
    ssize_t ignored = write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

int InstallStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("kmctl serve: pipe");
        return -1;
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return g_signal_pipe[0];
}

void LogStopSignal() {
    fprintf(stderr, "kmctl serve: stopping on %s from pid %d (uid %d)\n",
            g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM", static_cast<int>(g_stop_sender_pid),
            static_cast<int>(g_stop_sender_uid));
}

}  // namespace serve
}  // namespace kmctl
