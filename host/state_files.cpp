// The state directory's files: checked opens, durable replacement, the
// directory lock, and the record of the last refusal.
#include <dirent.h>
#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "gf_platform.h"
#include "host_internal.h"
#include "io_util.h"

namespace gfhost {
namespace {

// Reads and replaces the files of the state directory under an exclusive lock, and turns away
// directories and files that other users own or could change. A StateLock opens and checks the
// directory and takes the lock; ReadStateFile and WriteStateFile then work relative to its
// descriptor, so they need one that was set up successfully. Their refusals go to
// RecordStateError, which keeps the latest message until TakeStateError collects it, while the
// caller gets a status code. The CheckState functions hand their message back instead and record
// nothing.
constexpr char kLockFile[] = "lock";

// Guards both strings below. Each holds one message, and a newer one replaces it.
std::mutex g_error_mutex;
std::string g_state_error;
std::string g_state_warning;

// The mask drops the file type bits, so a directory's 040775 prints as 0775, and four digits fit
// the buffer.
std::string Octal(unsigned mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", mode & 07777);
    return text;
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

bool NotWritable(int error) { return error == EROFS || error == EACCES || error == EPERM; }

int32_t RefuseIo(const std::string& message) {
    internal::RecordStateError(message);
    return kStatusIo;
}

// The error number comes in as a value because building messages or cleaning up may change errno
// before it is used.
int32_t WriteFailed(const internal::StateLock& state, const std::string& path, int error) {
    if (NotWritable(error)) {
        return RefuseIo("the state directory " + state.dir() + " is not writable (" +
                        strerror(error) + "), so " + path +
                        " cannot be written: make the directory writable");
    }
    return RefuseIo("cannot write " + path + ": " + strerror(error));
}

// Reads what `fd` holds, at most max_size bytes; the buffer of a refused
// read is wiped, since state files hold secrets.
int32_t ReadOpened(int fd, size_t max_size, std::vector<uint8_t>* out, const std::string& path) {
    // One byte more than allowed tells an oversized file from a full one.
    std::vector<uint8_t> buf(max_size + 1);
    const long got = ReadFull(fd, buf.data(), buf.size());
    if (got < 0) {
        // Saved at once, before the wipe and the message can overwrite errno.
        const int error = errno;
        OPENSSL_cleanse(buf.data(), buf.size());
        return RefuseIo("cannot read " + path + ": " + strerror(error));
    }
    // With max_size 84 the buffer holds 85 bytes: a file of 84 is accepted, and a longer one fills
    // the 85th. This case returns kStatusCorrupt without recording a message, and out is left as
    // it was.
    if (static_cast<size_t>(got) > max_size) {
        OPENSSL_cleanse(buf.data(), buf.size());
        return kStatusCorrupt;
    }
    buf.resize(static_cast<size_t>(got));
    out->swap(buf);
    return 0;
}

}  // namespace

// Swapping empties the stored message, so each is handed out once; an empty string means that
// nothing has been recorded since the last call.
std::string TakeStateError() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    std::string message;
    message.swap(g_state_error);
    return message;
}

std::string TakeStateWarning() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    std::string message;
    message.swap(g_state_warning);
    return message;
}

namespace internal {

// The message is printed after the mutex is released, because a print sink may call
// TakeStateWarning or TakeStateError, which lock it again. It is passed as an argument, not as the
// format, since a path may contain a percent sign.
void RecordStateWarning(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        g_state_warning = message;
    }
    gf_print("state directory: warning: %s", message.c_str());
}

void RecordStateError(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        g_state_error = message;
    }
    // Also on the debug output, which kmctl raw and the daemon keep as their
    // log: their clients only see a failing TA.
    gf_print("state directory: %s", message.c_str());
}

// Clearing the dumpable flag stops core dumps of the whole process, which would hold its secrets,
// and keeps other unprivileged processes from attaching to it.
void KeepOutOfDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// Examines the open descriptor, not the path, so the directory checked is the one that later
// openat calls use. Others may read it but not write it: mode 0755 passes and 0775 is refused.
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

// Symbolic links are resolved first, so the parents examined are those of the real directory. The
// directory itself is left to CheckStateDirTrust.
bool CheckStateDirParents(const std::string& path, std::string* error) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        *error = "cannot resolve the state directory " + path + ": " + strerror(errno);
        return false;
    }
    std::string parent = resolved;
    free(resolved);
    while (parent.size() > 1) {
        // Cuts off the last component but keeps the leading slash: /home/u/state becomes /home/u,
        // then /home, then /, which is checked too before the loop ends.
        parent.resize(parent.find_last_of('/') == 0 ? 1 : parent.find_last_of('/'));
        struct stat st;
        if (stat(parent.c_str(), &st) != 0) {
            *error = "cannot examine " + parent + ", a parent of the state directory " + path +
                     ": " + strerror(errno);
            return false;
        }
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            *error = "the state directory " + path + " is inside " + parent + ", which belongs to uid " +
                     std::to_string(st.st_uid) + ", neither you (uid " + std::to_string(geteuid()) +
                     ") nor root, so its owner could put another directory in its place: give a "
                     "state directory whose every parent is yours or root's with --state";
            return false;
        }
        // In a sticky directory users cannot rename or remove entries that belong to others, so
        // one owned by root, such as /tmp with mode 1777, is accepted although everyone may write
        // to it.
        const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root) {
            *error = "the state directory " + path + " is inside " + parent +
                     ", which group or others may write (mode " + Octal(st.st_mode) +
                     "), so they could put another directory in its place: fix it with chmod go-w " +
                     parent + ", or give another --state";
            return false;
        }
    }
    return true;
}

// Accepts a regular file of the effective user with no permission bits for group or others: 0600
// and 0400 pass, 0640 does not. error is set only on a refusal.
bool StateFileAcceptable(const struct stat& st, const std::string& path, std::string* error) {
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is " + KindOf(st.st_mode) + ", not a regular file: remove it";
    } else if (st.st_uid != geteuid()) {
        *error = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to you (uid " +
                 std::to_string(geteuid()) +
                 "): it may have been planted; remove it, or chown it if it is yours";
    } else if ((st.st_mode & 077) != 0) {
        *error = path + " has mode " + Octal(st.st_mode) +
                 ", open to group or others: fix it with chmod 600 " + path;
    } else {
        return true;
    }
    return false;
}

bool CheckStateFiles(int dir_fd, const std::string& dir, std::string* error) {
    // Opens the directory again because fdopendir takes over its descriptor and closedir closes
    // it; the caller's dir_fd stays open and its read position does not move.
    const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (list == nullptr) {
        if (list_fd >= 0) close(list_fd);
        *error = "cannot list the state directory " + dir + ": " + strerror(errno);
        return false;
    }
    bool ok = true;
    while (ok) {
        const dirent* entry = readdir(list);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        // rfind with position 0 tests for a prefix: device_secret.pass and counter- files are
        // examined, and the lock file is not.
        if (name.rfind("device_secret", 0) != 0 && name.rfind("counter-", 0) != 0) continue;
        // A temporary file may be left over from a crash, and WriteStateFile removes it before
        // writing, so it is no reason to refuse the directory.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
        struct stat st;
        // A symbolic link is examined itself, not its target, and so fails the regular file test
        // below.
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        ok = StateFileAcceptable(st, dir + "/" + name, error);
    }
    closedir(list);
    return ok;
}

// Needs no StateLock and checks neither owner nor mode. A symbolic link as the last component is
// refused, and O_NONBLOCK keeps the open from hanging on a FIFO before the type check turns it
// away.
int32_t ReadSmallFile(const std::string& path, size_t max_size, std::vector<uint8_t>* out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? kStatusNotFound : kStatusIo;
    struct stat st;
    int32_t rc = kStatusIo;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) rc = ReadOpened(fd, max_size, out, path);
    close(fd);
    return rc;
}

// Sets ok_ to true only once the directory has passed its check and the lock is held, or when a
// directory that cannot be written has no lock file. Other exits record the reason, except when
// EnsureConfigured fails. Descriptors opened before an early return are closed by the destructor.
StateLock::StateLock() {
    if (!EnsureConfigured()) return;
    dir_ = CurrentStateDir();
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string error;
    if (dir_fd_ < 0) {
        RecordStateError("cannot open the state directory " + dir_ + ": " + strerror(errno));
        return;
    }
    if (!CheckStateDirTrust(dir_fd_, dir_, &error)) {
        RecordStateError(error);
        return;
    }
    const std::string path = dir_ + "/" + kLockFile;
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    lock_fd_ = openat(dir_fd_, kLockFile, O_RDWR | O_CREAT | flags, 0600);
    if (lock_fd_ < 0 && NotWritable(errno)) {
        // Where the file cannot be opened for writing or created, an existing one is opened for
        // reading, which is enough for flock, so readers still wait for a writer.
        lock_fd_ = openat(dir_fd_, kLockFile, O_RDONLY | flags);
        if (lock_fd_ < 0 && errno == ENOENT) {
            ok_ = true;  // read-only and never locked by a writer here
            return;
        }
    }
    struct stat st;
    if (lock_fd_ < 0 || fstat(lock_fd_, &st) != 0) {
        RecordStateError("cannot open " + path + ": " + strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        RecordStateError(path + " is " + KindOf(st.st_mode) + ", not a regular file: remove it");
        return;
    }
    // A lock file made under a restrictive umask must still open next time.
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0600) fchmod(lock_fd_, 0600);
    // Waits without a time limit. flock belongs to the open file, not the process, so a thread
    // that makes a second StateLock while it holds the first would wait for itself. Deleting the
    // lock file while it is held would let another process lock a new one.
    while (flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            RecordStateError("cannot lock " + path + ": " + strerror(errno));
            return;
        }
    }
    ok_ = true;
}

StateLock::~StateLock() {
    if (lock_fd_ >= 0) close(lock_fd_);  // closing releases the lock
    if (dir_fd_ >= 0) close(dir_fd_);
}

int32_t ReadStateFile(const StateLock& state, const std::string& name, size_t max_size,
                      std::vector<uint8_t>* out) {
    out->clear();
    const std::string path = state.dir() + "/" + name;
    // A missing file returns kStatusNotFound and records nothing, so callers can tell a first use
    // from a refusal. The checks that follow use the open descriptor, so the file judged is the
    // file read.
    const int fd =
        openat(state.dir_fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return kStatusNotFound;
        if (errno == ELOOP) {
            return RefuseIo(path + " is a symbolic link, not a regular file: remove it");
        }
        return RefuseIo("cannot open " + path + ": " + strerror(errno));
    }
    struct stat st;
    std::string error;
    int32_t rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = RefuseIo("cannot examine " + path + ": " + strerror(errno));
    } else if (!StateFileAcceptable(st, path, &error)) {
        rc = RefuseIo(error);
    } else {
        rc = ReadOpened(fd, max_size, out, path);
    }
    close(fd);
    return rc;
}

int32_t WriteStateFile(const StateLock& state, const std::string& name, const void* data,
                       size_t size) {
    // Callers hold the StateLock, so one fixed temporary name per file is
    // enough. Whatever sits there (a crash's leftover, or a link someone
    // planted to catch the new content) is removed, never written through.
    const int dir = state.dir_fd();
    const std::string path = state.dir() + "/" + name;
    const std::string tmp = name + ".tmp";
    if (unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        return WriteFailed(state, path, errno);
    }
    // The content goes to the temporary name first, so a failure here leaves the existing file as
    // it was.
    if (!WriteNewFile(dir, tmp, static_cast<const uint8_t*>(data), size)) {
        return WriteFailed(state, path, errno);
    }
    const Placed placed = PlaceFile(dir, tmp, name, /*replace=*/true);
    if (placed != Placed::kPlaced) {
        // errno is kept before unlinkat can change it. For kNotRegular the reason is the object at
        // the target name, so EEXIST stands in, and the message names its kind if it can still be
        // examined.
        const int error = placed == Placed::kNotRegular ? EEXIST : errno;
        struct stat st;
        unlinkat(dir, tmp.c_str(), 0);
        if (placed == Placed::kNotRegular &&
            fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return RefuseIo(path + " is " + KindOf(st.st_mode) + ", not a regular file: remove it");
        }
        return WriteFailed(state, path, error);
    }
    // The rename has taken effect (a counter moved on is in force: every
    // older blob is revoked); only its durability across a crash is in
    // doubt when the directory does not sync. Reporting a failure would
    // make the caller believe that nothing changed.
    const bool injected = internal::FaultActive(Fault::kDirectorySync);
    // The injected fault skips the real sync and reports EIO. Either way the function returns 0,
    // and the doubt is left for TakeStateWarning.
    if (injected || fsync(dir) != 0) {
        const int error = injected ? EIO : errno;
        internal::RecordStateWarning(path + " was replaced and is in effect, but may not be durable: the state directory " +
                                     state.dir() + " could not be synced (" + strerror(error) +
                                     "); a crash before the system writes it back could undo it");
    }
    return 0;
}

}  // namespace internal
}  // namespace gfhost
