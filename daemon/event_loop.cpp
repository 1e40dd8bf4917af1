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
// What epoll reports of a connection; EPOLLOUT too while a response waits
// for room (WatchOut).
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The fewest CPUs on which the TA thread serves a crowd (overlap_pays_).
constexpr int kOverlapMinCpus = 3;
// Refused uids with a log limit of their own; the rest share one.
constexpr size_t kRefusedLogUids = 64;

// Tells a client why its connection ends, when the socket takes that at
// once: a kResultClosing frame with the reason.
void SendGoodbye(int fd, const std::string& why, int32_t result = okm::kResultClosing) {
    uint8_t frame[okm::kResponseHeaderSize + okm::kMaxReasonBytes];
    const uint32_t size = static_cast<uint32_t>(std::min(why.size(), okm::kMaxReasonBytes));
    okm::EncodeResponseHeader({result, size}, frame);
    std::copy(why.begin(), why.begin() + size, frame + okm::kResponseHeaderSize);  // no NUL
    ssize_t ignored = send(fd, frame, okm::kResponseHeaderSize + size, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

int64_t Millis(double seconds) { return static_cast<int64_t>(seconds * 1000); }

// Whether `events` bring anything from a client: bytes, an end, or a new
// connection.
bool ClientInput(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
        const void* tag = events[i].data.ptr;
        if (tag != &g_signal_tag && tag != &g_done_tag &&
            (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            return true;
        }
    }
    return false;
}


}  // namespace

EventLoop::EventLoop(const DaemonOptions& options, int listen_fd, int stop_fd,
                     const struct stat& bound)
    : options_(options),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      bound_(bound),
      budget_(options.max_inflight_mib << 20, options.max_inflight_mib_per_uid << 20),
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
    overlap_pays_ = okm::AllowedCpus() >= kOverlapMinCpus;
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
    // Poll after a client's input only when polling would have caught it:
    // it came within the polling window after this thread's last work.
    // Frames that come milliseconds apart (a TLS server's signatures) would
    // only burn the window each time. Only input opens the window: the room
    // a client frees by reading its response comes right after each frame,
    // and would keep it open between frames.
    const bool input = ClientInput(events, n);
    const int64_t spin = input ? SpinNs() : 0;
    const bool caught = input && now_ns - active_ns_ <= spin;
    if (handed_back) TakeBackAll();
    if (n < 0 && errno != EINTR) {
        perror("kmctl serve: epoll_wait");
        *ok = false;
        return false;
    }
    bool stop = false;
    // One connection with work: its command runs on this thread. More: the
    // TA thread runs them while this one reads and writes the others, where
    // there are CPUs for both.
    crowded_ = overlap_pays_ && (n > 1 || handed_back);
    for (int i = 0; i < n; ++i) HandleEvent(events[i].data.ptr, events[i].events, &stop);
    ServeWaiters();
    if (now_ms_ >= next_sweep_ms_) {
        Sweep();
        next_sweep_ms_ = now_ms_ + kSweepMs;
    }
    for (Connection* c : graveyard_) {
        Process* process = c->process;
        conns_.erase(c);
        peers_.Leave(process);
    }
    graveyard_.clear();
    if (n > 0 || handed_back) {
        active_ns_ = MonotonicNs();
        if (input) spin_until_ns_ = caught ? active_ns_ + spin : 0;
    }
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

bool EventLoop::Admit(int fd, uint64_t id) {
    PeerCredentials peer;
    if (!ReadPeerCredentials(fd, &peer)) {
        fprintf(stderr, "kmctl serve: client %llu: refused: its credentials cannot be read: %s\n",
                static_cast<unsigned long long>(id), strerror(errno));
        return false;
    }
    const std::string refusal = Refusal(fd, peer);
    if (!refusal.empty()) {
        NoteRefused(peer.uid, id, refusal);
        SendGoodbye(fd, refusal);
        return false;
    }
    Process* process = peers_.Join(peer.uid, peer.pid);
    if (process == nullptr) return false;
    std::unique_ptr<Connection> c(new (std::nothrow) Connection(&budget_, process));
    if (!c) {
        peers_.Leave(process);
        return false;
    }
    c->id = id;
    c->fd = fd;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &okm::kSocketSendBuffer, sizeof(okm::kSocketSendBuffer));
    c->admin = PeerIsAdmin(peer, options_);
    c->active_ms = now_ms_;
    Connection* raw = c.get();
    try {
        conns_.emplace(raw, std::move(c));
    } catch (const std::bad_alloc&) {
        peers_.Leave(process);
        return false;
    }
    if (!Watch(fd, raw, kConnectionEvents)) {
        raw->fd = -1;
        conns_.erase(raw);
        peers_.Leave(process);
        return false;
    }
    Pump(raw);
    return true;
}

std::string EventLoop::Refusal(int fd, const PeerCredentials& peer) {
    std::string why = PeerRefusal(fd, peer, options_);
    if (!why.empty()) return why;
    const std::string who = "refused pid " + std::to_string(peer.pid) + " uid " +
                            std::to_string(peer.uid) + ": ";
    const Peer* record = peers_.Find(peer.uid);
    const size_t held = record != nullptr ? record->connections : 0;
    if (held >= options_.max_connections_per_uid) {
        return who + "uid " + std::to_string(peer.uid) + " holds " + std::to_string(held) +
               " connections, the most one uid may (--max-connections-per-uid); close some";
    }
    if (conns_.size() >= kMaxClients) {
        return who + std::to_string(kMaxClients) + " connections are open, the most this daemon "
               "serves; try again later";
    }
    const uid_t own = geteuid();
    if (peer.uid != own && peers_.OthersConnections(own) >= kMaxClients - kOwnUidReserve) {
        return who + "other users than uid " + std::to_string(own) + " hold " +
               std::to_string(kMaxClients - kOwnUidReserve) +
               " connections, the most they may together (the rest is kept for uid " +
               std::to_string(own) + "); try again later";
    }
    return "";
}

void EventLoop::NoteRefused(uid_t uid, uint64_t id, const std::string& text) {
    LogLimiter* log = &refused_others_log_;
    try {
        auto it = refused_logs_.find(uid);
        if (it == refused_logs_.end() && refused_logs_.size() < kRefusedLogUids) {
            it = refused_logs_.try_emplace(uid).first;
        }
        if (it != refused_logs_.end()) log = &it->second;
    } catch (const std::bad_alloc&) {
        // The shared limit then.
    }
    log->Line(id, text);
}

void EventLoop::Pump(Connection* c) {
    for (;;) {
        if (c->phase() == Phase::kWriting) {
            if (!SendSome(c)) return End(c, "");
            const bool waits = c->out_sent < c->out_size;
            if (waits != c->watching_out && !WatchOut(c, waits)) return End(c, "");
            if (waits) return;  // EPOLLOUT resumes
            DropOut(c);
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

bool EventLoop::WatchOut(Connection* c, bool on) {
    epoll_event ev{};
    ev.events = kConnectionEvents | (on ? uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = c;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
    c->watching_out = on;
    return true;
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
    const FrameHeader& h = c->reader.header();
    if (c->reader.state() == FrameReader::State::kRefused) {
        return Answer(c, okm::kResultRefused,
                      "a frame of " + std::to_string(h.size) + " request bytes and a capacity of " +
                          std::to_string(h.capacity) + " is more than one uid may hold (" +
                          std::to_string(budget_.peer_limit() >> 20) +
                          " MiB: --max-inflight-mib-per-uid, --max-inflight-mib)");
    }
    const std::string refusal = FrameRefusal(h, options_);
    if (!refusal.empty()) return Answer(c, okm::kResultRefused, refusal);
    if (h.command == okm::kCmdTakeHostError) {
        std::string reason;
        reason.swap(c->host_error);
        return Answer(c, okm::kResultOk, reason);
    }
    if (!c->admin && NeedsAdmin(h)) {
        const std::string why =
            "refused uid " + std::to_string(c->peer()->uid) +
            " a command that changes the device for everyone (delete-all or a test control): it "
            "is served to uid " + std::to_string(geteuid()) +
            " and root; to allow it, start the daemon with --allow-admin-uid " +
            std::to_string(c->peer()->uid);
        Note(c, why);
        return Answer(c, okm::kResultRefused, why);
    }
    if (AnswerByPolicy(c)) return;
    if (!crowded_ && jobs_.Idle() && TaWorker::Quick(h)) {
        // Nothing runs on the TA thread: the command runs here, and its
        // response goes out from Pump's loop.
        c->job = Connection::Job::kServe;
        c->table_full = c->slot_freed = false;
        c->Enter(Phase::kQueued);
        worker_.ServeHere(c);
        Resume(c);
        return;
    }
    Queue(c, Connection::Job::kServe);
}

void EventLoop::Queue(Connection* c, Connection::Job job) {
    c->job = job;
    c->table_full = c->slot_freed = false;
    c->Enter(job == Connection::Job::kServe ? Phase::kQueued : Phase::kAborting);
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
        StartWriting(c);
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
    StartWriting(c);
}

void EventLoop::Answer(Connection* c, int32_t result, const std::string& text) {
    // Within the capacity: a client takes a longer response for a broken one.
    const size_t size =
        std::min({text.size(), okm::kMaxReasonBytes, size_t{c->reader.header().capacity}});
    if (!AllocateOut(c, size)) return End(c, "no memory for a response");
    std::copy(text.begin(), text.begin() + size, c->out + okm::kResponseHeaderSize);
    FinishOut(c, result, static_cast<uint32_t>(size), 0);
    StartWriting(c);
}

void EventLoop::StartWriting(Connection* c) {
    c->reader.Done();
    c->out_charged = c->out_alloc;
    budget_.Charge(c->out_charged, &c->peer()->account);
    c->write_started_ms = now_ms_;
    c->Enter(Phase::kWriting);
}

void EventLoop::DropOut(Connection* c) {
    budget_.Release(c->out_charged, &c->peer()->account);
    c->out_charged = 0;
    ReleaseOut(c);
}

void EventLoop::Sweep() {
    if (accept_paused_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &g_listen_tag;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
        accept_paused_ = false;
    }
    for (auto& entry : conns_) SweepOne(entry.first);
}

void EventLoop::SweepOne(Connection* c) {
    switch (c->phase()) {
        case Phase::kReading:
            if (c->reader.Receiving() &&
                now_ms_ - c->frame_started_ms >= Millis(options_.read_timeout_s)) {
                End(c, "a frame did not arrive within --read-timeout; closed");
            } else if (!c->reader.Receiving() && c->handles.empty() &&
                       c->reader.state() == FrameReader::State::kHeader &&
                       now_ms_ - c->active_ms >= Millis(options_.idle_timeout_s)) {
                End(c, "idle past --idle-timeout with no open operation; closed",
                    okm::kResultClosedIdle);
            }
            return;
        case Phase::kWriting:
            if (now_ms_ - c->write_started_ms >= Millis(options_.write_timeout_s)) {
                End(c, "a response was not read within --write-timeout; closed");
            }
            return;
        case Phase::kWaitingSlot:
            if (now_ms_ >= c->slot_deadline_ms) {
                // The TA's own answer, KM_ERROR_TOO_MANY_OPERATIONS, is in
                // the response buffer.
                slot_waiters_.erase(std::find(slot_waiters_.begin(), slot_waiters_.end(), c));
                Note(c, "a begin waited --op-slot-wait for an operation slot; answered "
                        "KM_ERROR_TOO_MANY_OPERATIONS");
                StartWriting(c);
                Pump(c);
            }
            return;
        default:
            return;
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
    if (Resume(c)) Pump(c);
}

bool EventLoop::Resume(Connection* c) {
    if (c->slot_freed) RetrySlotWaiters();
    switch (c->phase()) {
        case Phase::kAborting:
            Close(c);
            return false;
        case Phase::kQueued:
            if (c->failure != nullptr) {
                End(c, c->failure);  // now kClosing
                Dismantle(c);
                return false;
            }
            if (c->table_full && options_.op_slot_wait_s > 0) {
                if (c->slot_deadline_ms == 0) {
                    c->slot_deadline_ms = now_ms_ + Millis(options_.op_slot_wait_s);
                }
                if (now_ms_ < c->slot_deadline_ms) {
                    c->Enter(Phase::kWaitingSlot);
                    slot_waiters_.push_back(c);
                    return false;
                }
            }
            c->slot_deadline_ms = 0;
            StartWriting(c);
            return true;
        case Phase::kClosing:
            Dismantle(c);
            return false;
        default:
            fprintf(stderr, "kmctl serve: client %llu: internal error: handed back while %s\n",
                    static_cast<unsigned long long>(c->id), PhaseName(c->phase()));
            abort();
    }
}

void EventLoop::RetrySlotWaiters() {
    std::vector<Connection*> waiting;
    waiting.swap(slot_waiters_);
    for (Connection* c : waiting) {
        ReleaseOut(c);  // the TA's refusal; the begin runs again
        Queue(c, Connection::Job::kServe);
    }
}

void EventLoop::ServeWaiters() {
    // In order; one waiting for its peer's share holds up no other frame.
    bool first_in_line = true;
    for (size_t i = 0; i < waiters_.size();) {
        Connection* c = waiters_[i];
        if (c->reader.Retry(first_in_line) == FrameReader::State::kWaitBudget) {
            first_in_line = first_in_line && c->reader.waits_for_peer();
            ++i;
            continue;
        }
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
        c->Enter(Phase::kReading);
        // The wait for room does not count against --read-timeout: the
        // body's time starts now.
        c->frame_started_ms = now_ms_;
        Pump(c);
    }
}

void EventLoop::End(Connection* c, const char* why, int32_t goodbye) {
    if (c->Ended()) return;
    if (why[0] != '\0') {
        Note(c, why);
        // No response of this connection is under way, and its request (if
        // one came) has not run: the client can be told why.
        if (c->phase() == Phase::kReading || c->phase() == Phase::kWaitingRoom ||
            c->phase() == Phase::kWaitingSlot) {
            SendGoodbye(c->fd, why, goodbye);
        }
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    shutdown(c->fd, SHUT_RDWR);
    if (c->phase() == Phase::kQueued) return c->Enter(Phase::kClosing);  // TakeBack goes on
    Dismantle(c);
}

void EventLoop::Dismantle(Connection* c) {
    if (c->phase() == Phase::kWaitingRoom) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), c));
    } else if (c->phase() == Phase::kWaitingSlot) {
        slot_waiters_.erase(std::find(slot_waiters_.begin(), slot_waiters_.end(), c));
    }
    DropOut(c);
    if (c->handles.empty()) return Close(c);
    Queue(c, Connection::Job::kAbortAll);
}

void EventLoop::Close(Connection* c) {
    c->Enter(Phase::kClosed);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    // The peer's left-out lines are told when its last connection goes.
    if (c->peer()->connections == 1) c->peer()->log.Flush(c->id);
    graveyard_.push_back(c);
}

}  // namespace serve
}  // namespace kmctl
