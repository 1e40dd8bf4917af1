// A connection's phase transitions and its response buffer.
#include "connection.h"

#include <errno.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "secret_bytes.h"


namespace kmctl {
namespace serve {

// Returns a non-null string for any value, so Enter can pass the result straight to %s; "?" is
// reached only by a value outside the enumerators.
const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kReading: return "reading";
        case Phase::kWaitingRoom: return "waiting for room";
        case Phase::kQueued: return "queued";
        case Phase::kWaitingSlot: return "waiting for an operation slot";
        case Phase::kWriting: return "writing";
        case Phase::kClosing: return "closing";
        case Phase::kAborting: return "aborting";
        case Phase::kClosed: return "closed";
    }
    return "?";
}

namespace {

// Every transition a connection may make. Ending is allowed from every
// phase the event loop owns (to kAborting when operations are open, else
// kClosed); a queued connection ends through kClosing, and goes on from
// there once the TA thread hands it back.
bool Allowed(Phase from, Phase to) {
    switch (from) {
        case Phase::kReading:
            return to == Phase::kWaitingRoom || to == Phase::kQueued || to == Phase::kWriting ||
                   to == Phase::kAborting || to == Phase::kClosed;
        // Room leads back to kReading, not straight to kQueued: a frame is queued from kReading
        // or, for a begin being retried, from kWaitingSlot.
        case Phase::kWaitingRoom:
            return to == Phase::kReading || to == Phase::kAborting || to == Phase::kClosed;
        case Phase::kQueued:
            // Handed back: its response is written, its begin waits for a
            // slot, or it ends.
            return to == Phase::kWriting || to == Phase::kWaitingSlot || to == Phase::kClosing;
        case Phase::kWaitingSlot:
            return to == Phase::kQueued || to == Phase::kWriting || to == Phase::kAborting ||
                   to == Phase::kClosed;
        case Phase::kWriting:
            return to == Phase::kReading || to == Phase::kAborting || to == Phase::kClosed;
        case Phase::kClosing:
            return to == Phase::kAborting || to == Phase::kClosed;
        case Phase::kAborting:
            return to == Phase::kClosed;
        case Phase::kClosed:
            return false;
    }
    return false;
}

}  // namespace

// The check runs before phase_ is assigned, so the message still names the phase being left.
// Staying in the same phase counts as a transition too, and no phase lists itself, so entering the
// current phase again aborts.
void Connection::Enter(Phase to) {
    if (!Allowed(phase_, to)) {
        fprintf(stderr, "kmctl serve: client %llu: internal error: phase %s cannot become %s\n",
                static_cast<unsigned long long>(id), PhaseName(phase_), PhaseName(to));
        abort();
    }
    phase_ = to;
}

// The inline buffer holds the header plus 4096 bytes, so a payload of 4096 stays inline and one of
// 4097 goes to the heap. The counters are zeroed without wiping anything, so an earlier response
// has to go through ReleaseOut first, while out_wipe still tells its extent.
bool AllocateOut(Connection* c, size_t payload) {
    c->out_size = c->out_sent = c->out_wipe = c->out_alloc = 0;
    if (okm::kResponseHeaderSize + payload <= sizeof(c->out_inline)) {
        c->out = c->out_inline;
    } else {
        c->out_heap.reset(new (std::nothrow) uint8_t[okm::kResponseHeaderSize + payload]);
        c->out = c->out_heap.get();
        c->out_alloc = c->out ? okm::kResponseHeaderSize + payload : 0;
    }
    return c->out != nullptr;
}

// Needs a successful AllocateOut whose payload was at least `wipe`. With size 100 and wipe 5000,
// 100 payload bytes are sent after the header, but 5000 are wiped later.
void FinishOut(Connection* c, int32_t result, uint32_t size, size_t wipe) {
    okm::EncodeResponseHeader({result, size}, c->out);
    c->out_size = okm::kResponseHeaderSize + size;
    c->out_wipe = std::max(c->out_size, okm::kResponseHeaderSize + wipe);
}

// Relies on the out_size and out_wipe set by FinishOut. Bytes keep their offsets in the new
// buffer, so out_sent stays valid.
void ShrinkOut(Connection* c) {
    if (!c->out_heap) return;
    if (c->out_size <= sizeof(c->out_inline)) {
        memcpy(c->out_inline, c->out, c->out_size);
        // The wipe uses the old out_wipe, so it must come before the reset and before out_wipe is
        // lowered to the copied size.
        gfhost::Wipe(c->out, c->out_wipe);
        c->out_heap.reset();
        c->out = c->out_inline;
        c->out_wipe = c->out_size;
        c->out_alloc = 0;
        return;
    }
    // Copying pays only when over half the area is unused: of 100000 bytes allocated, a 50000-byte
    // frame stays and a 49999-byte one moves.
    if (c->out_size >= c->out_alloc / 2) return;
    std::unique_ptr<uint8_t[]> exact(new (std::nothrow) uint8_t[c->out_size]);
    if (!exact) return;  // kept as it is
    memcpy(exact.get(), c->out, c->out_size);
    gfhost::Wipe(c->out, c->out_wipe);
    c->out_heap = std::move(exact);
    c->out = c->out_heap.get();
    c->out_wipe = c->out_alloc = c->out_size;
}

// Can be called again, since a null `out` skips the wipe. out_charged is left alone, so the budget
// is settled separately.
void ReleaseOut(Connection* c) {
    if (c->out != nullptr) gfhost::Wipe(c->out, c->out_wipe);
    c->out_heap.reset();
    c->out = nullptr;
    c->out_size = c->out_sent = c->out_wipe = c->out_alloc = 0;
}

// True means either all sent or the socket is full; comparing out_sent with out_size tells which.
// A later call resumes at out_sent.
bool SendSome(Connection* c) {
    while (c->out_sent < c->out_size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would by default end the daemon.
        const ssize_t n = send(c->fd, c->out + c->out_sent, c->out_size - c->out_sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->out_sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

}  // namespace serve
}  // namespace kmctl
