// The daemon's per-peer records.
#include "peers.h"

#include <new>

namespace kmctl {
namespace serve {

// Keeps counted records per uid, and per pid within it. They live in std::map nodes, which do not
// move, so the returned pointers hold until the record is erased. Each successful Join needs one
// Leave, which erases a record when its count reaches zero.
Process* PeerTable::Join(uid_t uid, pid_t pid) {
    try {
        Peer& peer = peers_[uid];
        peer.uid = uid;
        Process& process = peer.processes[pid];
        process.pid = pid;
        process.peer = &peer;
        ++process.connections;
        ++peer.connections;
        ++total_;
        return &process;
    } catch (const std::bad_alloc&) {
        // The peer may have been made before its process entry ran out of memory; only one without
        // connections is removed.
        auto it = peers_.find(uid);
        if (it != peers_.end() && it->second.connections == 0) peers_.erase(it);
        return nullptr;
    }
}

void PeerTable::Leave(Process* process) {
    Peer* peer = process->peer;
    --total_;
    --peer->connections;
    if (--process->connections == 0) peer->processes.erase(process->pid);
    if (peer->connections == 0) peers_.erase(peer->uid);
}

Peer* PeerTable::Find(uid_t uid) {
    auto it = peers_.find(uid);
    return it == peers_.end() ? nullptr : &it->second;
}

size_t PeerTable::OthersConnections(uid_t own) const {
    auto it = peers_.find(own);
    return total_ - (it == peers_.end() ? 0 : it->second.connections);
}

}  // namespace serve
}  // namespace kmctl
