// The daemon's listening socket: bound at a path, or passed by systemd.
#ifndef DAEMON_LISTEN_H_
#define DAEMON_LISTEN_H_

#include <sys/stat.h>

#include <string>

#include "daemon.h"

namespace kmctl {
namespace serve {

// Binds the listening socket at `path`, mode 0600, or opened as allow_uids
// and allow_gids need; *bound gets the socket file's identity (device and
// inode). A stale socket file at the path is replaced; a live one (a daemon
// answers) or a non-socket file is not. -1 with a message on failure.
int Listen(const std::string& path, const DaemonOptions& options, struct stat* bound);

// Removes the socket file at `path` when it is still the one bound (and not
// another daemon's socket made at the same path since).
void RemoveBoundSocket(const std::string& path, const struct stat& bound);

// The listening socket systemd passed (LISTEN_PID, LISTEN_FDS, first
// descriptor 3): 0 when none was passed for this process, 1 when one was
// (in *fd, its path in *path), -1 with a message when it cannot be used.
int InheritedSocket(int* fd, std::string* path);

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_LISTEN_H_
