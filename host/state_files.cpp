// Durable small files and the state-directory lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "host_internal.h"
#include "io_util.h"

namespace gfhost {
namespace internal {
namespace {

bool FsyncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string Octal(unsigned mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", mode & 07777);
    return text;
}

}  // namespace

bool CheckStateDirTrust(int dir_fd, const std::string& path, std::string* error) {
    struct stat st;
    if (fstat(dir_fd, &st) != 0) {
        *error = "cannot examine the state directory " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "not a directory: " + path;
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = "the state directory " + path + " belongs to uid " + std::to_string(st.st_uid) +
                 ", not to you (uid " + std::to_string(geteuid()) +
                 "), so its device secret may be someone else's: remove it, or give a "
                 "directory of your own with --state";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the state directory " + path + " is writable by group or others (mode " +
                 Octal(st.st_mode) + "): fix it with chmod go-w " + path;
        return false;
    }
    return true;
}

bool WriteFileDurably(const std::string& dir, const std::string& name, const void* data,
                      size_t size, unsigned mode) {
    // Callers hold the StateLock, so one fixed temporary name per file is
    // enough; a leftover from a crash is simply overwritten.
    const std::string final_path = dir + "/" + name;
    const std::string tmp_path = final_path + ".tmp";
    int fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
              WriteFull(fd, static_cast<const uint8_t*>(data), size) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp_path.c_str(), final_path.c_str()) != 0) {
        unlink(tmp_path.c_str());
        return false;
    }
    return FsyncDir(dir);
}

int32_t ReadSmallFile(const std::string& path, size_t max_size, std::vector<uint8_t>* out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? kStatusNotFound : kStatusIo;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kStatusIo;
    }
    // One byte more than allowed tells an oversized file from a full one.
    std::vector<uint8_t> buf(max_size + 1);
    const long got = ReadFull(fd, buf.data(), buf.size());
    if (got < 0) {
        close(fd);
        OPENSSL_cleanse(buf.data(), buf.size());
        return kStatusIo;
    }
    close(fd);
    // The file may hold a secret: a refused buffer is wiped before release.
    if (static_cast<size_t>(got) > max_size) {
        OPENSSL_cleanse(buf.data(), buf.size());
        return kStatusCorrupt;
    }
    buf.resize(static_cast<size_t>(got));
    out->swap(buf);
    return 0;
}

StateLock::StateLock() {
    if (!EnsureConfigured()) return;
    const std::string path = CurrentStateDir() + "/lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    fd_ = fd;
}

StateLock::~StateLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace internal
}  // namespace gfhost
