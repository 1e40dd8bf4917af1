// Batch frames, run on the TA runtime.
#include "batch_runner.h"

#include <algorithm>

#include <keymaster/android_keymaster_messages.h>

#include "io_util.h"

namespace okm {
namespace {

struct Step {
    uint32_t command;
    uint32_t flags;
    uint32_t capacity;
    uint32_t size;
    uint8_t* request;
};

// Splits a request body into its steps; false when it breaks a contract.
bool ParseSteps(uint8_t* body, size_t size, uint32_t capacity, Step* steps, size_t* count) {
    if (size < kBatchCountBytes) return false;
    const uint32_t n = gfhost::GetU32(body);
    if (n == 0 || n > kMaxBatchSteps) return false;
    size_t at = kBatchCountBytes;
    uint64_t need = kBatchCountBytes;
    bool begun = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (size - at < kStepHeaderBytes) return false;
        Step& s = steps[i];
        s.command = gfhost::GetU32(body + at);
        s.flags = gfhost::GetU32(body + at + 4);
        s.capacity = gfhost::GetU32(body + at + 8);
        s.size = gfhost::GetU32(body + at + 12);
        at += kStepHeaderBytes;
        if (!IsBatchStep(s.command) || (s.flags & ~kStepTakesHandle) != 0 ||
            size - at < s.size) {
            return false;
        }
        if ((s.flags & kStepTakesHandle) != 0 && (!begun || s.size < 8)) return false;
        begun = begun || s.command == keymaster::BEGIN_OPERATION;
        s.request = body + at;
        at += s.size;
        need += kStepAnswerHeaderBytes + uint64_t{s.capacity};
    }
    *count = n;
    return at == size && need <= capacity;
}

// Whether an answer lets the batch go on; a begin's handle into *handle.
bool Succeeded(uint32_t command, int32_t result, const uint8_t* response, uint32_t size,
               uint64_t* handle) {
    // Every response message starts with its keymaster error.
    if (result != GF_INVOKE_OK || size < 4 || gfhost::GetU32(response) != KM_ERROR_OK) {
        return false;
    }
    if (command != keymaster::BEGIN_OPERATION) return true;
    keymaster::BeginOperationResponse begun;
    const uint8_t* p = response;
    if (!begun.Deserialize(&p, p + size)) return false;
    *handle = begun.op_handle;
    return true;
}

}  // namespace

int32_t RunBatch(gfhost::TaRuntime& runtime, gfhost::Caller caller, uint8_t* body, size_t size,
                 uint8_t* response, uint32_t capacity, uint32_t* response_size,
                 uint64_t* touched, const StepObserver& observe) {
    *response_size = 0;
    *touched = 0;
    Step steps[kMaxBatchSteps];
    size_t count = 0;
    if (response == nullptr || !ParseSteps(body, size, capacity, steps, &count)) {
        return GF_INVOKE_BAD_REQUEST;
    }
    size_t at = kBatchCountBytes;
    uint32_t ran = 0;
    uint64_t handle = 0;
    for (size_t i = 0; i < count; ++i) {
        Step& s = steps[i];
        if ((s.flags & kStepTakesHandle) != 0) gfhost::PutU64(s.request, handle);
        uint8_t* answer = response + at + kStepAnswerHeaderBytes;
        uint32_t n = 0;
        uint64_t reached = 0;
        const int32_t result = runtime.InvokeInPlace(s.command, caller, s.request, s.size, answer,
                                                     s.capacity, &n, &reached);
        gfhost::PutU32(response + at, static_cast<uint32_t>(result));
        gfhost::PutU32(response + at + 4, n);
        *touched = std::max<uint64_t>(*touched,
                                      at + kStepAnswerHeaderBytes + std::max<uint64_t>(reached, n));
        at += kStepAnswerHeaderBytes + n;
        ++ran;
        if (observe) observe(s.command, s.request, s.size, result, answer, n);
        if (!Succeeded(s.command, result, answer, n, &handle)) break;
    }
    gfhost::PutU32(response, ran);
    *touched = std::max<uint64_t>(*touched, kBatchCountBytes);
    *response_size = static_cast<uint32_t>(at);
    return GF_INVOKE_OK;
}

}  // namespace okm
