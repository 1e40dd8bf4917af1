// File and terminal helpers for kmctl's commands. Failures throw
// RuntimeFailure with a message that names the file.
#ifndef HOST_KMCTL_IO_H_
#define HOST_KMCTL_IO_H_

#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kmctl {

using Bytes = std::vector<uint8_t>;

// A failure outside the TA (a file, the daemon): exit status 1.
struct RuntimeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A usage error: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a whole file ("-": standard input) of at most 64 MiB, what one
// request carries; a larger one is refused, naming it.
Bytes ReadFileBytes(const std::string& path);

// ReadFileBytes for a file that must be a regular file (a symlink to one
// counts), such as a key blob: anything else at the path (a FIFO, a device)
// is refused at once, naming it, and is never waited on. "-" stays standard
// input.
Bytes ReadRegularFileBytes(const std::string& path);

// Streaming input ("-": standard input). With `regular_only`, a path that
// is not a regular file is refused without blocking on it.
class InputFile {
  public:
    explicit InputFile(const std::string& path, bool regular_only = false);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `max` bytes into *out (resized); false at end of input.
    bool Read(size_t max, Bytes* out);
    // Up to `max` bytes at `buf`, fewer only at the end; 0 at the end.
    size_t ReadInto(uint8_t* buf, size_t max);
    // Size of a regular file; -1 when unknown (a pipe, a terminal).
    long long size() const { return size_; }

  private:
    std::string path_;
    int fd_ = -1;
    long long size_ = -1;
};

// What an output may replace. Without `force`, an existing regular file is
// refused when `refuse_existing` is set (generate, import), when it is the
// file named by `key_file` (the command's -k blob), or when it holds a key
// blob: one mistyped -o must never destroy a key.
struct OutputRules {
    bool force = false;
    bool refuse_existing = false;
    std::string key_file;
};

// Writes a whole file through OutputFile ("-": standard output).
void WriteFileBytes(const std::string& path, const Bytes& bytes, const OutputRules& rules = {});

// Streaming output. "-" is standard output. A path that is absent or a
// regular file (or a symlink to one, which then keeps pointing at the new
// file) is written under a temporary name, mode 0600, beside the file and
// renamed into place by Commit, so a failed command (a GCM tag that does not
// verify, say) leaves the old contents or nothing. A device or FIFO (or a
// symlink to one) is opened and written straight through, as `openssl -out`
// does; directories, sockets and dangling symlinks are refused. Refusals
// throw RuntimeFailure naming the path and the way out.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path, const OutputRules& rules = {});
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void Write(const uint8_t* data, size_t size);
    void Write(const Bytes& b) { Write(b.data(), b.size()); }
    void Commit();
    bool is_stdout() const { return fd_ == 1; }
    // False when bytes once written cannot be taken back (standard output,
    // a device, a FIFO): output that must not escape unverified is held.
    bool withdrawable() const { return !temp_.empty(); }

  private:
    void OpenReplacing(const std::string& target, bool existed);
    void OpenStraight(const std::string& target);

    std::string path_;    // as given, for messages
    std::string target_;  // what Commit renames onto
    std::string temp_;    // empty when writing straight through
    bool existed_ = false;
    int fd_ = -1;
    bool committed_ = false;
};

// A progress bar on standard error, drawn only when it is a terminal and the
// total is large enough to take a while.
class Progress {
  public:
    Progress(long long total, bool allowed);
    ~Progress();
    void Advance(size_t n);

  private:
    long long total_;
    long long done_ = 0;
    bool on_;
    int last_percent_ = -1;
};

// A passphrase in one of the openssl forms: pass:TEXT, env:VAR, file:PATH,
// fd:N, stdin (the first line of the file, descriptor or standard input).
// Throws UsageError on another form.
std::string ReadPassin(const std::string& spec);

// Overwrites a string's bytes (a passphrase) before it is released.
void WipeString(std::string* s);

std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// Throws UsageError on anything but an even number of hex digits.
Bytes ParseHex(const std::string& text, const char* what);

// Wipes the bytes (secrets and plaintext) before the storage goes away.
void Wipe(Bytes* b);

// Wipes a buffer when the scope ends, on every path including exceptions.
class WipeOnExit {
  public:
    explicit WipeOnExit(Bytes* b) : b_(b) {}
    ~WipeOnExit() { Wipe(b_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    Bytes* b_;
};

}  // namespace kmctl

#endif  // HOST_KMCTL_IO_H_
