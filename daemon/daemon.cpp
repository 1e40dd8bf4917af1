// The socket daemon: an epoll event loop for every connection, one thread
// that owns the TA, and the policies between them.
//
// Hand-over between the threads: a connection is either the event loop's or,
// while `busy`, the TA thread's (it was queued with a job and not yet handed
// back). The event loop never reads, writes or frees a busy connection's
// frame, response or operation set; the TA thread touches nothing else.
// The two queues' mutexes order every hand-over.
#include "daemon.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <keymaster/android_keymaster_messages.h>

#include "default_socket.h"
#include "frame_reader.h"
#include "gatekeeper.h"
#include "instance_lock.h"
#include "batch_frame.h"
#include "client.h"
#include "transport.h"

namespace kmctl {

void AddDaemonOptions(CLI::App* serve, DaemonOptions* options) {
    serve->add_option("--socket", options->socket_path,
                      "socket path (created 0600; default: kmctl.sock in the state directory)");
    serve->add_flag("--test-controls", options->test_controls,
                    "accept other callers and the host control commands");
    serve->add_flag("--simulate-gatekeeper", options->simulate_gatekeeper,
                    "mint auth tokens for --authenticate");
    serve->add_option("--max-inflight-mib", options->max_inflight_mib,
                      "request and response bytes in flight over all connections (MiB)")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
    serve->add_option("--allow-uid", options->allow_uids, "also serve this uid (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve->add_option("--allow-gid", options->allow_gids,
                      "also serve peers of this group (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve->add_option("--read-timeout", options->read_timeout_s,
                      "seconds a started frame may take to arrive")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    serve->add_option("--idle-timeout", options->idle_timeout_s,
                      "seconds a connection without open operations may stay silent")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    serve->add_option("--max-ops-per-client", options->max_ops_per_client,
                      "open operations one connection may hold")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 16));
    serve->add_option("--max-rsa-bits", options->max_rsa_bits,
                      "largest RSA key a client may generate")
        ->capture_default_str()
        ->check(CLI::Range(256, 1 << 16));
}

namespace {

using keymaster::ABORT_OPERATION;
using keymaster::BEGIN_OPERATION;
using keymaster::FINISH_OPERATION;

int g_signal_pipe[2] = {-1, -1};
// The socket file this daemon bound (device and inode), so that the stop
// removes that file and not another daemon's socket made at the same path
// since.
struct stat g_bound_socket {};
// The last stop signal and who sent it, for the stop's log line: a daemon
// stopped by someone else's kill says by whom.
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_sender_pid = 0;
volatile sig_atomic_t g_stop_sender_uid = 0;

void OnSignal(int signal_number, siginfo_t* info, void*) {
    g_stop_signal = signal_number;
    g_stop_sender_pid = info != nullptr ? static_cast<sig_atomic_t>(info->si_pid) : 0;
    g_stop_sender_uid = info != nullptr ? static_cast<sig_atomic_t>(info->si_uid) : 0;
    const char c = 's';
    ssize_t ignored = write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

int64_t NowMs() { return MonotonicNs() / 1000000; }

// Log lines about one connection: a burst of kLogBurst, then one a second;
// the lines left out are counted in the next line that goes out.
class LogLimiter {
  public:
    void Line(uint64_t id, const std::string& text) {
        const int64_t now = NowMs();
        tokens_ = std::min<double>(kLogBurst, tokens_ + (now - last_ms_) / 1000.0);
        last_ms_ = now;
        if (tokens_ < 1) {
            ++dropped_;
            return;
        }
        tokens_ -= 1;
        if (dropped_ > 0) {
            fprintf(stderr, "kmctl serve: client %llu: %s (%llu lines left out before this)\n",
                    static_cast<unsigned long long>(id), text.c_str(),
                    static_cast<unsigned long long>(dropped_));
            dropped_ = 0;
        } else {
            fprintf(stderr, "kmctl serve: client %llu: %s\n", static_cast<unsigned long long>(id),
                    text.c_str());
        }
    }
    // Reports the lines still left out (when the connection ends).
    void Flush(uint64_t id) {
        if (dropped_ == 0) return;
        fprintf(stderr, "kmctl serve: client %llu: %llu log lines left out\n",
                static_cast<unsigned long long>(id), static_cast<unsigned long long>(dropped_));
        dropped_ = 0;
    }

  private:
    double tokens_ = kLogBurst;
    int64_t last_ms_ = NowMs();
    uint64_t dropped_ = 0;
};

bool IsHostControl(uint32_t command) {
    return command == gfhost::kCmdRestart || command == gfhost::kCmdAdvanceClock ||
           command == gfhost::kCmdReadClock;
}

struct Connection {
    explicit Connection(InflightBudget* budget) : reader(budget) {}

    uint64_t id = 0;
    int fd = -1;
    FrameReader reader;
    // Operations this client began and has not finished or aborted, aborted
    // when it goes. Handles are random 64-bit values, so one client's set
    // never names another client's operation in practice.
    std::set<uint64_t> handles;

    // The response frame being written: header and TA response in one
    // buffer, sent as it is: out_inline when it fits (the common small
    // response costs no allocation, and no free on the other thread), else
    // out_heap. out_wipe bytes of it may hold response bytes.
    uint8_t* out = nullptr;
    std::unique_ptr<uint8_t[]> out_heap;
    uint8_t out_inline[8 + 4096] = {};
    size_t out_size = 0;
    size_t out_sent = 0;
    size_t out_wipe = 0;

    LogLimiter log;
    int64_t frame_started_ms = 0;  // when the frame under way began to arrive
    int64_t active_ms = 0;         // when a byte last came or went

    bool busy = false;       // handed to the TA thread
    bool abort_all = false;  // the job: abort `handles` (the connection ended)
    bool failed = false;     // set by the TA thread: the connection must end
    const char* failure = "";
    bool ended = false;
    bool waiting = false;  // in the budget's queue
    // The peer shut its end (epoll said so): read on to the end of input,
    // since no further event will come.
    bool peer_shut = false;
    // The last read found the socket empty (or took less than it asked):
    // no read until epoll reports more. Saves a read per frame that would
    // only fail, after each response and on each EPOLLOUT.
    bool drained = false;
    Connection* next_job = nullptr;
    Connection* next_done = nullptr;
};

// Hands connections to the TA thread, first in first out.
class JobQueue {
  public:
    void Push(Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        c->next_job = nullptr;
        (tail_ != nullptr ? tail_->next_job : head_) = c;
        tail_ = c;
        pending_.store(true, std::memory_order_release);
        cv_.notify_one();
    }
    // Waits for the next job, polling for SpinNs() before it sleeps; nullptr
    // once stopped (queued jobs dropped).
    Connection* Pop() {
        for (const int64_t until = MonotonicNs() + SpinNs();
             !pending_.load(std::memory_order_acquire) && MonotonicNs() < until;) {
        }
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopped_ || head_ != nullptr; });
        if (stopped_) return nullptr;
        Connection* c = head_;
        head_ = c->next_job;
        if (head_ == nullptr) {
            tail_ = nullptr;
            pending_.store(false, std::memory_order_relaxed);
        }
        return c;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        pending_.store(true, std::memory_order_release);
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
    bool stopped_ = false;
    // Whether Pop has something to take (a job, or the stop): read without
    // the lock while polling.
    std::atomic<bool> pending_{false};
};

// Hands connections back to the event loop, waking it through an eventfd
// only when it sleeps: while it polls (SpinNs()) it looks at Pending() on
// every turn, and a write would cost the TA thread a system call.
class DoneQueue {
  public:
    DoneQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DoneQueue() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void Push(Connection* c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c->next_done = nullptr;
            (tail_ != nullptr ? tail_->next_done : head_) = c;
            tail_ = c;
            pending_.store(true);
        }
        // Pairs with Sleeping(): of the two sequentially consistent
        // store-then-load pairs, at least one load sees the other's store,
        // so either this writes or the loop does not sleep.
        if (asleep_.load()) {
            const uint64_t one = 1;
            ssize_t ignored = write(fd_, &one, sizeof(one));
            (void)ignored;
        }
    }
    bool Pending() const { return pending_.load(std::memory_order_acquire); }
    // The event loop is about to sleep in epoll_wait: false (and awake
    // again) when something was handed back meanwhile.
    bool Sleeping() {
        asleep_.store(true);
        if (!pending_.load()) return true;
        asleep_.store(false);
        return false;
    }
    // The event loop woke up; `woken` when the eventfd said so.
    void Awake(bool woken) {
        asleep_.store(false, std::memory_order_relaxed);
        if (woken) {
            uint64_t count;
            ssize_t ignored = read(fd_, &count, sizeof(count));
            (void)ignored;
        }
    }
    // Everything handed back so far, in order.
    Connection* TakeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        Connection* c = head_;
        head_ = tail_ = nullptr;
        pending_.store(false, std::memory_order_relaxed);
        return c;
    }
    // Signals the end of the TA thread.
    void MarkExited() {
        std::lock_guard<std::mutex> lock(mutex_);
        exited_ = true;
        exit_cv_.notify_all();
    }
    bool WaitExited(int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return exit_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return exited_; });
    }

  private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable exit_cv_;
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
    bool exited_ = false;
    std::atomic<bool> pending_{false};  // head_ != nullptr, read without the lock
    std::atomic<bool> asleep_{false};   // the event loop sleeps, or is about to
};

// Writes what the socket takes without waiting; false on a send error.
bool SendSome(Connection* c) {
    while (c->out_sent < c->out_size) {
        const ssize_t n = send(c->fd, c->out + c->out_sent, c->out_size - c->out_sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->out_sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

// Allocates the response frame of `payload` bytes, its header left to fill.
bool AllocateOut(Connection* c, size_t payload) {
    c->out_size = c->out_sent = c->out_wipe = 0;
    if (8 + payload <= sizeof(c->out_inline)) {
        c->out = c->out_inline;
    } else {
        c->out_heap.reset(new (std::nothrow) uint8_t[8 + payload]);
        c->out = c->out_heap.get();
    }
    return c->out != nullptr;
}

// Wipes and lets go of the response frame.
void ReleaseOut(Connection* c) {
    OPENSSL_cleanse(c->out, c->out_wipe);
    c->out_heap.reset();
    c->out = nullptr;
    c->out_size = c->out_sent = c->out_wipe = 0;
}

void FinishOut(Connection* c, int32_t result, uint32_t size, size_t wipe) {
    gfhost::PutU32(c->out, static_cast<uint32_t>(result));
    gfhost::PutU32(c->out + 4, size);
    c->out_size = 8 + size;
    c->out_wipe = std::max(c->out_size, 8 + wipe);
}

// The connection whose work this thread does now: the TA thread's current
// job, or the connection whose request the event loop is decoding. Printed
// lines are about it and go through its rate-limited log. Each thread reads
// only its own pointer, so no thread sees another's connection come and go.
thread_local Connection* t_log_connection = nullptr;
class LogFor {
  public:
    explicit LogFor(Connection* c) { t_log_connection = c; }
    ~LogFor() { t_log_connection = nullptr; }
    LogFor(const LogFor&) = delete;
    LogFor& operator=(const LogFor&) = delete;
};

// The TA's side: runs each connection's job in turn.
class TaWorker {
  public:
    TaWorker(const DaemonOptions& options, JobQueue* jobs, DoneQueue* done)
        : options_(options), jobs_(jobs), done_(done), gatekeeper_(&local_) {}
    // The TA's last lines (its destruction) go straight to standard error.
    ~TaWorker() { gfhost::SetPrintSink(nullptr); }
    TaWorker(const TaWorker&) = delete;
    TaWorker& operator=(const TaWorker&) = delete;

    void Run() {
        // Each thread's lines go to the connection it works for now (see
        // LogFor); lines of no connection go straight to standard error.
        gfhost::SetPrintSink([](const std::string& line) {
            if (Connection* c = t_log_connection) {
                c->log.Line(c->id, line);
            } else {
                fprintf(stderr, "%s\n", line.c_str());
            }
        });
        while (Connection* c = jobs_->Pop()) {
            {
                LogFor log_for(c);
                try {
                    if (c->abort_all) {
                        AbortAll(c);
                    } else {
                        Serve(c);
                    }
                } catch (const std::bad_alloc&) {
                    c->failed = true;
                    c->failure = "out of memory";
                }
            }
            done_->Push(c);
        }
        done_->MarkExited();
    }

  private:
    void Serve(Connection* c);
    int32_t Dispatch(Connection* c, uint8_t* response, uint32_t* size, uint64_t* touched);
    // Keeps c->handles: what a command (a batch's step included) began or
    // ended.
    static void Track(Connection* c, uint32_t command, const uint8_t* request,
                      uint32_t request_size, int32_t result, const uint8_t* response,
                      uint32_t size);
    void AbortAll(Connection* c);

    const DaemonOptions& options_;
    JobQueue* jobs_;
    DoneQueue* done_;
    LocalTransport local_;
    GatekeeperSim gatekeeper_;
};

void TaWorker::Serve(Connection* c) {
    const FrameHeader& h = c->reader.header();
    if (!AllocateOut(c, h.capacity)) {
        c->failed = true;
        c->failure = "no memory for a response";
        return;
    }
    uint32_t size = 0;
    uint64_t touched = 0;
    const int32_t result = Dispatch(c, c->out + 8, &size, &touched);
    FinishOut(c, result, size, static_cast<size_t>(touched));
    if (h.command != kCmdBatch) {
        Track(c, h.command, c->reader.body(), h.size, result, c->out + 8, size);
    }
    // The event loop sends it: waking a client that sleeps costs the sender
    // several microseconds, which the TA thread spends on the next command.
}

int32_t TaWorker::Dispatch(Connection* c, uint8_t* response, uint32_t* size,
                           uint64_t* touched) {
    const FrameHeader& h = c->reader.header();
    uint8_t* body = c->reader.body();
    *size = 0;
    *touched = 0;
    gfhost::InvokeResult r;
    if (h.command == kCmdBatch) {
        return RunBatch(local_.runtime(), static_cast<gfhost::Caller>(h.caller), body, h.size,
                        response, h.capacity, size, touched,
                        [c](uint32_t command, const uint8_t* request, uint32_t request_size,
                            int32_t result, const uint8_t* answer, uint32_t answer_size) {
                            Track(c, command, request, request_size, result, answer,
                                  answer_size);
                        });
    }
    if (h.command == kCmdMintAuthToken) {
        std::string error;
        if (!gatekeeper_.Mint(gfhost::GetU64(body), gfhost::GetU64(body + 8),
                              gfhost::GetU32(body + 16), &r.response, &error)) {
            fprintf(stderr, "kmctl serve: gatekeeper: %s\n", error.c_str());  // rare: not limited
            r.result = 1;
        }
    } else if (IsHostControl(h.command)) {
        r = local_.runtime().Invoke(h.command, gfhost::Caller::kNormalWorld,
                                    std::vector<uint8_t>(body, body + h.size), h.capacity);
    } else {
        return local_.runtime().InvokeInPlace(h.command, static_cast<gfhost::Caller>(h.caller),
                                              body, h.size, response, h.capacity, size, touched);
    }
    // Small responses made outside the TA: the token, the clock.
    if (r.response.size() > h.capacity) {
        OPENSSL_cleanse(r.response.data(), r.response.size());
        return kResultRefused;
    }
    std::copy(r.response.begin(), r.response.end(), response);
    *size = *touched = r.response.size();
    OPENSSL_cleanse(r.response.data(), r.response.size());
    return r.result;
}

void TaWorker::Track(Connection* c, uint32_t command, const uint8_t* request,
                     uint32_t request_size, int32_t result, const uint8_t* response,
                     uint32_t size) {
    if (result != 0) return;
    if (command == BEGIN_OPERATION) {
        keymaster::BeginOperationResponse begun;
        const uint8_t* p = response;
        if (begun.Deserialize(&p, p + size) && begun.error == KM_ERROR_OK) {
            c->handles.insert(begun.op_handle);
        }
    } else if ((command == FINISH_OPERATION || command == ABORT_OPERATION) && request_size >= 8) {
        // Both requests start with the u64 handle; the operation is gone
        // whatever the outcome.
        c->handles.erase(gfhost::GetU64(request));
    } else if (command == keymaster::UPDATE_OPERATION && request_size >= 8 && size >= 4 &&
               gfhost::GetU32(response) != KM_ERROR_OK) {
        // A failed update ends its operation in the TA: it no longer counts
        // against the client's share.
        c->handles.erase(gfhost::GetU64(request));
    } else if (command == gfhost::kCmdRestart) {
        c->handles.clear();
    }
}

void TaWorker::AbortAll(Connection* c) {
    for (uint64_t handle : c->handles) {
        uint8_t request[8], response[64];
        gfhost::PutU64(request, handle);
        uint32_t size = 0;
        local_.runtime().InvokeInPlace(ABORT_OPERATION, gfhost::Caller::kNormalWorld, request,
                                       sizeof(request), response, sizeof(response), &size);
    }
    c->handles.clear();
}

// Whether the peer of a new connection may be served; false with a log line
// naming it (and what would let it in) when not.
bool PeerAllowed(int fd, const DaemonOptions& options, uint64_t id) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        fprintf(stderr, "kmctl serve: client %llu: refused: its credentials cannot be read: %s\n",
                static_cast<unsigned long long>(id), strerror(errno));
        return false;
    }
    auto listed = [](const std::vector<uint32_t>& list, uint32_t v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    if (peer.uid == geteuid() || peer.uid == 0 || listed(options.allow_uids, peer.uid) ||
        listed(options.allow_gids, peer.gid)) {
        return true;
    }
    if (!options.allow_gids.empty()) {
        // Supplementary groups count too (Linux 4.13 and later).
        gid_t groups[256];
        socklen_t size = sizeof(groups);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0) {
            for (size_t i = 0; i < size / sizeof(gid_t); ++i) {
                if (listed(options.allow_gids, groups[i])) return true;
            }
        }
    }
    fprintf(stderr,
            "kmctl serve: client %llu: refused pid %d uid %u gid %u: this daemon serves uid %u "
            "and root; to serve it, start the daemon with --allow-uid %u or --allow-gid %u\n",
            static_cast<unsigned long long>(id), static_cast<int>(peer.pid), peer.uid, peer.gid,
            static_cast<unsigned>(geteuid()), peer.uid, peer.gid);
    return false;
}

// Tags for the descriptors that are not connections.
char g_listen_tag, g_signal_tag, g_done_tag;

class EventLoop {
  public:
    EventLoop(const DaemonOptions& options, int listen_fd)
        : options_(options),
          listen_fd_(listen_fd),
          budget_(options.max_inflight_mib << 20),
          worker_(options, &jobs_, &done_) {}
    ~EventLoop();

    // Serves until a stop signal; false when the loop itself failed.
    bool Run();
    // After Run: true when the TA thread outlived the stop wait (this object
    // must then not be destroyed; the process exits instead).
    bool TaStillRunning() const { return ta_thread_.joinable(); }

  private:
    bool Watch(int fd, void* tag, uint32_t events);
    void Accept();
    // Moves a connection on as far as it goes without waiting.
    void Pump(Connection* c);
    // Answers the ready frame, or hands it to the TA thread.
    void Dispatch(Connection* c);
    void Answer(Connection* c, int32_t result);
    void ResponseSent(Connection* c);
    void TakeBack(Connection* c);
    void TakeBackAll();
    void ServeWaiters();
    // Closes connections past their read or idle timeout.
    void Sweep();
    // Answers a begin over the quota, or an RSA generation over the size
    // limit, without the TA; false when the frame is not one of those.
    bool AnswerByPolicy(Connection* c);
    void AnswerMessage(Connection* c, const keymaster::Serializable& message);
    void Note(Connection* c, const std::string& text) { c->log.Line(c->id, text); }
    // Ends a connection: at once when idle, after its job when busy. `why`
    // is logged unless empty.
    void End(Connection* c, const char* why);
    void Free(Connection* c);

    const DaemonOptions& options_;
    int listen_fd_;
    int epoll_fd_ = -1;
    InflightBudget budget_;
    JobQueue jobs_;
    DoneQueue done_;
    TaWorker worker_;
    std::thread ta_thread_;
    std::map<Connection*, std::unique_ptr<Connection>> conns_;
    std::deque<Connection*> waiters_;
    std::vector<Connection*> graveyard_;
    uint64_t next_id_ = 1;
    int64_t now_ms_ = NowMs();
    int64_t next_sweep_ms_ = 0;
    bool accept_paused_ = false;  // out of descriptors: accepting resumes at the next sweep
};

EventLoop::~EventLoop() {
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool EventLoop::Watch(int fd, void* tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::Run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0 || done_.fd() < 0 || !Watch(listen_fd_, &g_listen_tag, EPOLLIN) ||
        !Watch(g_signal_pipe[0], &g_signal_tag, EPOLLIN) ||
        !Watch(done_.fd(), &g_done_tag, EPOLLIN)) {
        perror("kmctl serve: epoll");
        return false;
    }
    try {
        ta_thread_ = std::thread([this] { worker_.Run(); });
    } catch (const std::system_error& e) {
        fprintf(stderr, "kmctl serve: cannot start the TA thread: %s\n", e.what());
        return false;
    }
    bool ok = true;
    bool stop = false;
    constexpr int kSweepMs = 250;
    int64_t active_ns = 0;      // when the last event came
    int64_t spin_until_ns = 0;  // poll without sleeping until then (SpinNs())
    int64_t polled_ns = 0;      // when epoll_wait last returned
    while (!stop) {
        epoll_event events[64];
        int wait = MonotonicNs() < spin_until_ns               ? 0
                   : conns_.empty() && !accept_paused_ ? -1
                                                       : kSweepMs;
        if (wait != 0 && !done_.Sleeping()) wait = 0;
        if (wait == 0) {
            // Polling: the descriptors ever less often (NextPollNs), what
            // the TA thread hands back at once.
            for (const int64_t next = NextPollNs(active_ns, polled_ns);
                 MonotonicNs() < next && !done_.Pending();) {
            }
        }
        const int n = epoll_wait(epoll_fd_, events, 64, wait);
        done_.Awake(false);
        const int64_t now_ns = polled_ns = MonotonicNs();
        now_ms_ = now_ns / 1000000;
        const bool handed_back = done_.Pending();
        if (n > 0 || handed_back) {
            active_ns = now_ns;
            spin_until_ns = now_ns + SpinNs();
        }
        if (handed_back) TakeBackAll();
        if (n < 0 && errno != EINTR) {
            perror("kmctl serve: epoll_wait");
            ok = false;
            break;
        }
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &g_signal_tag) {
                stop = true;
                fprintf(stderr, "kmctl serve: stopping on %s from pid %d (uid %d)\n",
                        g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM",
                        static_cast<int>(g_stop_sender_pid), static_cast<int>(g_stop_sender_uid));
            } else if (tag == &g_listen_tag) {
                Accept();
            } else if (tag == &g_done_tag) {
                done_.Awake(true);
                TakeBackAll();
            } else {
                Connection* c = static_cast<Connection*>(tag);
                if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peer_shut = true;
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    c->drained = false;
                }
                if (!c->ended) Pump(c);
            }
        }
        ServeWaiters();
        if (now_ms_ >= next_sweep_ms_) {
            Sweep();
            next_sweep_ms_ = now_ms_ + kSweepMs;
        }
        for (Connection* c : graveyard_) conns_.erase(c);
        graveyard_.clear();
    }

    // Stop: no new connections, the TA thread finishes the running command
    // (queued ones are dropped), every connection closes, the TA goes.
    close(listen_fd_);
    // A socket handed over by systemd stays: it is systemd's to remove.
    struct stat now {};
    if (!options_.activated && lstat(options_.socket_path.c_str(), &now) == 0 &&
        now.st_dev == g_bound_socket.st_dev && now.st_ino == g_bound_socket.st_ino) {
        unlink(options_.socket_path.c_str());
    }
    for (auto& entry : conns_) shutdown(entry.first->fd, SHUT_RDWR);
    jobs_.Stop();
    if (!done_.WaitExited(kStopWaitSeconds)) {
        fprintf(stderr,
                "kmctl serve: the running command did not end within %d s; exiting without it\n",
                kStopWaitSeconds);
        fflush(stderr);
        return ok;  // the caller exits at once: the TA is still in use
    }
    ta_thread_.join();
    for (auto& entry : conns_) close(entry.first->fd);
    conns_.clear();
    return ok;
}

void EventLoop::Accept() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The pending connection stays pending and the socket stays
                // readable: stop watching it until the next sweep rather
                // than spin on it.
                epoll_event ev{};
                ev.data.ptr = &g_listen_tag;
                epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
                accept_paused_ = true;
            }
            return;
        }
        const uint64_t id = next_id_++;
        if (conns_.size() >= kMaxClients || !PeerAllowed(fd, options_, id)) {
            close(fd);
            continue;
        }
        std::unique_ptr<Connection> c(new (std::nothrow) Connection(&budget_));
        if (!c) {
            close(fd);
            continue;
        }
        c->id = id;
        c->fd = fd;
        c->active_ms = now_ms_;
        Connection* raw = c.get();
        try {
            conns_.emplace(raw, std::move(c));
        } catch (const std::bad_alloc&) {
            close(fd);
            continue;
        }
        if (!Watch(fd, raw, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
            close(fd);
            conns_.erase(raw);
            continue;
        }
        Pump(raw);
    }
}

void EventLoop::Pump(Connection* c) {
    while (!c->busy && !c->ended) {
        if (c->out) {
            if (!SendSome(c)) return End(c, "");
            if (c->out_sent < c->out_size) return;  // EPOLLOUT resumes
            ResponseSent(c);
            c->active_ms = now_ms_;
            // Bytes of the next frame may have come with the last one.
            if (c->reader.Receiving()) c->frame_started_ms = now_ms_;
            continue;
        }
        switch (c->reader.state()) {
            case FrameReader::State::kReady:
            case FrameReader::State::kRefused:
                Dispatch(c);
                continue;
            case FrameReader::State::kWaitBudget:
                if (!c->waiting) {
                    waiters_.push_back(c);
                    c->waiting = true;
                }
                return;
            case FrameReader::State::kBroken:
                return End(c, c->reader.why());
            default:
                break;
        }
        // Nothing came since the socket was found empty: epoll reports what
        // comes next (the end of input included, unless it already has).
        if (c->drained && !c->peer_shut) return;
        size_t room = 0;
        uint8_t* space = c->reader.Space(&room);
        const ssize_t n = recv(c->fd, space, room, MSG_DONTWAIT);
        if (n == 0) return End(c, c->reader.Receiving() ? "hung up mid-frame" : "");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return End(c, "");
            c->drained = true;
            return;
        }
        const bool was_receiving = c->reader.Receiving();
        c->reader.Commit(static_cast<size_t>(n));
        c->active_ms = now_ms_;
        if (!was_receiving && c->reader.Receiving()) c->frame_started_ms = now_ms_;
        c->drained = static_cast<size_t>(n) < room;  // a short read took all there was
    }
}

void EventLoop::Dispatch(Connection* c) {
    if (c->reader.state() == FrameReader::State::kRefused) return Answer(c, kResultRefused);
    const FrameHeader& h = c->reader.header();
    const bool other_caller = h.caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld);
    if (h.caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa) ||
        ((other_caller || IsHostControl(h.command)) && !options_.test_controls) ||
        (h.command == kCmdMintAuthToken && (!options_.simulate_gatekeeper || h.size != 20))) {
        return Answer(c, kResultRefused);
    }
    if (AnswerByPolicy(c)) return;
    c->busy = true;
    jobs_.Push(c);
}

bool EventLoop::AnswerByPolicy(Connection* c) {
    const FrameHeader& h = c->reader.header();
    if (h.command == BEGIN_OPERATION && c->handles.size() >= options_.max_ops_per_client) {
        keymaster::BeginOperationResponse refused;
        refused.error = KM_ERROR_TOO_MANY_OPERATIONS;
        AnswerMessage(c, refused);
        return true;
    }
    if (h.command == kCmdBatch && c->handles.size() >= options_.max_ops_per_client &&
        BatchBegins(c->reader.body(), h.size)) {
        keymaster::BeginOperationResponse refused;
        refused.error = KM_ERROR_TOO_MANY_OPERATIONS;
        const Bytes message = SerializeMessage(refused);
        uint32_t size = 0;
        const uint32_t room =
            std::min<uint32_t>(h.capacity, sizeof(c->out_inline) - 8);  // no allocation
        AllocateOut(c, room);
        if (!WriteSingleAnswer(message.data(), message.size(), c->out + 8, room, &size)) {
            FinishOut(c, GF_INVOKE_TOO_LARGE, 0, 0);
        } else {
            FinishOut(c, GF_INVOKE_OK, size, 0);
        }
        return true;
    }
    if (h.command != keymaster::GENERATE_KEY) return false;
    keymaster::GenerateKeyRequest request;
    const uint8_t* p = c->reader.body();
    bool parsed;
    {
        LogFor log_for(c);  // a malformed request's lines are this client's
        parsed = request.Deserialize(&p, p + h.size);
    }
    if (!parsed || !request.key_description.Contains(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA)) {
        return false;  // the TA gives its own answer
    }
    bool too_large = false;
    for (size_t i = 0; i < request.key_description.size(); ++i) {
        const keymaster_key_param_t& param = request.key_description[i];
        too_large |= param.tag == KM_TAG_KEY_SIZE && param.integer > options_.max_rsa_bits;
    }
    if (!too_large) return false;
    Note(c, "an RSA generation above --max-rsa-bits " + std::to_string(options_.max_rsa_bits) +
                " answered KM_ERROR_UNSUPPORTED_KEY_SIZE");
    keymaster::GenerateKeyResponse refused;
    refused.error = KM_ERROR_UNSUPPORTED_KEY_SIZE;
    AnswerMessage(c, refused);
    return true;
}

// A response message of the daemon's own, as the TA would write it:
// GF_INVOKE_TOO_LARGE when it does not fit the capacity.
void EventLoop::AnswerMessage(Connection* c, const keymaster::Serializable& message) {
    const size_t size = message.SerializedSize();
    if (size > c->reader.header().capacity) return Answer(c, GF_INVOKE_TOO_LARGE);
    if (!AllocateOut(c, size)) return End(c, "no memory for a response");
    message.Serialize(c->out + 8, c->out + 8 + size);
    FinishOut(c, GF_INVOKE_OK, static_cast<uint32_t>(size), 0);
}

void EventLoop::Sweep() {
    if (accept_paused_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &g_listen_tag;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
        accept_paused_ = false;
    }
    const int64_t read_ms = static_cast<int64_t>(options_.read_timeout_s * 1000);
    const int64_t idle_ms = static_cast<int64_t>(options_.idle_timeout_s * 1000);
    for (auto& entry : conns_) {
        Connection* c = entry.first;
        if (c->busy || c->ended || c->waiting) continue;
        if (c->reader.Receiving() && now_ms_ - c->frame_started_ms >= read_ms) {
            End(c, "a frame did not arrive within --read-timeout; closed");
        } else if (!c->reader.Receiving() && !c->out && c->handles.empty() &&
                   c->reader.state() == FrameReader::State::kHeader &&
                   now_ms_ - c->active_ms >= idle_ms) {
            End(c, "idle past --idle-timeout with no open operation; closed");
        }
    }
}

void EventLoop::Answer(Connection* c, int32_t result) {
    if (!AllocateOut(c, 0)) return End(c, "no memory for a response");
    FinishOut(c, result, 0, 0);
}

void EventLoop::ResponseSent(Connection* c) {
    ReleaseOut(c);
    c->reader.Done();
}

void EventLoop::TakeBackAll() {
    for (Connection* c = done_.TakeAll(); c != nullptr;) {
        Connection* next = c->next_done;
        TakeBack(c);
        c = next;
    }
}

void EventLoop::TakeBack(Connection* c) {
    c->busy = false;
    if (c->abort_all) return Free(c);
    if (c->failed) return End(c, c->failure);
    if (c->ended) return End(c, "");
    Pump(c);
}

void EventLoop::ServeWaiters() {
    while (!waiters_.empty()) {
        Connection* c = waiters_.front();
        if (c->reader.Retry() == FrameReader::State::kWaitBudget) return;
        waiters_.pop_front();
        c->waiting = false;
        // The wait for room does not count against --read-timeout: the
        // body's time starts now.
        c->frame_started_ms = now_ms_;
        Pump(c);
    }
}

void EventLoop::End(Connection* c, const char* why) {
    if (!c->ended) {
        c->ended = true;
        if (why[0] != '\0') Note(c, why);
        c->log.Flush(c->id);
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
        shutdown(c->fd, SHUT_RDWR);
    }
    if (c->busy) return;  // TakeBack comes back here
    if (c->waiting) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), c));
        c->waiting = false;
    }
    if (c->out) ReleaseOut(c);
    if (c->handles.empty()) return Free(c);
    c->abort_all = true;
    c->busy = true;
    jobs_.Push(c);
}

void EventLoop::Free(Connection* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    graveyard_.push_back(c);
}

// Binds the listening socket, mode 0600, or opened as allow_uids and
// allow_gids need. -1 with a message on failure.
int Listen(const std::string& path, const DaemonOptions& options) {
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        perror("kmctl serve: socket");
        return -1;
    }
    // Other users can only reach the peer check through the file's mode.
    // bind gives the file its mode through the umask (no other thread runs
    // yet): a chmod by path afterwards would follow whatever link someone
    // who can write the directory put there meanwhile.
    mode_t mode = 0600;
    if (!options.allow_uids.empty()) {
        mode = 0666;
    } else if (!options.allow_gids.empty()) {
        mode = 0660;
    }
    const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (rc == 0 && lstat(path.c_str(), &g_bound_socket) != 0) rc = -1;
    if (rc == 0 && options.allow_uids.empty() && !options.allow_gids.empty() &&
        lchown(path.c_str(), static_cast<uid_t>(-1), options.allow_gids[0]) != 0) {
        rc = -1;
    }
    if (rc != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "kmctl serve: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The listening socket systemd passed (LISTEN_PID, LISTEN_FDS, first
// descriptor 3): 0 when none was passed for this process, 1 when one was
// (in *fd, its path in *path), -1 with a message when it cannot be used.
int InheritedSocket(int* fd, std::string* path) {
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || strtol(pid, nullptr, 10) != getpid()) return 0;
    const long count = strtol(fds, nullptr, 10);
    // Not for the children of this process.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count < 1) return 0;
    constexpr int kFirst = 3;
    for (int extra = kFirst + 1; extra < kFirst + count; ++extra) close(extra);
    int type = 0, listening = 0;
    socklen_t type_len = sizeof(type), listening_len = sizeof(listening);
    sockaddr_un addr{};
    socklen_t addr_len = sizeof(addr);
    if (getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM ||
        getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) != 0 ||
        !listening || getsockname(kFirst, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sun_family != AF_UNIX || addr_len <= offsetof(sockaddr_un, sun_path) ||
        addr.sun_path[0] == '\0') {
        fprintf(stderr,
                "kmctl serve: the socket passed by systemd (descriptor 3) is not a listening Unix "
                "stream socket with a path; use ListenStream=PATH in the socket unit\n");
        return -1;
    }
    const int flags = fcntl(kFirst, F_GETFL);
    if (flags < 0 || fcntl(kFirst, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(kFirst, F_SETFD, FD_CLOEXEC) != 0) {
        perror("kmctl serve: the socket passed by systemd");
        return -1;
    }
    *fd = kFirst;
    *path = std::string(addr.sun_path, strnlen(addr.sun_path, sizeof(addr.sun_path)));
    return 1;
}

}  // namespace

int RunDaemon(const DaemonOptions& given) {
    DaemonOptions options = given;
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("kmctl serve: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Room for kMaxClients connections beside the daemon's own descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxClients + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxClients + 64);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // One TA instance per state directory, held until the TA is destroyed.
    std::string lock_error;
    auto instance = gfhost::InstanceLock::Acquire(gfhost::StateDir(), gfhost::InstanceRole::kServe,
                                                  0, &lock_error);
    if (!instance) {
        fprintf(stderr, "kmctl serve: %s\n", lock_error.c_str());
        return 1;
    }
    int listen_fd = -1;
    std::string inherited_path;
    switch (InheritedSocket(&listen_fd, &inherited_path)) {
        case -1:
            return 1;
        case 1:
            if (!options.socket_path.empty() && options.socket_path != inherited_path) {
                fprintf(stderr, "kmctl serve: serving the socket systemd passed, %s, not %s\n",
                        inherited_path.c_str(), options.socket_path.c_str());
            }
            options.socket_path = inherited_path;
            options.activated = true;
            break;
        default:
            if (options.socket_path.empty() &&
                !DefaultSocketPath(gfhost::StateDir(), /*create=*/true, &options.socket_path,
                                   &lock_error)) {
                fprintf(stderr, "kmctl serve: %s\n", lock_error.c_str());
                return 1;
            }
            listen_fd = Listen(options.socket_path, options);
            if (listen_fd < 0) return 1;
    }
    if (!instance->RecordSocket(options.socket_path, &lock_error)) {
        fprintf(stderr, "kmctl serve: %s; commands find this daemon only with --connect\n",
                lock_error.c_str());
    }
    int status = 0;
    {
        std::unique_ptr<EventLoop> loop(new EventLoop(options, listen_fd));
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
        if (!loop->Run()) status = 1;
        if (loop->TaStillRunning()) {
            // The TA is in use by a command that outlived the stop wait: it
            // cannot be destroyed under it, so the process ends around it.
            if (options.json) {
                printf("%s\n", nlohmann::json({{"ok", status == 0}, {"command", "serve"},
                                               {"stopped", true}}).dump().c_str());
            }
            fflush(stdout);
            _exit(status);
        }
    }
    fprintf(stderr, "kmctl serve: stopped\n");
    if (options.json) {
        printf("%s\n", nlohmann::json({{"ok", status == 0}, {"command", "serve"}, {"stopped", true}}).dump().c_str());
    }
    return status;
}

}  // namespace kmctl
