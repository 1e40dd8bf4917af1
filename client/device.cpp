// Opening devices: daemon sockets, and the process's one embedded TA.
#include "device.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "daemon_start.h"
#include "default_socket.h"
#include "host_platform.h"
#include "instance_lock.h"

namespace okm {
namespace {

// How long an open waits for another process that runs the TA on the same
// state directory without serving it.
constexpr int kInstanceWaitMs = 5000;
constexpr int kInstancePollMs = 50;

// The TA in this process and the instance lock it runs under; the TA goes
// first, the lock after it. A child made by fork() holds a copy of the TA
// but not the lock: its frames fail, naming the fork, so two processes
// never run one state directory's TA.
class EmbeddedTransport : public Transport {
  public:
    EmbeddedTransport(std::unique_ptr<gfhost::InstanceLock> lock, std::string dir)
        : lock_(std::move(lock)), dir_(std::move(dir)), owner_(getpid()) {}
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                    uint32_t capacity, Span* response) override {
        if (getpid() != owner_) {
            *response = Span{};
            error_ = ForkedMessage("the TA of " + dir_);
            return kResultTransportFailed;
        }
        return local_.Deliver(command, caller, parts, count, capacity, response);
    }
    std::string TakeHostError() override { return local_.TakeHostError(); }

  private:
    std::unique_ptr<gfhost::InstanceLock> lock_;
    LocalTransport local_;
    const std::string dir_;
    const pid_t owner_;
};

// The embedded TA while any transport to it lives. Recursive: the last
// transport's release runs the deleter below, which takes the lock, and
// that release may happen while an opener holds it.
std::recursive_mutex g_embedded_mutex;
std::weak_ptr<Transport> g_embedded;
std::string g_embedded_dir;  // the directory in use, resolved
std::string g_embedded_gvb;

std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr) return buf;
    // Not there yet: absolute all the same, for a daemon that runs in /.
    if (path.empty() || path[0] == '/' || getcwd(buf, sizeof(buf)) == nullptr) return path;
    return std::string(buf) + "/" + path;
}

// The directory an open names, the default one when it names none.
std::string RequestedDir(const DeviceOptions& options) {
    return options.state_dir.empty() ? gfhost::DefaultStateDir() : options.state_dir;
}

bool SameEmbedded(const DeviceOptions& options) {
    return options.gvb_file == g_embedded_gvb && Resolved(RequestedDir(options)) == g_embedded_dir;
}

std::shared_ptr<Transport> Connect(const std::string& path, std::string* error) {
    auto socket = std::make_shared<SocketTransport>();
    if (!socket->Connect(path)) {
        *error = socket->error();
        return nullptr;
    }
    return socket;
}

std::shared_ptr<Transport> StartEmbedded(const DeviceOptions& options,
                                         std::unique_ptr<gfhost::InstanceLock> lock,
                                         const std::string& dir) {
    // Destroying the TA and creating the next one never overlap.
    std::shared_ptr<Transport> transport(new EmbeddedTransport(std::move(lock), Resolved(dir)),
                                         [](Transport* t) {
        std::lock_guard<std::recursive_mutex> release(g_embedded_mutex);
        delete t;
    });
    g_embedded = transport;
    g_embedded_dir = Resolved(dir);
    g_embedded_gvb = options.gvb_file;
    return transport;
}

bool WantsEmbedded(const DeviceOptions& options) {
    return options.embedded || EmbeddedByEnvironment();
}

// Connects to the daemon at `path` for `route`.
std::shared_ptr<Transport> ConnectRoute(const std::string& path, DeviceRoute* route,
                                        std::string* error) {
    std::shared_ptr<Transport> socket = Connect(path, error);
    if (socket) {
        route->served = true;
        route->socket = path;
    }
    return socket;
}

// The systemd user socket (contrib/systemd), which serves the default state
// directory: when it is there, systemd starts the daemon on the first
// connection, so it comes before a daemon of our own.
std::shared_ptr<Transport> SystemdSocket(const std::string& dir, DeviceRoute* route) {
    const std::string runtime = gfhost::Environment("XDG_RUNTIME_DIR");
    const std::string default_dir = gfhost::DefaultStateDir();
    if (runtime[0] != '/' || default_dir.empty() ||
        Resolved(dir) != Resolved(default_dir)) {
        return nullptr;
    }
    const std::string path = runtime + "/orvik-keymaster/kmctl.sock";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    std::string ignored;
    return ConnectRoute(path, route, &ignored);
}

std::shared_ptr<Transport> OpenStateDir(const DeviceOptions& options, std::string* error,
                                        DeviceRoute* route) {
    std::lock_guard<std::recursive_mutex> lock(g_embedded_mutex);
    if (std::shared_ptr<Transport> open = g_embedded.lock()) {
        if (SameEmbedded(options)) return open;
        // The settings belong to the running TA; only a daemon serving the
        // other directory can be used.
        const std::string other = RequestedDir(options);
        std::string socket = other.empty() ? "" : gfhost::FindServingDaemon(other);
        if (socket.empty() && !other.empty() && !WantsEmbedded(options) &&
            StartDaemon(Resolved(other), Resolved(options.gvb_file), error)) {
            route->started = true;
            socket = gfhost::FindServingDaemon(other);
        }
        if (!socket.empty()) return ConnectRoute(socket, route, error);
        if (!error->empty()) return nullptr;  // the start failed, saying why
        *error = "this process already runs an embedded TA for " + g_embedded_dir +
                 " (one per process): close that device first, or serve the other state "
                 "directory with `kmctl serve`";
        return nullptr;
    }
    gfhost::Settings settings;
    settings.state_dir = options.state_dir;
    settings.gvb_file = options.gvb_file;
    if (!gfhost::Configure(settings, error)) return nullptr;
    const std::string dir = gfhost::StateDir();
    bool may_start = !WantsEmbedded(options);
    std::string start_error;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInstanceWaitMs);
    for (;;) {
        gfhost::InstanceHolder holder;
        if (gfhost::FindInstanceHolder(dir, &holder)) {
            // A daemon whose record names no socket (a read-only directory,
            // or no record at all) may still listen at the default place.
            std::string path = holder.socket, ignored;
            if (path.empty() &&
                (holder.role.empty() ||
                 holder.role == gfhost::InstanceRoleName(gfhost::InstanceRole::kServe))) {
                DefaultSocketPath(dir, /*create=*/false, &path, &ignored);
            }
            if (!path.empty()) {
                if (std::shared_ptr<Transport> socket = ConnectRoute(path, route, error)) {
                    return socket;
                }
            }
            *error = gfhost::HeldMessage(dir, holder);
        } else if (!start_error.empty()) {
            // The daemon started for this open is not there, and no other.
            *error = start_error;
            return nullptr;
        } else if (may_start) {
            may_start = false;
            if (std::shared_ptr<Transport> systemd = SystemdSocket(dir, route)) return systemd;
            if (StartDaemon(Resolved(dir), Resolved(options.gvb_file), &start_error)) {
                start_error.clear();
                route->started = true;
            }
            // Either way the holder record now says who serves, if anyone:
            // this daemon or one another client started first.
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInstanceWaitMs);
            continue;
        } else {
            bool busy = false;
            std::unique_ptr<gfhost::InstanceLock> instance = gfhost::InstanceLock::Acquire(
                dir, options.role, 0, error, &busy);
            if (instance) return StartEmbedded(options, std::move(instance), dir);
            if (!busy) return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        usleep(kInstancePollMs * 1000);
    }
}

}  // namespace

bool DefaultSocket(std::string* path, std::string* error) {
    *path = gfhost::Environment("KMCTL_SOCKET");
    if (!path->empty()) return true;
    const std::string dir = gfhost::DefaultStateDir();
    if (dir.empty()) {
        *error = "no daemon socket given and no default state directory: pass the socket's "
                 "path or set KMCTL_SOCKET";
        return false;
    }
    *path = gfhost::FindServingDaemon(dir);
    if (!path->empty()) return true;
    return DefaultSocketPath(dir, /*create=*/false, path, error);
}

std::shared_ptr<Transport> OpenDevice(const DeviceOptions& options, std::string* error,
                                      DeviceRoute* route) {
    DeviceRoute ignored;
    if (route == nullptr) route = &ignored;
    *route = DeviceRoute();
    if (options.socket.empty()) return OpenStateDir(options, error, route);
    return ConnectRoute(options.socket, route, error);
}

}  // namespace okm
