// File and terminal helpers.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "key_files.h"
#include "transport.h"

namespace kmctl {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw RuntimeFailure(what + " " + (path == "-" ? "standard stream" : path) + ": " +
                         strerror(errno));
}

// Files smaller than this never show a progress bar.
constexpr long long kProgressMinimum = 8LL << 20;

}  // namespace

void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
}

namespace {

Bytes ReadWhole(const std::string& path, bool regular_only) {
    InputFile in(path, regular_only);
    // Key files pass through here: grow by hand so that no released
    // buffer keeps a copy of the bytes.
    Bytes all, chunk;
    if (in.size() > 0) all.reserve(static_cast<size_t>(in.size()));
    while (in.Read(1 << 16, &chunk)) {
        // Whatever is read whole goes into one request: more than a frame
        // carries is the wrong file (or /dev/zero, or a FIFO that never
        // ends), not something to hold in memory.
        if (all.size() + chunk.size() > gfhost::kMaxFrameBytes) {
            Wipe(&all);
            Wipe(&chunk);
            throw RuntimeFailure(path + " holds more than the 64 MiB one request carries: name "
                                        "the right file");
        }
        if (all.capacity() - all.size() < chunk.size()) {
            Bytes bigger;
            bigger.reserve(2 * (all.size() + chunk.size()));
            bigger.assign(all.begin(), all.end());
            Wipe(&all);
            all.swap(bigger);
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
        Wipe(&chunk);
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
    long got = ReadFull(fd_, buf, max);
    if (got < 0) Fail("cannot read", path_);
    return static_cast<size_t>(got);
}

bool InputFile::Read(size_t max, Bytes* out) {
    out->resize(max);
    long got = ReadFull(fd_, out->data(), max);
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
        got = ReadFull(fd, bytes.data(), bytes.size());
    }
    close(fd);
    if (got < 0) return false;
    bytes.resize(static_cast<size_t>(got));
    return IsKeyBlob(bytes);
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

OutputFile::OutputFile(const std::string& path, const OutputRules& rules) : path_(path) {
    if (path == "-") {
        fd_ = 1;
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
        OpenStraight(path);
        return;
    }
    CheckReplaceable(path, target, st, rules);
    OpenReplacing(target, true);
}

void OutputFile::OpenReplacing(const std::string& target, bool existed) {
    target_ = target;
    existed_ = existed;
    temp_ = target + ".partial-XXXXXX";
    fd_ = mkostemp(&temp_[0], O_CLOEXEC);
    if (fd_ < 0) {
        temp_.clear();
        Fail("cannot create a file beside", path_);
    }
}

void OutputFile::OpenStraight(const std::string& target) {
    // No O_CREAT: this path names a device or FIFO that exists.
    fd_ = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open", path_);
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        throw RuntimeFailure(path_ + " changed while it was opened; run the command again");
    }
}

OutputFile::~OutputFile() {
    if (fd_ > 1) close(fd_);
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void OutputFile::Write(const uint8_t* data, size_t size) {
    if (!WriteFull(fd_, data, size)) Fail("cannot write", path_);
}

void OutputFile::Commit() {
    if (temp_.empty()) {
        committed_ = true;
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (fsync(fd) != 0) {
        close(fd);
        Fail("cannot write", path_);
    }
    if (close(fd) != 0) Fail("cannot write", path_);
    // Only a regular file, or nothing, is ever renamed over.
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw RuntimeFailure(path_ + " was replaced by something other than a regular file while "
                                     "the command ran; nothing written");
    }
    int renamed = existed_ ? rename(temp_.c_str(), target_.c_str())
                           : renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(),
                                       RENAME_NOREPLACE);
    if (renamed != 0 && !existed_ && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without RENAME_NOREPLACE: link fails on an existing name too.
        renamed = link(temp_.c_str(), target_.c_str());
        if (renamed == 0) unlink(temp_.c_str());
    }
    if (renamed != 0) {
        if (errno == EEXIST) {
            throw RuntimeFailure(path_ + " appeared while the command ran; nothing replaced");
        }
        Fail("cannot create", path_);
    }
    committed_ = true;
    // The new name is durable once its directory is.
    std::string dir = target_.substr(0, target_.find_last_of('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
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
        const char* value = getenv(var);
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
