// Runs batch frames (protocol.h, "Batch frames") on a TA runtime: each step
// as a command of its own, one after another, with the handle a begin
// returned written into the steps that take it. The in-process transport
// and the daemon's TA thread run them here.
#ifndef CLIENT_BATCH_RUNNER_H_
#define CLIENT_BATCH_RUNNER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "protocol.h"
#include "ta_runtime.h"

namespace okm {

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

}  // namespace okm

#endif  // CLIENT_BATCH_RUNNER_H_
