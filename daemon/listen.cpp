// Binding the daemon's socket, and taking one from systemd.
#include "listen.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host_platform.h"
#include "io_util.h"

namespace kmctl {
namespace serve {

int Listen(const std::string& path, const DaemonOptions& options, struct stat* bound) {
    sockaddr_un addr;
    if (!gfhost::UnixSocketAddress(path, &addr)) {
        fprintf(stderr, "kmctl serve: bad socket path '%s'\n", path.c_str());
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "kmctl serve: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            fprintf(stderr, "kmctl serve: a daemon already serves %s\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        perror("kmctl serve: socket");
        return -1;
    }
    // Other users can only reach the peer check through the file's mode.
    // bind gives the file its mode through the umask (no other thread runs
    // yet): a chmod by path afterwards would follow whatever link someone
    // who can write the directory put there meanwhile.
    mode_t mode = 0600;
    if (!options.allow_uids.empty()) {
        mode = 0666;
    } else if (!options.allow_gids.empty()) {
        mode = 0660;
    }
    const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc == 0 && lstat(path.c_str(), bound) != 0) rc = -1;
    if (rc == 0 && options.allow_uids.empty() && !options.allow_gids.empty() &&
        lchown(path.c_str(), static_cast<uid_t>(-1), options.allow_gids[0]) != 0) {
        rc = -1;
    }
    if (rc != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "kmctl serve: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void RemoveBoundSocket(const std::string& path, const struct stat& bound) {
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev &&
        now.st_ino == bound.st_ino) {
        unlink(path.c_str());
    }
}

int InheritedSocket(int* fd, std::string* path) {
    const std::string pid = gfhost::Environment("LISTEN_PID");
    const std::string fds = gfhost::Environment("LISTEN_FDS");
    if (pid.empty() || fds.empty() || strtol(pid.c_str(), nullptr, 10) != getpid()) return 0;
    const long count = strtol(fds.c_str(), nullptr, 10);
    // Not for the children of this process.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count < 1) return 0;
    constexpr int kFirst = 3;
    for (int extra = kFirst + 1; extra < kFirst + count; ++extra) close(extra);
    int type = 0, listening = 0;
    socklen_t type_len = sizeof(type), listening_len = sizeof(listening);
    sockaddr_un addr{};
    socklen_t addr_len = sizeof(addr);
    if (getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM ||
        getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) != 0 ||
        !listening || getsockname(kFirst, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sun_family != AF_UNIX || addr_len <= offsetof(sockaddr_un, sun_path) ||
        addr.sun_path[0] == '\0') {
        fprintf(stderr,
                "kmctl serve: the socket passed by systemd (descriptor 3) is not a listening Unix "
                "stream socket with a path; use ListenStream=PATH in the socket unit\n");
        return -1;
    }
    const int flags = fcntl(kFirst, F_GETFL);
    if (flags < 0 || fcntl(kFirst, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(kFirst, F_SETFD, FD_CLOEXEC) != 0) {
        perror("kmctl serve: the socket passed by systemd");
        return -1;
    }
    *fd = kFirst;
    *path = std::string(addr.sun_path, strnlen(addr.sun_path, sizeof(addr.sun_path)));
    return 1;
}

}  // namespace serve
}  // namespace kmctl
