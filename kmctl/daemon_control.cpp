// kmctl stop.
#include "daemon_control.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host_platform.h"
#include "instance_lock.h"
#include "io.h"

namespace kmctl {
namespace {

// True only while a holder is found for dir and has this very pid. It turns false both when the
// directory is free and when another process has taken it over, so CmdStop uses it as the check
// before signalling and as the end of its wait.
bool ServedBy(const std::string& dir, pid_t pid) {
    gfhost::InstanceHolder holder;
    return gfhost::FindInstanceHolder(dir, &holder) && holder.pid == pid;
}

}  // namespace

void CmdStop(Session& s) {
    if (!s.options().connect.empty()) {
        throw UsageError("stop finds the daemon by its state directory; give --state, not "
                         "--connect or KMCTL_SOCKET");
    }
    const std::string dir =
        s.options().state_dir.empty() ? gfhost::DefaultStateDir() : s.options().state_dir;
    gfhost::InstanceHolder holder;
    if (dir.empty() || !gfhost::FindInstanceHolder(dir, &holder)) {
        throw RuntimeFailure("no daemon serves " + dir + ": nothing to stop");
    }
    // A pid of 0 has to be turned away here, because kill() takes 0 to mean the caller's whole
    // process group.
    if (holder.role != gfhost::InstanceRoleName(gfhost::InstanceRole::kServe) || holder.pid == 0) {
        throw RuntimeFailure(gfhost::HeldMessage(dir, holder) + "; it is not a daemon that stop ends");
    }
    const pid_t pid = holder.pid;
    // A pidfd names this process, not whatever later gets its number; it is
    // taken, then the holder checked again, then signalled.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Stays -1 when no signal goes out, for example because the daemon ended before the second
    // check.
    int sent = -1;
    if (pidfd >= 0) {
        if (ServedBy(dir, pid)) sent = static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0));
        close(pidfd);
    } else if (errno == ENOSYS && ServedBy(dir, pid)) {
        // ENOSYS means the kernel has no pidfd_open, so the signal goes by number, right after the
        // same holder check.
        sent = kill(pid, SIGTERM);
    }
    // An unsent signal is an error only if the pid still holds the directory; a daemon that has
    // gone by itself counts as stopped.
    if (sent != 0 && ServedBy(dir, pid)) {
        throw RuntimeFailure("cannot stop the daemon (pid " + std::to_string(pid) + ") serving " +
                             dir + ": " + strerror(errno));
    }
    // Polls every 20 ms and counts the sleeps, not clock time: with the limit of 15 s it gives up
    // after 750 of them.
    for (int waited_ms = 0; ServedBy(dir, pid); waited_ms += 20) {
        if (waited_ms >= kStopTimeoutSeconds * 1000) {
            throw RuntimeFailure("the daemon (pid " + std::to_string(pid) + ") serving " + dir +
                                 " did not end within " + std::to_string(kStopTimeoutSeconds) + " s");
        }
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    s.result()["stopped"] = true;
    s.result()["pid"] = pid;
    s.result()["state_dir"] = dir;
    s.Say("Stopped the daemon (pid %ld) serving %s\n", static_cast<long>(pid), dir.c_str());
}

}  // namespace kmctl
