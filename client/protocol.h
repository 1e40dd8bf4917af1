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

#include <algorithm>
#include <string>
#include <vector>

#include "gf_platform.h"
#include "secret_bytes.h"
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
// A batch of operation steps in one frame (layout below, "Batch frames").
constexpr uint32_t kCmdBatch = 0xFFFF0201;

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
std::string ReasonText(const uint8_t* bytes, size_t size);
// Never on the wire: what a transport reports for a frame that could not be
// delivered at all.
constexpr int32_t kResultTransportFailed = -2000;

// Send buffer both ends of a daemon's socket ask for (the kernel caps it at
// net.core.wmem_max): a 1 MiB update and its answer then cross in one write
// each, instead of a hand-over of the default 208 KiB at a time, each of
// which wakes the other side.
constexpr int kSocketSendBuffer = 2 << 20;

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

// A whole request frame: header, then `body`, in a container of the body's
// type (a SecretBytes body gives a SecretBytes frame).
template <class Bytes>
Bytes EncodeRequest(uint32_t command, uint32_t caller, uint32_t capacity, const Bytes& body) {
    Bytes frame(kRequestHeaderSize + body.size());
    EncodeRequestHeader({command, caller, capacity, static_cast<uint32_t>(body.size())},
                        frame.data());
    std::copy(body.begin(), body.end(), frame.begin() + kRequestHeaderSize);
    return frame;
}

// The mint request's body.
gfhost::SecretBytes EncodeMintRequest(uint64_t challenge, uint64_t user_secure_id,
                                      uint32_t authenticator_type);
struct MintRequest {
    uint64_t challenge = 0;
    uint64_t user_secure_id = 0;
    uint32_t authenticator_type = 0;
};
// `body` holds kMintRequestSize bytes.
MintRequest DecodeMintRequest(const uint8_t* body);

// Writes one response frame in a single buffer to `fd`; false when the
// write failed.
bool WriteResponseFrame(int fd, int32_t result, const gfhost::SecretBytes& bytes);


// Batch frames: the commands of one operation (begin, updates, finish, or
// an abort) in one frame, so that a whole job costs one round trip. The TA
// still runs each step as a command of its own, one after another.
//
// Request body of a kCmdBatch frame (integers little-endian):
//   u32 count (1 to kMaxBatchSteps), then per step
//   u32 command, u32 flags, u32 capacity, u32 N, N request bytes
// Response body:
//   u32 count of the steps that ran, then per step that ran
//   i32 result, u32 M, M response bytes (what that command alone answers)
//
// Contracts:
//  - A step's command is BEGIN_OPERATION, UPDATE_OPERATION,
//    FINISH_OPERATION or ABORT_OPERATION.
//  - kStepTakesHandle: the step's first 8 request bytes (the operation
//    handle of an update, finish or abort) are replaced with the handle
//    the last begin of this batch returned. Such a step needs at least 8
//    request bytes and an earlier begin step.
//  - The steps run in order; the batch stops after the first step that
//    does not succeed: a result other than 0, or a response whose
//    keymaster error is not KM_ERROR_OK. The steps after it do not run and
//    have no entry.
//  - The frame's capacity must be at least 4 plus, per step, 8 plus the
//    step's capacity (BatchRequest::capacity()), so that every step's
//    answer fits whatever the others answer.
//  - A body that breaks any of these, or that does not add up to the
//    frame's request size, is refused whole (GF_INVOKE_BAD_REQUEST, no
//    bytes) and no step runs.

// A byte range that the caller owns.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

constexpr uint32_t kStepTakesHandle = 1;
constexpr size_t kMaxBatchSteps = 16;
// Bytes of the body's count, and of each step's header in a request and in
// a response.
constexpr size_t kBatchCountBytes = 4;
constexpr size_t kStepHeaderBytes = 16;
constexpr size_t kStepAnswerHeaderBytes = 8;

// Whether a command may be a step of a batch.
bool IsBatchStep(uint32_t command);

// The request of a batch frame as parts that the socket sends as they are
// (no copy of step bytes); the step bytes must outlive it.
class BatchRequest {
  public:
    static constexpr size_t kMaxParts = 1 + kMaxBatchSteps * 4;

    // Adds a step whose request is the concatenation of `parts` (at most 3);
    // false when the batch or the parts are full.
    bool Add(uint32_t command, uint32_t flags, uint32_t capacity, const Span* parts,
             size_t count);
    const Span* parts() const { return parts_; }
    size_t part_count() const { return part_count_; }
    size_t steps() const { return steps_; }
    // The frame's response capacity, at most gfhost::kMaxFrameBytes plus
    // one (a batch over the frame limit is refused by every peer).
    uint32_t capacity() const;

  private:
    uint8_t count_[kBatchCountBytes] = {};
    uint8_t heads_[kMaxBatchSteps][kStepHeaderBytes] = {};
    Span parts_[kMaxParts];
    size_t part_count_ = 1;
    size_t steps_ = 0;
    uint64_t capacity_ = kBatchCountBytes;
};

// One step's answer in a batch response, viewing the response bytes.
struct StepAnswer {
    int32_t result = 0;
    Span response;
};

// Splits a batch response body into the answers of the steps that ran, at
// most `max` (the steps sent); false when it is malformed.
bool ParseBatchResponse(Span body, StepAnswer* answers, size_t max, size_t* count);

// Whether a batch request body has a begin step (for quotas on open
// operations); false for a malformed body, which the TA side refuses.
bool BatchBegins(const uint8_t* body, size_t size);

// Writes the response body of a batch answered without the TA: one step,
// result 0, `message` (a serialized response). False when it does not fit.
bool WriteSingleAnswer(const uint8_t* message, size_t size, uint8_t* response,
                       uint32_t capacity, uint32_t* response_size);

}  // namespace okm

#endif  // CLIENT_PROTOCOL_H_
