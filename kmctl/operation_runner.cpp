// Streaming operation driver.
#include "operation_runner.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "io_util.h"
#include "transport.h"

namespace kmctl {
namespace {

using keymaster::AuthorizationSet;

// Aborts the operation unless it was ended.
class OperationGuard {
  public:
    OperationGuard(okm::Client& client, uint64_t handle) : client_(client), handle_(handle) {}
    ~OperationGuard() {
        if (handle_ != 0) client_.Abort(handle_);
    }
    void Ended() { handle_ = 0; }

  private:
    okm::Client& client_;
    uint64_t handle_;
};

Bytes MintOrThrow(Session& session, const AuthPlan& auth, uint64_t challenge) {
    Bytes token;
    std::string error;
    bool ok = auth.mint ? auth.mint(challenge, &token, &error)
                        : session.client().MintAuthToken(challenge, auth.user_secure_id,
                                                         auth.auth_type, &token);
    if (!ok) throw RuntimeFailure("authenticate: " + (auth.mint ? error : session.client().failure()));
    return token;
}

// Update requests and responses on two buffers reused for every call of one
// operation, delivered to the in-process TA without copies. The request is
// laid out as the update request message serializes (u64 handle, u32 input
// length, the input, the parameters) with the input page-aligned so reads
// land on whole pages; the response is read where the TA wrote it (i32
// error, u32 output length, the output, u32 input consumed, parameters).
// The constructor checks both layouts against the message classes once.
class InPlaceUpdates {
  public:
    // `chunk`: the most input one update takes, at most kChunkBytes.
    InPlaceUpdates(gfhost::TaRuntime& runtime, uint64_t handle, const AuthorizationSet& params,
                   size_t chunk)
        : runtime_(runtime),
          handle_(handle),
          params_(okm::SerializeMessage(params)),
          response_bytes_(static_cast<uint32_t>(chunk + kResponseMargin)) {
        request_ = static_cast<uint8_t*>(aligned_alloc(kPage, kPage + Round(chunk + params_.size())));
        response_ = static_cast<uint8_t*>(aligned_alloc(kPage, Round(response_bytes_)));
        if (request_ == nullptr || response_ == nullptr) throw std::bad_alloc();
        LayoutMatchesMessages();
    }
    ~InPlaceUpdates() {
        // The input, and the parameters after it (an auth token).
        OPENSSL_cleanse(request_ + kPage, most_input_ + params_.size());
        Wipe(&params_);
        OPENSSL_cleanse(response_, static_cast<size_t>(touched_));
        free(request_);
        free(response_);
    }
    InPlaceUpdates(const InPlaceUpdates&) = delete;
    InPlaceUpdates& operator=(const InPlaceUpdates&) = delete;

    bool ok() const { return ok_; }
    // Where the next update's input goes: `chunk` bytes of room.
    uint8_t* input() { return request_ + kPage; }

    // Sends `size` bytes of input() as one update. On KM_ERROR_OK, *output
    // points into the response area until the next call.
    keymaster_error_t Update(size_t size, const uint8_t** output, size_t* output_size,
                             size_t* consumed, std::string* failure) {
        uint8_t* frame = request_ + kPage - kHeader;
        gfhost::PutU64(frame, handle_);
        gfhost::PutU32(frame + 8, static_cast<uint32_t>(size));
        memcpy(input() + size, params_.data(), params_.size());
        most_input_ = std::max(most_input_, size);
        uint32_t response_size = 0;
        uint64_t touched = 0;
        const int32_t result = runtime_.InvokeInPlace(
            keymaster::UPDATE_OPERATION, gfhost::Caller::kNormalWorld, frame,
            kHeader + size + params_.size(), response_, response_bytes_, &response_size, &touched);
        touched_ = std::max(touched_, touched);
        if (result != GF_INVOKE_OK) {
            *failure = "the TA answered update with result " + std::to_string(result);
            return KM_ERROR_UNKNOWN_ERROR;
        }
        if (!Parse(response_size, output, output_size, consumed)) {
            *failure = "update: a response that does not parse";
            return KM_ERROR_UNKNOWN_ERROR;
        }
        return static_cast<keymaster_error_t>(static_cast<int32_t>(gfhost::GetU32(response_)));
    }

  private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kHeader = 12;  // u64 handle, u32 input length
    // Response room beside the output: the message's fields, a held block.
    static constexpr uint32_t kResponseMargin = 16u << 10;

    static size_t Round(size_t n) { return (n + kPage - 1) / kPage * kPage; }

    // The error's fields: on an error only the i32; else output, consumed.
    bool Parse(uint32_t size, const uint8_t** output, size_t* output_size, size_t* consumed) const {
        if (size < 4) return false;
        if (static_cast<int32_t>(gfhost::GetU32(response_)) != KM_ERROR_OK) return true;
        if (size < 12) return false;
        const uint32_t n = gfhost::GetU32(response_ + 4);
        if (n > size - 12) return false;
        *output = response_ + 8;
        *output_size = n;
        *consumed = gfhost::GetU32(response_ + 8 + n);
        return true;
    }

    // The hand layout must be the messages' own; otherwise the caller takes
    // the client's ordinary path.
    void LayoutMatchesMessages() {
        keymaster::UpdateOperationRequest request;
        request.op_handle = handle_;
        const uint8_t probe[3] = {0xA5, 0x5A, 0xC3};
        request.input.Reinitialize(probe, sizeof(probe));
        const Bytes params_bytes = params_;
        const uint8_t* p = params_bytes.data();
        request.additional_params.Deserialize(&p, p + params_bytes.size());
        const Bytes want = okm::SerializeMessage(request);
        Bytes mine(kHeader);
        gfhost::PutU64(mine.data(), handle_);
        gfhost::PutU32(mine.data() + 8, sizeof(probe));
        mine.insert(mine.end(), probe, probe + sizeof(probe));
        mine.insert(mine.end(), params_.begin(), params_.end());

        keymaster::UpdateOperationResponse response;
        response.error = KM_ERROR_OK;
        response.output.Reinitialize(probe, sizeof(probe));
        response.input_consumed = 77;
        memcpy(response_, okm::SerializeMessage(response).data(), response.SerializedSize());
        const uint8_t* out = nullptr;
        size_t out_size = 0, consumed = 0;
        ok_ = want == mine &&
              Parse(static_cast<uint32_t>(response.SerializedSize()), &out, &out_size, &consumed) &&
              out_size == sizeof(probe) && memcmp(out, probe, sizeof(probe)) == 0 && consumed == 77;
        touched_ = std::max<uint64_t>(touched_, response.SerializedSize());
    }

    gfhost::TaRuntime& runtime_;
    uint64_t handle_;
    Bytes params_;
    uint32_t response_bytes_;
    uint8_t* request_ = nullptr;
    uint8_t* response_ = nullptr;
    size_t most_input_ = 0;
    uint64_t touched_ = 0;
    bool ok_ = false;
};

// Feeds every piece of input through update calls, in place when the TA
// runs in this process, through the client otherwise.
void StreamInput(Session& session, uint64_t handle, const AuthorizationSet& step_params,
                 const Reader& read, long long total, Progress* progress, const Sink& sink,
                 OperationGuard* guard) {
    // A known small input needs no full-size chunk (one-shot signatures).
    const size_t chunk = total >= 0 && total < static_cast<long long>(kChunkBytes)
                             ? static_cast<size_t>(total) + 1
                             : kChunkBytes;
    okm::Client& client = session.client();
    gfhost::TaRuntime* local = session.transport()->InProcessRuntime();
    std::unique_ptr<InPlaceUpdates> in_place;
    if (local != nullptr) {
        in_place = std::make_unique<InPlaceUpdates>(*local, handle, step_params, chunk);
        if (!in_place->ok()) in_place.reset();
    }
    Bytes input, output;
    if (!in_place) input.resize(chunk);
    uint8_t* buffer = in_place ? in_place->input() : input.data();
    size_t have;
    while ((have = read(buffer, chunk)) > 0) {
        size_t offset = 0;
        while (offset < have) {
            const uint8_t* out = nullptr;
            size_t out_size = 0, consumed = 0;
            keymaster_error_t error;
            std::string failure;
            if (in_place) {
                // The TA takes all of an AES update; a partial one would need
                // the rest moved to the front, so it is refused below.
                error = in_place->Update(have, &out, &out_size, &consumed, &failure);
            } else {
                output.clear();
                error = client.Update(handle, buffer + offset, have - offset, step_params, &output,
                                      &consumed);
                out = output.data();
                out_size = output.size();
            }
            // A failed update ends the operation; one that got no answer may not have.
            if (error != KM_ERROR_OK && failure.empty()) guard->Ended();
            if (!failure.empty()) throw RuntimeFailure(failure);
            session.Check(error, "update");
            if (consumed == 0 || consumed > have - offset || (in_place && consumed != have)) {
                throw RuntimeFailure("update: the TA took " + std::to_string(consumed) + " of " +
                                     std::to_string(have - offset) + " input bytes");
            }
            offset += consumed;
            if (out_size > 0) sink(out, out_size);
        }
        progress->Advance(have);
    }
    output.resize(output.capacity());
    Wipe(&output);
    Wipe(&input);
}

}  // namespace

void RunOperation(Session& session, const OperationSpec& spec, const Reader& read,
                  long long total, const Sink& sink, AuthorizationSet* begin_out) {
    okm::Client& client = session.client();
    AuthorizationSet begin_params(spec.begin_params);
    if (spec.auth.enabled && spec.auth.timeout_key) {
        Bytes token = MintOrThrow(session, spec.auth, 0);
        begin_params.push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    }
    uint64_t handle = 0;
    AuthorizationSet out_params;
    session.Check(client.Begin(spec.purpose, *spec.blob, begin_params, &handle, &out_params),
                  "begin");
    if (begin_out != nullptr) begin_out->Reinitialize(out_params);
    OperationGuard guard(client, handle);

    // Keys without a timeout need a token bound to this operation on every
    // update and finish; one token serves them all.
    AuthorizationSet step_params;
    if (spec.auth.enabled) {
        Bytes token = MintOrThrow(session, spec.auth, handle);
        step_params.push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    }
    Bytes output;
    size_t consumed = 0;
    if (spec.aad != nullptr) {
        AuthorizationSet params(step_params);
        params.push_back_blob(KM_TAG_ASSOCIATED_DATA, spec.aad->data(), spec.aad->size());
        keymaster_error_t error = client.Update(handle, nullptr, 0, params, &output, &consumed);
        if (error != KM_ERROR_OK) guard.Ended();  // a failed update ends the operation
        session.Check(error, "update");
    }
    Progress progress(total, !session.json());
    StreamInput(session, handle, step_params, read, total, &progress, sink, &guard);
    output.clear();
    static const Bytes kNoSignature;
    keymaster_error_t error = client.Finish(
        handle, spec.signature != nullptr ? *spec.signature : kNoSignature, step_params, &output);
    guard.Ended();  // finish ends the operation whatever its result
    session.Check(error, "finish");
    if (!output.empty()) sink(output.data(), output.size());
    Wipe(&output);
}

}  // namespace kmctl
