// Typed client over the TA's request and response messages.
#include "client.h"

#include "io_util.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>

namespace okm {
namespace {

using namespace keymaster;

// Response room per command. The runtime maps (and the daemon allocates) the
// whole capacity of every frame, so each command asks for what its response
// can hold, bounded from its request, instead of one large figure for all.
//
// Responses of a fixed shape: an error code, a few enumeration values, an
// operation handle and a generated nonce.
constexpr uint32_t kFixedCapacity = 4u << 10;
// Room beside the caller-sized part of a response: characteristics, message
// headers, a signature (RSA-16384 is 2 KiB), an authentication tag.
constexpr uint32_t kMargin = 16u << 10;
// Room for operation output on a handle this client did not begin.
constexpr uint32_t kUnknownOperationCapacity = 256u << 10;

uint32_t Bounded(uint64_t capacity) {
    return static_cast<uint32_t>(std::min<uint64_t>(capacity, gfhost::kMaxFrameBytes));
}

// A key blob carries the key material and both characteristic lists, so it
// grows with the request's key size (RSA private keys take about five bytes
// of encoding per modulus byte) and with the description itself.
uint32_t GenerateCapacity(const AuthorizationSet& description, size_t request_size) {
    uint32_t bits = 0;
    description.GetTagValueInt(KM_TAG_KEY_SIZE, &bits);
    return Bounded(kMargin + 2ull * request_size + 8ull * ((bits + 7) / 8));
}

// Update and finish requests as parts: the fields before the input (u64
// handle, u32 input length), the input where it lies, the fields after it
// (the parameters); a finish's signature likewise. These are the layouts
// the request messages serialize (StepLayoutsHold checks them once).
struct StepRequest {
    uint8_t head[12];
    Bytes tail;  // an auth token, associated data: wiped when released
    Span parts[3];

    StepRequest(uint64_t handle, Span input, const AuthorizationSet& params)
        : tail(SerializeMessage(params)) {
        gfhost::PutU64(head, handle);
        gfhost::PutU32(head + 8, static_cast<uint32_t>(input.size));
        parts[0] = Span{head, sizeof(head)};
        parts[1] = input;
        parts[2] = Span{tail.data(), tail.size()};
    }
    size_t size() const { return sizeof(head) + parts[1].size + tail.size(); }
};

// Update and finish responses read where they lie: the error, then the
// output (viewed, not copied), an update's input consumed, and output
// parameters (parsed and dropped), as the response messages serialize at
// the TA's message version.
bool ParseStepResponse(Span r, bool update, keymaster_error_t* error, Span* output,
                       uint32_t* consumed) {
    const uint8_t* p = r.data;
    const uint8_t* end = r.data + r.size;
    uint32_t value = 0, n = 0;
    if (!copy_uint32_from_buf(&p, end, &value)) return false;
    *error = static_cast<keymaster_error_t>(static_cast<int32_t>(value));
    *output = Span{};
    *consumed = 0;
    if (*error != KM_ERROR_OK) return true;
    if (!copy_uint32_from_buf(&p, end, &n) || static_cast<size_t>(end - p) < n) return false;
    *output = Span{p, n};
    p += n;
    if (update && !copy_uint32_from_buf(&p, end, consumed)) return false;
    AuthorizationSet ignored;
    return ignored.Deserialize(&p, end) && p == end;
}

// Whether the hand layouts above are the messages' own (checked once).
bool StepLayoutsHold() {
    static const bool hold = [] {
        const uint8_t probe[3] = {0xA5, 0x5A, 0xC3};
        AuthorizationSet params;
        params.push_back_int(KM_TAG_MAC_LENGTH, 128);
        UpdateOperationRequest request;
        request.op_handle = 0x0102030405060708;
        request.input.Reinitialize(probe, sizeof(probe));
        request.additional_params.Reinitialize(params);
        StepRequest mine(request.op_handle, Span{probe, sizeof(probe)}, params);
        Bytes joined;
        for (const Span& part : mine.parts) joined.insert(joined.end(), part.data, part.data + part.size);
        FinishOperationRequest finish;
        finish.op_handle = request.op_handle;
        finish.signature.Reinitialize(probe, sizeof(probe));
        finish.additional_params.Reinitialize(params);

        UpdateOperationResponse update;
        update.error = KM_ERROR_OK;
        update.output.Reinitialize(probe, sizeof(probe));
        update.input_consumed = 77;
        update.output_params.Reinitialize(params);
        const Bytes answer = SerializeMessage(update);
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        Span out;
        uint32_t consumed = 0;
        return joined == SerializeMessage(request) && joined == SerializeMessage(finish) &&
               ParseStepResponse(Span{answer.data(), answer.size()}, true, &error, &out,
                                 &consumed) &&
               error == KM_ERROR_OK && out.size == sizeof(probe) &&
               memcmp(out.data, probe, sizeof(probe)) == 0 && consumed == 77;
    }();
    return hold;
}

}  // namespace

Bytes SerializeMessage(const Serializable& message) {
    Bytes bytes(message.SerializedSize());
    message.Serialize(bytes.data(), bytes.data() + bytes.size());
    return bytes;
}

bool Client::LayoutsHold(const char* step) {
    if (StepLayoutsHold()) return true;
    failure_ = std::string("the ") + step + " request layout is not the TA's";
    return false;
}

keymaster_error_t Client::Call(uint32_t command, const Serializable& request,
                               KeymasterResponse* response, uint32_t capacity) {
    return Exchange(command, SerializeMessage(request), response, capacity, false);
}

bool Client::Answered(int32_t result, const Span& answer) {
    if (result == kResultTransportFailed) {
        failure_ = transport_->error();
        return false;
    }
    if (result == kResultRefused && answer.size > 0) {
        failure_ = "the daemon refused the command: " + ReasonText(answer.data, answer.size);
        return false;
    }
    if (result != GF_INVOKE_OK) {
        failure_ = "the TA returned result code " + std::to_string(result) +
                   (result == GF_INVOKE_TOO_LARGE ? " (response larger than the buffer)" : "");
        return false;
    }
    return true;
}

keymaster_error_t Client::Exchange(uint32_t command, Bytes bytes, KeymasterResponse* response,
                                   uint32_t capacity, bool repeatable) {
    failure_.clear();
    const Span part{bytes.data(), bytes.size()};
    Span answer;
    int32_t result = transport_->Deliver(command, gfhost::Caller::kNormalWorld, &part, 1,
                                         capacity, &answer);
    // A command without effects beyond its response may run again with more
    // room; others (begin, update, finish) have changed the TA's state.
    while (repeatable && result == GF_INVOKE_TOO_LARGE && capacity < gfhost::kMaxFrameBytes) {
        capacity = Bounded(4ull * capacity);
        result = transport_->Deliver(command, gfhost::Caller::kNormalWorld, &part, 1, capacity,
                                     &answer);
    }
    if (!Answered(result, answer)) return KM_ERROR_UNKNOWN_ERROR;
    const uint8_t* p = answer.data;
    const bool parsed = response->Deserialize(&p, p + answer.size);
    if (!parsed) {
        failure_ = "the TA's response does not parse";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return response->error;
}

keymaster_error_t Client::SupportedList(uint32_t command, keymaster_algorithm_t algorithm,
                                        keymaster_purpose_t purpose,
                                        std::vector<uint32_t>* out) {
    SupportedListResponse response;
    Bytes request;
    if (command == GET_SUPPORTED_ALGORITHMS) {
        request = SerializeMessage(SupportedAlgorithmsRequest());
    } else if (command == GET_SUPPORTED_IMPORT_FORMATS || command == GET_SUPPORTED_EXPORT_FORMATS) {
        SupportedFormatsRequest formats;
        formats.algorithm = algorithm;
        request = SerializeMessage(formats);
    } else {
        SupportedModesRequest modes;
        modes.algorithm = algorithm;
        modes.purpose = purpose;
        request = SerializeMessage(modes);
    }
    keymaster_error_t error =
        Exchange(command, std::move(request), &response, kFixedCapacity, true);
    if (error == KM_ERROR_OK) out->assign(response.results, response.results + response.results_length);
    return error;
}

keymaster_error_t Client::AddEntropy(const Bytes& data) {
    AddEntropyRequest request;
    request.random_data.Reinitialize(data.data(), data.size());
    AddEntropyResponse response;
    return Call(ADD_RNG_ENTROPY, request, &response, kFixedCapacity);
}

keymaster_error_t Client::Generate(const AuthorizationSet& description,
                                   GenerateKeyResponse* response) {
    GenerateKeyRequest request;
    request.key_description.Reinitialize(description);
    Bytes bytes = SerializeMessage(request);
    const uint32_t capacity = GenerateCapacity(description, bytes.size());
    // Blobs are stateless, so a second generation only costs time.
    return Exchange(GENERATE_KEY, std::move(bytes), response, capacity, true);
}

keymaster_error_t Client::Import(const AuthorizationSet& description,
                                 keymaster_key_format_t format, const Bytes& key_data,
                                 ImportKeyResponse* response) {
    ImportKeyRequest request;
    request.key_description.Reinitialize(description);
    request.key_format = format;
    request.key_data.Set(key_data.data(), key_data.size());
    // The message wipes its key data when released; the serialized copy is
    // wiped by Exchange. The blob holds the key re-encoded, at most about
    // the size of what came in.
    Bytes bytes = SerializeMessage(request);
    const uint32_t capacity = Bounded(kMargin + 2ull * bytes.size());
    return Exchange(IMPORT_KEY, std::move(bytes), response, capacity, true);
}

keymaster_error_t Client::Characteristics(const Bytes& blob, const AuthorizationSet& app,
                                          GetKeyCharacteristicsResponse* response) {
    GetKeyCharacteristicsRequest request;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(app);
    // The characteristics are a part of the blob.
    Bytes bytes = SerializeMessage(request);
    const uint32_t capacity = Bounded(kMargin + bytes.size());
    return Exchange(GET_KEY_CHARACTERISTICS, std::move(bytes), response, capacity, true);
}

keymaster_error_t Client::Export(const Bytes& blob, const AuthorizationSet& app,
                                 keymaster_key_format_t format, Bytes* key_data) {
    ExportKeyRequest request;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(app);
    request.key_format = format;
    ExportKeyResponse response;
    // A public key is smaller than the blob that holds its private key.
    Bytes bytes = SerializeMessage(request);
    const uint32_t capacity = Bounded(kMargin + bytes.size());
    keymaster_error_t error =
        Exchange(EXPORT_KEY, std::move(bytes), &response, capacity, true);
    if (error == KM_ERROR_OK) {
        key_data->assign(response.key_data.data, response.key_data.data + response.key_data.size);
    }
    return error;
}

keymaster_error_t Client::DeleteAll() {
    DeleteAllKeysResponse response;
    return Call(DELETE_ALL_KEYS, DeleteAllKeysRequest(), &response, kFixedCapacity);
}

keymaster_error_t Client::Begin(keymaster_purpose_t purpose, const Bytes& blob,
                                const AuthorizationSet& params, uint64_t* handle,
                                AuthorizationSet* out_params) {
    BeginOperationRequest request;
    request.purpose = purpose;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(params);
    BeginOperationResponse response;
    keymaster_error_t error = Call(BEGIN_OPERATION, request, &response, kFixedCapacity);
    *handle = error == KM_ERROR_OK ? response.op_handle : 0;
    if (error == KM_ERROR_OK) {
        Track(response.op_handle, purpose);
        if (out_params != nullptr) out_params->Reinitialize(response.output_params);
    }
    return error;
}

keymaster_error_t Client::Update(uint64_t handle, const uint8_t* data, size_t size,
                                 const AuthorizationSet& params, Bytes* output,
                                 size_t* consumed) {
    return Update(handle, Span{data, size}, params,
                  [output](const uint8_t* p, size_t n) { output->insert(output->end(), p, p + n); },
                  consumed);
}

keymaster_error_t Client::Finish(uint64_t handle, const Bytes& signature,
                                 const AuthorizationSet& params, Bytes* output) {
    return Finish(handle, Span{signature.data(), signature.size()}, params,
                  [output](const uint8_t* p, size_t n) { output->insert(output->end(), p, p + n); });
}

keymaster_error_t Client::Update(uint64_t handle, Span input, const AuthorizationSet& params,
                                 const Sink& sink, size_t* consumed) {
    failure_.clear();
    *consumed = 0;
    if (!LayoutsHold("update")) return KM_ERROR_UNKNOWN_ERROR;
    // One frame carries at most kMaxUpdateInput bytes; the caller learns
    // from *consumed what was taken and sends the rest, as with any update.
    input.size = std::min(input.size, kMaxUpdateInput);
    StepRequest request(handle, input, params);
    // Output is what came in plus what an earlier step held back (a block,
    // a tag's length).
    Span answer;
    const int32_t result =
        transport_->Deliver(UPDATE_OPERATION, gfhost::Caller::kNormalWorld, request.parts, 3,
                            Bounded(uint64_t{input.size} + kFixedCapacity), &answer);
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    Span output;
    uint32_t taken = 0;
    if (!Answered(result, answer)) return KM_ERROR_UNKNOWN_ERROR;
    if (!ParseStepResponse(answer, true, &error, &output, &taken)) {
        failure_ = "the TA's response does not parse";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (error != KM_ERROR_OK) {
        // A failed step ends the operation in the TA.
        Forget(handle);
        return error;
    }
    *consumed = taken;
    Account(handle, taken, output.size);
    if (output.size > 0) sink(output.data, output.size);
    return error;
}

keymaster_error_t Client::UpdatePipelined(uint64_t handle, Span input, size_t chunk,
                                          const AuthorizationSet& first,
                                          const AuthorizationSet& rest, const Sink& sink,
                                          size_t* consumed) {
    failure_.clear();
    *consumed = 0;
    if (!LayoutsHold("update")) return KM_ERROR_UNKNOWN_ERROR;
    chunk = std::max<size_t>(1, std::min(chunk, kMaxUpdateInput));
    const size_t frames = input.size == 0 ? 1 : (input.size + chunk - 1) / chunk;
    // A frame's request lives until the frame after it is posted whole.
    std::unique_ptr<StepRequest> requests[Transport::kMaxPosted + 1];
    auto piece = [&](size_t i) {
        const size_t at = i * chunk;
        return Span{input.data + at, std::min(chunk, input.size - at)};
    };
    keymaster_error_t error = KM_ERROR_OK;
    size_t posted = 0;
    for (size_t collected = 0; collected < posted || (error == KM_ERROR_OK && posted < frames);) {
        while (error == KM_ERROR_OK && posted < frames &&
               posted - collected < Transport::kMaxPosted) {
            std::unique_ptr<StepRequest>& request = requests[posted % (Transport::kMaxPosted + 1)];
            const Span in = piece(posted);
            request.reset(new StepRequest(handle, in, posted == 0 ? first : rest));
            const int32_t result =
                transport_->Post(UPDATE_OPERATION, gfhost::Caller::kNormalWorld, request->parts,
                                 3, Bounded(uint64_t{in.size} + kFixedCapacity));
            if (!Answered(result)) return KM_ERROR_UNKNOWN_ERROR;
            ++posted;
        }
        Span answer;
        const int32_t result = transport_->Collect(&answer);
        const size_t expected = piece(collected).size;
        ++collected;
        if (error != KM_ERROR_OK) continue;  // dropped
        keymaster_error_t step = KM_ERROR_UNKNOWN_ERROR;
        Span output;
        uint32_t taken = 0;
        if (!Answered(result, answer)) return KM_ERROR_UNKNOWN_ERROR;
        if (!ParseStepResponse(answer, true, &step, &output, &taken)) {
            failure_ = "the TA's response does not parse";
            error = KM_ERROR_UNKNOWN_ERROR;
        } else if (step != KM_ERROR_OK) {
            Forget(handle);  // a failed step ends the operation in the TA
            error = step;
        } else if (taken != expected) {
            failure_ = "the TA took " + std::to_string(taken) + " of " +
                       std::to_string(expected) + " input bytes";
            error = KM_ERROR_UNKNOWN_ERROR;
        } else {
            *consumed += taken;
            Account(handle, taken, output.size);
            if (output.size > 0) sink(output.data, output.size);
        }
    }
    return error;
}

keymaster_error_t Client::Finish(uint64_t handle, Span signature, const AuthorizationSet& params,
                                 const Sink& sink) {
    failure_.clear();
    if (!LayoutsHold("finish")) return KM_ERROR_UNKNOWN_ERROR;
    StepRequest request(handle, signature, params);
    Span answer;
    const int32_t result =
        transport_->Deliver(FINISH_OPERATION, gfhost::Caller::kNormalWorld, request.parts, 3,
                            FinishCapacity(handle), &answer);
    Forget(handle);
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    Span output;
    uint32_t ignored = 0;
    if (!Answered(result, answer)) return KM_ERROR_UNKNOWN_ERROR;
    if (!ParseStepResponse(answer, false, &error, &output, &ignored)) {
        failure_ = "the TA's response does not parse";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (error == KM_ERROR_OK && output.size > 0) sink(output.data, output.size);
    return error;
}

keymaster_error_t Client::RunOnce(keymaster_purpose_t purpose, Span blob,
                                  const AuthorizationSet& begin_params,
                                  const AuthorizationSet& step_params, Span aad, Span input,
                                  Span signature, const Sink& sink, AuthorizationSet* out_params,
                                  int* failed_step) {
    failure_.clear();
    *failed_step = 0;
    if (!LayoutsHold("update")) return KM_ERROR_UNKNOWN_ERROR;
    if (input.size > kMaxUpdateInput) return KM_ERROR_INVALID_INPUT_LENGTH;
    BeginOperationRequest begin;
    begin.purpose = purpose;
    begin.key_blob.Set(blob.data, blob.size);
    begin.additional_params.Reinitialize(begin_params);
    Bytes begin_bytes = SerializeMessage(begin);
    AuthorizationSet update_params(step_params);
    if (aad.size > 0) update_params.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data, aad.size);
    // The handle is the begin's, written in on the TA's side.
    StepRequest update(0, input, update_params);
    StepRequest finish(0, signature, step_params);
    const Span begin_part{begin_bytes.data(), begin_bytes.size()};
    const bool with_update = input.size > 0 || aad.size > 0;
    // Whatever an update holds back comes out of finish: a block, a tag,
    // an RSA modulus, all within the margin.
    BatchRequest batch;
    batch.Add(BEGIN_OPERATION, 0, kFixedCapacity, &begin_part, 1);
    if (with_update) {
        batch.Add(UPDATE_OPERATION, kStepTakesHandle,
                  Bounded(uint64_t{input.size} + kFixedCapacity), update.parts, 3);
    }
    batch.Add(FINISH_OPERATION, kStepTakesHandle, kMargin, finish.parts, 3);
    Span answer;
    const int32_t result = transport_->Deliver(kCmdBatch, gfhost::Caller::kNormalWorld,
                                               batch.parts(), batch.part_count(),
                                               batch.capacity(), &answer);
    if (!Answered(result, answer)) return KM_ERROR_UNKNOWN_ERROR;
    const size_t steps = batch.steps();
    StepAnswer answers[3];
    size_t ran = 0;
    if (!ParseBatchResponse(answer, answers, steps, &ran) || ran == 0) {
        failure_ = "the TA's response does not parse";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (!Answered(answers[0].result)) return KM_ERROR_UNKNOWN_ERROR;
    BeginOperationResponse begun;
    const uint8_t* p = answers[0].response.data;
    if (!begun.Deserialize(&p, p + answers[0].response.size)) {
        failure_ = "the TA's response does not parse";
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (begun.error != KM_ERROR_OK) return begun.error;
    // A keymaster error, or the finish, ended the operation in the TA;
    // anything else may have left it running there.
    Span output[2];
    for (size_t i = 1; i < steps; ++i) {
        const bool is_update = with_update && i == 1;
        *failed_step = is_update ? 1 : 2;
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        uint32_t consumed = 0;
        if (i >= ran || !Answered(answers[i].result) ||
            !ParseStepResponse(answers[i].response, is_update, &error, &output[i - 1],
                               &consumed)) {
            if (failure_.empty()) failure_ = "the TA's response does not parse";
            const std::string failure = failure_;
            Abort(begun.op_handle);
            failure_ = failure;
            return KM_ERROR_UNKNOWN_ERROR;
        }
        if (error != KM_ERROR_OK) return error;
        if (is_update && consumed != input.size) {
            // The finish that followed worked on part of the input.
            Abort(begun.op_handle);
            failure_ = "the TA took " + std::to_string(consumed) + " of " +
                       std::to_string(input.size) + " input bytes";
            return KM_ERROR_UNKNOWN_ERROR;
        }
    }
    if (out_params != nullptr) out_params->Reinitialize(begun.output_params);
    for (const Span& out : output) {
        if (out.size > 0) sink(out.data, out.size);
    }
    return KM_ERROR_OK;
}

void Client::Account(uint64_t handle, size_t consumed, size_t produced) {
    auto op = operations_.find(handle);
    if (op == operations_.end()) return;
    op->second.held += consumed;
    op->second.held -= std::min(op->second.held, uint64_t{produced});
}

keymaster_error_t Client::Abort(uint64_t handle) {
    AbortOperationRequest request;
    request.op_handle = handle;
    AbortOperationResponse response;
    Forget(handle);
    return Call(ABORT_OPERATION, request, &response, kFixedCapacity);
}

void Client::Track(uint64_t handle, keymaster_purpose_t purpose) {
    // Handles the TA dropped on its own (an operation table full of newer
    // ones) would otherwise stay here for good.
    if (operations_.size() >= kMaxTrackedOperations) operations_.clear();
    operations_[handle] = Operation{purpose, 0};
}

void Client::Forget(uint64_t handle) { operations_.erase(handle); }

uint32_t Client::FinishCapacity(uint64_t handle) const {
    auto op = operations_.find(handle);
    if (op == operations_.end()) return kUnknownOperationCapacity;
    // A signature or a MAC; or, for a cipher, what the operation holds
    // plus a block, a tag or an RSA modulus.
    if (op->second.purpose == KM_PURPOSE_SIGN || op->second.purpose == KM_PURPOSE_VERIFY) {
        return kMargin;
    }
    return Bounded(op->second.held + kMargin);
}

bool Client::MintAuthToken(uint64_t challenge, uint64_t user_secure_id, uint32_t auth_type,
                           Bytes* token) {
    failure_.clear();
    const Bytes request = EncodeMintRequest(challenge, user_secure_id, auth_type);
    gfhost::InvokeResult r = transport_->Invoke(kCmdMintAuthToken, gfhost::Caller::kNormalWorld,
                                                request, 256);
    if (r.result == kResultTransportFailed) {
        failure_ = transport_->error();
        return false;
    }
    if (r.result != GF_INVOKE_OK || r.response.size() != kAuthTokenSize) {
        failure_ = "the daemon refused to mint an auth token (start it with "
                   "--simulate-gatekeeper)";
        return false;
    }
    *token = std::move(r.response);
    return true;
}

}  // namespace okm
