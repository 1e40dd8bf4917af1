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
    bool Admit(int fd, uint64_t id);
    // Moves a connection on as far as it goes without waiting.
    void Pump(Connection* c);
    // Reads what the socket has for the frame under way; false when the
    // connection cannot read on now (ended, or nothing there).
    bool ReadSome(Connection* c);
    // Answers the ready frame, or hands it to the TA thread.
    void Dispatch(Connection* c);
    void Answer(Connection* c, int32_t result);
    // Answers a begin over the quota, or an RSA generation over the size
    // limit, without the TA; false when the frame is not one of those.
    bool AnswerByPolicy(Connection* c);
    void AnswerMessage(Connection* c, const keymaster::Serializable& message);
    void TakeBack(Connection* c);
    void TakeBackAll();
    void ServeWaiters();
    // Closes connections past their read or idle timeout.
    void Sweep();
    void Note(Connection* c, const std::string& text) { c->log.Line(c->id, text); }
    // Ends a connection: its socket is shut at once, and it goes when the
    // TA thread has handed it back. `why` is logged unless empty.
    void End(Connection* c, const char* why);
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
    // This turn found more than one connection with work (or work handed
    // back): commands go to the TA thread, so that serving them overlaps
    // this thread's reads and writes.
    bool crowded_ = false;
    bool accept_paused_ = false;  // out of descriptors: accepting resumes at the next sweep
    // Polling state (SpinNs()).
    int64_t active_ns_ = 0;      // when the last event came
    int64_t spin_until_ns_ = 0;  // poll without sleeping until then
    int64_t polled_ns_ = 0;      // when epoll_wait last returned
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_EVENT_LOOP_H_
