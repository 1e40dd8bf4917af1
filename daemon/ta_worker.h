// The TA's side of the daemon: the queue of connections with work for the
// TA, the queue that hands them back to the event loop, and the thread that
// runs each job.
//
// Jobs: a connection in kQueued has a whole frame to run (its response is
// written into the connection's response buffer); one in kAborting has
// ended, and every operation it holds is aborted. A job touches only its own
// connection; the queues' mutexes order every hand-over.
#ifndef DAEMON_TA_WORKER_H_
#define DAEMON_TA_WORKER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "connection.h"
#include "daemon.h"
#include "frame_reader.h"
#include "gatekeeper.h"
#include "transport.h"

namespace kmctl {
namespace serve {

// Hands connections to the TA thread, first in first out.
class JobQueue {
  public:
    void Push(Connection* c);
    // Waits for the next job, polling for SpinNs() before it sleeps; nullptr
    // once stopped (queued jobs dropped).
    Connection* Pop();
    void Stop();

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
    DoneQueue();
    ~DoneQueue();
    DoneQueue(const DoneQueue&) = delete;
    DoneQueue& operator=(const DoneQueue&) = delete;

    int fd() const { return fd_; }
    void Push(Connection* c);
    bool Pending() const { return pending_.load(std::memory_order_acquire); }
    // The event loop is about to sleep in epoll_wait: false (and awake
    // again) when something was handed back meanwhile.
    bool Sleeping();
    // The event loop woke up; `woken` when the eventfd said so.
    void Awake(bool woken);
    // Everything handed back so far, in order.
    Connection* TakeAll();
    // Signals the end of the TA thread.
    void MarkExited();
    bool WaitExited(int seconds);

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

// The connection whose work this thread does now: the TA thread's current
// job, or the connection whose request the event loop is decoding. Printed
// lines are about it and go through its rate-limited log. Each thread reads
// only its own pointer, so no thread sees another's connection come and go.
class LogFor {
  public:
    explicit LogFor(Connection* c);
    ~LogFor();
    LogFor(const LogFor&) = delete;
    LogFor& operator=(const LogFor&) = delete;
};

// Runs each connection's job in turn, on the thread that calls Run().
class TaWorker {
  public:
    TaWorker(const DaemonOptions& options, JobQueue* jobs, DoneQueue* done)
        : options_(options), jobs_(jobs), done_(done), gatekeeper_(&local_) {}
    // The TA's last lines (its destruction) go straight to standard error.
    ~TaWorker();
    TaWorker(const TaWorker&) = delete;
    TaWorker& operator=(const TaWorker&) = delete;

    // Until the job queue stops; then marks the done queue exited.
    void Run();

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
    okm::LocalTransport local_;
    GatekeeperSim gatekeeper_;
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_TA_WORKER_H_
