// Opening devices: daemon sockets, and the process's one embedded TA.
#include "device.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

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
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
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

std::shared_ptr<Transport> OpenStateDir(const DeviceOptions& options, std::string* error,
                                        bool* served, std::string* used_socket) {
    std::lock_guard<std::recursive_mutex> lock(g_embedded_mutex);
    if (std::shared_ptr<Transport> open = g_embedded.lock()) {
        if (SameEmbedded(options)) return open;
        // The settings belong to the running TA; only a daemon serving the
        // other directory can be used.
        const std::string other = RequestedDir(options);
        const std::string socket = other.empty() ? "" : gfhost::FindServingDaemon(other);
        if (!socket.empty()) {
            *served = true;
            *used_socket = socket;
            return Connect(socket, error);
        }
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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kInstanceWaitMs);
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
                if (std::shared_ptr<Transport> socket = Connect(path, error)) {
                    *served = true;
                    *used_socket = path;
                    return socket;
                }
            }
            *error = gfhost::HeldMessage(dir, holder);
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
    const char* env = secure_getenv("KMCTL_SOCKET");
    if (env != nullptr && env[0] != '\0') {
        *path = env;
        return true;
    }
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
                                      bool* served, std::string* socket) {
    bool ignored = false;
    std::string unused;
    if (served == nullptr) served = &ignored;
    if (socket == nullptr) socket = &unused;
    *served = !options.socket.empty();
    *socket = options.socket;
    if (options.socket.empty()) return OpenStateDir(options, error, served, socket);
    return Connect(options.socket, error);
}

}  // namespace okm
