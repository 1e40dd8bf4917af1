// What another local user must not be able to do to someone's state
// directory, through the kmctl binary: swap it through a parent they can
// write, take its instance lock, or steer a set-user-id kmctl through the
// environment; and a user whose umask is 0777 still gets a working one.
// The other user is `nobody`, run as a child when the tests run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::KmctlPath;
using testing_support::TempDir;

constexpr uid_t kNobody = 65534;

// The other user runs kmctl through setpriv and sh, natively only.
std::string NoStranger() {
    if (getenv("KM_TEST_EMULATOR") != nullptr) return "runs kmctl natively only";
    return testing_support::NoStranger();
}

// Starts a program with standard input from /dev/null, output and errors
// into files in `dir`.
pid_t SpawnProgram(std::vector<std::string> args, const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open((dir + "/prog.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((dir + "/prog.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    return pid;
}

CliResult RunProgram(const std::vector<std::string>& args, const std::string& dir) {
    CliResult r;
    r.status = testing_support::WaitStatus(SpawnProgram(args, dir));
    r.out = testing_support::ReadText(dir + "/prog.out");
    r.err = testing_support::ReadText(dir + "/prog.err");
    return r;
}

// Runs `command` in sh as nobody (uid and gid 65534, no other groups).
CliResult ShAsNobody(const std::string& command, const std::string& dir) {
    return RunProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh",
         "-c", command},
        dir);
}

// Every parent of the state directory must be the user's or root's and
// closed to writes by others, except a sticky directory of root's such as
// /tmp: whoever can write a parent can put a directory of their own in the
// state directory's place.
TEST(KmctlOtherUsers, StateDirectoryParentsAreCheckedAsSshDoes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to nobody";
    struct Case {
        uid_t owner;
        mode_t mode;
        bool refused;
        const char* says;
    } const cases[] = {
        {0, 0755, false, ""},
        {0, 01777, false, ""},
        {0, 0775, true, "which group or others may write (mode 0775)"},
        {0, 0777, true, "fix it with chmod go-w"},
        {kNobody, 0755, true, "which belongs to uid 65534, neither you"},
        {kNobody, 01777, true, "which belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        TempDir top;
        const std::string parent = top.path() + "/parent", state = parent + "/a/state";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        CliResult r = testing_support::RunCli(
            {"--state", state, "generate", "-a", "aes", "-o", top.path() + "/k.blob"});
        SCOPED_TRACE("parent uid " + std::to_string(c.owner) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
        if (c.refused) {
            EXPECT_NE(r.err.find(parent + ", which"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

// A state directory others may read (0755) lets them open it, but not the
// file its instance lock is taken on: a lock they hold on the directory
// itself keeps nothing of the owner's from running.
TEST(KmctlOtherUsers, AnotherUserCannotTakeTheInstanceLock) {
    const std::string why = NoStranger();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "needs flock (util-linux)";
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string state = top.path() + "/state", blob = top.path() + "/k.blob";
    ASSERT_EQ(testing_support::RunCli({"--state", state, "generate", "-a", "ec", "-o", blob}).status, 0);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    CliResult lock_file = ShAsNobody("flock -n " + state + "/instance.lock true", top.path());
    EXPECT_NE(lock_file.status, 0) << "nobody opened the lock file";
    // nobody holds an exclusive lock on the directory while the owner signs.
    const pid_t holder = SpawnProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
         "/usr/bin/flock", "-x", state, "/bin/sleep", "30"},
        top.path());
    // Give the holder its lock before the owner's command starts.
    usleep(300 * 1000);
    CliResult sign = testing_support::RunCli(
        {"--state", state, "sign", "-k", blob, "-i", "/etc/hostname", "--hex"});
    // The same on a directory nothing has used yet (no lock file), locked
    // by nobody before the owner's first command.
    const std::string fresh = top.path() + "/fresh";
    ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);
    ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
    const pid_t early = SpawnProgram(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
         "/usr/bin/flock", "-x", fresh, "/bin/sleep", "30"},
        top.path());
    usleep(300 * 1000);
    CliResult first = testing_support::RunCli(
        {"--state", fresh, "generate", "-a", "ec", "-o", top.path() + "/fresh.blob"});
    for (pid_t pid : {holder, early}) {
        kill(pid, SIGKILL);
        testing_support::WaitStatus(pid);
    }
    EXPECT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(first.status, 0) << first.err;
}

// A set-user-id kmctl reads no variable its caller sets: with HOME and
// XDG_STATE_HOME pointing into the caller's directory, nothing is made
// there, and the default state directory is not the caller's choice.
TEST(KmctlOtherUsers, ASetUidKmctlIgnoresTheCallersEnvironment) {
    const std::string why = NoStranger();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string bin = top.path() + "/kmctl-suid", chosen = top.path() + "/chosen";
    ASSERT_EQ(RunProgram({"/bin/cp", KmctlPath(), bin}, top.path()).status, 0);
    ASSERT_EQ(chmod(bin.c_str(), 04755), 0);
    ASSERT_EQ(mkdir(chosen.c_str(), 0777), 0);
    ASSERT_EQ(chmod(chosen.c_str(), 0777), 0);
    CliResult r = ShAsNobody("HOME=" + chosen + " XDG_STATE_HOME=" + chosen + " KMCTL_SOCKET=" +
                                 chosen + "/s " + bin + " generate -a aes -o " + chosen + "/k.blob",
                             top.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no state directory"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat((chosen + "/orvik-keymaster").c_str(), &st), 0) << "made where HOME pointed";
    EXPECT_NE(stat((chosen + "/.local").c_str(), &st), 0) << "made where HOME pointed";
}

// umask 0777 makes every new directory and file mode 0000; kmctl gives its
// own 0700 and 0600 whatever the umask, and a user who is not root can
// then open them.
TEST(KmctlOtherUsers, AStateDirectoryWorksUnderUmask0777) {
    const std::string why = NoStranger();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string home = top.path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    const std::string k = KmctlPath(), state = home + "/a/b/state";
    CliResult r = ShAsNobody("umask 0777 && " + k + " --state " + state +
                                 " generate -a ec -o " + home + "/k.blob >/dev/null && " + k +
                                 " --state " + state + " sign -k " + home +
                                 "/k.blob -i /etc/hostname --hex && stat -c %a " + state + " " +
                                 home + "/k.blob " + state + "/instance.lock",
                             top.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n700\n600\n600\n"), std::string::npos) << r.out;
}

}  // namespace
