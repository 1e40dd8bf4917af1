// `kmctl serve`: startup and stop around the event loop (event_loop.h).
#include "daemon.h"

#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "default_socket.h"
#include "event_loop.h"
#include "instance_lock.h"
#include "listen.h"
#include "stop_signal.h"

namespace kmctl {

namespace {

// The socket to serve: the one systemd passed, or one bound at
// options->socket_path (the default place when empty). -1 with a message.
int OpenListeningSocket(DaemonOptions* options, struct stat* bound) {
    int listen_fd = -1;
    std::string inherited_path, error;
    switch (serve::InheritedSocket(&listen_fd, &inherited_path)) {
        case -1:
            return -1;
        case 1:
            if (!options->socket_path.empty() && options->socket_path != inherited_path) {
                fprintf(stderr, "kmctl serve: serving the socket systemd passed, %s, not %s\n",
                        inherited_path.c_str(), options->socket_path.c_str());
            }
            options->socket_path = inherited_path;
            options->activated = true;
            return listen_fd;
        default:
            if (options->socket_path.empty() &&
                !okm::DefaultSocketPath(gfhost::StateDir(), /*create=*/true, &options->socket_path,
                                   &error)) {
                fprintf(stderr, "kmctl serve: %s\n", error.c_str());
                return -1;
            }
            return serve::Listen(options->socket_path, *options, bound);
    }
}

void PrintJson(const nlohmann::json& line) {
    printf("%s\n", line.dump().c_str());
    fflush(stdout);
}

// Runs the event loop until the stop; the exit status. Does not return when
// the TA thread outlived the stop wait.
int Serve(const DaemonOptions& options, int listen_fd, int stop_fd, const struct stat& bound) {
    int status = 0;
    std::unique_ptr<serve::EventLoop> loop(
        new serve::EventLoop(options, listen_fd, stop_fd, bound));
    fprintf(stderr, "kmctl serve: listening on %s%s%s\n", options.socket_path.c_str(),
            options.test_controls ? " (test controls on)" : "",
            options.simulate_gatekeeper ? " (simulated Gatekeeper on)" : "");
    if (options.json) {
        PrintJson({{"ok", true},
                   {"command", "serve"},
                   {"listening", options.socket_path},
                   {"test_controls", options.test_controls},
                   {"simulate_gatekeeper", options.simulate_gatekeeper}});
    }
    if (!loop->Run()) status = 1;
    if (loop->TaStillRunning()) {
        // The TA is in use by a command that outlived the stop wait: it
        // cannot be destroyed under it, so the process ends around it.
        if (options.json) PrintJson({{"ok", status == 0}, {"command", "serve"}, {"stopped", true}});
        fflush(stdout);
        _exit(status);
    }
    return status;
}

}  // namespace

namespace {

// Frames up to this size take their areas from the heap (see RunDaemon).
constexpr int kBulkFrameBytes = 2 << 20;
constexpr int kHeapKeptBytes = 8 << 20;

}  // namespace

int RunDaemon(const DaemonOptions& given) {
    DaemonOptions options = given;
    const int stop_fd = serve::InstallStopSignals();
    if (stop_fd < 0) return 1;
    // The request and response areas of a bulk frame (a 1 MiB update and its
    // answer) come from the heap and go back to it, not to the kernel:
    // mapping fresh pages for each one (and faulting them in) cost more than
    // the cipher. Larger frames are still mapped and unmapped, and the heap
    // keeps at most kHeapKeptBytes free, so memory stays within the budget
    // plus that.
    mallopt(M_MMAP_THRESHOLD, kBulkFrameBytes);
    mallopt(M_TRIM_THRESHOLD, kHeapKeptBytes);

    // Room for kMaxClients connections beside the daemon's own descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxClients + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxClients + 64);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // One TA instance per state directory, held until the TA is destroyed.
    std::string error;
    auto instance = gfhost::InstanceLock::Acquire(gfhost::StateDir(), gfhost::InstanceRole::kServe,
                                                  0, &error);
    if (!instance) {
        fprintf(stderr, "kmctl serve: %s\n", error.c_str());
        return 1;
    }
    struct stat bound {};
    const int listen_fd = OpenListeningSocket(&options, &bound);
    if (listen_fd < 0) return 1;
    if (!instance->RecordSocket(options.socket_path, &error)) {
        fprintf(stderr, "kmctl serve: %s; commands find this daemon only with --connect\n",
                error.c_str());
    }
    const int status = Serve(options, listen_fd, stop_fd, bound);
    fprintf(stderr, "kmctl serve: stopped\n");
    if (options.json) {
        printf("%s\n",
               nlohmann::json({{"ok", status == 0}, {"command", "serve"}, {"stopped", true}})
                   .dump()
                   .c_str());
    }
    return status;
}

}  // namespace kmctl
