// The default socket path: in the state directory, or the user's runtime directory.
#include "default_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "host_platform.h"
#include "io_util.h"

namespace okm {
namespace {

// Picks one socket path from the state directory's path text and XDG_RUNTIME_DIR, so server and
// clients that pass the same text agree on it. The path inside the state directory wins if it
// fits; otherwise a hashed name is built and measured, and its directory is created if asked, then
// checked. *path is set only on success.
std::string HexPrefix(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char two[3];
    for (int i = 0; i < 8; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The runtime directory must be the user's own real directory, closed to
// group and others: another user able to write there could plant a socket.
bool CheckPrivateDir(const std::string& dir, std::string* error) {
    struct stat st;
    // lstat does not follow a link, so a symlink fails the S_ISDIR test below even when its target
    // would pass.
    if (lstat(dir.c_str(), &st) != 0) {
        *error = "cannot use " + dir + ": " + strerror(errno);
        return false;
    }
    // Mode 0700 leaves 0 under the mask; 0750 leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = dir + " is not a directory of yours closed to others (mode 0700); remove it or "
                       "give --socket";
        return false;
    }
    return true;
}

}  // namespace

bool DefaultSocketPath(const std::string& state_dir, bool create, std::string* path,
                       std::string* error) {
    const std::string inside = state_dir + "/kmctl.sock";
    if (inside.size() <= gfhost::kMaxSocketPath) {
        *path = inside;
        return true;
    }
    const std::string runtime = gfhost::Environment("XDG_RUNTIME_DIR");
    // An empty string reads as '\0' here, so empty and relative values are both refused.
    if (runtime[0] != '/') {
        *error = "the socket path " + inside +
                 " is too long for a socket and XDG_RUNTIME_DIR is not set; give --socket";
        return false;
    }
    const std::string dir = runtime + "/orvik-keymaster";
    // With /run/user/1000 this is 52 characters, however long state_dir is.
    const std::string candidate = dir + "/" + HexPrefix(state_dir) + ".sock";
    if (candidate.size() > gfhost::kMaxSocketPath) {
        *error = "the socket path " + candidate + " is too long for a socket; give --socket";
        return false;
    }
    // EEXIST is no failure: the check below judges the directory whoever made it.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    if (!CheckPrivateDir(dir, error)) return false;
    *path = candidate;
    return true;
}

}  // namespace okm
