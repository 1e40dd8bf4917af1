// The whole command path: one long-lived TA instance fed sequences of
// commands with arbitrary request bytes, response capacities and callers.
// Operations opened by one input stay open for the next ones, as they would
// for a real client that never finishes them.
//
// Input: a sequence of frames
//   u8 selector, u8 caller, u16 capacity, u16 length, bytes
// The selector picks the command (0, 0x2001-0x2011, an unknown number, or a
// host clock advance; 0x3F in its low bits a batch frame, the bytes its body,
// with a begin of the last key blob put first under 0x80). Its top bits splice in state the fuzzer cannot guess:
// 0x80 puts the handle of the last successful begin in front of the request
// bytes (update, finish, abort); 0x40 builds a begin request from the last
// key blob the TA returned (purpose and parameters from the bytes). After the
// sequence the TA must still answer a plain query.
//
// The operation table is checked too: an operation whose handle never reached
// the client (its begin's response not delivered) must not survive. Every
// handle a delivered begin gave is remembered; when a begin finds the table
// full, and every few thousand inputs, all of them are aborted and the whole
// table must then be free again.
//
// Each execution is kept cheap so that runs reach many millions: one TA for
// the whole run, one response buffer reused by every call, RSA generation
// capped at the smallest size, and no leak check per input (the state kept
// between inputs would look like a leak; the process's exit still checks).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "fuzz_state_dir.h"
#include "host_platform.h"
#include "support/ta_client.h"
#include "batch_runner.h"
#include "ta_runtime.h"

using namespace keymaster;

namespace {

const uint32_t kCommands[] = {0x0000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                              0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
                              0x200E, 0x200F, 0x2010, 0x2011, 0x1234, 0xFFFF0002};

constexpr size_t kTableSize = 16;
constexpr uint32_t kMaxCapacity = 0xFFFF;

struct State {
    gfhost::TaRuntime* runtime = nullptr;
    uint64_t last_handle = 0;
    std::vector<uint8_t> last_blob;
    // Every handle a delivered begin returned (some may have ended since).
    std::set<uint64_t> delivered;
    std::vector<uint8_t> hmac_blob;  // for the table check's own begins
    std::vector<uint8_t> response = std::vector<uint8_t>(kMaxCapacity + 1);
    uint64_t inputs = 0;
};

// A key of the harness's own for the table check (made again after an input
// deletes all keys).
void MakeHmacBlob(State& state) {
    GenerateKeyRequest gen(MESSAGE_VERSION);
    gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
    gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    gen.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    gen.key_description.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    gen.key_description.push_back(keymaster_param_bool(KM_TAG_NO_AUTH_REQUIRED));
    GenerateKeyResponse made(MESSAGE_VERSION);
    if (testing_support::Call(*state.runtime, GENERATE_KEY, gen, &made) != 0 ||
        made.error != KM_ERROR_OK)
        abort();
    state.hmac_blob.assign(made.key_blob.data, made.key_blob.data + made.key_blob.size);
}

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
        MakeHmacBlob(state);
    }
    return state;
}

// Aborts every delivered operation; then no operation may be left, so the
// whole table must take new ones (which are aborted again).
void CheckTableEmptiesOut(State& state) {
    for (uint64_t handle : state.delivered) {
        AbortOperationRequest abort_request(MESSAGE_VERSION);
        abort_request.op_handle = handle;
        AbortOperationResponse ignored(MESSAGE_VERSION);
        testing_support::Call(*state.runtime, ABORT_OPERATION, abort_request, &ignored,
                              gfhost::Caller::kNormalWorld, 64);
    }
    state.delivered.clear();
    std::vector<uint64_t> fresh;
    for (size_t i = 0, remade = 0; i < kTableSize; ++i) {
        BeginOperationRequest begin(MESSAGE_VERSION);
        begin.purpose = KM_PURPOSE_SIGN;
        begin.key_blob.Set(state.hmac_blob.data(), state.hmac_blob.size());
        begin.additional_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        begin.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 128);
        BeginOperationResponse begun(MESSAGE_VERSION);
        if (testing_support::Call(*state.runtime, BEGIN_OPERATION, begin, &begun,
                                  gfhost::Caller::kNormalWorld, 4096) != 0)
            abort();
        // A slot held by an operation no client knows of.
        if (begun.error == KM_ERROR_TOO_MANY_OPERATIONS) abort();
        if (begun.error != KM_ERROR_OK) {
            if (remade++ > 0) abort();
            MakeHmacBlob(state);  // an input deleted every key
            --i;
            continue;
        }
        fresh.push_back(begun.op_handle);
    }
    for (uint64_t handle : fresh) {
        AbortOperationRequest abort_request(MESSAGE_VERSION);
        abort_request.op_handle = handle;
        AbortOperationResponse ignored(MESSAGE_VERSION);
        testing_support::Call(*state.runtime, ABORT_OPERATION, abort_request, &ignored,
                              gfhost::Caller::kNormalWorld, 64);
    }
}

// RSA generation is a search for primes whose time grows steeply with the
// size, which may legitimately go up to 16384 bits: minutes per key under the
// sanitizers. Frames that would generate an RSA key above this size are
// skipped so that the fuzzer's time goes to parsing and state, not to primes.
constexpr uint32_t kMaxFuzzedRsaBits = 512;

bool SlowGeneration(uint32_t cmd, const std::vector<uint8_t>& request) {
    if (cmd != 0x2008) return false;
    GenerateKeyRequest gen(MESSAGE_VERSION);
    const uint8_t* p = request.data();
    if (!gen.Deserialize(&p, p + request.size())) return false;
    uint32_t bits = 0;
    return gen.key_description.Contains(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA) &&
           gen.key_description.GetTagValueInt(KM_TAG_KEY_SIZE, &bits) && bits > kMaxFuzzedRsaBits;
}

// Returns true when a begin found the operation table full.
bool Remember(State& state, uint32_t cmd, int32_t result, const uint8_t* p, size_t size) {
    if (result != 0) return false;
    const uint8_t* end = p + size;
    if (cmd == 0x2008 || cmd == 0x200A) {
        GenerateKeyResponse resp;  // import has the same body layout
        if (resp.Deserialize(&p, end) && resp.error == KM_ERROR_OK)
            state.last_blob.assign(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
    } else if (cmd == 0x200E) {
        BeginOperationResponse resp;
        if (!resp.Deserialize(&p, end)) return false;
        if (resp.error == KM_ERROR_OK) {
            state.last_handle = resp.op_handle;
            state.delivered.insert(resp.op_handle);
        }
        return resp.error == KM_ERROR_TOO_MANY_OPERATIONS;
    }
    return false;
}

// A batch frame with `request` as its body; under 0x80 (and a blob to use)
// a begin of the last blob comes first, its purpose the body's first byte.
// The answer must fit the capacity and parse into no more answers than
// steps; every begin that ran is remembered as a delivered one.
void RunBatchFrame(State& state, uint8_t selector, gfhost::Caller caller, uint32_t capacity,
                   std::vector<uint8_t>* request) {
    if ((selector & 0x80) && !state.last_blob.empty() && request->size() >= 4) {
        BeginOperationRequest begin(MESSAGE_VERSION);
        begin.purpose = static_cast<keymaster_purpose_t>((*request)[4 % request->size()] % 4);
        begin.key_blob.Set(state.last_blob.data(), state.last_blob.size());
        const std::vector<uint8_t> step = testing_support::SerializeMessage(begin);
        std::vector<uint8_t> body(4);
        const uint32_t count = (uint32_t((*request)[0]) | uint32_t((*request)[1]) << 8) + 1;
        for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(count >> (8 * i));
        const uint32_t head[4] = {0x200E, 0, 4096, static_cast<uint32_t>(step.size())};
        for (uint32_t v : head) {
            for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        body.insert(body.end(), step.begin(), step.end());
        body.insert(body.end(), request->begin() + 4, request->end());
        request->swap(body);
    }
    uint32_t size = 0;
    uint64_t touched = 0;
    size_t ran = 0;
    const int32_t result = okm::RunBatch(
        *state.runtime, caller, request->data(), request->size(), state.response.data(),
        capacity, &size, &touched,
        [&](uint32_t command, const uint8_t*, uint32_t, int32_t step_result,
            const uint8_t* answer, uint32_t answer_size) {
            ++ran;
            Remember(state, command, step_result, answer, answer_size);
        });
    if (size > capacity || touched > capacity || (result != 0 && (size != 0 || ran != 0))) abort();
    if (result != 0) return;
    okm::StepAnswer answers[okm::kMaxBatchSteps];
    size_t count = 0;
    if (!okm::ParseBatchResponse(okm::Span{state.response.data(), size}, answers,
                                 okm::kMaxBatchSteps, &count) ||
        count != ran || count == 0) {
        abort();
    }
}

}  // namespace

// Adds -detect_leaks=0 ahead of the caller's flags (which still win).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char no_leak_check[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, no_leak_check);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    State& state = GetState();
    bool table_full = false;
    size_t at = 0;
    while (size - at >= 6) {
        const uint8_t selector = data[at];
        const uint8_t caller = data[at + 1] % 4;
        const uint32_t capacity = uint32_t(data[at + 2]) | uint32_t(data[at + 3]) << 8;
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
        if ((selector & 0x3F) == 0x3F) {
            RunBatchFrame(state, selector, static_cast<gfhost::Caller>(caller), capacity, &request);
            continue;
        }
        const uint32_t effective = (selector & 0x40) ? 0x200E : cmd;
        if (SlowGeneration(effective, request)) continue;
        if (effective == 0xFFFF0002) {
            state.runtime->Invoke(effective, static_cast<gfhost::Caller>(caller), request,
                                  capacity);
            continue;
        }
        uint32_t response_size = 0;
        const int32_t result = state.runtime->InvokeInPlace(
            effective, static_cast<gfhost::Caller>(caller), request.data(), request.size(),
            state.response.data(), capacity, &response_size);
        if (response_size > capacity) abort();
        table_full |= Remember(state, effective, result, state.response.data(), response_size);
    }
    if (table_full || ++state.inputs % 4096 == 0) CheckTableEmptiesOut(state);
    // Whatever came before, the TA still answers.
    SupportedAlgorithmsRequest query(MESSAGE_VERSION);
    SupportedListResponse answer(MESSAGE_VERSION);
    if (testing_support::Call(*state.runtime, GET_SUPPORTED_ALGORITHMS, query, &answer,
                              gfhost::Caller::kNormalWorld, 4096) != 0 ||
        answer.error != KM_ERROR_OK)
        abort();
    return 0;
}
