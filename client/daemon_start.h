// Starting a device on demand: a client that finds no daemon for its state
// directory starts `kmctl serve --background` on it, as gpg-agent is
// started by its clients, and then goes through that daemon.
//
// Contract:
//  - The program started is, first match wins: the one SetDaemonProgram
//    named (kmctl names itself), $ORVIK_KMCTL (ignored in set-user-id
//    programs), the kmctl installed beside this library (OKM_KMCTL_PATH,
//    fixed at build time). It runs with the caller's environment, every
//    signal at its default and unblocked, and /dev/null as its standard
//    streams; it detaches itself (a session of its own, the working
//    directory /, no descriptor of the caller's kept) and answers only when
//    its daemon listens or has failed. StartDaemon waits for that answer
//    (the program bounds its own wait, kStartWaitSeconds) and reaps it, so
//    no child of the caller's is left behind.
//  - Two clients racing: each starts one; the state directory's instance
//    lock lets one daemon run, the other program ends at once, and both
//    clients then find the one daemon through the directory's holder
//    record.
//  - The daemon's standard error, its log, is the file serve.log in the
//    state directory (mode 0600, checked as state files are, emptied when
//    it has grown past kLogLimitBytes at a start).
//  - Nothing here writes to the caller's standard streams.
#ifndef CLIENT_DAEMON_START_H_
#define CLIENT_DAEMON_START_H_

#include <string>

namespace okm {

constexpr char kDaemonLogName[] = "serve.log";
constexpr int kStartWaitSeconds = 15;
constexpr long kLogLimitBytes = 1 << 20;

// Whether the caller wants the TA in its own process instead of a daemon
// started on demand: $ORVIK_EMBEDDED set to anything but "" or "0".
bool EmbeddedByEnvironment();

// The program StartDaemon runs; kmctl sets its own path here.
void SetDaemonProgram(const std::string& path);

// Starts a daemon on `state_dir` (absolute, already checked) with the
// verified-boot block `gvb_file` (absolute, or empty) and waits until it
// listens or has failed. True when the program reported a listening
// daemon; false with *error naming what failed (the program, or the log's
// last line and the log). A daemon another client started meanwhile may
// serve the directory either way: the caller looks for it.
bool StartDaemon(const std::string& state_dir, const std::string& gvb_file, std::string* error);

// For `kmctl serve --background`, in the kmctl process before anything
// else: forks; the parent waits until the child reports its daemon
// listening (one line on the pipe) or the child ends, and returns the exit
// status for kmctl (0 listening, 1 not); in the child this returns -1
// after it has detached (new session, working directory /, standard input
// /dev/null, standard output the pipe, every other descriptor above 2
// closed). The child then makes standard error its log (OpenDaemonLog).
int DetachForServe();

// In the detached child, once the state directory is configured: standard
// error becomes DIR/serve.log. False with *error when the log is refused.
bool OpenDaemonLog(const std::string& state_dir, std::string* error);

// In the detached child: a daemon nobody started by hand must not outlive
// its state directory (removed, or replaced by another at its path), as
// gpg-agent ends when its home goes. A thread looks every
// kStateDirCheckSeconds and sends this process SIGTERM, the daemon's own
// stop, once the path no longer names the directory it started on.
constexpr int kStateDirCheckSeconds = 5;
void StopWhenStateDirGoes(const std::string& state_dir);

}  // namespace okm

#endif  // CLIENT_DAEMON_START_H_
