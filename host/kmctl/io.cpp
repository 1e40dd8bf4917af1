// File and terminal helpers.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "transport.h"

namespace kmctl {
namespace {

// Builds its message from errno, so call it directly after the call that failed, before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw RuntimeFailure(what + " " + (path == "-" ? "standard stream" : path) + ": " +
                         strerror(errno));
}

// Files smaller than this never show a progress bar.
constexpr long long kProgressMinimum = 8LL << 20;

}  // namespace

// OPENSSL_cleanse is not optimised away as a plain memset may be. The size stays as it was, and
// only the bytes up to size() are zeroed, so wipe before shrinking.
void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
}

Bytes ReadFileBytes(const std::string& path) {
    InputFile in(path);
    // Key files pass through here: grow by hand so that no released
    // buffer keeps a copy of the bytes.
    Bytes all, chunk;
    // The size is only a hint: a pipe gives none and a file may grow while it is read, so the loop
    // still checks the capacity.
    if (in.size() > 0) all.reserve(static_cast<size_t>(in.size()));
    while (in.Read(1 << 16, &chunk)) {
        if (all.capacity() - all.size() < chunk.size()) {
            Bytes bigger;
            // Doubling keeps copies rare: with no size hint the first 65536-byte chunk reserves
            // 131072, the second fits, and the third reserves 2 * (131072 + 65536) = 393216.
            bigger.reserve(2 * (all.size() + chunk.size()));
            bigger.assign(all.begin(), all.end());
            // Zeroes the old buffer before the swap hands it to bigger, which frees it at the end
            // of this block.
            Wipe(&all);
            all.swap(bigger);
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
        Wipe(&chunk);
    }
    return all;
}

// If Write or Commit throws, the destructor of out removes the temporary file and whatever was at
// path stays.
void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    OutputFile out(path);
    out.Write(bytes);
    out.Commit();
}

InputFile::InputFile(const std::string& path) : path_(path) {
    fd_ = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open", path);
    struct stat st;
    // Only a regular file has a size worth trusting as a total; pipes and terminals leave size_ at
    // its default.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
}

InputFile::~InputFile() {
    if (fd_ > 0) close(fd_);
}

// Returns false only at end of input, with out empty; an error throws instead.
bool InputFile::Read(size_t max, Bytes* out) {
    out->resize(max);
    long got = ReadFull(fd_, out->data(), max);
    if (got < 0) Fail("cannot read", path_);
    out->resize(static_cast<size_t>(got));
    return got > 0;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path == "-") {
        fd_ = 1;
        return;
    }
    // Made in the target's own directory so that the rename in Commit stays within one file
    // system. mkostemp creates it readable and writable by the owner alone.
    temp_ = path + ".partial-XXXXXX";
    fd_ = mkostemp(&temp_[0], O_CLOEXEC);
    if (fd_ < 0) Fail("cannot create a file beside", path);
}

OutputFile::~OutputFile() {
    if (fd_ > 1) close(fd_);
    // Without a completed Commit the temporary file goes and the target is never touched.
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void OutputFile::Write(const uint8_t* data, size_t size) {
    if (!WriteFull(fd_, data, size)) Fail("cannot write", path_);
}

void OutputFile::Commit() {
    if (fd_ == 1) {
        committed_ = true;
        return;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (fsync(fd_) != 0 || close(fd_) != 0) {
        fd_ = -1;
        Fail("cannot write", path_);
    }
    // Cleared so that the destructor does not close a number that may since belong to another
    // file.
    fd_ = -1;
    if (rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot create", path_);
    committed_ = true;
}

// The minimum also keeps total_ above zero wherever Advance divides by it.
Progress::Progress(long long total, bool allowed)
    : total_(total), on_(allowed && total >= kProgressMinimum && isatty(2)) {}

Progress::~Progress() {
    if (on_ && last_percent_ >= 0) fprintf(stderr, "\r%60s\r", "");
}

void Progress::Advance(size_t n) {
    done_ += static_cast<long long>(n);
    if (!on_) return;
    int percent = static_cast<int>(done_ * 100 / total_);
    // Input that grew after its size was taken can pass the total.
    if (percent > 100) percent = 100;
    if (percent == last_percent_) return;
    last_percent_ = percent;
    char bar[31];
    // At 50 percent, 50 * 30 / 100 = 15 of the 30 cells are filled.
    int filled = percent * 30 / 100;
    for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
    bar[30] = '\0';
    fprintf(stderr, "\r[%s] %3d%%  %.1f / %.1f MiB", bar, percent, done_ / 1048576.0,
            total_ / 1048576.0);
    fflush(stderr);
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

// Bad text throws UsageError, naming the argument by what but not echoing its value. Empty text
// gives empty bytes.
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
        // "4f" gives hi 4 and lo 15, so 4 << 4 | 15 = 79.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace kmctl
