// The device starts on demand, through the kmctl binary: the first command
// on a state directory nobody serves starts a daemon (its log in the state
// directory) that later commands share; clients racing to start one end
// with one, all served; --embedded and ORVIK_EMBEDDED keep the TA in the
// process; the systemd user socket comes first; kmctl stop ends the daemon.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/kmctl_cli.h"

namespace {

using nlohmann::json;
using testing_support::CliResult;
using testing_support::TempDir;

// Whether the process has ended (a zombie that nobody has reaped counts:
// the daemon's parent is whatever reaps orphans here).
bool Ended(long pid) {
    const std::string stat = testing_support::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

class KmctlOnDemand : public testing_support::KmctlStateTest {
  protected:
    void SetUp() override {
        if (getenv("KM_TEST_EMULATOR") != nullptr) {
            GTEST_SKIP() << "an emulated kmctl cannot start another target program";
        }
        unsetenv("ORVIK_EMBEDDED");  // the suite's default, for this test only
    }
    void TearDown() override {
        Run({"stop"});  // whatever a failed check left running
        setenv("ORVIK_EMBEDDED", "1", 1);
    }
    // The pid of the daemon `info` went through; 0 when the TA ran in kmctl.
    long DaemonPid(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"--json", "info"});
        CliResult r = Ok(args);
        const json daemon = json::parse(r.out)["daemon"];
        if (daemon.is_null()) return 0;
        return daemon.value("pid", -1L);
    }
};

TEST_F(KmctlOnDemand, TheFirstCommandStartsADaemonThatTheNextOnesShare) {
    CliResult first = Ok({"generate", "-a", "ec", "--label", "k"});
    EXPECT_NE(first.err.find("kmctl: started a daemon for " + state_.path()), std::string::npos)
        << first.err;
    struct stat st;
    ASSERT_EQ(stat((state_.path() + "/serve.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testing_support::ReadText(state_.path() + "/serve.log").find("listening on"),
              std::string::npos);

    const long pid = DaemonPid();
    ASSERT_GT(pid, 0);
    testing_support::WriteFileBytes(F("msg"), {'m'});
    CliResult sign = Ok({"sign", "-k", "k", "-i", F("msg"), "-o", F("sig")});
    EXPECT_EQ(sign.err.find("started a daemon"), std::string::npos) << sign.err;
    Ok({"verify", "-k", "k", "-i", F("msg"), "-s", F("sig")});
    EXPECT_EQ(DaemonPid(), pid);

    CliResult stop = Ok({"stop"});
    EXPECT_NE(stop.err.find("Stopped the daemon (pid " + std::to_string(pid) + ") serving"),
              std::string::npos)
        << stop.err;
    EXPECT_TRUE(Ended(pid));  // gone, not only unlisted
    CliResult again = Run({"stop"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no daemon serves " + state_.path() + ": nothing to stop"),
              std::string::npos)
        << again.err;
    // The key outlives the daemon: the next command starts another.
    Ok({"verify", "-k", "k", "-i", F("msg"), "-s", F("sig")});
    EXPECT_NE(DaemonPid(), pid);
}

TEST_F(KmctlOnDemand, ClientsRacingToStartOneEndWithOneAndAllAreServed) {
    constexpr int kClients = 6;
    std::vector<pid_t> pids;
    TempDir io;
    for (int i = 0; i < kClients; ++i) {
        const std::string n = io.path() + "/" + std::to_string(i);
        pids.push_back(testing_support::SpawnKmctl({"--state", state_.path(), "--json", "info"}, "",
                                                   n + ".out", n + ".err"));
    }
    std::vector<long> served_by;
    for (int i = 0; i < kClients; ++i) {
        const std::string n = io.path() + "/" + std::to_string(i);
        ASSERT_EQ(testing_support::WaitStatus(pids[i]), 0) << testing_support::ReadText(n + ".err");
        const json daemon = json::parse(testing_support::ReadText(n + ".out"))["daemon"];
        ASSERT_FALSE(daemon.is_null()) << i;
        served_by.push_back(daemon.value("pid", -1L));
    }
    for (long pid : served_by) EXPECT_EQ(pid, served_by[0]);
    EXPECT_EQ(DaemonPid(), served_by[0]);
}

TEST_F(KmctlOnDemand, TheEmbeddedTaStaysWhereItIsAskedFor) {
    EXPECT_EQ(DaemonPid({"--embedded"}), 0);
    setenv("ORVIK_EMBEDDED", "1", 1);
    EXPECT_EQ(DaemonPid(), 0);
    setenv("ORVIK_EMBEDDED", "0", 1);  // "0" asks for nothing
    EXPECT_GT(DaemonPid(), 0);
    // A daemon that serves the directory is used even when embedded is asked.
    EXPECT_GT(DaemonPid({"--embedded"}), 0);
}

TEST_F(KmctlOnDemand, ADaemonStartedOnDemandEndsWithItsStateDirectory) {
    const long pid = DaemonPid();
    ASSERT_GT(pid, 0);
    const std::string moved = F("moved");
    ASSERT_EQ(rename(state_.path().c_str(), moved.c_str()), 0);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {  // it looks every 5 s
        usleep(50 * 1000);
        ended = Ended(pid);
    }
    ASSERT_EQ(rename(moved.c_str(), state_.path().c_str()), 0);
    EXPECT_TRUE(ended);
}

// A listener standing in for systemd's socket: it takes connections and
// closes them, so a client that used it fails saying the daemon went away.
TEST_F(KmctlOnDemand, TheSystemdUserSocketComesBeforeADaemonOfItsOwn) {
    TempDir home;
    const std::string runtime = home.path() + "/run", state_home = home.path() + "/state";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime + "/orvik-keymaster").c_str(), 0700), 0);
    const std::string path = runtime + "/orvik-keymaster/kmctl.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    std::thread closer([fd] {
        const int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
    });
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    CliResult r = testing_support::RunCli({"info"});
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_STATE_HOME");
    closer.join();
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the daemon closed the connection"), std::string::npos) << r.err;
    EXPECT_NE(access((state_home + "/orvik-keymaster/serve.log").c_str(), F_OK), 0);
}

}  // namespace
