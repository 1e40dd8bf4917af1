// Runs the kmctl binary with arguments (and optional standard input) as a
// separate process and collects its exit status and output.
#ifndef TESTS_SUPPORT_KMCTL_CLI_H_
#define TESTS_SUPPORT_KMCTL_CLI_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"

namespace testing_support {

struct CliResult {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out;
    std::string err;
};

inline pid_t SpawnKmctl(const std::vector<std::string>& args, const std::string& in,
                        const std::string& out, const std::string& err) {
    pid_t pid = fork();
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

inline int WaitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// Runs kmctl to completion; `input` becomes its standard input.
inline CliResult RunCli(const std::vector<std::string>& args, const std::string& input = "") {
    TempDir io;
    const std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
    WriteFileBytes(in, std::vector<uint8_t>(input.begin(), input.end()));
    CliResult r;
    r.status = WaitStatus(SpawnKmctl(args, in, out, err));
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KMCTL_CLI_H_
