// The TA's side of the daemon: the queue of connections with work for the
// TA, the queue that hands them back to the event loop, and the thread that
// runs each job.
//
// Jobs: a connection in kQueued has a whole frame to run (its response is
// written into the connection's response buffer); one in kAborting has
// ended, and every operation it holds is aborted. A job touches only its own
// connection; the queues' mutexes order every hand-over.
//
// Operation slots: the TA's table is shared fairly. The TA thread keeps
// every open operation's owner and last use; a begin that finds the table
// full makes room by aborting the least recently used operation of a peer
// over its share (an even split of the table between the uids holding
// operations, then between a uid's connections), and that peer learns it
// at its next call on the operation (KM_ERROR_INVALID_OPERATION_HANDLE from
// the TA, and a log line now). With no peer over its share the begin is
// handed back table_full, to wait for a slot (event_loop.h).
#ifndef DAEMON_TA_WORKER_H_
#define DAEMON_TA_WORKER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "connection.h"
#include "daemon.h"
#include "frame_reader.h"
#include "gatekeeper.h"
#include "transport.h"

namespace kmctl {
namespace serve {

// Operations the TA runs at once (its table, MAX_OPERATIONS in the TA).
constexpr size_t kTaOperationSlots = 16;

// Hands connections to the TA thread, taking turns between peers: between
// uids, then between the processes of a uid, then first in first out. So a
// peer's command waits for at most the running command and one command of
// each other peer with work queued, however many connections those peers
// opened.
class JobQueue {
  public:
    void Push(Connection* c);
    // Waits for the next job, polling for SpinNs() before it sleeps; nullptr
    // once stopped (queued jobs dropped).
    Connection* Pop();
    void Stop();
    // Whether no job is queued or running: nothing but the event loop, the
    // only producer, can then start one.
    bool Idle() const { return outstanding_.load(std::memory_order_acquire) == 0; }
    // The TA thread ended a job it popped.
    void Finished() { outstanding_.fetch_sub(1, std::memory_order_release); }

  private:
    Connection* TakeNext();

    std::atomic<int> outstanding_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    // Peers with queued connections, in turn.
    Peer* first_ = nullptr;
    Peer* last_ = nullptr;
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
    TaWorker(const DaemonOptions& options, JobQueue* jobs, DoneQueue* done);
    // The TA's last lines (its destruction) go straight to standard error.
    ~TaWorker();
    TaWorker(const TaWorker&) = delete;
    TaWorker& operator=(const TaWorker&) = delete;

    // Until the job queue stops; then marks the done queue exited.
    void Run();
    // Whether a frame's command is quick enough to run on the event loop.
    static bool Quick(const FrameHeader& h);
    // Serves a queued connection's frame on the calling thread: the event
    // loop's, while the TA thread is Idle() (so the two never run the TA at
    // once and no hand-over costs a wake-up either way).
    void ServeHere(Connection* c);

  private:
    // An open operation, as the daemon keeps it: who began it, and when it
    // was last used (a count of steps).
    struct Operation {
        Connection* owner;
        uid_t uid;
        uint64_t last_used;
    };

    void Serve(Connection* c);
    int32_t Dispatch(Connection* c, uint8_t* response, uint32_t* size, uint64_t* touched);
    // Keeps c->handles and the open operations: what a command (a batch's
    // step included) began or ended.
    void Track(Connection* c, uint32_t command, const uint8_t* request, uint32_t request_size,
               int32_t result, const uint8_t* response, uint32_t size);
    // The operation ended in the TA (finished, aborted, or refused).
    void Forget(Connection* c, uint64_t handle);
    void AbortAll(Connection* c);
    // A begin of `c` found the TA's table full: aborts the least recently
    // used operation of a peer over its share, to make room. False when no
    // peer is over its share.
    bool MakeRoom(Connection* c);
    // The peer whose operation goes: another uid over its share of the
    // table, else another connection of c's uid over its share of that
    // uid's; nullptr (and owner nullptr) when none is.
    bool PickVictim(Connection* c, uid_t* uid, Connection** owner) const;
    void Abort(uint64_t handle);

    // Open operations by handle; pruned: aborted to make room, still in
    // their owner's handle set until it next uses them.
    std::map<uint64_t, Operation> operations_;
    std::set<uint64_t> pruned_;
    uint64_t steps_ = 0;

    const DaemonOptions& options_;
    JobQueue* jobs_;
    DoneQueue* done_;
    okm::LocalTransport local_;
    GatekeeperSim gatekeeper_;
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_TA_WORKER_H_
