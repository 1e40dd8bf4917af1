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

#include <gtest/gtest.h>

#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"

namespace testing_support {

struct CliResult {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// Why a test that needs another user (a child run as nobody through
// setpriv) cannot run here; empty when it can.
inline std::string NoStranger() {
    if (geteuid() != 0) return "needs root to run a child as nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) return "needs setpriv (util-linux)";
    return "";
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

// A fixture that runs kmctl commands on a fresh state directory of its own,
// with a second directory for the files the commands read and write.
class KmctlStateTest : public ::testing::Test {
  protected:
    CliResult Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--state", state_.path()});
        return RunCli(args, input);
    }
    // Runs and expects success.
    CliResult Ok(std::vector<std::string> args, const std::string& input = "") {
        CliResult r = Run(args, input);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    std::string F(const std::string& name) const { return files_.path() + "/" + name; }

    TempDir state_, files_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KMCTL_CLI_H_
