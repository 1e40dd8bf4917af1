#include "io_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gfhost {

long ReadFull(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

namespace {

template <class Write>
bool WriteAll(const uint8_t* p, size_t n, Write write_some) {
    while (n > 0) {
        const ssize_t w = write_some(p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool WriteFull(int fd, const uint8_t* p, size_t n) {
    return WriteAll(p, n, [fd](const uint8_t* at, size_t left) { return write(fd, at, left); });
}

bool SendFull(int fd, const uint8_t* p, size_t n) {
    return WriteAll(p, n, [fd](const uint8_t* at, size_t left) {
        return send(fd, at, left, MSG_NOSIGNAL);
    });
}

bool WriteNewFile(int dir_fd, const std::string& tmp, const uint8_t* p, size_t n) {
    const int fd =
        openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && WriteFull(fd, p, n) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlinkat(dir_fd, tmp.c_str(), 0);
        errno = error;
    }
    return ok;
}

Placed PlaceFile(int dir_fd, const std::string& tmp, const std::string& name, bool replace) {
    if (replace) {
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            return Placed::kNotRegular;
        }
        return renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0 ? Placed::kPlaced
                                                                        : Placed::kFailed;
    }
    if (renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::kPlaced;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without RENAME_NOREPLACE: a link refuses an existing
        // name as well.
        if (linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) == 0) {
            unlinkat(dir_fd, tmp.c_str(), 0);
            return Placed::kPlaced;
        }
    }
    return errno == EEXIST ? Placed::kExists : Placed::kFailed;
}

bool UnixSocketAddress(const std::string& path, sockaddr_un* addr) {
    if (path.empty() || path.size() > kMaxSocketPath) return false;
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

uint32_t GetU32(const uint8_t* p) {
    // Without the casts, a top byte of 0x80 or more would overflow int when shifted by 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, static_cast<uint32_t>(v));
    PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace gfhost
