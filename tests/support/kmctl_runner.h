// Runs `kmctl raw` as a separate process on a byte string and parses the
// response frames it writes.
#ifndef TESTS_SUPPORT_KMCTL_RUNNER_H_
#define TESTS_SUPPORT_KMCTL_RUNNER_H_

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <keymaster/serializable.h>

#include "support/host_state_dir.h"
#include "support/wire_writer.h"

namespace testing_support {

// The kmctl binary: $KMCTL, else beside the test programs' directory.
inline std::string KmctlPath() {
    const char* env = getenv("KMCTL");
    if (env != nullptr && env[0] != '\0') return env;
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/../kmctl/kmctl";
}

// Starts kmctl with `args`; standard input from the file `in` (/dev/null
// when empty), output and errors to the files `out` and `err`. The pid is
// always a child's: a failed fork throws (failing the test), since -1 given
// to kill() or waitpid() would mean every process or any child.
inline pid_t SpawnKmctl(const std::vector<std::string>& args, const std::string& in,
                        const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot fork kmctl: ") + strerror(errno));
    if (pid == 0) {
        int fd_in = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd_in < 0 || fd_out < 0 || fd_err < 0) _exit(120);
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        std::vector<std::string> argv_s = {KmctlPath()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    return pid;
}

// The exit status of the child `pid`, -1 when a signal ended it or when
// `pid` names no single child (<= 0 would reap whichever child ends).
inline int WaitStatus(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Frame {
    int32_t result;
    std::vector<uint8_t> bytes;
};

struct Outcome {
    int status = -1;                // exit status, or -1 when killed
    std::vector<Frame> frames;      // parsed from standard output
    bool stdout_trailing = false;   // bytes on stdout that are not a frame
    std::string err;
};

inline uint32_t U32At(const std::vector<uint8_t>& b, size_t i) {
    return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
}

// Runs `kmctl raw` with `args` on `input`; stdin, stdout and stderr are files.
inline Outcome RunKmctl(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
    TempDir io;
    const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
    WriteFileBytes(in, input);
    std::vector<std::string> raw_args = {"raw"};
    raw_args.insert(raw_args.end(), args.begin(), args.end());
    Outcome r;
    r.status = WaitStatus(SpawnKmctl(raw_args, in, out, err));
    const std::vector<uint8_t> o = ReadFileBytes(out);
    size_t i = 0;
    while (o.size() - i >= 8) {
        uint32_t m = U32At(o, i + 4);
        if (o.size() - i - 8 < m) break;
        r.frames.push_back({static_cast<int32_t>(U32At(o, i)),
                            std::vector<uint8_t>(o.begin() + i + 8, o.begin() + i + 8 + m)});
        i += 8 + m;
    }
    r.stdout_trailing = i != o.size();
    const std::vector<uint8_t> e = ReadFileBytes(err);
    r.err.assign(e.begin(), e.end());
    return r;
}

inline WireWriter& AddFrame(WireWriter& b, uint32_t cmd, uint32_t caller, uint32_t capacity,
                const std::vector<uint8_t>& body = {}) {
    return b.u32(cmd).u32(caller).u32(capacity).u32(static_cast<uint32_t>(body.size())).append(body);
}

inline std::vector<uint8_t> Serialize(const keymaster::Serializable& msg) {
    std::vector<uint8_t> bytes(msg.SerializedSize());
    msg.Serialize(bytes.data(), bytes.data() + bytes.size());
    return bytes;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KMCTL_RUNNER_H_
