// One device per state directory, through the kmctl binary: one TA instance
// at a time holds a state directory, commands without --connect reach the
// daemon that serves it, and a second instance is refused with its holder
// named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "io_util.h"
#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::ReadText;
using testing_support::SpawnKmctl;
using testing_support::TempDir;
using testing_support::WaitStatus;

bool Connectable(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    bool ok = gfhost::UnixSocketAddress(path, &addr) &&
              connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Runs kmctl with a bound on its run time (a hang is a failure, not a stuck
// test): killed after 60 s, which the status -1 then shows.
CliResult RunBounded(const std::vector<std::string>& args) {
    TempDir io;
    CliResult r;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> argv_s = {testing_support::KmctlPath()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        int out = open((io.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((io.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(121);
    }
    int status = 0;
    for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(io.path() + "/out");
    r.err = ReadText(io.path() + "/err");
    return r;
}

// The uid of `nobody` when these tests run as root (and can act as another
// user), else 0.
uid_t NobodyIfRoot() {
    if (geteuid() != 0) return 0;
    const passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 0;
}
std::vector<std::string> AsNobody(uid_t nobody) {
    const std::string id = std::to_string(nobody);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Runs a program to its end; its exit status, -1 when a signal ended it.
int RunProgram(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(121);
    }
    return WaitStatus(pid);
}

class KmctlDevice : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t pid : pids_) {
            if (pid <= 0) continue;  // a failed fork: -1 to kill() is every process
            kill(pid, SIGKILL);
            WaitStatus(pid);
        }
    }

    std::string F(const std::string& name) const { return dir_.path() + "/" + name; }

    // Starts `kmctl serve` on the state directory and waits until it has
    // recorded its socket there; the pid, -1 when it did not come up.
    pid_t Serve(const std::string& socket_name, const std::vector<std::string>& extra = {}) {
        const std::string sock = F(socket_name);
        std::vector<std::string> args = {"--state", state_.path(), "serve", "--socket", sock};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = SpawnKmctl(args, "", F(socket_name + ".out"), F(socket_name + ".err"));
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
    // Stops a daemon with SIGTERM; its exit status, -1 for the pid of one
    // that did not come up (never passed to kill(): -1 is every process).
    int Stop(pid_t pid) {
        if (pid <= 0) return -1;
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
        {{"--state", state_.path(), "demo"}, "kmctl demo: "},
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

// --authenticate asks the daemon that serves the state directory for its
// tokens, found as every other command finds it, without --connect.
TEST_F(KmctlDevice, AuthenticateUsesTheServingDaemonsGatekeeper) {
    pid_t daemon = Serve("km.sock", {"--simulate-gatekeeper"});
    ASSERT_GT(daemon, 0);
    Ok({"generate", "-a", "ec", "--user-secure-id", "4242", "-o", F("bound.blob")});
    Ok({"sign", "-k", F("bound.blob"), "-i", "/dev/null", "--authenticate", "-o", F("sig")});
    Ok({"verify", "-k", F("bound.blob"), "-i", "/dev/null", "-s", F("sig"), "--authenticate"});
    ASSERT_EQ(Stop(daemon), 0);
    // With no daemon, nothing can mint: a usage error that says how to get one.
    CliResult alone = Cli({"sign", "-k", F("bound.blob"), "-i", "/dev/null", "--authenticate"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("kmctl serve --simulate-gatekeeper"), std::string::npos)
        << alone.err;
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

// What another local user planted: a state directory of theirs, with a
// device secret they chose. Nothing is made under it.
TEST_F(KmctlDevice, AStateDirectoryPlantedByAnotherUserIsRefused) {
    const uid_t nobody = NobodyIfRoot();
    if (nobody == 0) GTEST_SKIP() << "needs root to act as another user";
    // A shared sticky directory like /tmp, where the other user came first.
    const std::string shared = F("tmp");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string planted = shared + "/orvik-state";
    std::vector<std::string> plant = AsNobody(nobody);
    plant.insert(plant.end(), {"sh", "-c", "umask 077 && mkdir " + planted +
                                               " && head -c 32 /dev/zero > " + planted +
                                               "/device_secret"});
    ASSERT_EQ(RunProgram(plant), 0);
    struct stat st;
    ASSERT_EQ(stat((planted + "/device_secret").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, nobody);

    CliResult r = RunBounded({"--state", planted, "generate", "-a", "ec", "-o", F("k.blob")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(planted + " belongs to uid " + std::to_string(nobody)), std::string::npos)
        << r.err;
    EXPECT_NE(stat(F("k.blob").c_str(), &st), 0);
}

// State files that are not what they must be are refused at once, with the
// path and the fix; none of them is waited on, followed or replaced.
TEST_F(KmctlDevice, StateFilesThatAreNotPrivateRegularFilesAreRefusedAtOnce) {
    const std::string secret = state_.path() + "/device_secret";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* message;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(secret.c_str(), 0600), 0); }, "is a FIFO"},
        {"a symbolic link",
         [&] {
             testing_support::WriteFileBytes(F("elsewhere"), std::vector<uint8_t>(32, 7));
             ASSERT_EQ(symlink(F("elsewhere").c_str(), secret.c_str()), 0);
         },
         "is a symbolic link"},
        {"readable by others",
         [&] {
             testing_support::WriteFileBytes(secret, std::vector<uint8_t>(32, 7));
             ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
         },
         "chmod 600 " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(secret.c_str());
        c.plant();
        CliResult r = RunBounded({"--state", state_.path(), "generate", "-a", "ec", "-o", F("k.blob")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(secret), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A link planted under the temporary name would have received the new
// device secret: it is removed, and the secret goes to a file of its own.
TEST_F(KmctlDevice, AHardLinkedTemporaryFileNeverReceivesTheDeviceSecret) {
    const std::vector<uint8_t> victim_bytes(32, 0x5A);
    testing_support::WriteFileBytes(F("victim"), victim_bytes);
    ASSERT_EQ(link(F("victim").c_str(), (state_.path() + "/device_secret.tmp").c_str()), 0);
    Ok({"generate", "-a", "ec", "-o", F("k.blob")});
    EXPECT_EQ(testing_support::ReadFileBytes(F("victim")), victim_bytes);
    struct stat st;
    ASSERT_EQ(stat((state_.path() + "/device_secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Ok({"sign", "-k", F("k.blob"), "-i", "/dev/null"});
}

// An umask of 0777 used to leave a new state directory 0000.
TEST_F(KmctlDevice, NewStateDirectoriesGetTheirModeWhateverTheUmask) {
    const std::string fresh = F("new/state");
    const mode_t old = umask(0777);
    CliResult made = RunBounded({"--state", fresh, "generate", "-a", "ec", "-o", F("k.blob")});
    CliResult used = RunBounded({"--state", fresh, "sign", "-k", F("k.blob"), "-i", "/dev/null"});
    umask(old);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(used.status, 0) << used.err;
    for (const auto& [path, mode] : {std::pair<std::string, unsigned>{F("new"), 0700},
                                     {fresh, 0700},
                                     {fresh + "/device_secret", 0600},
                                     {fresh + "/lock", 0600}}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
}

// A read-only state directory serves key use; a command that must write it
// says so.
TEST_F(KmctlDevice, AReadOnlyStateDirectoryServesKeyUse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
    Ok({"generate", "-a", "ec", "-o", F("k.blob")});
    const std::string ro = F("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    if (mount(state_.path().c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here: " << strerror(errno);
    }
    if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        umount(ro.c_str());
        GTEST_SKIP() << "read-only remounts are not allowed here: " << strerror(errno);
    }
    CliResult sign = RunBounded({"--state", ro, "sign", "-k", F("k.blob"), "-i", "/dev/null"});
    CliResult del = RunBounded({"--state", ro, "delete-all", "--yes"});
    umount(ro.c_str());
    EXPECT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(del.status, 1);
    EXPECT_NE(del.err.find("the state directory " + ro + " is not writable"), std::string::npos)
        << del.err;
    Ok({"sign", "-k", F("k.blob"), "-i", "/dev/null"});  // the counter did not move
}

// A daemon holds the device secret: its memory must not reach a core file
// or a debugger of the same user.
TEST_F(KmctlDevice, TheDaemonIsNotDumpable) {
    const uid_t nobody = NobodyIfRoot();
    pid_t daemon = -1;
    const std::string sock = F("km.sock");
    if (nobody != 0) {
        // As another user, so that /proc shows what that user would see:
        // the files of an undumpable process belong to root.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(state_.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(dir_.path().c_str(), nobody, nobody), 0);
        std::vector<std::string> args = AsNobody(nobody);
        args.insert(args.end(), {testing_support::KmctlPath(), "--state", state_.path(), "serve",
                                 "--socket", sock});
        daemon = fork();
        if (daemon == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(121);
        }
        pids_.push_back(daemon);
        for (int i = 0; i < 3000 && !Connectable(sock); ++i) usleep(10000);
    } else {
        daemon = Serve("km.sock");
    }
    ASSERT_TRUE(Connectable(sock));
    const std::string proc = "/proc/" + std::to_string(daemon);
    if (nobody != 0) {
        EXPECT_NE(ReadText(proc + "/status").find("Uid:\t" + std::to_string(nobody)),
                  std::string::npos);
        struct stat st;
        ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the daemon's /proc files belong to its user: dumpable";
    } else {
        EXPECT_LT(open((proc + "/environ").c_str(), O_RDONLY), 0)
            << "a process of the same user reads the daemon's memory";
    }
}

// A boot is the life of one TA instance: a daemon keeps one, so a key
// allowed one use per boot signs once through it; without a daemon every
// command is a boot, which generate warns about.
TEST_F(KmctlDevice, PerBootLimitsHoldInTheDaemonAndGenerateWarnsWithoutOne) {
    CliResult alone = Ok({"generate", "-a", "ec", "--max-uses-per-boot", "1", "-o", F("k.blob")});
    EXPECT_NE(alone.err.find("kmctl generate: warning: --max-uses-per-boot"), std::string::npos)
        << alone.err;
    EXPECT_NE(alone.err.find("kmctl serve"), std::string::npos) << alone.err;

    pid_t daemon = Serve("km.sock");
    ASSERT_GT(daemon, 0);
    CliResult served =
        Ok({"generate", "-a", "ec", "--min-seconds-between-ops", "3600", "-o", F("r.blob")});
    EXPECT_EQ(served.err.find("warning"), std::string::npos) << served.err;
    for (const char* blob : {"k.blob", "r.blob"}) {
        SCOPED_TRACE(blob);
        Ok({"sign", "-k", F(blob), "-i", "/dev/null"});
        CliResult again = Cli({"sign", "-k", F(blob), "-i", "/dev/null"});
        EXPECT_EQ(again.status, 1);
        EXPECT_TRUE(again.err.find("KM_ERROR_KEY_MAX_OPS_EXCEEDED") != std::string::npos ||
                    again.err.find("KM_ERROR_KEY_RATE_LIMIT_EXCEEDED") != std::string::npos)
            << again.err;
    }
    ASSERT_EQ(Stop(daemon), 0);
    daemon = Serve("km.sock");  // a new boot
    ASSERT_GT(daemon, 0);
    Ok({"sign", "-k", F("k.blob"), "-i", "/dev/null"});
}

}  // namespace
