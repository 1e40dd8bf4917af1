// File and terminal helpers for kmctl's commands. Failures throw
// RuntimeFailure with a message that names the file.
#ifndef KMCTL_IO_H_
#define KMCTL_IO_H_

#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "secret_bytes.h"

namespace kmctl {

// Every byte buffer of kmctl: files read and written may hold keys or
// plaintext, so all of them are wiped when released.
using Bytes = gfhost::SecretBytes;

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
// blob (a named key's record included): one mistyped -o must never destroy
// a key.
struct OutputRules {
    bool force = false;
    bool refuse_existing = false;
    std::string key_file;
};

// Writes a whole file through OutputFile ("-": standard output).
void WriteFileBytes(const std::string& path, const Bytes& bytes, const OutputRules& rules = {});

// Streaming output. "-" is standard output. A path that is absent or a
// regular file (or a symlink to one, which then keeps pointing at the new
// file) is written into an unnamed file (O_TMPFILE) in its directory, mode
// 0600, that Commit links in under the name (over the old file through a
// rename), so a failed or killed command (a GCM tag that does not verify,
// say) leaves the old contents or nothing. Where the file system has no
// unnamed files, a named partial file `NAME.partial-XXXXXX` takes its
// place: removed on failure and on SIGHUP, SIGINT and SIGTERM, and, when a
// command was killed, by the next output to NAME, which removes every
// partial file of NAME that is this user's and that no writer holds
// locked. A device or FIFO (or a symlink to one) is opened and written
// straight through, as `openssl -out` does, unless another user (not root)
// owns it or the rules refuse an existing file; directories, sockets,
// dangling symlinks and another user's symlinks are refused. Refusals
// throw RuntimeFailure naming the path and the way out.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path, const OutputRules& rules = {});
    ~OutputFile();  // drops the unnamed or partial file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void Write(const uint8_t* data, size_t size);
    void Write(const Bytes& b) { Write(b.data(), b.size()); }
    void Commit();
    bool is_stdout() const { return fd_ == 1; }
    // False when bytes once written cannot be taken back (standard output,
    // a device, a FIFO): output that must not escape unverified is held.
    bool withdrawable() const { return replacing_; }

  private:
    void OpenReplacing(const std::string& target, bool existed);
    void OpenNamed();
    void OpenStraight(const std::string& target);
    void ForgetName();

    std::string path_;        // as given, for messages
    std::string dir_prefix_;  // the target's directory, "" or ending in '/'
    std::string base_;        // the target's name in its directory
    std::string temp_;        // the partial file's name, when it has one
    bool replacing_ = false;  // writing a file that Commit puts in place
    bool existed_ = false;
    bool socket_ = false;     // standard output is a socket
    int dir_fd_ = -1;
    int fd_ = -1;
    int slot_ = -1;  // the partial's entry for the signal handler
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


}  // namespace kmctl

#endif  // KMCTL_IO_H_
