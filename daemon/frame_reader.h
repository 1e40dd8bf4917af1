// The request frames of one daemon connection, assembled from bytes as they
// arrive in any split, and the budget of request and response bytes that
// all connections share. Neither touches a socket, so both are tested and
// fuzzed on byte strings alone.
//
// Frames: the host frames of protocol.h.
//
// Contracts:
//  - The budget counts bytes the daemon holds for its peers: request bodies
//    as they arrive, and responses once made (Charge). A peer (an Account:
//    the daemon keeps one per uid) may hold at most peer_limit of it, all
//    peers together at most limit.
//  - A frame that could never be served within those limits (its request,
//    capacity and headers together pass either) is refused: its body is
//    read and dropped, then it is reported kRefused.
//  - Small frames (header and body within kInline) are read into an inline
//    area and hold none of the budget; that area may also receive the start
//    of the next frame.
//  - A larger body holds room as its bytes come: first kFirstGrant (or the
//    whole body when smaller), then each time the room granted is full as
//    much again, so a peer that announces a large frame and sends little of
//    it holds little. A body's memory is exactly the room granted; only
//    bytes that arrived are written, and every request byte the reader held
//    is wiped before it lets go of it (a request may carry key material).
//  - A large body starts (its first grant) only within its peer's share;
//    a started body then grows within the whole budget, so that a peer's
//    frames under way can always finish.
//  - When room is short the frame waits (kWaitBudget) until Retry() finds
//    some; frames waiting for the whole budget get it first come, first
//    served, and one waiting for its peer's share holds up no other peer.
//    So that one frame always makes progress, the first in line gets its
//    room past the budget when no other frame holds such an overdraft: the
//    budget is therefore passed by at most one body, until that frame is
//    done.
//  - A request or capacity over okm::kMaxFrameBytes, or no memory for a
//    body, breaks the stream (kBroken): the connection must end.
#ifndef DAEMON_FRAME_READER_H_
#define DAEMON_FRAME_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "protocol.h"

namespace kmctl {

// Bytes of a frame beyond its request and capacity: both headers.
constexpr uint64_t kFrameOverhead = okm::kRequestHeaderSize + okm::kResponseHeaderSize;

class InflightBudget {
  public:
    // What one peer holds.
    struct Account {
        uint64_t held = 0;
    };

    InflightBudget(uint64_t limit, uint64_t peer_limit)
        : limit_(limit), peer_limit_(peer_limit < limit ? peer_limit : limit) {}
    InflightBudget(const InflightBudget&) = delete;
    InflightBudget& operator=(const InflightBudget&) = delete;

    // Whether a frame of `bytes` (request, capacity and headers) can ever
    // be served.
    bool Fits(uint64_t bytes) const { return bytes <= peer_limit_; }

    enum class Grant { kGranted, kOverdraft, kWait, kWaitPeer };
    // Reserves `bytes` for `account`: kWaitPeer when a body's first grant
    // (`first`) passes the account's share; kWait when the budget lacks
    // room, or another frame waits and this one is not the first in line;
    // kOverdraft when granted past the budget to the first in line (the
    // caller then holds the overdraft until ReleaseOverdraft), and always to
    // the frame that holds it already (`holds_overdraft`).
    Grant Reserve(uint64_t bytes, Account* account, bool first, bool first_in_line,
                  bool holds_overdraft);
    // Charges bytes the daemon holds already (a response): never refused.
    void Charge(uint64_t bytes, Account* account);
    void Release(uint64_t bytes, Account* account);
    void ReleaseOverdraft() { overdraft_ = false; }

    // Frames waiting for room, maintained by the readers.
    void AddWaiter() { ++waiters_; }
    void RemoveWaiter() { --waiters_; }

    uint64_t in_use() const { return in_use_; }
    uint64_t limit() const { return limit_; }
    uint64_t peer_limit() const { return peer_limit_; }

  private:
    uint64_t limit_;
    uint64_t peer_limit_;
    uint64_t in_use_ = 0;
    uint64_t waiters_ = 0;
    bool overdraft_ = false;  // a frame holds room past a limit
};

using FrameHeader = okm::RequestHeader;

class FrameReader {
  public:
    enum class State {
        kHeader,      // taking the bytes of a frame (maybe none yet)
        kBody,        // header read, taking the body
        kDiscard,     // header read, frame refused, dropping the body
        kWaitBudget,  // a body waiting for room in the budget
        kReady,       // a whole frame: header() and body() until Done()
        kRefused,     // a refused frame, dropped whole: answer it, then Done()
        kBroken,      // the stream cannot continue (why(): the reason)
    };
    static constexpr size_t kInline = 4096;
    static constexpr size_t kFirstGrant = 1u << 20;

    // `first_grant`: the room a large body gets first (smaller in tests).
    FrameReader(InflightBudget* budget, InflightBudget::Account* account,
                size_t first_grant = kFirstGrant)
        : budget_(budget), account_(account), first_grant_(first_grant) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Where the next bytes go and how many the reader takes now; nullptr
    // (and *room 0) when it takes none (a frame to answer, waiting, broken).
    uint8_t* Space(size_t* room);
    // Accounts for n bytes written at Space(), at most its room.
    State Commit(size_t n);
    // kWaitBudget: asks the budget again; `first_in_line` when no frame
    // waiting ahead of it waits for the whole budget.
    State Retry(bool first_in_line = true);
    // kReady or kRefused: the frame is answered; wipes and releases it and
    // goes on with bytes of the next frame already held.
    State Done();

    State state() const { return state_; }
    // True while part of a frame has arrived and more is awaited from the
    // peer (what a read timeout bounds).
    bool Receiving() const;
    const FrameHeader& header() const { return header_; }
    const uint8_t* body() const;
    // Bytes of the budget this reader holds, and whether past the limit.
    uint64_t reserved() const { return reserved_; }
    bool overdraft() const { return overdraft_; }
    // kWaitBudget: for its peer's share (else for the whole budget).
    bool waits_for_peer() const { return waits_for_peer_; }
    // The same, for the TA side, which writes operation handles into a
    // batch frame's steps (the frame is its alone until answered).
    uint8_t* body() { return const_cast<uint8_t*>(static_cast<const FrameReader*>(this)->body()); }
    const char* why() const { return why_; }
    // True when kBroken was reached because memory could not be had.
    bool out_of_memory() const { return out_of_memory_; }

  private:
    State Advance();
    State TakeHeader();
    // Asks for more room for the body (the first grant included).
    State Grow(bool first_in_line);
    void Break(const char* why, bool out_of_memory);
    // Wipes and drops the bytes [0, n) of the inline area, keeping the rest.
    void Consume(size_t n);
    void ReleaseBody();

    InflightBudget* budget_;
    InflightBudget::Account* account_;
    const size_t first_grant_;
    State state_ = State::kHeader;
    uint8_t inline_[kInline] = {};
    size_t held_ = 0;  // bytes in inline_
    FrameHeader header_;
    uint64_t reserved_ = 0;  // room granted to body_ (its size)
    bool overdraft_ = false;
    bool waiting_ = false;
    bool waits_for_peer_ = false;
    // A body too large for the inline area: reserved_ bytes, have_ of them
    // received.
    std::unique_ptr<uint8_t[]> body_;
    size_t have_ = 0;         // body bytes received (kBody, kDiscard)
    size_t inline_body_ = 0;  // bytes of inline_ the ready frame takes (0: body_)
    const char* why_ = "";
    bool out_of_memory_ = false;
};

}  // namespace kmctl

#endif  // DAEMON_FRAME_READER_H_
