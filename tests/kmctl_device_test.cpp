// One device per state directory, through the kmctl binary: one TA instance
// at a time holds a state directory, commands without --connect reach the
// daemon that serves it, and a second instance is refused with its holder
// named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::ReadText;
using testing_support::SpawnKmctl;
using testing_support::TempDir;
using testing_support::WaitStatus;

bool Connectable(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

class KmctlDevice : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            WaitStatus(pid);
        }
    }

    std::string F(const std::string& name) const { return dir_.path() + "/" + name; }

    // Starts `kmctl serve` on the state directory and waits until it has
    // recorded its socket there; the pid, -1 when it did not come up.
    pid_t Serve(const std::string& socket_name) {
        const std::string sock = F(socket_name);
        pid_t pid = SpawnKmctl({"--state", state_.path(), "serve", "--socket", sock}, "",
                               F(socket_name + ".out"), F(socket_name + ".err"));
        pids_.push_back(pid);
        for (int i = 0; i < 3000; ++i) {
            if (Connectable(sock) &&
                ReadText(state_.path() + "/instance").find("socket " + sock) != std::string::npos) {
                return pid;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the daemon did not start: " << ReadText(F(socket_name + ".err"));
        return -1;
    }
    // Stops a daemon with SIGTERM; its exit status.
    int Stop(pid_t pid) {
        kill(pid, SIGTERM);
        const int status = WaitStatus(pid);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return status;
    }

    CliResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--state", state_.path()});
        return testing_support::RunCli(args);
    }
    CliResult Ok(const std::vector<std::string>& args) {
        CliResult r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    TempDir state_, dir_;
    std::vector<pid_t> pids_;
};

TEST_F(KmctlDevice, ASecondInstanceIsRefusedNamingTheHolderUntilTheHolderDies) {
    const pid_t daemon = Serve("a.sock");
    ASSERT_GT(daemon, 0);
    const std::string holder = "pid " + std::to_string(daemon);

    struct Case {
        std::vector<std::string> args;
        const char* prefix;
    } cases[] = {
        {{"--state", state_.path(), "serve", "--socket", F("b.sock")}, "kmctl serve: "},
        {{"raw", "--state", state_.path()}, "kmctl raw: "},
    };
    for (const Case& c : cases) {
        CliResult r = testing_support::RunCli(c.args);
        EXPECT_EQ(r.status, 1) << c.prefix;
        EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--connect " + F("a.sock")), std::string::npos) << r.err;
    }
    EXPECT_FALSE(Connectable(F("b.sock")));

    // The kernel releases a killed holder's lock; its stale record is ignored.
    kill(daemon, SIGKILL);
    WaitStatus(daemon);
    pids_.clear();
    const pid_t next = Serve("b.sock");
    ASSERT_GT(next, 0);
    EXPECT_EQ(Stop(next), 0);
}

// A delete-all made in another process while a daemon serves the directory
// used to leave the daemon sealing blobs under the revoked counter.
TEST_F(KmctlDevice, DeleteAllFromAnotherProcessReachesTheServingDaemon) {
    pid_t daemon = Serve("km.sock");
    ASSERT_GT(daemon, 0);
    Ok({"generate", "-a", "ec", "-o", F("old.blob")});
    Ok({"delete-all", "--yes"});
    CliResult old = Cli({"show", "-k", F("old.blob")});
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.err.find("KM_ERROR_INVALID_KEY_BLOB"), std::string::npos) << old.err;

    Ok({"generate", "-a", "ec", "-o", F("new.blob")});
    ASSERT_EQ(Stop(daemon), 0);
    daemon = Serve("km.sock");
    ASSERT_GT(daemon, 0);
    Ok({"sign", "-k", F("new.blob"), "-i", "/dev/null"});
    ASSERT_EQ(Stop(daemon), 0);
    // And in a process of its own, once no daemon holds the directory.
    Ok({"sign", "-k", F("new.blob"), "-i", "/dev/null"});
}

// A command for people waits a few seconds for another instance that is
// not a daemon, then names it; when it ends in time, the command runs.
TEST_F(KmctlDevice, ACommandWaitsForARawInstanceThenFailsNamingIt) {
    const std::string fifo = F("raw.in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t raw = SpawnKmctl({"raw", "--state", state_.path()}, fifo, F("raw.out"), F("raw.err"));
    pids_.push_back(raw);
    const int feed = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until raw opens it
    ASSERT_GE(feed, 0);
    for (int i = 0; i < 3000 && ReadText(state_.path() + "/instance").find("role raw") ==
                                    std::string::npos;
         ++i) {
        usleep(10000);
    }

    CliResult r = Cli({"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kmctl raw (pid " + std::to_string(raw) + ")"), std::string::npos)
        << r.err;

    pid_t waiting = SpawnKmctl({"--state", state_.path(), "info"}, "", F("info.out"),
                               F("info.err"));
    usleep(200000);
    close(feed);  // raw sees the end of its input and exits
    EXPECT_EQ(WaitStatus(raw), 0);
    pids_.clear();
    EXPECT_EQ(WaitStatus(waiting), 0) << ReadText(F("info.err"));
}

}  // namespace
