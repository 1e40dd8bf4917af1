// Transports carry one frame (command, caller, request bytes, response
// capacity) to a TA instance and bring back its result and response bytes.
//
// LocalTransport runs the TA in this process. SocketTransport speaks the
// frames of `kmctl raw` over a Unix stream socket to `kmctl serve`:
//   request:  u32 command, u32 caller, u32 response capacity, u32 N, N bytes
//   response: i32 result, u32 M, M bytes
// all integers little-endian, one response per request.
#ifndef CLIENT_TRANSPORT_H_
#define CLIENT_TRANSPORT_H_

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "batch_frame.h"
#include "io_util.h"
#include "ta_runtime.h"

namespace kmctl {

// Daemon commands beside the TA's and the host control commands.
// Mint an auth token (simulated Gatekeeper): request u64 challenge, u64 user
// secure id, u32 authenticator type (all little-endian); response the
// 69-byte token.
constexpr uint32_t kCmdMintAuthToken = 0xFFFF0101;

// Result the daemon gives for a frame it refuses by policy (a caller other
// than the normal world, a host control command without --test-controls,
// a mint without --simulate-gatekeeper).
constexpr int32_t kResultRefused = GF_INVOKE_BAD_REQUEST;
// Result a transport reports when the frame could not be delivered at all.
constexpr int32_t kResultTransportFailed = -2000;

// A buffer reused from frame to frame, so that a bulk stream costs no
// allocation, page faults or zeroing per frame: grown when a frame needs
// more room (never zeroed: only bytes written are read), and wiped as far
// as it was used before it is replaced or released. Between frames it
// keeps the last frame's bytes, which its owner's next frame overwrites.
class ReusedArea {
  public:
    ReusedArea() = default;
    ~ReusedArea() { Release(); }
    ReusedArea(const ReusedArea&) = delete;
    ReusedArea& operator=(const ReusedArea&) = delete;

    // At least n bytes of room (at least one, so the pointer is valid); the
    // former contents are not kept across growth. nullptr without memory.
    uint8_t* Room(size_t n);
    // The first n bytes may now hold secrets.
    void Used(size_t n) { used_ = n > used_ ? n : used_; }
    // Whether p points into the area, which a growth would release.
    bool Holds(const uint8_t* p) const {
        return bytes_ && p >= bytes_.get() && p < bytes_.get() + size_;
    }
    size_t size() const { return size_; }

  private:
    void Release();

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t used_ = 0;
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Delivers one frame whose request is the concatenation of `parts` (at
    // most BatchRequest::kMaxParts). Returns the frame's result, and
    // *response views the response bytes in an area the transport owns,
    // valid until its next frame. A result of kResultTransportFailed means
    // the frame never reached a TA (error() says why); *response is then
    // empty.
    virtual int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts,
                            size_t count, uint32_t capacity, Span* response) = 0;
    // One frame, its response copied out (small frames: controls, tokens).
    gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller,
                                const std::vector<uint8_t>& request, uint32_t capacity);
    const std::string& error() const { return error_; }
    // Room for a request of up to n bytes, valid until the next call: a
    // frame's part that lies where the gathered request puts it is not
    // copied again, so a reader may fill an update's input in place.
    uint8_t* RequestRoom(size_t n) { return request_.Room(n); }

  protected:
    std::string error_;
    ReusedArea request_;  // see RequestRoom
};

// Refuses kCmdMintAuthToken: a simulated Gatekeeper only runs in a daemon.
// The TA reads a one-part request where it lies and writes into a response
// area reused from frame to frame; a request of several parts (and every
// batch, whose handles are written into it) is gathered into the request
// area first, its one copy (none for parts already in place).
class LocalTransport : public Transport {
  public:
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                    uint32_t capacity, Span* response) override;
    gfhost::TaRuntime& runtime() { return runtime_; }

  private:
    gfhost::TaRuntime runtime_;
    ReusedArea response_;
};

// How long SocketTransport waits for a response to begin: the daemon's TA
// answers one frame at a time, and generating a large RSA key (perhaps
// behind other clients' frames) can take minutes.
constexpr int kResponseStartWaitMs = 15 * 60 * 1000;
// How long it waits for more of a response that has begun: a daemon writes
// each response frame in one go, so a pause this long inside one means the
// daemon is gone (stopped, or wedged).
constexpr int kResponseStallWaitMs = 30 * 1000;

// How long SocketTransport waits for the daemon to take more of a request
// it has begun to send: a daemon that reads nothing for this long is gone or
// wedged, and a client blocked on it would hang with it.
constexpr int kRequestStallWaitMs = 30 * 1000;

// Both ends of the socket poll for SpinNs() after their last work before
// they sleep. Waking a sleeping thread costs 30-70 us on a virtual machine
// whose idle CPUs halt, more than a whole command; a frame that comes within
// that time is taken at once (a client's wait includes the frames queued
// before its own), and an idle daemon or client still sleeps. The price is
// at most this much CPU time per frame and thread.
constexpr int64_t kSpinNs = 200 * 1000;
// kSpinNs where this process may run on at least kSpinMinCpus CPUs, else 0:
// with fewer, a poller takes the CPU from the thread it waits for (a client
// and the daemon's two threads).
constexpr int kSpinMinCpus = 4;
int64_t SpinNs();
// While polling, a descriptor is looked at again after half the time
// polled so far, at most kSpinPollGapNs later, the time between spent
// reading the clock: a tight loop of system calls on other CPUs slowed the
// TA's own by a third on the measured machine, and a fixed gap would delay
// the quick answers most.
constexpr int64_t kSpinPollGapNs = 5 * 1000;
// When to poll next, `since` being when polling began.
inline int64_t NextPollNs(int64_t since, int64_t now) {
    const int64_t half = (now - since) / 2;
    return now + (half < kSpinPollGapNs ? half : kSpinPollGapNs);
}
// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// The connection belongs to the process that connected: in a child made by
// fork() every frame fails with kResultTransportFailed, naming the fork,
// and nothing is written to or read from the parent's socket (the two
// processes' frames would interleave on it). A response that does not begin
// within kResponseStartWaitMs, or that stalls for kResponseStallWaitMs, and a
// request the daemon stops taking for kRequestStallWaitMs, fail the frame
// with kResultTransportFailed naming the socket, and close the connection: a
// late rest of that response would be taken for the next one.
class SocketTransport : public Transport {
  public:
    ~SocketTransport() override;
    // Connects to the daemon's socket; false with error() set.
    bool Connect(const std::string& path);
    // Sends the parts as they are; the response is read into an area
    // reused from frame to frame. A response longer than the capacity is
    // malformed.
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                    uint32_t capacity, Span* response) override;

  private:
    // Ends a connection whose response did not come (`why`): error() names
    // the socket.
    int32_t Abandon(const std::string& why);

    int fd_ = -1;
    ReusedArea response_;
    pid_t owner_ = -1;  // the process that connected
    std::string path_;
};

// What a transport says in a child of the process that opened it.
std::string ForkedMessage(const std::string& what);

// Frame I/O on a stream descriptor, shared with the daemon and kmctl raw.
using gfhost::GetU32;
using gfhost::GetU64;
using gfhost::PutU32;
using gfhost::PutU64;
using gfhost::ReadFull;
using gfhost::WriteFull;
// Writes one response frame in a single buffer, then wipes both copies.
bool WriteResponseFrame(int fd, int32_t result, std::vector<uint8_t>* bytes);

}  // namespace kmctl

#endif  // CLIENT_TRANSPORT_H_
