// TaRuntime: the host runtime that owns one TA instance and delivers
// invocations to it one at a time, the way the enclave runtime would.
// kmctl raw, the socket daemon and tests all go through it. The TA keeps
// process-wide state, so a process holds at most one TaRuntime at a time.
#ifndef HOST_TA_RUNTIME_H_
#define HOST_TA_RUNTIME_H_

#include <stdint.h>

#include <mutex>
#include <vector>

#include "gf_platform.h"
#include "host_platform.h"
#include "secret_bytes.h"

namespace gfhost {

// Host control commands; they never reach the TA.
constexpr uint32_t kCmdRestart = 0xFFFF0001;      // destroy and create the TA
constexpr uint32_t kCmdAdvanceClock = 0xFFFF0002;  // request: u64 ms
constexpr uint32_t kCmdReadClock = 0xFFFF0003;     // response: u64 ms
// Request: u32 fault (Fault), u32 after, u32 times, as ScheduleFault takes
// them; a fault that is not one of Fault's, or a short request, is refused.
constexpr uint32_t kCmdScheduleFault = 0xFFFF0004;
bool IsHostControl(uint32_t command);

// Limit on request bytes and response capacity of one frame.
constexpr uint32_t kMaxFrameBytes = 64u << 20;

struct InvokeResult {
    int32_t result = 0;
    SecretBytes response;
};

class TaRuntime {
  public:
    // Creates the TA instance (its create entry point).
    TaRuntime();
    // Destroys the TA instance.
    ~TaRuntime();
    TaRuntime(const TaRuntime&) = delete;
    TaRuntime& operator=(const TaRuntime&) = delete;

    // Runs one frame: a TA command (0, 0x2001-0x2011, or any other number,
    // passed unchanged) or a host control command. For TA commands the
    // response holds what the TA wrote into the response buffer (slot 1's
    // size field after the call, at most the capacity), or for command 0 the
    // inline result bytes; both only when the result is 0, and empty for any
    // other result (slot 1's size may then still hold the capacity).
    // A request or capacity over kMaxFrameBytes, an advance-clock request
    // shorter than 8 bytes, or no memory for the response area, gives
    // result 2 without reaching the TA.
    // Thread-safe: invocations are serialized.
    InvokeResult Invoke(uint32_t command, Caller caller, const uint8_t* request,
                        size_t request_size, uint32_t response_capacity);
    InvokeResult Invoke(uint32_t command, Caller caller, const SecretBytes& request,
                        uint32_t response_capacity) {
        return Invoke(command, caller, request.data(), request.size(), response_capacity);
    }
    // The same for a request in another byte container (tests' vectors).
    template <class Bytes>
    InvokeResult Invoke(uint32_t command, Caller caller, const Bytes& request,
                        uint32_t response_capacity) {
        return Invoke(command, caller, request.data(), request.size(), response_capacity);
    }

    // The same for a TA command, on buffers the caller owns: they are mapped
    // for the call as they are, without copies, so the TA reads `request`
    // (request_size bytes) and writes its response into `response`
    // (capacity bytes) directly. `response` need not be initialized: the
    // bytes the TA reaches are zeroed as it reaches them and no others are
    // touched, so a response never carries bytes the TA did not write or
    // zero. Returns the TA's result; *response_size is the response's length
    // when the result is 0 (for command 0 the inline result bytes, copied
    // into `response` as far as they fit), else 0. *touched, when given, is
    // the length of the prefix of `response` the TA could reach: the bytes a
    // caller must wipe before reusing or releasing it.
    // Host control commands are not TA commands: result 2.
    int32_t InvokeInPlace(uint32_t command, Caller caller, const uint8_t* request,
                          size_t request_size, uint8_t* response, uint32_t capacity,
                          uint32_t* response_size, uint64_t* touched = nullptr);

  private:
    // InvokeInPlace, with room for command 0's inline result given apart
    // from the capacity mapped for the TA.
    int32_t Execute(uint32_t command, Caller caller, const uint8_t* request,
                    size_t request_size, uint8_t* response, uint32_t capacity,
                    uint32_t inline_room, uint32_t* response_size, uint64_t* touched);
    // Maps the two buffers, runs the TA command and leaves the record in
    // *params for the caller to read and wipe; *touched as above.
    int32_t Run(uint32_t command, Caller caller, const uint8_t* request, size_t request_size,
                uint8_t* response, uint32_t capacity, InvokeParams* params, uint64_t* touched);

    std::mutex mutex_;
};

}  // namespace gfhost

#endif  // HOST_TA_RUNTIME_H_
