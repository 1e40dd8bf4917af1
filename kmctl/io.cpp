// File and terminal helpers.
#include "io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "io_util.h"
#include "key_files.h"
#include "key_store.h"
#include "protocol.h"

namespace kmctl {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw RuntimeFailure(what + " " + (path == "-" ? "standard stream" : path) + ": " +
                         strerror(errno));
}

// Files smaller than this never show a progress bar.
constexpr long long kProgressMinimum = 8LL << 20;

}  // namespace

namespace {

Bytes ReadWhole(const std::string& path, bool regular_only) {
    InputFile in(path, regular_only);
    Bytes all, chunk;
    if (in.size() > 0) all.reserve(static_cast<size_t>(in.size()));
    while (in.Read(1 << 16, &chunk)) {
        // Whatever is read whole goes into one request: more than a frame
        // carries is the wrong file (or /dev/zero, or a FIFO that never
        // ends), not something to hold in memory.
        if (all.size() + chunk.size() > okm::kMaxFrameBytes) {
            throw RuntimeFailure(path + " holds more than the 64 MiB one request carries: name "
                                        "the right file");
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

}  // namespace

Bytes ReadFileBytes(const std::string& path) { return ReadWhole(path, false); }

Bytes ReadRegularFileBytes(const std::string& path) { return ReadWhole(path, true); }

void WriteFileBytes(const std::string& path, const Bytes& bytes, const OutputRules& rules) {
    OutputFile out(path, rules);
    out.Write(bytes);
    out.Commit();
}

InputFile::InputFile(const std::string& path, bool regular_only) : path_(path) {
    // O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO;
    // on a regular file it changes nothing.
    const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
    fd_ = path == "-" ? 0 : open(path.c_str(), flags);
    if (fd_ < 0) Fail("cannot open", path);
    struct stat st;
    const bool regular = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (regular_only && path != "-" && !regular) {
        close(fd_);
        fd_ = -1;
        throw RuntimeFailure(path + " is not a regular file; name the file that holds it");
    }
    if (regular) {
        size_ = st.st_size;
        posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
}

InputFile::~InputFile() {
    if (fd_ > 0) close(fd_);
}

size_t InputFile::ReadInto(uint8_t* buf, size_t max) {
    long got = gfhost::ReadFull(fd_, buf, max);
    if (got < 0) Fail("cannot read", path_);
    return static_cast<size_t>(got);
}

bool InputFile::Read(size_t max, Bytes* out) {
    out->resize(max);
    long got = gfhost::ReadFull(fd_, out->data(), max);
    if (got < 0) Fail("cannot read", path_);
    out->resize(static_cast<size_t>(got));
    return got > 0;
}

namespace {

// Key blobs are a few KiB; a larger file is not one.
constexpr off_t kLargestBlobFile = 1 << 20;

bool SameFile(const struct stat& a, const std::string& other) {
    struct stat b;
    return stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the regular file `target` (whose stat is `st`) holds a key blob.
bool HoldsKeyBlob(const std::string& target, const struct stat& st) {
    if (st.st_size > kLargestBlobFile) return false;
    int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // unreadable: the rename decides
    struct stat now;
    Bytes bytes(static_cast<size_t>(st.st_size) + 1);
    long got = -1;
    if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino) {
        got = gfhost::ReadFull(fd, bytes.data(), bytes.size());
    }
    close(fd);
    if (got < 0) return false;
    bytes.resize(static_cast<size_t>(got));
    okm::KeyInfo record;  // a named key's record holds one too
    return IsKeyBlob(bytes) || okm::ParseKeyRecord("record", bytes.data(), bytes.size(), &record);
}

void CheckReplaceable(const std::string& path, const std::string& target, const struct stat& st,
                      const OutputRules& rules) {
    if (rules.force) return;
    if (rules.refuse_existing) {
        throw RuntimeFailure("refusing to replace " + path +
                             ": it exists; name a new file or give --force");
    }
    if (!rules.key_file.empty() && SameFile(st, rules.key_file)) {
        throw RuntimeFailure("refusing to replace " + path +
                             ": it is the key blob given with -k; name another output or give "
                             "--force");
    }
    if (HoldsKeyBlob(target, st)) {
        throw RuntimeFailure("refusing to replace " + path +
                             ": it holds a key blob; name another output or give --force");
    }
}

}  // namespace

namespace {

// Refuses a device or FIFO of another user (root's, such as /dev/null,
// pass): planted in a shared directory, it would hand the output
// (decrypted plaintext, a new key blob) to the one who reads it.
void CheckStraightOwner(const std::string& path, const struct stat& st) {
    if (st.st_uid == geteuid() || st.st_uid == 0) return;
    throw RuntimeFailure(path + " is " + (S_ISFIFO(st.st_mode) ? "a FIFO" : "a device") +
                         " of uid " + std::to_string(st.st_uid) +
                         ", not yours: it may have been planted; remove it, or name another "
                         "output");
}

// Partial files of this process that have a name, for the stop signals'
// handler: it removes them, so that an interrupted command leaves no
// unverified output behind. A slot is filled before its flag is set and
// its flag cleared before the name is reused.
constexpr int kPartialSlots = 4;
char g_partial_names[kPartialSlots][PATH_MAX];
volatile sig_atomic_t g_partial_set[kPartialSlots];
const int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

void RemovePartialsOnSignal(int signal_number) {
    for (int i = 0; i < kPartialSlots; ++i) {
        if (g_partial_set[i] != 0) unlink(g_partial_names[i]);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Installed once, for the stop signals that would end the process (an
// ignored or handled one is left alone).
void InstallPartialCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : kStopSignals) {
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = RemovePartialsOnSignal;
        sigemptyset(&sa.sa_mask);
        for (int other : kStopSignals) sigaddset(&sa.sa_mask, other);
        sigaction(signal_number, &sa, nullptr);
    }
}

int RegisterPartial(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kPartialSlots; ++i) {
        if (g_partial_set[i] != 0) continue;
        memcpy(g_partial_names[i], path.c_str(), path.size() + 1);
        g_partial_set[i] = 1;
        return i;
    }
    return -1;  // more outputs at once than slots: only the stale sweep removes it
}

constexpr char kPartialInfix[] = ".partial-";
constexpr size_t kPartialSuffix = 6;

// "BASE.partial-" and six random letters or digits.
std::string PartialName(const std::string& base) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[kPartialSuffix];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        const uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                             static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(&mix);
        for (size_t i = 0; i < sizeof(random); ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
    }
    std::string name = base + kPartialInfix;
    for (uint8_t r : random) name.push_back(kChars[r % (sizeof(kChars) - 1)]);
    return name;
}

// A partial file in use is flock()ed by its writer for its whole life. One
// of this user's, named as PartialName names partials of `base` and locked
// by nobody, was left by a command that was killed: it is removed. The
// writer that made a name takes the lock right after creating it and then
// checks that the name still stands (see OpenNamed), so a sweep that comes
// between the two never removes a live file.
void SweepStalePartials(int dir_fd, const std::string& base) {
    const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (list == nullptr) {
        if (list_fd >= 0) close(list_fd);
        return;
    }
    const std::string prefix = base + kPartialInfix;
    while (const dirent* entry = readdir(list)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kPartialSuffix || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
            opened.st_nlink == 1 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
            unlinkat(dir_fd, name.c_str(), 0);
        }
        close(fd);
    }
    closedir(list);
}

// Links the unnamed file `fd` in as `name` in `dir_fd`; fails with EEXIST
// when the name is taken. Linking a descriptor needs CAP_DAC_READ_SEARCH;
// without it the file's /proc link is followed, which is allowed for one's
// own descriptors.
int LinkUnnamed(int fd, int dir_fd, const std::string& name) {
    if (linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const OutputRules& rules) : path_(path) {
    if (path == "-") {
        fd_ = 1;
        struct stat st;
        socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
        return;
    }
    if (path.empty()) throw UsageError("an empty output path; give -o FILE or -o -");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) Fail("cannot check", path);
        OpenReplacing(path, false);
        return;
    }
    std::string target = path;
    if (S_ISLNK(st.st_mode)) {
        // Someone else's link (planted in a shared directory such as /tmp)
        // would aim the output at any file or device this user can write.
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            throw RuntimeFailure(path + " is a symbolic link of uid " +
                                 std::to_string(st.st_uid) +
                                 ", not yours: it may have been planted; remove it, or name "
                                 "the file it points to");
        }
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                throw RuntimeFailure(path + " is a symlink to nothing; remove it or name another "
                                            "output");
            }
            Fail("cannot check", path);
        }
        if (S_ISREG(st.st_mode)) {
            // Replace the file the link names and keep the link.
            char* real = realpath(path.c_str(), nullptr);
            if (real == nullptr) Fail("cannot resolve", path);
            target = real;
            free(real);
        }
    }
    if (S_ISDIR(st.st_mode)) throw RuntimeFailure(path + " is a directory; name a file");
    if (S_ISSOCK(st.st_mode)) {
        throw RuntimeFailure(path + " is a socket; name a file, a device or a FIFO");
    }
    if (!S_ISREG(st.st_mode)) {
        CheckStraightOwner(path, st);
        if (rules.refuse_existing && !rules.force) {
            throw RuntimeFailure("refusing to write into " + path + ": it exists (" +
                                 (S_ISFIFO(st.st_mode) ? "a FIFO" : "a device") +
                                 "); name a new file or give --force");
        }
        OpenStraight(path);
        return;
    }
    CheckReplaceable(path, target, st, rules);
    OpenReplacing(target, true);
}

void OutputFile::OpenReplacing(const std::string& target, bool existed) {
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    dir_prefix_ = target.substr(0, slash == std::string::npos ? 0 : slash + 1);
    existed_ = existed;
    replacing_ = true;
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory this user may write but not list (mode 0300) is still
    // reached for the output; it is then neither swept nor synced.
    if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) Fail("cannot open the directory of", path_);
    SweepStalePartials(dir_fd_, base_);
    // An unnamed file holds the output until Commit links it in: killed at
    // any point, the command leaves nothing (in particular no plaintext
    // whose tag never verified). Its /proc link is what links it in
    // without CAP_DAC_READ_SEARCH.
    fd_ = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0 && geteuid() != 0 && access("/proc/self/fd", X_OK) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        flock(fd_, LOCK_EX);  // an unnamed file, nobody else can hold it
    } else {
        OpenNamed();
    }
    if (fchmod(fd_, 0600) != 0) Fail("cannot create a file beside", path_);
}

// The file systems without unnamed files (and a system without /proc): a
// named partial file, removed on the stop signals, and by a later sweep
// when the command was killed.
void OutputFile::OpenNamed() {
    InstallPartialCleanup();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = PartialName(base_);
        const int fd = openat(dir_fd_, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            Fail("cannot create a file beside", path_);
        }
        // A sweep that opened the new name before this lock may have removed
        // it: then the file has no name left, and another one is made.
        struct stat st;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            continue;
        }
        fd_ = fd;
        temp_ = name;
        slot_ = RegisterPartial(dir_prefix_ + name);
        return;
    }
    errno = EEXIST;
    Fail("cannot create a file beside", path_);
}

void OutputFile::OpenStraight(const std::string& target) {
    // No O_CREAT: this path names a device or FIFO that exists.
    fd_ = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open", path_);
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        throw RuntimeFailure(path_ + " changed while it was opened; run the command again");
    }
    CheckStraightOwner(path_, st);  // what was opened, not what was looked at
}

void OutputFile::ForgetName() {
    if (slot_ >= 0) g_partial_set[slot_] = 0;
    slot_ = -1;
    temp_.clear();
}

OutputFile::~OutputFile() {
    if (fd_ > 1) close(fd_);
    if (!committed_ && !temp_.empty()) unlinkat(dir_fd_, temp_.c_str(), 0);
    ForgetName();
    if (dir_fd_ >= 0) close(dir_fd_);
}

void OutputFile::Write(const uint8_t* data, size_t size) {
    const bool ok =
        socket_ ? gfhost::SendFull(fd_, data, size) : gfhost::WriteFull(fd_, data, size);
    if (!ok) Fail("cannot write", path_);
}

void OutputFile::Commit() {
    if (!replacing_) {
        committed_ = true;
        return;
    }
    if (fsync(fd_) != 0) Fail("cannot write", path_);
    // Only a regular file, or nothing, is ever replaced.
    struct stat st;
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        throw RuntimeFailure(path_ + " was replaced by something other than a regular file while "
                                     "the command ran; nothing written");
    }
    if (temp_.empty() && !existed_) {
        // The unnamed file takes the name, and only while nothing else has.
        if (LinkUnnamed(fd_, dir_fd_, base_) != 0) {
            if (errno == EEXIST) {
                throw RuntimeFailure(path_ + " appeared while the command ran; nothing replaced");
            }
            Fail("cannot create", path_);
        }
    } else {
        if (temp_.empty()) {
            // The unnamed file gets a partial name of its own (still locked,
            // so no sweep takes it), to be renamed over the old file.
            for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
                std::string name = PartialName(base_);
                if (LinkUnnamed(fd_, dir_fd_, name) == 0) {
                    temp_ = name;
                    slot_ = RegisterPartial(dir_prefix_ + name);
                } else if (errno != EEXIST) {
                    Fail("cannot create", path_);
                }
            }
            if (temp_.empty()) Fail("cannot create", path_);
        }
        switch (gfhost::PlaceFile(dir_fd_, temp_, base_, /*replace=*/existed_)) {
            case gfhost::Placed::kPlaced:
                break;
            case gfhost::Placed::kNotRegular:
                throw RuntimeFailure(path_ + " was replaced by something other than a regular "
                                             "file while the command ran; nothing written");
            case gfhost::Placed::kExists:
                throw RuntimeFailure(path_ + " appeared while the command ran; nothing replaced");
            case gfhost::Placed::kFailed:
                Fail("cannot create", path_);
        }
    }
    committed_ = true;
    ForgetName();
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail("cannot write", path_);
    // The new name is durable once its directory is.
    fsync(dir_fd_);
}

Progress::Progress(long long total, bool allowed)
    : total_(total), on_(allowed && total >= kProgressMinimum && isatty(2)) {}

Progress::~Progress() {
    if (on_ && last_percent_ >= 0) fprintf(stderr, "\r%60s\r", "");
}

void Progress::Advance(size_t n) {
    done_ += static_cast<long long>(n);
    if (!on_) return;
    int percent = static_cast<int>(done_ * 100 / total_);
    if (percent > 100) percent = 100;
    if (percent == last_percent_) return;
    last_percent_ = percent;
    char bar[31];
    int filled = percent * 30 / 100;
    for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
    bar[30] = '\0';
    fprintf(stderr, "\r[%s] %3d%%  %.1f / %.1f MiB", bar, percent, done_ / 1048576.0,
            total_ / 1048576.0);
    fflush(stderr);
}

namespace {

// The first line of a descriptor, read a byte at a time so nothing past
// the line is taken from a shared stream; at most 1 KiB.
std::string FirstLine(int fd, const std::string& what) {
    std::string line;
    char c;
    while (line.size() < 1024) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot read the passphrase from", what);
        if (n == 0 || c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void WipeString(std::string* s) {
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

std::string ReadPassin(const std::string& spec) {
    auto after = [&spec](const char* prefix) -> const char* {
        const size_t n = strlen(prefix);
        return spec.compare(0, n, prefix) == 0 ? spec.c_str() + n : nullptr;
    };
    if (const char* text = after("pass:")) return text;
    if (const char* var = after("env:")) {
        const char* value = secure_getenv(var);
        if (value == nullptr) throw UsageError("--passin env:" + std::string(var) + ": not set");
        return value;
    }
    if (const char* path = after("file:")) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) Fail("cannot open", path);
        std::string line = FirstLine(fd, path);
        close(fd);
        return line;
    }
    if (const char* number = after("fd:")) {
        char* end = nullptr;
        long fd = strtol(number, &end, 10);
        if (*number == '\0' || *end != '\0' || fd < 0 || fd > INT32_MAX) {
            throw UsageError("--passin fd:N needs a descriptor number");
        }
        return FirstLine(static_cast<int>(fd), spec);
    }
    if (spec == "stdin") return FirstLine(0, "-");
    throw UsageError("--passin " + spec + ": give pass:TEXT, env:VAR, file:PATH, fd:N or stdin");
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 15]);
    }
    return s;
}

Bytes ParseHex(const std::string& text, const char* what) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) throw UsageError(std::string(what) + ": odd number of hex digits");
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw UsageError(std::string(what) + ": not hex");
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace kmctl
