// TaRuntime: one TA instance, one invocation at a time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include <openssl/crypto.h>

#include "gf_platform.h"
#include "ta_runtime.h"

namespace gfhost {
namespace {

constexpr int32_t kResultBadRequest = 2;

// The TA's state is process-wide, so two runtimes would share one TA.
std::atomic<int> g_runtimes{0};

uint64_t LoadU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::vector<uint8_t> U64Bytes(uint64_t v) {
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

InvokeResult RunControl(uint32_t command, const std::vector<uint8_t>& request) {
    InvokeResult r;
    switch (command) {
        case kCmdRestart:
            gf_ta_destroy();
            gf_ta_create();
            break;
        case kCmdAdvanceClock:
            if (request.size() < 8) {
                r.result = kResultBadRequest;
            } else {
                AdvanceClockMs(LoadU64(request.data()));
            }
            break;
        default:  // kCmdReadClock
            r.response = U64Bytes(ClockMs());
            break;
    }
    return r;
}

}  // namespace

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

InvokeResult TaRuntime::Invoke(uint32_t command, Caller caller,
                               const std::vector<uint8_t>& request, uint32_t response_capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (command == kCmdRestart || command == kCmdAdvanceClock || command == kCmdReadClock) {
        return RunControl(command, request);
    }
    InvokeResult r;
    if (request.size() > kMaxFrameBytes || response_capacity > kMaxFrameBytes) {
        r.result = kResultBadRequest;
        return r;
    }

    // Private copies: the TA may only touch the bytes mapped for this call.
    // One spare byte keeps the data pointers valid for empty buffers.
    std::vector<uint8_t> in(request.size() + 1);
    std::copy(request.begin(), request.end(), in.begin());
    std::vector<uint8_t> out(static_cast<size_t>(response_capacity) + 1, 0);

    InvokeParams params;
    memset(&params, 0, sizeof(params));
    gf_params_set_u32(&params, GF_PARAM_SLOT0_ADDR, MapBuffer(in.data(), request.size()));
    gf_params_set_u64(&params, GF_PARAM_SLOT0_SIZE, request.size());
    gf_params_set_u32(&params, GF_PARAM_SLOT1_ADDR, MapBuffer(out.data(), response_capacity));
    gf_params_set_u64(&params, GF_PARAM_SLOT1_SIZE, response_capacity);

    SetCaller(caller);
    r.result = gf_ta_invoke(command, &params);
    SetCaller(Caller::kNormalWorld);
    UnmapAll();

    // Bytes are reported only for a written response: on other results the
    // size field may still hold the capacity the call started with.
    if (r.result == 0) {
        if (command == 0) {
            uint64_t n = std::min<uint64_t>(
                gf_params_get_u64(&params, GF_PARAM_INLINE_RESULT_LENGTH),
                GF_PARAM_INLINE_RESULT_SIZE);
            const uint8_t* area = params.bytes + GF_PARAM_INLINE_RESULT;
            r.response.assign(area, area + n);
        } else {
            uint64_t n = std::min<uint64_t>(gf_params_get_u64(&params, GF_PARAM_SLOT1_SIZE),
                                            response_capacity);
            r.response.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
        }
    }
    // Requests and responses may carry key material or plaintext, and the
    // inline area the auth-token key.
    OPENSSL_cleanse(&params, sizeof(params));
    OPENSSL_cleanse(in.data(), in.size());
    OPENSSL_cleanse(out.data(), out.size());
    return r;
}

}  // namespace gfhost
