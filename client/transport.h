// Transports carry one frame (command, caller, request bytes, response
// capacity) to a TA instance and bring back its result and response bytes.
//
// LocalTransport runs the TA in this process. SocketTransport speaks the
// host frames (protocol.h) over a Unix stream socket to `kmctl serve`.
#ifndef CLIENT_TRANSPORT_H_
#define CLIENT_TRANSPORT_H_

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "ta_runtime.h"

namespace okm {

// The client's bytes: requests and responses, key blobs, key material and
// data, all wiped when released.
using Bytes = gfhost::SecretBytes;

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
    gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller, const Bytes& request,
                                uint32_t capacity);
    const std::string& error() const { return error_; }
    // Why the host failed the last TA command (its state directory
    // read-only, full or broken), empty when it did not or cannot tell;
    // forgotten once told.
    virtual std::string TakeHostError() { return ""; }
    // Room for a request of up to n bytes, valid until the next call: a
    // frame's part that lies where the gathered request puts it is not
    // copied again, so a reader may fill an update's input in place.
    uint8_t* RequestRoom(size_t n) { return request_.Room(n); }

    // Pipelining, where Pipelines(): Post() puts a frame on its way without
    // waiting for its response, and Collect() takes the response of the
    // oldest frame posted (*response as for Deliver, valid until the next
    // Post, Collect or Deliver). At most kMaxPosted frames are outstanding, and a
    // frame's parts must stay valid until the Collect of the frame before
    // it returns. Deliver() first collects, and drops, what is outstanding.
    // Post returns kResultOk or kResultTransportFailed.
    static constexpr size_t kMaxPosted = 2;
    virtual bool Pipelines() const { return false; }
    virtual int32_t Post(uint32_t command, gfhost::Caller caller, const Span* parts,
                         size_t count, uint32_t capacity);
    virtual int32_t Collect(Span* response);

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
    std::string TakeHostError() override;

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
    // A daemon that closed the connection for being idle (no operation
    // was open on it) is connected to again, once, and the frame sent there.
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                    uint32_t capacity, Span* response) override;
    // Asks the daemon (kCmdTakeHostError).
    std::string TakeHostError() override;

    // A frame posted while another is outstanding is sent only as far as
    // the socket takes it at once; its rest goes after the response of the
    // frame before it has been read. So the client never waits to send
    // while a response is due to it, and a daemon writing that response
    // never waits on a client that waits on it, whatever the buffers hold.
    bool Pipelines() const override { return true; }
    int32_t Post(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                 uint32_t capacity) override;
    int32_t Collect(Span* response) override;

  private:
    int32_t DeliverOnce(uint32_t command, gfhost::Caller caller, const Span* parts,
                        size_t count, uint32_t capacity, Span* response);
    // Whether a frame may go now; false with error_ set.
    bool Usable();
    // Sends the frame's header and parts: all of it, or (`at_once`) as much
    // as the socket takes without waiting, the rest kept in unsent_.
    int32_t Send(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                 uint32_t capacity, bool at_once);
    // Reads the response of a frame of `capacity`, and no byte beyond it
    // while a frame is outstanding behind it.
    int32_t ReadResponse(uint32_t capacity, Span* response);
    // Collects and drops every outstanding frame's response.
    int32_t Drain();
    // Ends a connection whose response did not come (`why`): error() names
    // the socket.
    int32_t Abandon(const std::string& why);
    // The daemon closed the connection before a response: its reason, when
    // it sent one (a kResultClosing frame waiting in the socket), goes into
    // error().
    int32_t Closed();
    // A kResultClosing or kResultClosedIdle frame came: error() says why.
    int32_t SaidGoodbye(int32_t result, const uint8_t* reason, size_t size);

    bool closed_idle_ = false;  // the last frame found the connection closed idle
    std::string closed_why_;    // why the daemon closed it, once it did

    int fd_ = -1;
    ReusedArea response_;
    pid_t owner_ = -1;  // the process that connected
    std::string path_;
    // Frames posted and not collected, oldest first: their capacities.
    uint32_t posted_[kMaxPosted] = {};
    size_t posted_count_ = 0;
    // What the socket has not yet taken of the last frame posted.
    uint8_t unsent_head_[kRequestHeaderSize] = {};
    iovec unsent_[1 + BatchRequest::kMaxParts] = {};
    int unsent_count_ = 0;
};

// What a transport says in a child of the process that opened it.
std::string ForkedMessage(const std::string& what);

}  // namespace okm

#endif  // CLIENT_TRANSPORT_H_
