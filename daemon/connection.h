// One client connection of the daemon: its socket, the frame it is reading,
// the response it is writing, the operations it holds, and the phase that
// says which thread owns it.
//
// Ownership: the event loop owns a connection in every phase but kQueued,
// kClosing and kAborting (Busy()); then the TA thread does, until it hands
// it back (its peer records stay the event loop's; see peers.h). Only the event loop changes the phase, and only through Enter(),
// which allows exactly the transitions listed in connection.cpp and stops
// the process on any other (a broken hand-over would let both threads touch
// one connection).
#ifndef DAEMON_CONNECTION_H_
#define DAEMON_CONNECTION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>

#include "frame_reader.h"
#include "log_limiter.h"
#include "peers.h"
#include "protocol.h"

namespace kmctl {
namespace serve {

enum class Phase {
    kReading,      // taking the bytes of a frame, or waiting for one
    kWaitingRoom,  // a frame's header came; waiting for room in the budget
    kQueued,       // a whole frame handed to the TA thread
    kWaitingSlot,  // a begin that found the TA's operation table full, waiting
    kWriting,      // a response being written
    kClosing,      // ended while queued: closes when the TA thread hands it back
    kAborting,     // ended; handed to the TA thread to abort its operations
    kClosed,       // ended and its socket closed; freed at the end of the loop turn
};
const char* PhaseName(Phase phase);

// What the event loop knows of the socket's input without reading it.
enum class Input {
    kUnknown,  // bytes may be waiting: read
    kDrained,  // the last read found it empty: wait for epoll to report more
    kShut,     // the peer shut its end: read on to the end, no event will come
};

struct Connection {
    // `process` is the record of the peer process, held until the
    // connection is freed.
    Connection(InflightBudget* budget, Process* process)
        : process(process), reader(budget, &process->peer->account) {}
    Peer* peer() const { return process->peer; }

    Phase phase() const { return phase_; }
    // Moves to `to`; any transition not allowed stops the process.
    void Enter(Phase to);
    // Owned by the TA thread now.
    bool Busy() const {
        return phase_ == Phase::kQueued || phase_ == Phase::kClosing ||
               phase_ == Phase::kAborting;
    }
    bool Ended() const {
        return phase_ == Phase::kClosing || phase_ == Phase::kAborting ||
               phase_ == Phase::kClosed;
    }

    uint64_t id = 0;
    int fd = -1;
    Process* const process;
    bool admin = false;  // may change the device for everyone (PeerIsAdmin)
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
    uint8_t out_inline[okm::kResponseHeaderSize + 4096] = {};
    size_t out_size = 0;
    size_t out_sent = 0;
    size_t out_wipe = 0;
    size_t out_alloc = 0;    // bytes of out_heap (0 for out_inline)
    size_t out_charged = 0;  // bytes of the budget the response holds

    int64_t frame_started_ms = 0;  // when the frame under way began to arrive
    int64_t write_started_ms = 0;  // when the response began to be written
    int64_t slot_deadline_ms = 0;  // kWaitingSlot: when the begin is answered anyway
    int64_t active_ms = 0;         // when a byte last came or went
    Input input = Input::kUnknown;
    // epoll watches for room to write only while a response waits for it:
    // else every response a client reads would wake the event loop.
    bool watching_out = false;

    // What the TA thread is to do with it, set before it is queued (the TA
    // thread never reads the phase, which the event loop may change to
    // kClosing meanwhile).
    enum class Job { kServe, kAbortAll } job = Job::kServe;
    // Set by the TA thread when the connection must end (why).
    const char* failure = nullptr;
    // Set by the TA thread: the begin found the TA's operation table full
    // and no peer over its share to make room.
    bool table_full = false;
    // Set by the TA thread: an operation ended (a slot may be free).
    bool slot_freed = false;
    // Why the host failed the last TA command (a state directory that is
    // read-only, full, or broken), for the client to ask; set by the TA
    // thread.
    std::string host_error;
    Connection* next_job = nullptr;
    Connection* next_done = nullptr;

  private:
    Phase phase_ = Phase::kReading;
};

// Allocates the response frame of `payload` bytes, its header left to fill;
// false when there is no memory for it.
bool AllocateOut(Connection* c, size_t payload);
// Fills the response header: result, `size` payload bytes, of which the
// first `wipe` (at least `size`) may hold response bytes.
void FinishOut(Connection* c, int32_t result, uint32_t size, size_t wipe);
// Moves a response much smaller than the area the TA was given into a
// buffer of its size (the inline one when it fits), so that a held response
// costs what it holds.
void ShrinkOut(Connection* c);
// Wipes and lets go of the response frame.
void ReleaseOut(Connection* c);
// Writes what the socket takes without waiting; false on a send error.
bool SendSome(Connection* c);

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_CONNECTION_H_
