// kmctl serve: one TA instance for every client of a Unix stream socket.
//
// Inside: one thread owns the TA and runs the commands of all connections
// one after another, taking turns between peers (ta_worker.h); one event-loop
// thread reads and writes every connection and never waits on the TA. A
// connection has at most one frame being served at a time; bytes of its
// next frame wait in the socket. Each of the two threads polls for SpinNs()
// (polling.h) after its last work before it sleeps, so that a busy
// daemon hands frames between them without waking a sleeper.
//
// Policies:
//  - The socket is created mode 0600 (0660 for its group with --allow-gid,
//    0666 with --allow-uid: the peer check below is then the guard); a
//    stale socket file at the path is replaced, a live one (a daemon
//    answers) or a non-socket file is not. Without a path it goes to the
//    default place (default_socket.h).
//  - Peers: a connection is served only when the peer process's uid
//    (SO_PEERCRED) is this daemon's own or root, or is in allow_uids, or its
//    gid or one of its groups is in allow_gids; others are closed at once
//    with a log line naming them and the option that would let them in.
//  - Commands that change the device for everyone (delete-all, and with
//    test controls the host controls and the other callers) are served to
//    this daemon's own uid, root and allow_admin_uids only; other peers get
//    kResultRefused and a log line naming the option that would let them.
//  - Frames are those of `kmctl raw`.
//  - Frames with a caller other than the normal world (0), and the host
//    control commands, are answered with result kResultRefused unless the
//    daemon runs with test controls. kCmdMintAuthToken is served only with
//    the simulated Gatekeeper.
//  - A frame whose request or capacity exceeds the frame limit, or that ends
//    early, closes that client's connection; the daemon keeps serving others.
//  - Shares are counted per peer (uid, then process), not per connection:
//    in-flight bytes (frame_reader.h; a uid holds at most
//    max_inflight_mib_per_uid), connections (max_connections_per_uid, and
//    kOwnUidReserve kept for this daemon's uid), the TA's time (ta_worker.h)
//    and its operation slots (ta_worker.h; a begin that finds them full
//    waits op_slot_wait_s for one).
//  - A refusal or close tells the client why (protocol.h: a refused frame's
//    text, kResultClosing, kResultClosedIdle), and the host's reason for a
//    failed command is kept for kCmdTakeHostError.
//  - A connection that cannot get memory for its frame ends; its operations
//    are aborted and every other connection goes on.
//  - When a client's connection ends, the daemon aborts every operation that
//    client began and has not finished or aborted.
//  - Time bounds: a frame whose first byte has arrived must be whole within
//    read_timeout_s (a wait for room in the budget does not count); a
//    response must be taken within write_timeout_s; a connection with no
//    open operation and no frame under way is closed after idle_timeout_s
//    without a byte.
//  - Fair shares: a begin from a connection holding max_ops_per_client open
//    operations is answered by the daemon, KM_ERROR_TOO_MANY_OPERATIONS in
//    a well-formed response; a generate of an RSA key above max_rsa_bits,
//    KM_ERROR_UNSUPPORTED_KEY_SIZE, without reaching the TA (large RSA
//    generations keep every other client waiting for minutes).
//  - Log lines about a peer's connections (the daemon's and the TA's during
//    their commands) are rate-limited per uid and overall (log_limiter.h).
//  - At most kMaxClients connections at once; further ones are closed on
//    accept.
//  - Socket activation: a listening socket passed by systemd (LISTEN_PID,
//    LISTEN_FDS) is served instead of binding one; its file is left to
//    systemd when the daemon stops.
//  - SIGINT and SIGTERM stop the daemon: it stops accepting, closes every
//    connection, removes the socket file, waits for the running command at
//    most kStopWaitSeconds, destroys the TA and exits with status 0.
#ifndef DAEMON_DAEMON_H_
#define DAEMON_DAEMON_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kmctl {

constexpr int kStopWaitSeconds = 5;
constexpr size_t kMaxClients = 1024;
// Connections kept for the daemon's own uid: other uids together hold at
// most kMaxClients - kOwnUidReserve.
constexpr size_t kOwnUidReserve = 64;

struct DaemonOptions {
    std::string socket_path;
    bool test_controls = false;
    bool simulate_gatekeeper = false;
    // Announce readiness and the stop as JSON lines on standard output.
    bool json = false;
    // Request and response bytes in flight across all connections, and
    // what one uid may hold of them.
    uint64_t max_inflight_mib = 256;
    uint64_t max_inflight_mib_per_uid = 160;
    double read_timeout_s = 10;
    double write_timeout_s = 30;
    double idle_timeout_s = 300;
    // How long a begin that finds the TA's operation table full waits for
    // a slot.
    double op_slot_wait_s = 5;
    uint32_t max_ops_per_client = 8;
    uint32_t max_connections_per_uid = 256;
    uint32_t max_rsa_bits = 4096;
    // Set by RunDaemon: the socket came from systemd.
    bool activated = false;
    // Peers served beside this daemon's own uid and root.
    std::vector<uint32_t> allow_uids;
    std::vector<uint32_t> allow_gids;
    // Peers beside this daemon's own uid and root that may change the
    // device (delete-all, the test controls).
    std::vector<uint32_t> allow_admin_uids;
};

// Adds the options of `kmctl serve` to its subcommand.
void AddDaemonOptions(CLI::App* serve, DaemonOptions* options);

// Serves until SIGINT or SIGTERM; returns the process exit status.
int RunDaemon(const DaemonOptions& options);

}  // namespace kmctl

#endif  // DAEMON_DAEMON_H_
