// The daemon's event loop.
#include "event_loop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include <keymaster/android_keymaster_messages.h>

#include "listen.h"
#include "policy.h"
#include "stop_signal.h"
#include "polling.h"
#include "protocol.h"

namespace kmctl {
namespace serve {

namespace {

using keymaster::BEGIN_OPERATION;
using okm::MonotonicNs;
using okm::NextPollNs;
using okm::SpinNs;

// Tags for the descriptors that are not connections.
char g_listen_tag, g_signal_tag, g_done_tag;

constexpr int kSweepMs = 250;

}  // namespace

EventLoop::EventLoop(const DaemonOptions& options, int listen_fd, int stop_fd,
                     const struct stat& bound)
    : options_(options),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      bound_(bound),
      budget_(options.max_inflight_mib << 20),
      worker_(options, &jobs_, &done_) {}

EventLoop::~EventLoop() {
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool EventLoop::Watch(int fd, void* tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::Start() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0 || done_.fd() < 0 || !Watch(listen_fd_, &g_listen_tag, EPOLLIN) ||
        !Watch(stop_fd_, &g_signal_tag, EPOLLIN) || !Watch(done_.fd(), &g_done_tag, EPOLLIN)) {
        perror("kmctl serve: epoll");
        return false;
    }
    try {
        ta_thread_ = std::thread([this] { worker_.Run(); });
    } catch (const std::system_error& e) {
        fprintf(stderr, "kmctl serve: cannot start the TA thread: %s\n", e.what());
        return false;
    }
    return true;
}

bool EventLoop::Run() {
    if (!Start()) return false;
    bool ok = true;
    while (Turn(&ok)) {
    }
    Shutdown();
    return ok;
}

bool EventLoop::Turn(bool* ok) {
    epoll_event events[64];
    int wait = MonotonicNs() < spin_until_ns_               ? 0
               : conns_.empty() && !accept_paused_ ? -1
                                                   : kSweepMs;
    if (wait != 0 && !done_.Sleeping()) wait = 0;
    if (wait == 0) {
        // Polling: the descriptors ever less often (NextPollNs), what the
        // TA thread hands back at once.
        for (const int64_t next = NextPollNs(active_ns_, polled_ns_);
             MonotonicNs() < next && !done_.Pending();) {
        }
    }
    const int n = epoll_wait(epoll_fd_, events, 64, wait);
    done_.Awake(false);
    const int64_t now_ns = polled_ns_ = MonotonicNs();
    now_ms_ = now_ns / 1000000;
    const bool handed_back = done_.Pending();
    if (n > 0 || handed_back) {
        // Poll after this work only when polling would have caught it: the
        // quiet time before it was within the polling window. Work that
        // comes milliseconds apart (a TLS server's signatures) would only
        // burn the window each time.
        const int64_t spin = SpinNs();
        spin_until_ns_ = now_ns - active_ns_ <= spin ? now_ns + spin : 0;
        active_ns_ = now_ns;
    }
    if (handed_back) TakeBackAll();
    if (n < 0 && errno != EINTR) {
        perror("kmctl serve: epoll_wait");
        *ok = false;
        return false;
    }
    bool stop = false;
    // One connection with work: its command runs on this thread. More: the
    // TA thread runs them while this one reads and writes the others.
    crowded_ = n > 1 || handed_back;
    for (int i = 0; i < n; ++i) HandleEvent(events[i].data.ptr, events[i].events, &stop);
    ServeWaiters();
    if (now_ms_ >= next_sweep_ms_) {
        Sweep();
        next_sweep_ms_ = now_ms_ + kSweepMs;
    }
    for (Connection* c : graveyard_) conns_.erase(c);
    graveyard_.clear();
    return !stop;
}

void EventLoop::HandleEvent(void* tag, uint32_t events, bool* stop) {
    if (tag == &g_signal_tag) {
        *stop = true;
        LogStopSignal();
    } else if (tag == &g_listen_tag) {
        Accept();
    } else if (tag == &g_done_tag) {
        done_.Awake(true);
        TakeBackAll();
    } else {
        Connection* c = static_cast<Connection*>(tag);
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            c->input = Input::kShut;
        } else if ((events & EPOLLIN) && c->input == Input::kDrained) {
            c->input = Input::kUnknown;
        }
        Pump(c);
    }
}

// Stop: no new connections, the TA thread finishes the running command
// (queued ones are dropped), every connection closes, the TA goes.
void EventLoop::Shutdown() {
    close(listen_fd_);
    // A socket handed over by systemd stays: it is systemd's to remove.
    if (!options_.activated) RemoveBoundSocket(options_.socket_path, bound_);
    for (auto& entry : conns_) shutdown(entry.first->fd, SHUT_RDWR);
    jobs_.Stop();
    if (!done_.WaitExited(kStopWaitSeconds)) {
        fprintf(stderr,
                "kmctl serve: the running command did not end within %d s; exiting without it\n",
                kStopWaitSeconds);
        fflush(stderr);
        return;  // the caller exits at once: the TA is still in use
    }
    ta_thread_.join();
    for (auto& entry : conns_) {
        if (entry.first->fd >= 0) close(entry.first->fd);
    }
    conns_.clear();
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
        if (!Admit(fd, next_id_++)) close(fd);
    }
}

// Takes a new connection in; false when it is not served (fd then still
// open).
bool EventLoop::Admit(int fd, uint64_t id) {
    if (conns_.size() >= kMaxClients || !PeerAllowed(fd, options_, id)) return false;
    std::unique_ptr<Connection> c(new (std::nothrow) Connection(&budget_));
    if (!c) return false;
    c->id = id;
    c->fd = fd;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &okm::kSocketSendBuffer, sizeof(okm::kSocketSendBuffer));
    c->admin = PeerIsAdmin(fd, options_, &c->uid);
    c->active_ms = now_ms_;
    Connection* raw = c.get();
    try {
        conns_.emplace(raw, std::move(c));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!Watch(fd, raw, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
        raw->fd = -1;
        conns_.erase(raw);
        return false;
    }
    Pump(raw);
    return true;
}

void EventLoop::Pump(Connection* c) {
    for (;;) {
        if (c->phase() == Phase::kWriting) {
            if (!SendSome(c)) return End(c, "");
            if (c->out_sent < c->out_size) return;  // EPOLLOUT resumes
            ReleaseOut(c);
            c->reader.Done();
            c->Enter(Phase::kReading);
            c->active_ms = now_ms_;
            // Bytes of the next frame may have come with the last one.
            if (c->reader.Receiving()) c->frame_started_ms = now_ms_;
            continue;
        }
        if (c->phase() != Phase::kReading) return;
        switch (c->reader.state()) {
            case FrameReader::State::kReady:
            case FrameReader::State::kRefused:
                Dispatch(c);
                continue;
            case FrameReader::State::kWaitBudget:
                c->Enter(Phase::kWaitingRoom);
                waiters_.push_back(c);
                return;
            case FrameReader::State::kBroken:
                return End(c, c->reader.why());
            default:
                break;
        }
        if (!ReadSome(c)) return;
    }
}

bool EventLoop::ReadSome(Connection* c) {
    // Nothing came since the socket was found empty: epoll reports what
    // comes next (the end of input included, unless it already has).
    if (c->input == Input::kDrained) return false;
    size_t room = 0;
    uint8_t* space = c->reader.Space(&room);
    const ssize_t n = recv(c->fd, space, room, MSG_DONTWAIT);
    if (n == 0) {
        End(c, c->reader.Receiving() ? "hung up mid-frame" : "");
        return false;
    }
    if (n < 0) {
        if (errno == EINTR) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            End(c, "");
        } else if (c->input != Input::kShut) {
            c->input = Input::kDrained;
        }
        return false;
    }
    const bool was_receiving = c->reader.Receiving();
    c->reader.Commit(static_cast<size_t>(n));
    c->active_ms = now_ms_;
    if (!was_receiving && c->reader.Receiving()) c->frame_started_ms = now_ms_;
    // A short read took all there was.
    if (static_cast<size_t>(n) < room && c->input != Input::kShut) c->input = Input::kDrained;
    return true;
}

void EventLoop::Dispatch(Connection* c) {
    if (c->reader.state() == FrameReader::State::kRefused ||
        RefusedByPolicy(c->reader.header(), options_)) {
        return Answer(c, okm::kResultRefused);
    }
    if (!c->admin && NeedsAdmin(c->reader.header())) {
        Note(c, "refused uid " + std::to_string(c->uid) +
                    " a command that changes the device for everyone (delete-all or a test "
                    "control): it is served to uid " + std::to_string(geteuid()) +
                    " and root; to allow it, start the daemon with --allow-admin-uid " +
                    std::to_string(c->uid));
        return Answer(c, okm::kResultRefused);
    }
    if (AnswerByPolicy(c)) return;
    c->job = Connection::Job::kServe;
    c->Enter(Phase::kQueued);
    if (!crowded_ && jobs_.Idle() && TaWorker::Quick(c->reader.header())) {
        // Nothing runs on the TA thread: the command runs here, and its
        // response goes out from Pump's loop.
        worker_.ServeHere(c);
        if (c->failure == nullptr) return c->Enter(Phase::kWriting);
        End(c, c->failure);  // now kClosing
        return Dismantle(c);
    }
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
    if (h.command == okm::kCmdBatch && c->handles.size() >= options_.max_ops_per_client &&
        okm::BatchBegins(c->reader.body(), h.size)) {
        // The batch's answer: its begin refused, as a begin alone would be.
        keymaster::BeginOperationResponse refused;
        refused.error = KM_ERROR_TOO_MANY_OPERATIONS;
        uint8_t message[4];
        refused.Serialize(message, message + sizeof(message));
        const uint32_t room = std::min<uint32_t>(h.capacity, 64);
        if (!AllocateOut(c, room)) {
            End(c, "no memory for a response");
            return true;
        }
        uint32_t size = 0;
        const bool fits = okm::WriteSingleAnswer(message, refused.SerializedSize(),
                                                 c->out + okm::kResponseHeaderSize, room, &size);
        FinishOut(c, fits ? okm::kResultOk : okm::kResultTooLarge, fits ? size : 0, 0);
        c->Enter(Phase::kWriting);
        return true;
    }
    if (h.command != keymaster::GENERATE_KEY) return false;
    bool too_large;
    {
        LogFor log_for(c);  // a malformed request's lines are this client's
        too_large = RsaGenerationTooLarge(c->reader.body(), h.size, options_.max_rsa_bits);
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
    if (size > c->reader.header().capacity) return Answer(c, okm::kResultTooLarge);
    if (!AllocateOut(c, size)) return End(c, "no memory for a response");
    uint8_t* out = c->out + okm::kResponseHeaderSize;
    message.Serialize(out, out + size);
    FinishOut(c, okm::kResultOk, static_cast<uint32_t>(size), 0);
    c->Enter(Phase::kWriting);
}

void EventLoop::Answer(Connection* c, int32_t result) {
    if (!AllocateOut(c, 0)) return End(c, "no memory for a response");
    FinishOut(c, result, 0, 0);
    c->Enter(Phase::kWriting);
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
        if (c->phase() != Phase::kReading) continue;
        if (c->reader.Receiving() && now_ms_ - c->frame_started_ms >= read_ms) {
            End(c, "a frame did not arrive within --read-timeout; closed");
        } else if (!c->reader.Receiving() && c->handles.empty() &&
                   c->reader.state() == FrameReader::State::kHeader &&
                   now_ms_ - c->active_ms >= idle_ms) {
            End(c, "idle past --idle-timeout with no open operation; closed");
        }
    }
}

void EventLoop::TakeBackAll() {
    for (Connection* c = done_.TakeAll(); c != nullptr;) {
        Connection* next = c->next_done;
        TakeBack(c);
        c = next;
    }
}

void EventLoop::TakeBack(Connection* c) {
    switch (c->phase()) {
        case Phase::kAborting:
            return Close(c);
        case Phase::kQueued:
            if (c->failure == nullptr) {
                c->Enter(Phase::kWriting);
                return Pump(c);
            }
            End(c, c->failure);  // now kClosing
            return Dismantle(c);
        case Phase::kClosing:
            return Dismantle(c);
        default:
            fprintf(stderr, "kmctl serve: client %llu: internal error: handed back while %s\n",
                    static_cast<unsigned long long>(c->id), PhaseName(c->phase()));
            abort();
    }
}

void EventLoop::ServeWaiters() {
    while (!waiters_.empty()) {
        Connection* c = waiters_.front();
        if (c->reader.Retry() == FrameReader::State::kWaitBudget) return;
        waiters_.pop_front();
        c->Enter(Phase::kReading);
        // The wait for room does not count against --read-timeout: the
        // body's time starts now.
        c->frame_started_ms = now_ms_;
        Pump(c);
    }
}

void EventLoop::End(Connection* c, const char* why) {
    if (c->Ended()) return;
    if (why[0] != '\0') Note(c, why);
    c->log.Flush(c->id);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    shutdown(c->fd, SHUT_RDWR);
    if (c->phase() == Phase::kQueued) return c->Enter(Phase::kClosing);  // TakeBack goes on
    Dismantle(c);
}

void EventLoop::Dismantle(Connection* c) {
    if (c->phase() == Phase::kWaitingRoom) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), c));
    }
    ReleaseOut(c);
    if (c->handles.empty()) return Close(c);
    c->job = Connection::Job::kAbortAll;
    c->Enter(Phase::kAborting);
    jobs_.Push(c);
}

void EventLoop::Close(Connection* c) {
    c->Enter(Phase::kClosed);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    graveyard_.push_back(c);
}

}  // namespace serve
}  // namespace kmctl
