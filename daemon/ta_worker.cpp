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
#include "io_util.h"
#include "polling.h"
#include "policy.h"
#include "protocol.h"

namespace kmctl {
namespace serve {

using keymaster::ABORT_OPERATION;
using keymaster::BEGIN_OPERATION;
using keymaster::FINISH_OPERATION;
using okm::MonotonicNs;
using okm::SpinNs;

void JobQueue::Push(Connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    c->next_job = nullptr;
    (tail_ != nullptr ? tail_->next_job : head_) = c;
    tail_ = c;
    pending_.store(true, std::memory_order_release);
    cv_.notify_one();
}

Connection* JobQueue::Pop() {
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

void TaWorker::Run() {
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
                if (c->job == Connection::Job::kAbortAll) {
                    AbortAll(c);
                } else {
                    Serve(c);
                }
            } catch (const std::bad_alloc&) {
                c->failure = "out of memory";
            }
        }
        done_->Push(c);
    }
    done_->MarkExited();
}

void TaWorker::Serve(Connection* c) {
    const FrameHeader& h = c->reader.header();
    if (!AllocateOut(c, h.capacity)) {
        c->failure = "no memory for a response";
        return;
    }
    uint32_t size = 0;
    uint64_t touched = 0;
    uint8_t* response = c->out + okm::kResponseHeaderSize;
    const int32_t result = Dispatch(c, response, &size, &touched);
    FinishOut(c, result, size, static_cast<size_t>(touched));
    if (h.command != okm::kCmdBatch) {
        Track(c, h.command, c->reader.body(), h.size, result, response, size);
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
    if (h.command == okm::kCmdBatch) {
        return okm::RunBatch(local_.runtime(), static_cast<gfhost::Caller>(h.caller), body, h.size,
                             response, h.capacity, size, touched,
                             [c](uint32_t command, const uint8_t* request, uint32_t request_size,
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

}  // namespace serve
}  // namespace kmctl
