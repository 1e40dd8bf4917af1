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
//  - The frame's capacity must be at least BatchCapacity() of its steps,
//    so that every step's answer fits whatever the others answer.
//  - A body that breaks any of these, or that does not add up to the
//    frame's request size, is refused whole (GF_INVOKE_BAD_REQUEST, no
//    bytes) and no step runs.
#ifndef CLIENT_BATCH_FRAME_H_
#define CLIENT_BATCH_FRAME_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "ta_runtime.h"

namespace kmctl {

// A byte range that the caller owns.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

constexpr uint32_t kCmdBatch = 0xFFFF0201;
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

// Called after each step that ran, with its request (handle in place) and
// its answer.
using StepObserver = std::function<void(uint32_t command, const uint8_t* request,
                                        uint32_t request_size, int32_t result,
                                        const uint8_t* response, uint32_t response_size)>;

// Runs the batch whose body is `body` (size bytes; handles are written into
// it) on `runtime`, writing the response body into `response` (capacity
// bytes, need not be initialized). Returns the frame's result: 0 with
// *response_size set, or GF_INVOKE_BAD_REQUEST for a body that breaks the
// contracts. *touched is the prefix of `response` that may hold response
// bytes (to wipe before release).
int32_t RunBatch(gfhost::TaRuntime& runtime, gfhost::Caller caller, uint8_t* body, size_t size,
                 uint8_t* response, uint32_t capacity, uint32_t* response_size,
                 uint64_t* touched, const StepObserver& observe = nullptr);

// Whether a batch request body has a begin step (for quotas on open
// operations); false for a malformed body, which the TA side refuses.
bool BatchBegins(const uint8_t* body, size_t size);

// Writes the response body of a batch answered without the TA: one step,
// result 0, `message` (a serialized response). False when it does not fit.
bool WriteSingleAnswer(const uint8_t* message, size_t size, uint8_t* response,
                       uint32_t capacity, uint32_t* response_size);

}  // namespace kmctl

#endif  // CLIENT_BATCH_FRAME_H_
