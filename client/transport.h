// Transports carry one frame (command, caller, request bytes, response
// capacity) to a TA instance and bring back its result and response bytes.
//
// LocalTransport runs the TA in this process. SocketTransport speaks the
// host frames (protocol.h) over a Unix stream socket to `kmctl serve`.
#ifndef CLIENT_TRANSPORT_H_
#define CLIENT_TRANSPORT_H_

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "ta_runtime.h"

namespace okm {

class Transport {
  public:
    virtual ~Transport() = default;
    // Delivers one frame. A result of kResultTransportFailed means the frame
    // never reached a TA (error() says why).
    virtual gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller,
                                        const std::vector<uint8_t>& request,
                                        uint32_t capacity) = 0;
    const std::string& error() const { return error_; }
    // The TA runtime of this process when the frames go to one, so that
    // bulk callers can hand it their buffers in place; else nullptr.
    virtual gfhost::TaRuntime* InProcessRuntime() { return nullptr; }
    // Why the host failed the last TA command (its state directory
    // read-only, full or broken), empty when it did not or cannot tell;
    // forgotten once told.
    virtual std::string TakeHostError() { return ""; }

  protected:
    std::string error_;
};

// Refuses kCmdMintAuthToken: a simulated Gatekeeper only runs in a daemon.
class LocalTransport : public Transport {
  public:
    gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller,
                                const std::vector<uint8_t>& request, uint32_t capacity) override;
    gfhost::TaRuntime& runtime() { return runtime_; }
    gfhost::TaRuntime* InProcessRuntime() override { return &runtime_; }
    std::string TakeHostError() override;

  private:
    gfhost::TaRuntime runtime_;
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
    // A daemon that closed the connection for being idle (no operation
    // was open on it) is connected to again, once, and the frame sent there.
    gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller,
                                const std::vector<uint8_t>& request, uint32_t capacity) override;
    // Asks the daemon (kCmdTakeHostError).
    std::string TakeHostError() override;

  private:
    gfhost::InvokeResult InvokeOnce(uint32_t command, gfhost::Caller caller,
                                    const std::vector<uint8_t>& request, uint32_t capacity);
    // Ends a connection whose response did not come (`why`): error() names
    // the socket; `failed` is returned as it is.
    gfhost::InvokeResult Abandon(const std::string& why, const gfhost::InvokeResult& failed);
    // The daemon closed the connection: reads its reason when it sent one
    // (a kResultClosing frame waiting in the socket) into error().
    gfhost::InvokeResult Closed(gfhost::InvokeResult failed);
    // A kResultClosing or kResultClosedIdle frame came: error() says why.
    gfhost::InvokeResult SaidGoodbye(int32_t result, const std::vector<uint8_t>& reason);

    bool closed_idle_ = false;  // the last frame found the connection closed idle
    std::string closed_why_;    // why the daemon closed it, once it did

    int fd_ = -1;
    pid_t owner_ = -1;  // the process that connected
    std::string path_;
};

// What a transport says in a child of the process that opened it.
std::string ForkedMessage(const std::string& what);

}  // namespace okm

#endif  // CLIENT_TRANSPORT_H_
