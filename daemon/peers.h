// The daemon's peers: what each uid, and each process within it, holds of
// the daemon's shared resources. Shares are counted here, per peer, and not
// per connection, since one process may open as many connections as it
// likes.
//
// Ownership: the event loop creates and frees the records (a record lives
// while a connection refers to it) and alone uses their counts and log
// limiters; the job queue's links are used only under its mutex.
#ifndef DAEMON_PEERS_H_
#define DAEMON_PEERS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>

#include "frame_reader.h"
#include "log_limiter.h"

namespace kmctl {
namespace serve {

struct Connection;
struct Peer;

// One process of a peer: the unit the job queue takes turns between
// within a uid.
struct Process {
    pid_t pid = 0;
    Peer* peer = nullptr;
    size_t connections = 0;
    // Job queue (under its mutex): this process's queued connections, and
    // its place in its peer's turn.
    Connection* head = nullptr;
    Connection* tail = nullptr;
    Process* next_turn = nullptr;
    bool in_turn = false;
};

// One uid.
struct Peer {
    uid_t uid = 0;
    size_t connections = 0;
    InflightBudget::Account account;
    LogLimiter log;
    std::map<pid_t, Process> processes;
    // Job queue (under its mutex): processes with queued connections, in
    // turn, and this peer's place in the turn of peers.
    Process* first_turn = nullptr;
    Process* last_turn = nullptr;
    Peer* next_turn = nullptr;
    bool in_turn = false;
};

class PeerTable {
  public:
    // The records of this uid and pid, made when new; a connection holds
    // them until Leave. nullptr when out of memory.
    Process* Join(uid_t uid, pid_t pid);
    void Leave(Process* process);
    // The record of a uid with connections; nullptr when it has none.
    Peer* Find(uid_t uid);
    // Connections of all uids but `own`.
    size_t OthersConnections(uid_t own) const;

  private:
    std::map<uid_t, Peer> peers_;
    size_t total_ = 0;
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_PEERS_H_
