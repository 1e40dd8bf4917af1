// kmctl stop: ends the daemon that serves a state directory, whoever
// started it (kmctl serve, a client on demand, systemd).
#ifndef KMCTL_DAEMON_CONTROL_H_
#define KMCTL_DAEMON_CONTROL_H_

#include "session.h"

namespace kmctl {

// How long stop waits for the daemon to end: its own stop waits up to
// kStopWaitSeconds for a running command.
constexpr int kStopTimeoutSeconds = 15;

// Finds the daemon through the state directory's holder record (whose pid
// is the lock holder's), sends it SIGTERM through a pidfd (so a pid reused
// meanwhile is never signalled) and waits until the directory is free.
// Throws RuntimeFailure when no daemon serves the directory, or it does
// not end in time.
void CmdStop(Session& s);

}  // namespace kmctl

#endif  // KMCTL_DAEMON_CONTROL_H_
