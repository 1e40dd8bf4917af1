// The request frames of one daemon connection, assembled from bytes as they
// arrive in any split, and the budget of request and response bytes that
// all connections share. Neither touches a socket, so both are tested and
// fuzzed on byte strings alone.
//
// Frames: the host frames of protocol.h.
//
// Contracts:
//  - A frame holds kFrameOverhead + N + capacity bytes of the budget from
//    the moment its header is read until Done(): its request, and the
//    response area the daemon will give the TA. A frame that alone passes
//    the whole budget is refused (its body is read and dropped, then the
//    frame is reported kRefused); one that passes what is left waits
//    (kWaitBudget) until Retry() finds room. Waiting frames are served
//    first come, first served.
//  - A body is given memory once its reservation is granted; only bytes
//    that arrived are written, and every request byte the reader held is
//    wiped before it lets go of it (a request may carry key material).
//  - A request or capacity over okm::kMaxFrameBytes, or no memory for a
//    body, breaks the stream (kBroken): the connection must end.
//  - Small frames need no allocation: header and body are read into an
//    inline area, which may also receive the start of the next frame.
#ifndef HOST_KMCTL_FRAME_READER_H_
#define HOST_KMCTL_FRAME_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "protocol.h"

namespace kmctl {

// Bytes of a frame beyond its request and capacity: both headers.
constexpr uint64_t kFrameOverhead = okm::kRequestHeaderSize + okm::kResponseHeaderSize;

class InflightBudget {
  public:
    explicit InflightBudget(uint64_t limit) : limit_(limit) {}
    InflightBudget(const InflightBudget&) = delete;
    InflightBudget& operator=(const InflightBudget&) = delete;

    enum class Grant { kGranted, kWait, kNever };
    // Reserves `bytes` unless that passes the budget: kNever when it passes
    // the whole budget, kWait when only what is left (or when another frame
    // is already waiting and this one is not it: `first_in_line` false).
    Grant Reserve(uint64_t bytes, bool first_in_line);
    void Release(uint64_t bytes);

    // Frames waiting for room, maintained by the readers.
    void AddWaiter() { ++waiters_; }
    void RemoveWaiter() { --waiters_; }

    uint64_t in_use() const { return in_use_; }
    uint64_t limit() const { return limit_; }

  private:
    uint64_t limit_;
    uint64_t in_use_ = 0;
    uint64_t waiters_ = 0;
};

using FrameHeader = okm::RequestHeader;

class FrameReader {
  public:
    enum class State {
        kHeader,      // taking the bytes of a frame (maybe none yet)
        kBody,        // header read, taking the body
        kDiscard,     // header read, frame refused, dropping the body
        kWaitBudget,  // header read, waiting for room in the budget
        kReady,       // a whole frame: header() and body() until Done()
        kRefused,     // a refused frame, dropped whole: answer it, then Done()
        kBroken,      // the stream cannot continue (why(): the reason)
    };
    static constexpr size_t kInline = 4096;

    explicit FrameReader(InflightBudget* budget) : budget_(budget) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Where the next bytes go and how many the reader takes now; nullptr
    // (and *room 0) when it takes none (a frame to answer, waiting, broken).
    uint8_t* Space(size_t* room);
    // Accounts for n bytes written at Space(), at most its room.
    State Commit(size_t n);
    // kWaitBudget: asks the budget again.
    State Retry();
    // kReady or kRefused: the frame is answered; wipes and releases it and
    // goes on with bytes of the next frame already held.
    State Done();

    State state() const { return state_; }
    // True while part of a frame has arrived and more is awaited from the
    // peer (what a read timeout bounds).
    bool Receiving() const;
    const FrameHeader& header() const { return header_; }
    const uint8_t* body() const;
    // The same, for the TA side, which writes operation handles into a
    // batch frame's steps (the frame is its alone until answered).
    uint8_t* body() { return const_cast<uint8_t*>(static_cast<const FrameReader*>(this)->body()); }
    const char* why() const { return why_; }
    // True when kBroken was reached because memory could not be had.
    bool out_of_memory() const { return out_of_memory_; }

  private:
    State Advance();
    State StartBody();
    void Break(const char* why, bool out_of_memory);
    // Wipes and drops the bytes [0, n) of the inline area, keeping the rest.
    void Consume(size_t n);
    void ReleaseReservation();

    InflightBudget* budget_;
    State state_ = State::kHeader;
    uint8_t inline_[kInline] = {};
    size_t held_ = 0;  // bytes in inline_
    FrameHeader header_;
    uint64_t reserved_ = 0;
    bool waiting_ = false;
    // A body too large for the inline area.
    std::unique_ptr<uint8_t[]> body_;
    size_t have_ = 0;        // body bytes received (kBody, kDiscard)
    size_t inline_body_ = 0;  // bytes of inline_ the ready frame takes (0: body_)
    const char* why_ = "";
    bool out_of_memory_ = false;
};

}  // namespace kmctl

#endif  // HOST_KMCTL_FRAME_READER_H_
