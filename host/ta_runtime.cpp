// TaRuntime: one TA instance, one invocation at a time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "gf_platform.h"
#include "io_util.h"
#include "secret_bytes.h"
#include "ta_runtime.h"

namespace gfhost {
namespace {

// The TA's state is process-wide, so two runtimes would share one TA.
std::atomic<int> g_runtimes{0};

uint64_t LoadU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

SecretBytes U64Bytes(uint64_t v) {
    SecretBytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

InvokeResult RunControl(uint32_t command, const uint8_t* request, size_t request_size) {
    InvokeResult r;
    switch (command) {
        case kCmdRestart:
            gf_ta_destroy();
            gf_ta_create();
            break;
        case kCmdAdvanceClock:
            // Short, or a step that would carry the clock back.
            if (request_size < 8 || !AdvanceClockMs(LoadU64(request))) {
                r.result = GF_INVOKE_BAD_REQUEST;
            }
            break;
        case kCmdScheduleFault:
            if (request_size < 12 || GetU32(request) >= kFaultKinds) {
                r.result = GF_INVOKE_BAD_REQUEST;
            } else {
                ScheduleFault(static_cast<Fault>(GetU32(request)), GetU32(request + 4),
                              GetU32(request + 8));
            }
            break;
        default:  // kCmdReadClock
            r.response = U64Bytes(ClockMs());
            break;
    }
    return r;
}

// The response length slot 1's size field reports, at most what the TA could
// reach of the response buffer (`touched`, itself at most the capacity): a
// byte the TA never resolved was never zeroed and may be stale. Only
// meaningful for a written response: on other results the field may still
// hold the capacity the call started with.
uint32_t ResponseSize(const InvokeParams& params, uint64_t touched) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(gf_params_get_u64(&params, GF_PARAM_SLOT1_SIZE), touched));
}

// The length of command 0's inline result, at most the area's size.
uint64_t InlineResultSize(const InvokeParams& params) {
    return std::min<uint64_t>(gf_params_get_u64(&params, GF_PARAM_INLINE_RESULT_LENGTH),
                              GF_PARAM_INLINE_RESULT_SIZE);
}

}  // namespace

bool IsHostControl(uint32_t command) {
    return command == kCmdRestart || command == kCmdAdvanceClock || command == kCmdReadClock ||
           command == kCmdScheduleFault;
}

TaRuntime::TaRuntime() {
    if (g_runtimes.fetch_add(1) != 0) {
        fprintf(stderr, "TaRuntime: a process holds at most one TA runtime\n");
        abort();
    }
    gf_ta_create();
}

TaRuntime::~TaRuntime() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gf_ta_destroy();
    }
    g_runtimes.fetch_sub(1);
}

InvokeResult TaRuntime::Invoke(uint32_t command, Caller caller, const uint8_t* request,
                               size_t request_size, uint32_t response_capacity) {
    InvokeResult r;
    if (IsHostControl(command)) {
        std::lock_guard<std::mutex> lock(mutex_);
        return RunControl(command, request, request_size);
    }
    if (response_capacity > kMaxFrameBytes) {
        r.result = GF_INVOKE_BAD_REQUEST;
        return r;
    }
    // Left uninitialized: the mapping zeroes only what the TA reaches. It
    // also takes command 0's inline result whatever the capacity; one spare
    // byte keeps the pointer valid for an empty capacity.
    const size_t room = std::max<size_t>(response_capacity, GF_PARAM_INLINE_RESULT_SIZE) + 1;
    std::unique_ptr<uint8_t[]> area(new (std::nothrow) uint8_t[room]);
    if (!area) {
        r.result = GF_INVOKE_BAD_REQUEST;
        return r;
    }
    uint32_t size = 0;
    uint64_t touched = 0;
    r.result = Execute(command, caller, request, request_size, area.get(),
                       response_capacity, GF_PARAM_INLINE_RESULT_SIZE, &size, &touched);
    r.response.assign(area.get(), area.get() + size);
    gfhost::Wipe(area.get(), static_cast<size_t>(touched));
    return r;
}

int32_t TaRuntime::InvokeInPlace(uint32_t command, Caller caller, const uint8_t* request,
                                 size_t request_size, uint8_t* response, uint32_t capacity,
                                 uint32_t* response_size, uint64_t* touched) {
    uint64_t touched_here = 0;
    return Execute(command, caller, request, request_size, response, capacity, capacity,
                   response_size, touched != nullptr ? touched : &touched_here);
}

int32_t TaRuntime::Execute(uint32_t command, Caller caller, const uint8_t* request,
                           size_t request_size, uint8_t* response, uint32_t capacity,
                           uint32_t inline_room, uint32_t* response_size, uint64_t* touched) {
    *response_size = 0;
    *touched = 0;
    if (IsHostControl(command) || response == nullptr) return GF_INVOKE_BAD_REQUEST;
    InvokeParams params;
    const int32_t result =
        Run(command, caller, request, request_size, response, capacity, &params, touched);
    if (result == GF_INVOKE_OK && command == 0) {
        const uint64_t n = std::min<uint64_t>(InlineResultSize(params), inline_room);
        memcpy(response, params.bytes + GF_PARAM_INLINE_RESULT, static_cast<size_t>(n));
        *response_size = static_cast<uint32_t>(n);
        *touched = std::max(*touched, n);
    } else if (result == GF_INVOKE_OK) {
        *response_size = ResponseSize(params, *touched);
    }
    gfhost::Wipe(&params, sizeof(params));
    return result;
}

int32_t TaRuntime::Run(uint32_t command, Caller caller, const uint8_t* request,
                       size_t request_size, uint8_t* response, uint32_t capacity,
                       InvokeParams* params, uint64_t* touched) {
    memset(params, 0, sizeof(*params));
    if (request_size > kMaxFrameBytes || capacity > kMaxFrameBytes ||
        (request == nullptr && request_size != 0)) {
        return GF_INVOKE_BAD_REQUEST;
    }
    // A valid pointer for an empty request: the slot must name a buffer.
    static uint8_t empty_request;
    std::lock_guard<std::mutex> lock(mutex_);
    // The TA may only touch the bytes mapped for this call. It reads the
    // request slot and never writes it.
    uint8_t* in = const_cast<uint8_t*>(request_size != 0 ? request : &empty_request);
    gf_params_set_u32(params, GF_PARAM_SLOT0_ADDR, MapBuffer(in, request_size));
    gf_params_set_u64(params, GF_PARAM_SLOT0_SIZE, request_size);
    const uint32_t response_address = MapBuffer(response, capacity, /*zero_on_touch=*/true);
    gf_params_set_u32(params, GF_PARAM_SLOT1_ADDR, response_address);
    gf_params_set_u64(params, GF_PARAM_SLOT1_SIZE, capacity);

    SetCaller(caller);
    const int32_t result = gf_ta_invoke(command, params);
    SetCaller(Caller::kNormalWorld);
    *touched = TouchedSize(response_address);
    UnmapAll();
    return result;
}

}  // namespace gfhost
