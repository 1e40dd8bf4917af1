// Typed client over the TA's request and response messages.
#include "client.h"

#include <algorithm>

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
// Input of one update frame, well below the frame limit of the runtime and
// the daemon.
constexpr size_t kMaxUpdateInput = 16u << 20;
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

void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
}

}  // namespace

Bytes SerializeMessage(const Serializable& message) {
    Bytes bytes(message.SerializedSize());
    message.Serialize(bytes.data(), bytes.data() + bytes.size());
    return bytes;
}

keymaster_error_t Client::Call(uint32_t command, const Serializable& request,
                               KeymasterResponse* response, uint32_t capacity) {
    return Exchange(command, SerializeMessage(request), response, capacity, false);
}

keymaster_error_t Client::Exchange(uint32_t command, Bytes bytes, KeymasterResponse* response,
                                   uint32_t capacity, bool repeatable) {
    failure_.clear();
    gfhost::InvokeResult r = transport_->Invoke(command, gfhost::Caller::kNormalWorld, bytes,
                                                capacity);
    // A command without effects beyond its response may run again with more
    // room; others (begin, update, finish) have changed the TA's state.
    while (repeatable && r.result == GF_INVOKE_TOO_LARGE && capacity < gfhost::kMaxFrameBytes) {
        capacity = Bounded(4ull * capacity);
        r = transport_->Invoke(command, gfhost::Caller::kNormalWorld, bytes, capacity);
    }
    Wipe(&bytes);
    if (r.result == kResultTransportFailed) {
        failure_ = transport_->error();
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (r.result == okm::kResultRefused && !r.response.empty()) {
        // A daemon's refusal, with its reason.
        failure_ = "the daemon refused the command: " + okm::ReasonText(r.response);
        return KM_ERROR_UNKNOWN_ERROR;
    }
    if (r.result != GF_INVOKE_OK) {
        failure_ = "the TA returned result code " + std::to_string(r.result) +
                   (r.result == GF_INVOKE_TOO_LARGE ? " (response larger than the buffer)" : "");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const uint8_t* p = r.response.data();
    bool parsed = response->Deserialize(&p, p + r.response.size());
    Wipe(&r.response);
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
    // One frame carries at most kMaxUpdateInput bytes; the caller learns
    // from *consumed what was taken and sends the rest, as with any update.
    size = std::min(size, kMaxUpdateInput);
    UpdateOperationRequest request;
    request.op_handle = handle;
    request.input.Reinitialize(data, size);
    request.additional_params.Reinitialize(params);
    UpdateOperationResponse response;
    // Output is what came in plus what an earlier step held back (a block,
    // a tag's length).
    keymaster_error_t error =
        Call(UPDATE_OPERATION, request, &response, Bounded(uint64_t{size} + kFixedCapacity));
    *consumed = 0;
    if (error != KM_ERROR_OK) {
        // A failed step ends the operation in the TA.
        Forget(handle);
        return error;
    }
    *consumed = response.input_consumed;
    const size_t produced = response.output.available_read();
    auto op = operations_.find(handle);
    if (op != operations_.end()) {
        op->second.held += response.input_consumed;
        op->second.held -= std::min(op->second.held, uint64_t{produced});
    }
    const uint8_t* p = response.output.peek_read();
    output->insert(output->end(), p, p + produced);
    return error;
}

keymaster_error_t Client::Finish(uint64_t handle, const Bytes& signature,
                                 const AuthorizationSet& params, Bytes* output) {
    FinishOperationRequest request;
    request.op_handle = handle;
    request.signature.Reinitialize(signature.data(), signature.size());
    request.additional_params.Reinitialize(params);
    FinishOperationResponse response;
    keymaster_error_t error =
        Call(FINISH_OPERATION, request, &response, FinishCapacity(handle));
    Forget(handle);
    if (error == KM_ERROR_OK) {
        const uint8_t* p = response.output.peek_read();
        output->insert(output->end(), p, p + response.output.available_read());
    }
    return error;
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
