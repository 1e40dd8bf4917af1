// The socket daemon: accept loop, one thread per client, signal shutdown.
#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <keymaster/android_keymaster_messages.h>

#include "gatekeeper.h"
#include "instance_lock.h"
#include "transport.h"

namespace kmctl {
namespace {

using keymaster::ABORT_OPERATION;
using keymaster::BEGIN_OPERATION;
using keymaster::FINISH_OPERATION;

constexpr size_t kMaxClients = 64;

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 's';
    ssize_t ignored = write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

bool IsHostControl(uint32_t command) {
    return command == gfhost::kCmdRestart || command == gfhost::kCmdAdvanceClock ||
           command == gfhost::kCmdReadClock;
}

// Reads an n-byte request body. The buffer grows only as bytes arrive (to at
// most twice what has arrived plus one chunk), so a declared length that is
// never sent costs no memory. A request may carry key material: each buffer
// given up on the way, and the body on failure, is wiped first.
bool ReadBody(int fd, uint32_t n, std::vector<uint8_t>* body) {
    constexpr size_t kChunk = 1 << 20;
    for (size_t have = 0; have < n;) {
        const size_t size = std::min<size_t>(n, std::max(2 * have, have + kChunk));
        std::vector<uint8_t> grown;
        bool ok = true;
        try {
            grown.resize(size);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (ok) {
            std::copy(body->begin(), body->end(), grown.begin());
            OPENSSL_cleanse(body->data(), body->size());
            body->swap(grown);
            ok = ReadFull(fd, body->data() + have, size - have) == static_cast<long>(size - have);
        }
        if (!ok) {
            OPENSSL_cleanse(body->data(), body->size());
            body->clear();
            return false;
        }
        have = size;
    }
    return true;
}

struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

class Daemon {
  public:
    explicit Daemon(const DaemonOptions& options) : options_(options), gatekeeper_(&local_) {}

    void Serve(Connection* conn);

  private:
    gfhost::InvokeResult Dispatch(uint32_t command, uint32_t caller,
                                  const std::vector<uint8_t>& request, uint32_t capacity);
    void Track(uint32_t command, const std::vector<uint8_t>& request,
               const gfhost::InvokeResult& result, std::set<uint64_t>* handles);
    void AbortAll(const std::set<uint64_t>& handles);

    DaemonOptions options_;
    LocalTransport local_;
    GatekeeperSim gatekeeper_;
};

gfhost::InvokeResult Daemon::Dispatch(uint32_t command, uint32_t caller,
                                      const std::vector<uint8_t>& request, uint32_t capacity) {
    gfhost::InvokeResult refused;
    refused.result = kResultRefused;
    const bool other_caller = caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld);
    if (caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa)) return refused;
    if ((other_caller || IsHostControl(command)) && !options_.test_controls) return refused;
    if (command == kCmdMintAuthToken) {
        if (!options_.simulate_gatekeeper || request.size() != 20) return refused;
        gfhost::InvokeResult r;
        std::string error;
        if (!gatekeeper_.Mint(GetU64(request.data()), GetU64(request.data() + 8),
                              GetU32(request.data() + 16), &r.response, &error)) {
            fprintf(stderr, "kmctl serve: gatekeeper: %s\n", error.c_str());
            r.result = 1;
        }
        return r;
    }
    return local_.Invoke(command, static_cast<gfhost::Caller>(caller), request, capacity);
}

// Remembers the operations this client has running, so that they can be
// aborted when it goes away. Handles are random 64-bit values, so one
// client's set never names another client's operation in practice.
void Daemon::Track(uint32_t command, const std::vector<uint8_t>& request,
                   const gfhost::InvokeResult& result, std::set<uint64_t>* handles) {
    if (result.result != 0) return;
    const uint8_t* p = result.response.data();
    if (command == BEGIN_OPERATION) {
        keymaster::BeginOperationResponse response;
        if (response.Deserialize(&p, p + result.response.size()) &&
            response.error == KM_ERROR_OK) {
            handles->insert(response.op_handle);
        }
    } else if ((command == FINISH_OPERATION || command == ABORT_OPERATION) &&
               request.size() >= 8) {
        // Both requests start with the u64 handle; the operation is gone
        // whatever the outcome.
        handles->erase(GetU64(request.data()));
    } else if (command == gfhost::kCmdRestart) {
        handles->clear();
    }
}

void Daemon::AbortAll(const std::set<uint64_t>& handles) {
    for (uint64_t handle : handles) {
        keymaster::AbortOperationRequest request;
        request.op_handle = handle;
        std::vector<uint8_t> bytes(request.SerializedSize());
        request.Serialize(bytes.data(), bytes.data() + bytes.size());
        local_.Invoke(ABORT_OPERATION, gfhost::Caller::kNormalWorld, bytes, 64);
    }
}

void Daemon::Serve(Connection* conn) {
    std::set<uint64_t> handles;
    for (;;) {
        uint8_t header[16];
        if (ReadFull(conn->fd, header, sizeof(header)) != static_cast<long>(sizeof(header))) break;
        const uint32_t command = GetU32(header);
        const uint32_t caller = GetU32(header + 4);
        const uint32_t capacity = GetU32(header + 8);
        const uint32_t n = GetU32(header + 12);
        if (n > gfhost::kMaxFrameBytes || capacity > gfhost::kMaxFrameBytes) {
            fprintf(stderr, "kmctl serve: closing a client that sent an oversized frame\n");
            break;
        }
        std::vector<uint8_t> request;
        if (!ReadBody(conn->fd, n, &request)) break;
        gfhost::InvokeResult result = Dispatch(command, caller, request, capacity);
        Track(command, request, result, &handles);
        OPENSSL_cleanse(request.data(), request.size());
        if (!WriteResponseFrame(conn->fd, result.result, &result.response)) break;
    }
    AbortAll(handles);
    shutdown(conn->fd, SHUT_RDWR);
    conn->done = true;
}

// Binds the listening socket, mode 0600. -1 with a message on failure.
int Listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "kmctl serve: bad socket path '%s'\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "kmctl serve: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            fprintf(stderr, "kmctl serve: a daemon already serves %s\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("kmctl serve: socket");
        return -1;
    }
    // The socket file must never exist with wider permissions.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        fprintf(stderr, "kmctl serve: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void Reap(std::list<std::unique_ptr<Connection>>* conns, bool all) {
    for (auto it = conns->begin(); it != conns->end();) {
        Connection* c = it->get();
        if (all) shutdown(c->fd, SHUT_RDWR);
        if (all || c->done) {
            c->thread.join();
            close(c->fd);
            it = conns->erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

int RunDaemon(const DaemonOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("kmctl serve: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // One TA instance per state directory, held until the TA is destroyed.
    std::string lock_error;
    auto instance = gfhost::InstanceLock::Acquire(gfhost::StateDir(), gfhost::InstanceRole::kServe,
                                                  0, &lock_error);
    if (!instance) {
        fprintf(stderr, "kmctl serve: %s\n", lock_error.c_str());
        return 1;
    }
    const int listen_fd = Listen(options.socket_path);
    if (listen_fd < 0) return 1;
    if (!instance->RecordSocket(options.socket_path, &lock_error)) {
        fprintf(stderr, "kmctl serve: %s; commands find this daemon only with --connect\n",
                lock_error.c_str());
    }
    int status = 0;
    {
        Daemon daemon(options);
        std::list<std::unique_ptr<Connection>> conns;
        fprintf(stderr, "kmctl serve: listening on %s%s%s\n", options.socket_path.c_str(),
                options.test_controls ? " (test controls on)" : "",
                options.simulate_gatekeeper ? " (simulated Gatekeeper on)" : "");
        if (options.json) {
            nlohmann::json ready = {{"ok", true},
                                    {"command", "serve"},
                                    {"listening", options.socket_path},
                                    {"test_controls", options.test_controls},
                                    {"simulate_gatekeeper", options.simulate_gatekeeper}};
            printf("%s\n", ready.dump().c_str());
            fflush(stdout);
        }
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
            int rc = poll(fds, 2, 1000);
            Reap(&conns, false);
            if (rc < 0 && errno != EINTR) {
                perror("kmctl serve: poll");
                status = 1;
                break;
            }
            if (rc > 0 && fds[1].revents != 0) break;
            if (rc <= 0 || (fds[0].revents & POLLIN) == 0) continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (conns.size() >= kMaxClients) {
                close(fd);
                continue;
            }
            conns.push_back(std::make_unique<Connection>());
            Connection* c = conns.back().get();
            c->fd = fd;
            c->thread = std::thread([&daemon, c] { daemon.Serve(c); });
        }
        close(listen_fd);
        unlink(options.socket_path.c_str());
        Reap(&conns, true);
    }
    fprintf(stderr, "kmctl serve: stopped\n");
    if (options.json) {
        printf("%s\n", nlohmann::json({{"ok", status == 0}, {"command", "serve"}, {"stopped", true}}).dump().c_str());
    }
    return status;
}

}  // namespace kmctl
