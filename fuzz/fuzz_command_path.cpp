// The whole command path: one long-lived TA instance fed sequences of
// commands with arbitrary request bytes, response capacities and callers.
// Operations opened by one input stay open for the next ones, as they would
// for a real client that never finishes them.
//
// Input: a sequence of frames
//   u8 selector, u8 caller, u16 capacity (x 16 bytes), u16 length, bytes
// The selector picks the command (0, 0x2001-0x2011, an unknown number, or a
// host clock advance). Its top bits splice in state the fuzzer cannot guess:
// 0x80 puts the handle of the last successful begin in front of the request
// bytes (update, finish, abort); 0x40 builds a begin request from the last
// key blob the TA returned (purpose and parameters from the bytes). After the
// sequence the TA must still answer a plain query.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "fuzz_state_dir.h"
#include "host_platform.h"
#include "support/ta_client.h"
#include "ta_runtime.h"

using namespace keymaster;

namespace {

const uint32_t kCommands[] = {0x0000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                              0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
                              0x200E, 0x200F, 0x2010, 0x2011, 0x1234, 0xFFFF0002};

struct State {
    gfhost::TaRuntime* runtime = nullptr;
    uint64_t last_handle = 0;
    std::vector<uint8_t> last_blob;
};

State& GetState() {
    static State state;
    if (state.runtime == nullptr) {
        gfhost::Settings settings;
        settings.state_dir = fuzz_support::MakeStateDir("km-fuzz");
        settings.device_secret_hex = std::string(64, 'a');
        std::string error;
        if (!gfhost::Configure(settings, &error)) abort();
        gfhost::SetPrintSink([](const std::string&) {});  // keep the fuzzer's output readable
        state.runtime = new gfhost::TaRuntime();
    }
    return state;
}

// RSA generation is a search for primes whose time grows steeply with the
// size, which may legitimately go up to 16384 bits: minutes per key under the
// sanitizers. Frames that would generate an RSA key above this size are
// skipped so that the fuzzer's time goes to parsing and state, not to primes.
constexpr uint32_t kMaxFuzzedRsaBits = 1024;

bool SlowGeneration(uint32_t cmd, const std::vector<uint8_t>& request) {
    if (cmd != 0x2008) return false;
    GenerateKeyRequest gen(MESSAGE_VERSION);
    const uint8_t* p = request.data();
    if (!gen.Deserialize(&p, p + request.size())) return false;
    uint32_t bits = 0;
    return gen.key_description.Contains(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA) &&
           gen.key_description.GetTagValueInt(KM_TAG_KEY_SIZE, &bits) && bits > kMaxFuzzedRsaBits;
}

void Remember(State& state, uint32_t cmd, const gfhost::InvokeResult& r) {
    if (r.result != 0) return;
    const uint8_t* p = r.response.data();
    const uint8_t* end = p + r.response.size();
    if (cmd == 0x2008 || cmd == 0x200A) {
        GenerateKeyResponse resp;  // import has the same body layout
        if (resp.Deserialize(&p, end) && resp.error == KM_ERROR_OK)
            state.last_blob.assign(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
    } else if (cmd == 0x200E) {
        BeginOperationResponse resp;
        if (resp.Deserialize(&p, end) && resp.error == KM_ERROR_OK) state.last_handle = resp.op_handle;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    State& state = GetState();
    size_t at = 0;
    while (size - at >= 6) {
        const uint8_t selector = data[at];
        const uint8_t caller = data[at + 1] % 4;
        const uint32_t capacity = (uint32_t(data[at + 2]) | uint32_t(data[at + 3]) << 8) * 16u;
        size_t len = uint32_t(data[at + 4]) | uint32_t(data[at + 5]) << 8;
        at += 6;
        if (len > size - at) len = size - at;
        std::vector<uint8_t> request(data + at, data + at + len);
        at += len;

        const uint32_t cmd = kCommands[(selector & 0x3F) % (sizeof(kCommands) / sizeof(kCommands[0]))];
        if ((selector & 0x40) && !state.last_blob.empty()) {
            // purpose u32, blob, then the rest as the parameter set's bytes
            std::vector<uint8_t> begin(request.begin(), request.begin() + (len < 4 ? len : 4));
            begin.resize(4);
            const uint32_t n = static_cast<uint32_t>(state.last_blob.size());
            for (int i = 0; i < 4; ++i) begin.push_back(static_cast<uint8_t>(n >> (8 * i)));
            begin.insert(begin.end(), state.last_blob.begin(), state.last_blob.end());
            if (len > 4) begin.insert(begin.end(), request.begin() + 4, request.end());
            request.swap(begin);
        } else if (selector & 0x80) {
            std::vector<uint8_t> withHandle(8);
            memcpy(withHandle.data(), &state.last_handle, 8);
            withHandle.insert(withHandle.end(), request.begin(), request.end());
            request.swap(withHandle);
        }
        const uint32_t effective = (selector & 0x40) ? 0x200E : cmd;
        if (SlowGeneration(effective, request)) continue;
        gfhost::InvokeResult r = state.runtime->Invoke(
            effective, static_cast<gfhost::Caller>(caller), request, capacity);
        if (r.response.size() > capacity && effective != 0 && effective != 0xFFFF0002) abort();
        Remember(state, effective, r);
    }
    // Whatever came before, the TA still answers.
    SupportedAlgorithmsRequest query(MESSAGE_VERSION);
    SupportedListResponse answer(MESSAGE_VERSION);
    if (testing_support::Call(*state.runtime, GET_SUPPORTED_ALGORITHMS, query, &answer,
                              gfhost::Caller::kNormalWorld, 4096) != 0 ||
        answer.error != KM_ERROR_OK)
        abort();
    return 0;
}
