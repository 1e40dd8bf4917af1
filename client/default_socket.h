// Where `kmctl serve` listens when no --socket is given, and where commands
// look for it.
//
// The place must be private to the user, since whoever can create a socket
// there could pose as the daemon and receive key bytes:
//  - "kmctl.sock" inside the state directory, which is the user's own and
//    closed to others (the host platform checks it);
//  - when that path does not fit a socket address (108 bytes),
//    $XDG_RUNTIME_DIR/orvik-keymaster/<first 16 hex digits of the SHA-256 of
//    the state directory's path>.sock, the directory created mode 0700 and
//    used only when it is the user's own directory, not a link, and closed
//    to group and others.
#ifndef CLIENT_DEFAULT_SOCKET_H_
#define CLIENT_DEFAULT_SOCKET_H_

#include <string>

namespace okm {

// The default socket path for `state_dir` (an absolute path). With
// `create`, makes the runtime directory when it is needed and missing.
// False with *error naming the path and the fix when there is no private
// place for it.
bool DefaultSocketPath(const std::string& state_dir, bool create, std::string* path,
                       std::string* error);

}  // namespace okm

#endif  // CLIENT_DEFAULT_SOCKET_H_
