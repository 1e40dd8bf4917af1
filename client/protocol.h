// The host frames: how one request reaches a TA instance behind `kmctl raw`
// or `kmctl serve`, and how its answer comes back. This header is the one
// description of them; every end that writes or reads a frame (the client's
// transports, kmctl raw, the daemon and its frame reader, the tests) uses it.
//
//   request:  u32 command, u32 caller, u32 response capacity, u32 N, N bytes
//   response: i32 result, u32 M, M bytes
//
// All integers little-endian; one response per request, in order. N and the
// capacity are at most kMaxFrameBytes; M is at most the capacity.
#ifndef CLIENT_PROTOCOL_H_
#define CLIENT_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gf_platform.h"
#include "ta_runtime.h"

namespace okm {

constexpr size_t kRequestHeaderSize = 16;
constexpr size_t kResponseHeaderSize = 8;
// Limit on a request's N and on its response capacity: the runtime's.
constexpr uint32_t kMaxFrameBytes = gfhost::kMaxFrameBytes;

// Commands. 0 and 0x2001-0x2011 are the TA's (keymaster_command_t); the
// host control commands are run by the runtime and never reach the TA.
using gfhost::kCmdAdvanceClock;
using gfhost::kCmdReadClock;
using gfhost::kCmdRestart;
using gfhost::kCmdScheduleFault;
// Mint an auth token (the daemon's simulated Gatekeeper): request u64
// challenge, u64 user secure id, u32 authenticator type; response the
// kAuthTokenSize-byte token.
constexpr uint32_t kCmdMintAuthToken = 0xFFFF0101;
constexpr size_t kMintRequestSize = 20;
constexpr size_t kAuthTokenSize = 69;

// Ask the daemon why the host failed this connection's last TA command
// (its state directory read-only, full, or broken): request empty; response
// the reason as text, empty when there was none, and it is forgotten once
// told. A TA in a process of its own tells its caller directly
// (gfhost::TakeStateError); the daemon keeps the reason per connection.
constexpr uint32_t kCmdTakeHostError = 0xFFFF0102;

// Results.
constexpr int32_t kResultOk = GF_INVOKE_OK;  // the M bytes are the response
constexpr int32_t kResultUnavailable = GF_INVOKE_UNAVAILABLE;
constexpr int32_t kResultBadRequest = GF_INVOKE_BAD_REQUEST;
constexpr int32_t kResultNoKeymaster = GF_INVOKE_NO_KEYMASTER;
constexpr int32_t kResultTooLarge = GF_INVOKE_TOO_LARGE;  // over the capacity
// What a daemon answers to a frame it refuses by policy (a caller other
// than the normal world, a host control command without test controls, a
// mint without the simulated Gatekeeper, a frame over the whole budget).
constexpr int32_t kResultRefused = kResultBadRequest;
// The daemon closes the connection after this frame, and did not run the
// request it answers (if one came): sent in place of a response, and to a
// client refused at once (its uid not served, a connection cap reached).
constexpr int32_t kResultClosing = -2001;
// The same for a connection closed for being idle: it held no operation,
// so a client may connect again and send the request there.
constexpr int32_t kResultClosedIdle = -2002;
// A kResultRefused, kResultClosing or kResultClosedIdle frame's M bytes, when there are any,
// are the daemon's reason as text, at most kMaxReasonBytes: a client shows
// it instead of the bare result. Clients that do not know this read and
// drop them, as for any result but kResultOk.
constexpr size_t kMaxReasonBytes = 1024;
// A daemon's reason as a client shows it: at most kMaxReasonBytes, each
// byte outside printable ASCII as '?'.
std::string ReasonText(const std::vector<uint8_t>& bytes);
// Never on the wire: what a transport reports for a frame that could not be
// delivered at all.
constexpr int32_t kResultTransportFailed = -2000;

struct RequestHeader {
    uint32_t command = 0;
    uint32_t caller = 0;
    uint32_t capacity = 0;
    uint32_t size = 0;  // N
};

struct ResponseHeader {
    int32_t result = 0;
    uint32_t size = 0;  // M
};

void EncodeRequestHeader(const RequestHeader& h, uint8_t out[kRequestHeaderSize]);
RequestHeader DecodeRequestHeader(const uint8_t in[kRequestHeaderSize]);
void EncodeResponseHeader(const ResponseHeader& h, uint8_t out[kResponseHeaderSize]);
ResponseHeader DecodeResponseHeader(const uint8_t in[kResponseHeaderSize]);

// Whether a request's N and capacity are within kMaxFrameBytes; a reader
// that finds them over cannot trust the stream any further.
inline bool WithinLimits(const RequestHeader& h) {
    return h.size <= kMaxFrameBytes && h.capacity <= kMaxFrameBytes;
}

// A whole request frame: header, then `body`.
std::vector<uint8_t> EncodeRequest(uint32_t command, uint32_t caller, uint32_t capacity,
                                   const std::vector<uint8_t>& body);

// The mint request's body.
std::vector<uint8_t> EncodeMintRequest(uint64_t challenge, uint64_t user_secure_id,
                                       uint32_t authenticator_type);
struct MintRequest {
    uint64_t challenge = 0;
    uint64_t user_secure_id = 0;
    uint32_t authenticator_type = 0;
};
// `body` holds kMintRequestSize bytes.
MintRequest DecodeMintRequest(const uint8_t* body);

// Writes one response frame in a single buffer to `fd`, then wipes both
// copies (a response carries plaintext and, for command 0, the auth-token
// key). False when the write failed.
bool WriteResponseFrame(int fd, int32_t result, std::vector<uint8_t>* bytes);

}  // namespace okm

#endif  // CLIENT_PROTOCOL_H_
