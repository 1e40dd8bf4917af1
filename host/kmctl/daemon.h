// kmctl serve: one TA instance for every client of a Unix stream socket.
//
// Policies:
//  - The socket is created mode 0600; a stale socket file at the path is
//    replaced, a live one (a daemon answers) or a non-socket file is not.
//  - Frames are those of `kmctl raw`; each client is served by its own thread
//    and invocations reach the TA one at a time.
//  - Frames with a caller other than the normal world (0), and the host
//    control commands, are answered with result kResultRefused unless the
//    daemon runs with test controls. kCmdMintAuthToken is served only with
//    the simulated Gatekeeper.
//  - A frame whose request or capacity exceeds the frame limit, or that ends
//    early, closes that client's connection; the daemon keeps serving others.
//  - When a client's connection ends, the daemon aborts every operation that
//    client began and has not finished or aborted.
//  - SIGINT and SIGTERM stop the daemon: it stops accepting, closes every
//    connection (aborting their operations), removes the socket file,
//    destroys the TA and exits with status 0.
#ifndef HOST_KMCTL_DAEMON_H_
#define HOST_KMCTL_DAEMON_H_

#include <string>

namespace kmctl {

struct DaemonOptions {
    std::string socket_path;
    bool test_controls = false;
    bool simulate_gatekeeper = false;
    // Announce readiness and the stop as JSON lines on standard output.
    bool json = false;
};

// Serves until SIGINT or SIGTERM; returns the process exit status.
int RunDaemon(const DaemonOptions& options);

}  // namespace kmctl

#endif  // HOST_KMCTL_DAEMON_H_
