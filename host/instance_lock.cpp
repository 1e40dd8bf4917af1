// The per-state-directory instance lock and its holder record.
#include "instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host_internal.h"
#include "io_util.h"

namespace gfhost {
namespace {

constexpr char kRecordFile[] = "instance";
constexpr char kLockFile[] = "instance.lock";
constexpr size_t kMaxRecord = 8192;
// How long a fail-fast Acquire retries, so that a reader's instant probe
// (FindInstanceHolder) never makes a lone starter fail.
constexpr int kProbeGraceMs = 250;
// How long a reader waits for a fresh holder to write its record.
constexpr int kRecordGraceMs = 200;
constexpr int kPollMs = 10;

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int OpenDir(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Gives this user's lock file that a umask of 0777 made mode 0000 its mode
// 0600 back, through an O_PATH descriptor's /proc link (a file of that
// mode opens for nobody but root).
bool RestoreOwnMode(int dir_fd) {
    const int fd = openat(dir_fd, kLockFile, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_uid == geteuid() &&
                    chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0600) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The descriptor the instance lock is taken on, in the state directory
// open on `dir_fd` (named `dir` in messages): the file instance.lock, mode
// 0600, made when `create` and missing. A directory that others may read
// could be opened, and its flock taken, by anyone; this file opens only for
// its owner. Where the file is missing and cannot be made (a read-only
// directory, where no writer ever ran) the directory itself stands in. -1
// with *error when the file fails the checks of a state file.
int OpenLock(int dir_fd, const std::string& dir, bool create, std::string* error) {
    const std::string path = dir + "/" + kLockFile;
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = create ? openat(dir_fd, kLockFile, O_RDWR | O_CREAT | flags, 0600) : -1;
    if (fd < 0 && create && errno == EACCES && RestoreOwnMode(dir_fd)) {
        fd = openat(dir_fd, kLockFile, O_RDWR | flags);
    }
    const bool unwritable = create && fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
    if (fd < 0 && (!create || unwritable)) fd = openat(dir_fd, kLockFile, O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT && (!create || unwritable)) {
        // A directory this user may write has no holder locking it itself
        // (a holder there made the file): whoever holds its flock is
        // someone else, and is not believed.
        if (!create && faccessat(dir_fd, ".", W_OK, AT_EACCESS) == 0) {
            *error = path + " does not exist: nobody holds the directory";
            return -1;
        }
        return fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine " + path + ": " + strerror(errno);
    } else if (internal::StateFileAcceptable(st, path, error)) {
        // Made under a restrictive umask (0777 makes it 0000, which would
        // not open next time).
        if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
        return fd;
    } else if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && fchmod(fd, 0600) == 0) {
        return fd;  // this user's to fix
    }
    close(fd);
    return -1;
}

// Parses "MAJ:MIN:INODE" (major and minor in hex, inode in decimal).
bool ParseLockedInode(const std::string& text, unsigned long* major_no, unsigned long* minor_no,
                      unsigned long* inode) {
    const char* p = text.c_str();
    char* end = nullptr;
    *major_no = strtoul(p, &end, 16);
    if (end == p || *end != ':') return false;
    p = end + 1;
    *minor_no = strtoul(p, &end, 16);
    if (end == p || *end != ':') return false;
    p = end + 1;
    *inode = strtoul(p, &end, 10);
    return end != p && *end == '\0';
}

// The pid that /proc/locks shows holding an exclusive flock on the inode
// (dev, ino); 0 when it shows none or cannot be read. Lines read
// "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"; waiters have "->"
// after the number and do not match.
pid_t ProcLocksHolder(dev_t dev, ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid_text, where;
        if (!(fields >> number >> kind >> mode >> access >> pid_text >> where)) continue;
        unsigned long major_no = 0, minor_no = 0, inode = 0;
        if (kind != "FLOCK" || access != "WRITE" ||
            !ParseLockedInode(where, &major_no, &minor_no, &inode) || major_no != major(dev) ||
            minor_no != minor(dev) || inode != ino) {
            continue;
        }
        char* end = nullptr;
        const long pid = strtol(pid_text.c_str(), &end, 10);
        if (end != pid_text.c_str() && *end == '\0' && pid > 0) return static_cast<pid_t>(pid);
    }
    return 0;
}

struct Hold {
    dev_t dev;
    ino_t ino;
    uint64_t token;
};
std::mutex g_holds_mutex;
std::vector<Hold> g_holds;
uint64_t g_last_token = 0;

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Parses the holder record in the directory `dir_fd`; false when there is
// none or it is not a well-formed regular file of this user.
bool ReadRecord(int dir_fd, InstanceHolder* out) {
    int fd = openat(dir_fd, kRecordFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string text(kMaxRecord + 1, '\0');
    long got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        got = ReadFull(fd, reinterpret_cast<uint8_t*>(&text[0]), text.size());
    }
    close(fd);
    if (got < 0 || static_cast<size_t>(got) > kMaxRecord) return false;
    text.resize(static_cast<size_t>(got));
    InstanceHolder h;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "pid") {
            char* rest = nullptr;
            const long v = strtol(value.c_str(), &rest, 10);
            if (rest != nullptr && *rest == '\0' && v > 0) h.pid = static_cast<pid_t>(v);
        } else if (key == "role") {
            h.role = value;
        } else if (key == "socket") {
            h.socket = value;
        }
    }
    if (h.pid <= 0) return false;
    *out = h;
    return true;
}

// Whether some process holds the instance lock taken on `lock_fd`. The probe is
// a shared lock held for an instant; a starter waiting with Acquire gets
// past it.
bool Held(int dir_fd) {
    if (flock(dir_fd, LOCK_SH | LOCK_NB) == 0) {
        flock(dir_fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

namespace internal {

uint64_t NoteInstanceHeld(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(g_holds_mutex);
    g_holds.push_back(Hold{dev, ino, ++g_last_token});
    return g_last_token;
}

void NoteInstanceReleased(uint64_t token) {
    std::lock_guard<std::mutex> lock(g_holds_mutex);
    for (auto it = g_holds.begin(); it != g_holds.end(); ++it) {
        if (it->token == token) {
            g_holds.erase(it);
            return;
        }
    }
}

uint64_t HeldInstanceToken(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(g_holds_mutex);
    for (const Hold& h : g_holds) {
        if (h.dev == dev && h.ino == ino) return h.token;
    }
    return 0;
}

}  // namespace internal

const char* InstanceRoleName(InstanceRole role) {
    switch (role) {
        case InstanceRole::kRaw: return "raw";
        case InstanceRole::kServe: return "serve";
        case InstanceRole::kCli: return "cli";
        case InstanceRole::kClient: return "client";
    }
    return "cli";
}

std::string HeldMessage(const std::string& state_dir, const InstanceHolder& holder) {
    const std::string pid =
        holder.pid > 0 ? "pid " + std::to_string(holder.pid) : std::string("pid unknown");
    std::string text = "the state directory " + state_dir + " is in use by ";
    if (holder.role == "serve") {
        text += "kmctl serve (" + pid;
        if (!holder.socket.empty()) {
            return text + ", socket " + holder.socket + "): use it with --connect " +
                   holder.socket + ", or stop that daemon first";
        }
        return text + ", starting): try again in a moment, or stop that daemon first";
    }
    if (holder.role == "raw") {
        return text + "kmctl raw (" + pid + "): wait until it ends, or use another --state";
    }
    if (holder.role == "cli") {
        return text + "another kmctl command (" + pid + "): try again when it has ended";
    }
    if (holder.role == "client") {
        return text + "a program running the TA through the client library (" + pid +
               "): stop it, or serve the directory with kmctl serve so that both can use it";
    }
    return text + "another TA instance (" + pid +
           "): if it is a daemon, use --connect with its socket; otherwise wait until it "
           "ends, or use another --state";
}

InstanceLock::InstanceLock(int fd, int lock_fd, std::string state_dir, InstanceRole role)
    : fd_(fd), lock_fd_(lock_fd), state_dir_(std::move(state_dir)), role_(role) {}

InstanceLock::~InstanceLock() {
    // The hold ends before the lock does: no cache outlives it.
    if (token_ != 0) internal::NoteInstanceReleased(token_);
    if (lock_fd_ >= 0) close(lock_fd_);  // closing the only descriptor releases the lock
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& state_dir,
                                                    InstanceRole role, int wait_ms,
                                                    std::string* error, bool* busy) {
    if (busy != nullptr) *busy = false;
    const int fd = OpenDir(state_dir);
    if (fd < 0) {
        *error = "cannot open the state directory " + state_dir + ": " + strerror(errno);
        return nullptr;
    }
    if (!internal::CheckStateDirTrust(fd, state_dir, error) ||
        !internal::CheckStateDirParents(state_dir, error)) {
        close(fd);
        return nullptr;
    }
    const int lock_fd = OpenLock(fd, state_dir, true, error);
    if (lock_fd < 0) {
        close(fd);
        return nullptr;
    }
    const int64_t deadline = NowMs() + (wait_ms > kProbeGraceMs ? wait_ms : kProbeGraceMs);
    for (;;) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = "cannot lock the state directory " + state_dir + ": " + strerror(errno);
            close(lock_fd);
            close(fd);
            return nullptr;
        }
        if (NowMs() >= deadline) {
            close(lock_fd);
            close(fd);
            InstanceHolder holder;
            FindInstanceHolder(state_dir, &holder);
            *error = HeldMessage(state_dir, holder);
            if (busy != nullptr) *busy = true;
            return nullptr;
        }
        SleepMs(kPollMs);
    }
    // The holder runs a TA: the device secret and keys in the clear will be
    // in its memory, which no core file or same-uid debugger may read.
    internal::KeepOutOfDumps();
    std::unique_ptr<InstanceLock> lock(new InstanceLock(fd, lock_fd, state_dir, role));
    struct stat st;
    if (fstat(fd, &st) == 0) lock->token_ = internal::NoteInstanceHeld(st.st_dev, st.st_ino);
    // A read-only directory keeps no record; the lock still holds.
    std::string ignored;
    if (!lock->WriteRecord(&ignored) && (errno != EROFS && errno != EACCES && errno != EPERM)) {
        *error = ignored;
        return nullptr;
    }
    return lock;
}

bool InstanceLock::RecordSocket(const std::string& socket_path, std::string* error) {
    if (socket_path.find('\n') != std::string::npos) {
        *error = "the socket path has a line break; it cannot be recorded";
        return false;
    }
    std::string path = socket_path;
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            *error = std::string("cannot resolve the socket path: ") + strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    socket_ = path;
    return WriteRecord(error);
}

// Writes the record in place, with no temporary file, rename or sync: a
// rename over the old record, or a truncation to zero, makes ext4 start
// writing the file back at once (milliseconds on a busy disk, paid by every
// one-shot command), and the record only means something while its holder
// lives. In place is safe because only the lock's holder writes the record
// and readers check its pid against the one the kernel shows holding the
// lock, retrying for a moment (FindInstanceHolder): a reader that comes
// between the steps sees the old record (another pid), or the new one
// followed by blank lines, which the parser skips. The new text goes out in
// one write, padded with line breaks over the old length, and the file is
// cut to the new length afterwards. A record that is not a regular file is
// refused; one of another user or with other links is replaced by a new
// file, never written through. errno is left from the failing step.
bool InstanceLock::WriteRecord(std::string* error) {
    std::string text = "pid " + std::to_string(getpid()) + "\nrole " + InstanceRoleName(role_) + "\n";
    if (!socket_.empty()) text += "socket " + socket_ + "\n";
    const std::string where = state_dir_ + "/" + kRecordFile;
    const auto unwritable = [&](int failed) {
        *error = "the state directory " + state_dir_ + " is not writable: " + strerror(failed);
        errno = failed;
        return false;
    };
    struct stat st;
    bool exists = fstatat(fd_, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        *error = where + " is not a regular file; remove it";
        errno = EEXIST;
        return false;
    }
    int fd = -1;
    if (exists && st.st_uid == geteuid() && st.st_nlink == 1) {
        // A record that does not open for writing (say, mode 0400) is
        // replaced below, as far as the directory allows.
        fd = openat(fd_, kRecordFile, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // What was opened must still be the plain file examined above.
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                        st.st_nlink != 1)) {
            close(fd);
            fd = -1;
        }
        exists = fd >= 0;
    }
    if (fd < 0) {
        if (unlinkat(fd_, kRecordFile, 0) != 0 && errno != ENOENT) return unwritable(errno);
        fd = openat(fd_, kRecordFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return unwritable(errno);
        exists = false;
    }
    const size_t old_size = exists ? static_cast<size_t>(st.st_size) : 0;
    std::string padded = text;
    if (old_size <= kMaxRecord && old_size > padded.size()) padded.resize(old_size, '\n');
    // A file far larger than any record is cut first rather than padded.
    bool ok = (old_size <= kMaxRecord || ftruncate(fd, 0) == 0) &&
              ((exists && (st.st_mode & 07777) == 0600) || fchmod(fd, 0600) == 0) &&
              WriteFull(fd, reinterpret_cast<const uint8_t*>(padded.data()), padded.size()) &&
              (padded.size() == text.size() || ftruncate(fd, static_cast<off_t>(text.size())) == 0);
    int failed = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        failed = errno;
    }
    if (ok) return true;
    *error = "cannot write " + where + ": " + strerror(failed);
    errno = failed;
    return false;
}

bool FindInstanceHolder(const std::string& state_dir, InstanceHolder* holder) {
    *holder = InstanceHolder();
    const int fd = OpenDir(state_dir);
    if (fd < 0) return false;
    // A record in a directory that someone else controls could send this
    // user's commands to their socket.
    std::string untrusted;
    if (!internal::CheckStateDirTrust(fd, state_dir, &untrusted) ||
        !internal::CheckStateDirParents(state_dir, &untrusted)) {
        close(fd);
        return false;
    }
    std::string ignored;
    const int lock_fd = OpenLock(fd, state_dir, false, &ignored);
    if (lock_fd < 0) {
        close(fd);
        return false;  // never locked here, or not a lock to believe
    }
    struct stat st;
    const bool stat_ok = fstat(lock_fd, &st) == 0;
    const int64_t deadline = NowMs() + kRecordGraceMs;
    bool held = false;
    for (;;) {
        held = Held(lock_fd);
        if (!held) break;
        const pid_t locker = stat_ok ? ProcLocksHolder(st.st_dev, st.st_ino) : 0;
        InstanceHolder record;
        const bool have_record = ReadRecord(fd, &record);
        // The record is the holder's own when its pid is the one the kernel
        // shows holding the lock (or, without that view, a live process).
        if (have_record && (locker != 0 ? record.pid == locker : Alive(record.pid))) {
            *holder = record;
            break;
        }
        if (NowMs() >= deadline) {
            holder->pid = locker;
            break;
        }
        SleepMs(kPollMs);
    }
    close(lock_fd);
    close(fd);
    return held;
}

std::string FindServingDaemon(const std::string& state_dir) {
    InstanceHolder holder;
    if (!FindInstanceHolder(state_dir, &holder) || holder.role != "serve") return std::string();
    return holder.socket;
}

}  // namespace gfhost
