// Starting `kmctl serve --background` for a client, and kmctl's side of it.
#include "daemon_start.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "host_internal.h"

extern char** environ;

namespace okm {
namespace {

std::mutex g_program_mutex;
std::string g_program;

std::string Program() {
    {
        std::lock_guard<std::mutex> lock(g_program_mutex);
        if (!g_program.empty()) return g_program;
    }
    const std::string env = gfhost::Environment("ORVIK_KMCTL");
    if (!env.empty()) return env;
#ifdef OKM_KMCTL_PATH
    return OKM_KMCTL_PATH;
#else
    return "";
#endif
}

// The last non-empty line of the log, to say why a start failed.
std::string LastLogLine(const std::string& log) {
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st;
    std::string tail;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t start = st.st_size > 4096 ? st.st_size - 4096 : 0;
        char buf[4096];
        const ssize_t n = pread(fd, buf, sizeof(buf), start);
        if (n > 0) tail.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    const size_t cut = tail.rfind('\n');
    return cut == std::string::npos ? tail : tail.substr(cut + 1);
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CloseFrom(int lowest) {
    if (close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
    rlimit files{};
    const long top = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(files.rlim_cur)
                         : 65536;
    for (long fd = lowest; fd < top; ++fd) close(static_cast<int>(fd));
}

}  // namespace

bool EmbeddedByEnvironment() {
    const std::string env = gfhost::Environment("ORVIK_EMBEDDED");
    return !env.empty() && env != "0";
}

void SetDaemonProgram(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_program_mutex);
    g_program = path;
}

bool StartDaemon(const std::string& state_dir, const std::string& gvb_file, std::string* error) {
    const std::string program = Program();
    const std::string log = state_dir + "/" + kDaemonLogName;
    const std::string instead =
        ", or set ORVIK_EMBEDDED=1 to run the TA in this process";
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        *error = "no daemon serves " + state_dir + " and none can be started: kmctl is not at " +
                 (program.empty() ? std::string("a known place") : program) +
                 "; set ORVIK_KMCTL to its path, start one with kmctl serve" + instead;
        return false;
    }
    std::vector<std::string> args = {program, "--state", state_dir};
    if (!gvb_file.empty()) args.insert(args.end(), {"--gvb", gvb_file});
    args.insert(args.end(), {"serve", "--background"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The caller's signal mask and ignored signals are its own business;
    // the daemon starts with neither.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = "no daemon serves " + state_dir + " and " + program + " could not be started (" +
                 strerror(rc) + ")" + instead;
        return false;
    }
    // The program answers within its own bound; this one only guards
    // against a program that is not kmctl.
    const int64_t deadline = NowMs() + (kStartWaitSeconds + 5) * 1000;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            status = 0;  // reaped elsewhere (SIGCHLD ignored): the holder record will tell
            break;
        }
        if (NowMs() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        usleep(10 * 1000);
    }
    if (status == 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return true;
    const std::string last = LastLogLine(log);
    *error = "no daemon serves " + state_dir + " and the one started could not run" +
             (last.empty() ? std::string() : ": " + last) + " (its log: " + log + ")";
    return false;
}

int DetachForServe() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "kmctl serve: pipe: %s\n", strerror(errno));
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "kmctl serve: fork: %s\n", strerror(errno));
        return 1;
    }
    if (child > 0) {
        close(ready[1]);
        // The child writes its "listening" line, or ends, within this.
        const int64_t deadline = NowMs() + kStartWaitSeconds * 1000;
        std::string got;
        for (;;) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) break;
            struct pollfd p = {ready[0], POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char buf[512];
            const ssize_t r = read(ready[0], buf, sizeof(buf));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
            if (got.find('\n') != std::string::npos) break;
        }
        close(ready[0]);
        const bool listening = got.find("\"listening\"") != std::string::npos;
        if (!listening) {
            fprintf(stderr, "kmctl serve: the daemon did not start; its log says why\n");
            return 1;
        }
        fprintf(stderr, "kmctl serve: started in the background (pid %ld)\n",
                static_cast<long>(child));
        return 0;
    }
    close(ready[0]);
    setsid();
    if (chdir("/") != 0) {
        // Only so as not to hold the caller's directory busy.
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        if (null_fd != STDIN_FILENO) close(null_fd);
    }
    dup2(ready[1], STDOUT_FILENO);
    CloseFrom(3);
    // Not a socket-activated start, whatever the caller was.
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    return -1;
}

bool OpenDaemonLog(const std::string& state_dir, std::string* error) {
    const std::string path = state_dir + "/" + kDaemonLogName;
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open the daemon's log " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !gfhost::internal::StateFileAcceptable(st, path, error)) {
        if (error->empty()) *error = "cannot examine " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (st.st_size > kLogLimitBytes && ftruncate(fd, 0) != 0) {
        // A log that cannot be emptied keeps growing; serving matters more.
    }
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
}

void StopWhenStateDirGoes(const std::string& state_dir) {
    struct stat started;
    if (stat(state_dir.c_str(), &started) != 0) return;
    std::thread([state_dir, started] {
        for (;;) {
            sleep(kStateDirCheckSeconds);
            struct stat now;
            if (stat(state_dir.c_str(), &now) != 0 || now.st_dev != started.st_dev ||
                now.st_ino != started.st_ino) {
                kill(getpid(), SIGTERM);
                return;
            }
        }
    }).detach();
}

}  // namespace okm
