// Typed client over the TA's request and response messages.
#include "client.h"

#include <openssl/crypto.h>

namespace kmctl {
namespace {

using namespace keymaster;

// Room for any response other than operation output: blobs and lists of a
// few kilobytes at most.
constexpr uint32_t kSmallCapacity = 256u << 10;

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
    failure_.clear();
    Bytes bytes = SerializeMessage(request);
    gfhost::InvokeResult r = transport_->Invoke(command, gfhost::Caller::kNormalWorld, bytes,
                                                capacity);
    Wipe(&bytes);
    if (r.result == kResultTransportFailed) {
        failure_ = transport_->error();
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
    keymaster_error_t error;
    if (command == GET_SUPPORTED_ALGORITHMS) {
        error = Call(command, SupportedAlgorithmsRequest(), &response, kSmallCapacity);
    } else if (command == GET_SUPPORTED_IMPORT_FORMATS || command == GET_SUPPORTED_EXPORT_FORMATS) {
        SupportedFormatsRequest request;
        request.algorithm = algorithm;
        error = Call(command, request, &response, kSmallCapacity);
    } else {
        SupportedModesRequest request;
        request.algorithm = algorithm;
        request.purpose = purpose;
        error = Call(command, request, &response, kSmallCapacity);
    }
    if (error == KM_ERROR_OK) out->assign(response.results, response.results + response.results_length);
    return error;
}

keymaster_error_t Client::AddEntropy(const Bytes& data) {
    AddEntropyRequest request;
    request.random_data.Reinitialize(data.data(), data.size());
    AddEntropyResponse response;
    return Call(ADD_RNG_ENTROPY, request, &response,
                kSmallCapacity);
}

keymaster_error_t Client::Generate(const AuthorizationSet& description,
                                   GenerateKeyResponse* response) {
    GenerateKeyRequest request;
    request.key_description.Reinitialize(description);
    return Call(GENERATE_KEY, request, response, kSmallCapacity);
}

keymaster_error_t Client::Import(const AuthorizationSet& description,
                                 keymaster_key_format_t format, const Bytes& key_data,
                                 ImportKeyResponse* response) {
    ImportKeyRequest request;
    request.key_description.Reinitialize(description);
    request.key_format = format;
    request.key_data.Set(key_data.data(), key_data.size());
    // The message wipes its key data when released.
    return Call(IMPORT_KEY, request, response, kSmallCapacity);
}

keymaster_error_t Client::Characteristics(const Bytes& blob, const AuthorizationSet& app,
                                          GetKeyCharacteristicsResponse* response) {
    GetKeyCharacteristicsRequest request;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(app);
    return Call(GET_KEY_CHARACTERISTICS, request, response, kSmallCapacity);
}

keymaster_error_t Client::Export(const Bytes& blob, const AuthorizationSet& app,
                                 keymaster_key_format_t format, Bytes* key_data) {
    ExportKeyRequest request;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(app);
    request.key_format = format;
    ExportKeyResponse response;
    keymaster_error_t error = Call(EXPORT_KEY, request, &response, kSmallCapacity);
    if (error == KM_ERROR_OK) {
        key_data->assign(response.key_data.data, response.key_data.data + response.key_data.size);
    }
    return error;
}

keymaster_error_t Client::DeleteAll() {
    DeleteAllKeysResponse response;
    return Call(DELETE_ALL_KEYS, DeleteAllKeysRequest(), &response, kSmallCapacity);
}

keymaster_error_t Client::Begin(keymaster_purpose_t purpose, const Bytes& blob,
                                const AuthorizationSet& params, uint64_t* handle,
                                AuthorizationSet* out_params) {
    BeginOperationRequest request;
    request.purpose = purpose;
    request.key_blob.Set(blob.data(), blob.size());
    request.additional_params.Reinitialize(params);
    BeginOperationResponse response;
    keymaster_error_t error = Call(BEGIN_OPERATION, request, &response, kSmallCapacity);
    *handle = error == KM_ERROR_OK ? response.op_handle : 0;
    if (error == KM_ERROR_OK && out_params != nullptr) {
        out_params->Reinitialize(response.output_params);
    }
    return error;
}

keymaster_error_t Client::Update(uint64_t handle, const uint8_t* data, size_t size,
                                 const AuthorizationSet& params, Bytes* output,
                                 size_t* consumed) {
    UpdateOperationRequest request;
    request.op_handle = handle;
    request.input.Reinitialize(data, size);
    request.additional_params.Reinitialize(params);
    UpdateOperationResponse response;
    keymaster_error_t error = Call(UPDATE_OPERATION, request, &response,
                                   static_cast<uint32_t>(size) + kSmallCapacity);
    *consumed = 0;
    if (error == KM_ERROR_OK) {
        *consumed = response.input_consumed;
        const uint8_t* p = response.output.peek_read();
        output->insert(output->end(), p, p + response.output.available_read());
    }
    return error;
}

keymaster_error_t Client::Finish(uint64_t handle, const Bytes& signature,
                                 const AuthorizationSet& params, Bytes* output) {
    FinishOperationRequest request;
    request.op_handle = handle;
    request.signature.Reinitialize(signature.data(), signature.size());
    request.additional_params.Reinitialize(params);
    FinishOperationResponse response;
    keymaster_error_t error = Call(FINISH_OPERATION, request, &response, kSmallCapacity);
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
    return Call(ABORT_OPERATION, request, &response, kSmallCapacity);
}

bool Client::MintAuthToken(uint64_t challenge, uint64_t user_secure_id, uint32_t auth_type,
                           Bytes* token) {
    failure_.clear();
    Bytes request(20);
    PutU64(request.data(), challenge);
    PutU64(request.data() + 8, user_secure_id);
    PutU32(request.data() + 16, auth_type);
    gfhost::InvokeResult r = transport_->Invoke(kCmdMintAuthToken, gfhost::Caller::kNormalWorld,
                                                request, 256);
    if (r.result == kResultTransportFailed) {
        failure_ = transport_->error();
        return false;
    }
    if (r.result != GF_INVOKE_OK || r.response.size() != 69) {
        failure_ = "the daemon refused to mint an auth token (start it with "
                   "--simulate-gatekeeper)";
        return false;
    }
    *token = std::move(r.response);
    return true;
}

}  // namespace kmctl
