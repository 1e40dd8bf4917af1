// The TA thread and the two queues between it and the event loop.
#include "ta_worker.h"

#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "batch_runner.h"
#include "host_platform.h"
#include "io_util.h"
#include "polling.h"
#include "policy.h"
#include "protocol.h"
#include "secret_bytes.h"

namespace kmctl {
namespace serve {

using keymaster::ABORT_OPERATION;
using keymaster::BEGIN_OPERATION;
using keymaster::FINISH_OPERATION;
using okm::MonotonicNs;
using okm::SpinNs;

namespace {

// Appends `item` to a singly linked turn list.
template <typename T>
void Append(T** first, T** last, T* item) {
    item->next_turn = nullptr;
    (*last != nullptr ? (*last)->next_turn : *first) = item;
    *last = item;
}

// Takes the first of a turn list, and puts it back at the end when `again`.
template <typename T>
void Rotate(T** first, T** last, bool again) {
    T* item = *first;
    *first = item->next_turn;
    if (*first == nullptr) *last = nullptr;
    item->in_turn = again;
    if (again) Append(first, last, item);
}

}  // namespace

void JobQueue::Push(Connection* c) {
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    Process* process = c->process;
    Peer* peer = process->peer;
    c->next_job = nullptr;
    (process->tail != nullptr ? process->tail->next_job : process->head) = c;
    process->tail = c;
    if (!process->in_turn) {
        process->in_turn = true;
        Append(&peer->first_turn, &peer->last_turn, process);
    }
    if (!peer->in_turn) {
        peer->in_turn = true;
        Append(&first_, &last_, peer);
    }
    pending_.store(true, std::memory_order_release);
    cv_.notify_one();
}

Connection* JobQueue::TakeNext() {
    Peer* peer = first_;
    Process* process = peer->first_turn;
    Connection* c = process->head;
    process->head = c->next_job;
    if (process->head == nullptr) process->tail = nullptr;
    Rotate(&peer->first_turn, &peer->last_turn, process->head != nullptr);
    Rotate(&first_, &last_, peer->first_turn != nullptr);
    return c;
}

Connection* JobQueue::Pop() {
    for (const int64_t until = MonotonicNs() + SpinNs();
         !pending_.load(std::memory_order_acquire) && MonotonicNs() < until;) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopped_ || first_ != nullptr; });
    if (stopped_) return nullptr;
    Connection* c = TakeNext();
    if (first_ == nullptr) pending_.store(false, std::memory_order_relaxed);
    return c;
}

void JobQueue::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    pending_.store(true, std::memory_order_release);
    cv_.notify_all();
}

DoneQueue::DoneQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DoneQueue::~DoneQueue() {
    if (fd_ >= 0) close(fd_);
}

void DoneQueue::Push(Connection* c) {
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

bool DoneQueue::Sleeping() {
    asleep_.store(true);
    if (!pending_.load()) return true;
    asleep_.store(false);
    return false;
}

void DoneQueue::Awake(bool woken) {
    asleep_.store(false, std::memory_order_relaxed);
    if (woken) {
        uint64_t count;
        ssize_t ignored = read(fd_, &count, sizeof(count));
        (void)ignored;
    }
}

Connection* DoneQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection* c = head_;
    head_ = tail_ = nullptr;
    pending_.store(false, std::memory_order_relaxed);
    return c;
}

void DoneQueue::MarkExited() {
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    exit_cv_.notify_all();
}

bool DoneQueue::WaitExited(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return exit_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return exited_; });
}

namespace {
thread_local Connection* t_log_connection = nullptr;
}  // namespace

LogFor::LogFor(Connection* c) { t_log_connection = c; }
LogFor::~LogFor() { t_log_connection = nullptr; }

TaWorker::~TaWorker() { gfhost::SetPrintSink(nullptr); }

TaWorker::TaWorker(const DaemonOptions& options, JobQueue* jobs, DoneQueue* done)
    : options_(options), jobs_(jobs), done_(done), gatekeeper_(&local_) {
    // Each thread's lines go to the connection it works for now (see
    // LogFor); lines of no connection go straight to standard error.
    gfhost::SetPrintSink([](const std::string& line) {
        if (Connection* c = t_log_connection) {
            c->peer()->log.Line(c->id, line);
        } else {
            fprintf(stderr, "%s\n", line.c_str());
        }
    });
}

bool TaWorker::Quick(const FrameHeader& h) {
    // Key generation (seconds for RSA), import (a key parse), delete-all (a
    // durable counter write), the restart and the Gatekeeper's key stay on
    // the TA thread, so the event loop never waits on them.
    return h.command != keymaster::GENERATE_KEY && h.command != keymaster::IMPORT_KEY &&
           h.command != keymaster::DELETE_ALL_KEYS && !IsHostControl(h.command) &&
           h.command != okm::kCmdMintAuthToken && h.command != 0;
}

void TaWorker::ServeHere(Connection* c) {
    LogFor log_for(c);
    try {
        Serve(c);
    } catch (const std::bad_alloc&) {
        c->failure = "out of memory";
    }
}

void TaWorker::Run() {
    while (Connection* c = jobs_->Pop()) {
        {
            LogFor log_for(c);
            try {
                if (c->job == Connection::Job::kAbortAll) {
                    AbortAll(c);
                } else {
                    Serve(c);
                }
            } catch (const std::bad_alloc&) {
                c->failure = "out of memory";
            }
        }
        jobs_->Finished();
        done_->Push(c);
    }
    done_->MarkExited();
}

namespace {

// The keymaster error of a begin's response; KM_ERROR_OK when it does not
// parse (the client sees the same bytes).
keymaster_error_t BeginError(const uint8_t* response, uint32_t size) {
    keymaster::BeginOperationResponse begun;
    const uint8_t* p = response;
    return begun.Deserialize(&p, p + size) ? begun.error : KM_ERROR_OK;
}

// Whether a frame's answer is a begin refused KM_ERROR_TOO_MANY_OPERATIONS
// with nothing else run, so that the frame may run again once there is
// room: a begin alone, or a batch whose first step is a begin and the only
// step that ran.
bool RefusedBegin(const FrameHeader& h, const uint8_t* body, int32_t result,
                  const uint8_t* response, uint32_t size) {
    if (result != okm::kResultOk) return false;
    if (h.command == BEGIN_OPERATION) {
        return BeginError(response, size) == KM_ERROR_TOO_MANY_OPERATIONS;
    }
    if (h.command != okm::kCmdBatch || h.size < okm::kBatchCountBytes + okm::kStepHeaderBytes ||
        gfhost::GetU32(body + okm::kBatchCountBytes) != BEGIN_OPERATION) {
        return false;
    }
    okm::StepAnswer answers[okm::kMaxBatchSteps];
    size_t ran = 0;
    return okm::ParseBatchResponse(okm::Span{response, size}, answers, okm::kMaxBatchSteps,
                                   &ran) &&
           ran == 1 && answers[0].result == okm::kResultOk &&
           BeginError(answers[0].response.data, static_cast<uint32_t>(answers[0].response.size)) ==
               KM_ERROR_TOO_MANY_OPERATIONS;
}

}  // namespace

void TaWorker::Serve(Connection* c) {
    const FrameHeader& h = c->reader.header();
    // The TA keeps its tables' shares per client: its peer's uid.
    gfhost::SetClientIdentity(c->peer()->uid);
    if (!AllocateOut(c, h.capacity)) {
        c->failure = "no memory for a response";
        return;
    }
    uint32_t size = 0;
    uint64_t touched = 0;
    uint8_t* response = c->out + okm::kResponseHeaderSize;
    int32_t result = Dispatch(c, response, &size, &touched);
    // KM_ERROR_TOO_MANY_OPERATIONS with fewer operations open comes from the
    // TA's use-count or rate-limit table, which no wait empties.
    auto table_full = [&] {
        return operations_.size() >= kTaOperationSlots &&
               RefusedBegin(h, c->reader.body(), result, response, size);
    };
    if (table_full() && MakeRoom(c)) {
        gfhost::Wipe(response, static_cast<size_t>(touched));
        result = Dispatch(c, response, &size, &touched);
    }
    FinishOut(c, result, size, static_cast<size_t>(touched));
    c->host_error = gfhost::TakeStateError();
    // A change that took effect but may not be durable (a delete-all whose
    // directory did not sync) is told to a client that asks after success.
    if (c->host_error.empty()) c->host_error = gfhost::TakeStateWarning();
    c->table_full = table_full();
    // A batch's steps are tracked as they run.
    if (h.command != okm::kCmdBatch) {
        Track(c, h.command, c->reader.body(), h.size, result, response, size);
    }
    ShrinkOut(c);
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
    if (h.command == okm::kCmdBatch) {
        return okm::RunBatch(local_.runtime(), static_cast<gfhost::Caller>(h.caller), body, h.size,
                             response, h.capacity, size, touched,
                             [this, c](uint32_t command, const uint8_t* request,
                                       uint32_t request_size,
                                 int32_t result, const uint8_t* answer, uint32_t answer_size) {
                                 Track(c, command, request, request_size, result, answer,
                                       answer_size);
                             });
    }
    if (h.command == okm::kCmdMintAuthToken) {
        std::string error;
        const okm::MintRequest mint = okm::DecodeMintRequest(body);
        if (!gatekeeper_.Mint(mint.challenge, mint.user_secure_id, mint.authenticator_type,
                              &r.response, &error)) {
            fprintf(stderr, "kmctl serve: gatekeeper: %s\n", error.c_str());  // rare: not limited
            r.result = okm::kResultUnavailable;
        }
    } else if (IsHostControl(h.command)) {
        r = local_.runtime().Invoke(h.command, gfhost::Caller::kNormalWorld,
                                    body, h.size, h.capacity);
    } else {
        return local_.runtime().InvokeInPlace(h.command, static_cast<gfhost::Caller>(h.caller),
                                              body, h.size, response, h.capacity, size, touched);
    }
    // Small responses made outside the TA: the token, the clock.
    if (r.response.size() > h.capacity) return okm::kResultRefused;
    std::copy(r.response.begin(), r.response.end(), response);
    *size = *touched = r.response.size();
    return r.result;
}

void TaWorker::Track(Connection* c, uint32_t command, const uint8_t* request,
                     uint32_t request_size, int32_t result, const uint8_t* response,
                     uint32_t size) {
    if (result != 0) return;
    const uint64_t handle = request_size >= 8 ? gfhost::GetU64(request) : 0;
    if (command == BEGIN_OPERATION) {
        keymaster::BeginOperationResponse begun;
        const uint8_t* p = response;
        if (begun.Deserialize(&p, p + size) && begun.error == KM_ERROR_OK) {
            c->handles.insert(begun.op_handle);
            operations_[begun.op_handle] = {c, c->peer()->uid, ++steps_};
        }
    } else if (command == FINISH_OPERATION || command == ABORT_OPERATION) {
        // Both requests start with the u64 handle; the operation is gone
        // whatever the outcome.
        Forget(c, handle);
    } else if (command == keymaster::UPDATE_OPERATION && c->handles.count(handle) != 0) {
        auto it = operations_.find(handle);
        if (size >= 4 && gfhost::GetU32(response) != KM_ERROR_OK) {
            // A failed update ends its operation in the TA (a pruned one
            // included): it no longer counts against the client's share.
            Forget(c, handle);
        } else if (it != operations_.end()) {
            it->second.last_used = ++steps_;
        }
    } else if (command == gfhost::kCmdRestart) {
        c->handles.clear();
        operations_.clear();
        pruned_.clear();
        c->slot_freed = true;
    }
}

void TaWorker::Forget(Connection* c, uint64_t handle) {
    if (c->handles.erase(handle) == 0) return;
    pruned_.erase(handle);
    c->slot_freed = operations_.erase(handle) != 0 || c->slot_freed;
}

void TaWorker::Abort(uint64_t handle) {
    uint8_t request[8], response[64];
    gfhost::PutU64(request, handle);
    uint32_t size = 0;
    local_.runtime().InvokeInPlace(ABORT_OPERATION, gfhost::Caller::kNormalWorld, request,
                                   sizeof(request), response, sizeof(response), &size);
}

void TaWorker::AbortAll(Connection* c) {
    for (uint64_t handle : c->handles) {
        if (pruned_.erase(handle) == 0) Abort(handle);
        c->slot_freed = operations_.erase(handle) != 0 || c->slot_freed;
    }
    c->handles.clear();
}

bool TaWorker::PickVictim(Connection* c, uid_t* uid, Connection** owner) const {
    // Operations per uid, and per connection of c's uid.
    std::map<uid_t, size_t> by_uid = {{c->peer()->uid, 0}};
    std::map<Connection*, size_t> by_connection = {{c, 0}};
    for (const auto& entry : operations_) {
        ++by_uid[entry.second.uid];
        if (entry.second.uid == c->peer()->uid) ++by_connection[entry.second.owner];
    }
    const size_t table = operations_.size();
    const size_t uid_share = std::max<size_t>(1, table / by_uid.size());
    *owner = nullptr;
    *uid = c->peer()->uid;
    size_t most = uid_share;
    for (const auto& entry : by_uid) {
        if (entry.first != c->peer()->uid && entry.second > most) {
            most = entry.second;
            *uid = entry.first;
        }
    }
    if (*uid != c->peer()->uid) return by_uid[c->peer()->uid] < uid_share;
    const size_t own = by_uid[c->peer()->uid];
    const size_t connection_share =
        std::max<size_t>(1, std::max(own, uid_share) / by_connection.size());
    most = connection_share;
    for (const auto& entry : by_connection) {
        if (entry.first != c && entry.second > most) {
            most = entry.second;
            *owner = entry.first;
        }
    }
    return *owner != nullptr && by_connection[c] < connection_share;
}

bool TaWorker::MakeRoom(Connection* c) {
    uid_t uid;
    Connection* owner;
    if (operations_.empty() || !PickVictim(c, &uid, &owner)) return false;
    auto victim = operations_.end();
    for (auto it = operations_.begin(); it != operations_.end(); ++it) {
        const bool theirs = owner != nullptr ? it->second.owner == owner : it->second.uid == uid;
        if (theirs && (victim == operations_.end() ||
                       it->second.last_used < victim->second.last_used)) {
            victim = it;
        }
    }
    if (victim == operations_.end()) return false;
    const uint64_t handle = victim->first;
    Connection* loser = victim->second.owner;
    Abort(handle);
    operations_.erase(victim);
    pruned_.insert(handle);
    loser->peer()->log.Line(
        loser->id, "its least recently used operation was aborted to make room in the TA's "
                   "operation table for client " + std::to_string(c->id) +
                       " (uid " + std::to_string(c->peer()->uid) + ")");
    return true;
}

}  // namespace serve
}  // namespace kmctl
