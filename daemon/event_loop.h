// The daemon's event loop: one epoll thread that accepts, reads and writes
// every connection, answers what policy answers, and hands whole frames to
// the TA thread (ta_worker.h) without ever waiting on it.
#ifndef DAEMON_EVENT_LOOP_H_
#define DAEMON_EVENT_LOOP_H_

#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "daemon.h"
#include "frame_reader.h"
#include "log_limiter.h"
#include "peers.h"
#include "policy.h"
#include "ta_worker.h"

namespace keymaster {
class Serializable;
}

namespace kmctl {
namespace serve {

class EventLoop {
  public:
    // `stop_fd` becomes readable on a stop signal; `bound` is the socket
    // file bound at options.socket_path (unused when activated).
    EventLoop(const DaemonOptions& options, int listen_fd, int stop_fd,
              const struct stat& bound);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Serves until a stop signal; false when the loop itself failed.
    bool Run();
    // After Run: true when the TA thread outlived the stop wait (this object
    // must then not be destroyed; the process exits instead).
    bool TaStillRunning() const { return ta_thread_.joinable(); }

  private:
    bool Start();
    // One wait for events and what follows; false on a stop or a failure
    // (*ok false for a failure).
    bool Turn(bool* ok);
    void HandleEvent(void* tag, uint32_t events, bool* stop);
    void Shutdown();
    bool Watch(int fd, void* tag, uint32_t events);
    void Accept();
    // Takes a new connection in; false when it is not served (fd then still
    // open; the peer was told why).
    bool Admit(int fd, uint64_t id);
    // Why a peer may not connect now, empty when it may.
    std::string Refusal(int fd, const PeerCredentials& peer);
    // Logs a refused connection's line, limited per uid and overall.
    void NoteRefused(uid_t uid, uint64_t id, const std::string& text);
    // Moves a connection on as far as it goes without waiting.
    void Pump(Connection* c);
    // Watches for room to write on the connection, or stops; false when
    // epoll refuses.
    bool WatchOut(Connection* c, bool on);
    // Reads what the socket has for the frame under way; false when the
    // connection cannot read on now (ended, or nothing there).
    bool ReadSome(Connection* c);
    // Answers the ready frame, or hands it to the TA thread.
    void Dispatch(Connection* c);
    void Answer(Connection* c, int32_t result, const std::string& text = "");
    // Answers a begin over the quota, or an RSA generation over the size
    // limit, without the TA; false when the frame is not one of those.
    bool AnswerByPolicy(Connection* c);
    void AnswerMessage(Connection* c, const keymaster::Serializable& message);
    // The response is made: the request goes, and writing begins.
    void StartWriting(Connection* c);
    // Wipes the response and gives its room back to the budget.
    void DropOut(Connection* c);
    void Queue(Connection* c, Connection::Job job);
    void TakeBack(Connection* c);
    // Goes on with a connection whose job is done; true when it is to be
    // pumped (its response is to be written).
    bool Resume(Connection* c);
    void TakeBackAll();
    void ServeWaiters();
    // Runs again the begins that wait for an operation slot.
    void RetrySlotWaiters();
    // Closes connections past their read, write or idle timeout, and
    // answers begins that waited for a slot long enough.
    void Sweep();
    void SweepOne(Connection* c);
    void Note(Connection* c, const std::string& text) { c->peer()->log.Line(c->id, text); }
    // Ends a connection: its socket is shut at once, and it goes when the
    // TA thread has handed it back. `why` is logged unless empty, and told
    // the client when no response of its is under way.
    // `goodbye`: the result of the frame that tells it (kResultClosedIdle
    // for a connection with no operation, which may be made again).
    void End(Connection* c, const char* why, int32_t goodbye = okm::kResultClosing);
    // Ends a connection the event loop owns: its operations are aborted on
    // the TA thread, then it is closed.
    void Dismantle(Connection* c);
    void Close(Connection* c);

    const DaemonOptions& options_;
    int listen_fd_;
    int stop_fd_;
    struct stat bound_;
    int epoll_fd_ = -1;
    InflightBudget budget_;
    PeerTable peers_;
    JobQueue jobs_;
    DoneQueue done_;
    TaWorker worker_;
    std::thread ta_thread_;
    std::map<Connection*, std::unique_ptr<Connection>> conns_;
    std::deque<Connection*> waiters_;
    std::vector<Connection*> slot_waiters_;
    std::vector<Connection*> graveyard_;
    // Log limits for refused peers (which have no record), a few uids'
    // own and one for the rest.
    std::map<uid_t, LogLimiter> refused_logs_;
    LogLimiter refused_others_log_;
    uint64_t next_id_ = 1;
    int64_t now_ms_ = NowMs();
    int64_t next_sweep_ms_ = 0;
    // This turn found more than one connection with work (or work handed
    // back) and the daemon may run on kOverlapMinCpus CPUs: commands go to
    // the TA thread, so that serving them overlaps this thread's reads and
    // writes.
    bool crowded_ = false;
    // Set at start: the TA thread, this thread and a client each have a CPU
    // of their own. On fewer, handing a command over costs two wake-ups of
    // CPU time the clients need (8 clients on 2 CPUs signed a quarter
    // slower with the hand-over, on 3 CPUs a fifth faster).
    bool overlap_pays_ = false;
    bool accept_paused_ = false;  // out of descriptors: accepting resumes at the next sweep
    // Polling state (SpinNs()).
    int64_t active_ns_ = 0;      // when this thread's last work ended
    int64_t spin_until_ns_ = 0;  // poll without sleeping until then
    int64_t polled_ns_ = 0;      // when epoll_wait last returned
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_EVENT_LOOP_H_
