// The TA's entry points and command dispatcher.
//
// The platform delivers invocations one at a time, so the process-wide
// keymaster object is used without locks. It is created by the first invoke
// and lives until the destroy entry point.
//
// Results returned to the runtime are the GF_INVOKE_* codes of gf_platform.h.
#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include <gf_identities.h>
#include <gf_platform.h>

#include <keymaster/android_keymaster.h>
#include <keymaster/android_keymaster_messages.h>
#include <keymaster/logger.h>

#include "build_limits.h"
#include "orvik_keymaster_context.h"

namespace keymaster {
namespace {

constexpr size_t MAX_OPERATIONS = 16;
constexpr size_t AUTH_TOKEN_KEY_MAX = GF_PARAM_INLINE_RESULT_SIZE;

// The keymaster core plus a plain view of its device context, which the
// auth-token key hand-over needs beyond the KeymasterContext interface.
class OrvikKeymaster : public KeymasterCore {
  public:
    explicit OrvikKeymaster(DeviceContext* context)
        : KeymasterCore(context, MAX_OPERATIONS), context_(context) {
        LOG_D("Creating OrvikKeymaster");
    }
    DeviceContext* device_context() { return context_; }

  private:
    DeviceContext* const context_;  // owned by the KeymasterCore base
};

OrvikKeymaster* g_keymaster = nullptr;

// A context whose factory allocation failed would answer -4 for that
// algorithm for the TA's whole lifetime; count it as a failed creation so
// the next invoke tries again.
bool HasEveryFactory(const DeviceContext& context) {
    size_t count = 0;
    const keymaster_algorithm_t* algorithms = context.GetSupportedAlgorithms(&count);
    for (size_t i = 0; i < count; ++i) {
        if (context.GetKeyFactory(algorithms[i]) == nullptr) return false;
    }
    return true;
}

int32_t EnsureKeymaster() {
    LOG_D("Keymaster1 device initialization");
    if (g_keymaster != nullptr) return GF_INVOKE_OK;

    DeviceContext* context = new (std::nothrow) DeviceContext();
    if (context != nullptr &&
        (!HasEveryFactory(*context) || context->SeedRandomFromPlatform() != KM_ERROR_OK)) {
        delete context;
        context = nullptr;
    }
    if (context != nullptr) {
        g_keymaster = new (std::nothrow) OrvikKeymaster(context);
        if (g_keymaster == nullptr) delete context;
    }
    if (g_keymaster == nullptr) {
        LOG_E("Failed to initialize OrvikKeymaster");
        return GF_INVOKE_NO_KEYMASTER;
    }
    return GF_INVOKE_OK;
}

// Command 0: hands the auth-token key to the Gatekeeper TA, proven by its
// identifier and by a signer key equal to this TA's. Every refusal leaves the
// inline result area and its length untouched.
int32_t GetAuthTokenKey(InvokeParams* params) {
    LOG_D("GetAuthTokenKey do op called");
    if (params == nullptr) {
        LOG_E("Invalid request to get Auth Token key");
        return GF_INVOKE_BAD_REQUEST;
    }

    gf_caller_info_t caller;
    memset(&caller, 0, sizeof(caller));
    int32_t status = gf_get_caller_info(&caller);
    if (status != 0) {
        LOG_E("gf_get_caller_info failed ret:%x", status);
        return status;
    }
    if (caller.is_ta == 0 ||
        memcmp(caller.caller_id, GF_GATEKEEPER_TA_UUID, GF_CALLER_ID_LENGTH) != 0) {
        LOG_E("Access denied to auth token key");
        return GF_INVOKE_BAD_REQUEST;
    }

    uint8_t own_key[GF_TA_PUBLIC_KEY_SIZE];
    uint8_t caller_key[GF_TA_PUBLIC_KEY_SIZE];
    status = gf_ta_get_public_key(own_key);
    if (status != 0) {
        LOG_E("gf_ta_get_public_key failed ret:%x", status);
        return status;
    }
    status = gf_ta_get_caller_public_key(caller_key);
    if (status != 0) {
        LOG_E("gf_get_caller_info failed ret:%x", status);
        return status;
    }
    if (memcmp(own_key, caller_key, GF_TA_PUBLIC_KEY_SIZE) != 0) {
        LOG_E("Access denied: TA is not Gatekeeper");
        return GF_INVOKE_BAD_REQUEST;
    }

    keymaster_key_blob_t key = {nullptr, 0};
    if (g_keymaster->device_context()->GetAuthTokenKey(&key) != KM_ERROR_OK) {
        gf_print("GetAuthTokenKey failed");
        return GF_INVOKE_UNAVAILABLE;
    }
    // Never report a length that was not written.
    if (key.key_material_size > AUTH_TOKEN_KEY_MAX) return GF_INVOKE_UNAVAILABLE;
    memcpy(params->bytes + GF_PARAM_INLINE_RESULT, key.key_material, key.key_material_size);
    gf_params_set_u64(params, GF_PARAM_INLINE_RESULT_LENGTH, key.key_material_size);
    return GF_INVOKE_OK;
}

// Where an update's output goes. It can be megabytes, so it is written
// straight into the response area at the place its serialized bytes take
// (after the u32 error and the u32 output length) instead of being copied
// there afterwards; Buffer::Serialize then only adds the length. Other
// responses are small and are built in TA memory. The handler wipes the
// area whenever it does not return a response that holds the output.
// Returns the area lent, or nullptr.
constexpr size_t kUpdateOutputOffset = 8;
template <typename Response>
uint8_t* LendResponseArea(Response* /* response */, InvokeParams* /* params */,
                          uint64_t /* capacity */) {
    return nullptr;
}
uint8_t* LendResponseArea(UpdateOperationResponse* response, InvokeParams* params,
                          uint64_t capacity) {
    if (capacity <= kUpdateOutputOffset || capacity > SIZE_MAX) return nullptr;
    uint8_t* area = static_cast<uint8_t*>(
        gf_resolve_address(gf_params_get_u32(params, GF_PARAM_SLOT1_ADDR), capacity));
    if (area == nullptr) return nullptr;
    response->output.UseStorage(area + kUpdateOutputOffset,
                                static_cast<size_t>(capacity - kUpdateOutputOffset));
    return area;
}

// A begin or update whose response never reaches the caller must not leave
// its operation running: the handle of a begun operation is lost with the
// response (sixteen of them would fill the table for every client until the
// TA restarts), and an update has consumed input whose output is lost, so a
// retry would continue a misaligned stream. Both operations are aborted;
// a later update or finish on the handle gets
// KM_ERROR_INVALID_OPERATION_HANDLE. Finish and abort end their operation
// anyway, and the other commands leave nothing running.
void AbortOperationOf(uint64_t handle) {
    AbortOperationRequest request(MESSAGE_VERSION);
    request.op_handle = handle;
    AbortOperationResponse ignored(MESSAGE_VERSION);
    g_keymaster->AbortOperation(request, &ignored);
}
template <typename Request, typename Response>
void AbortUndelivered(const Request& /* request */, const Response& /* response */) {}
void AbortUndelivered(const BeginOperationRequest& /* request */,
                      const BeginOperationResponse& response) {
    if (response.error == KM_ERROR_OK) AbortOperationOf(response.op_handle);
}
void AbortUndelivered(const UpdateOperationRequest& request,
                      const UpdateOperationResponse& /* response */) {
    AbortOperationOf(request.op_handle);
}

// The one handler shape of commands 0x2001-0x2011: deserialize the request,
// run the core method, write the response if it fits.
template <typename Request, typename Response>
int32_t HandleCommand(void (KeymasterCore::*method)(const Request&, Response*),
                      InvokeParams* params) {
    if (params == nullptr) {
        LOG_E("Failed to deserialize input command data");
        return GF_INVOKE_BAD_REQUEST;
    }
    const uint64_t capacity = gf_params_get_u64(params, GF_PARAM_SLOT1_SIZE);

    // Only the low 32 bits of the request size count.
    const uint32_t request_size =
        static_cast<uint32_t>(gf_params_get_u64(params, GF_PARAM_SLOT0_SIZE));
    static const uint8_t kEmpty[1] = {0};
    const uint8_t* request_bytes = kEmpty;
    if (request_size > kMaxRequestBytes) {
        request_bytes = nullptr;
    } else if (request_size > 0) {
        request_bytes = static_cast<const uint8_t*>(
            gf_resolve_address(gf_params_get_u32(params, GF_PARAM_SLOT0_ADDR), request_size));
    }
    Request request(MESSAGE_VERSION);
    const uint8_t* pos = request_bytes;
    if (request_bytes == nullptr || !request.Deserialize(&pos, request_bytes + request_size)) {
        LOG_E("Failed to deserialize input command data");
        return GF_INVOKE_BAD_REQUEST;
    }

    Response response(MESSAGE_VERSION);
    uint8_t* const area = LendResponseArea(&response, params, capacity);
    const bool lent = area != nullptr;
    (g_keymaster->*method)(request, &response);

    const size_t size = response.SerializedSize();
    if (lent && (response.error != KM_ERROR_OK || size > capacity)) {
        // A failed or refused step returns no output: none may stay behind.
        memset(area, 0, static_cast<size_t>(capacity));
    }
    if (size > capacity) {
        AbortUndelivered(request, response);
        gf_params_set_u64(params, GF_PARAM_SLOT1_SIZE, 0);
        LOG_E("Response message too large. Size(%d). Max supported(%d)", static_cast<int>(size),
              static_cast<int>(capacity));
        return GF_INVOKE_TOO_LARGE;
    }
    uint8_t* out = nullptr;
    if (size > 0) {
        out = static_cast<uint8_t*>(
            gf_resolve_address(gf_params_get_u32(params, GF_PARAM_SLOT1_ADDR), size));
        if (out == nullptr) {
            AbortUndelivered(request, response);
            LOG_E("Response buffer not accessible");
            return GF_INVOKE_BAD_REQUEST;
        }
        response.Serialize(out, out + size);
    }
    gf_params_set_u64(params, GF_PARAM_SLOT1_SIZE, size);
    return GF_INVOKE_OK;
}

int32_t DispatchCommand(uint32_t command, InvokeParams* params) {
    int32_t status = EnsureKeymaster();
    if (status != GF_INVOKE_OK) {
        gf_print("init_keymaster1 failed:%x\n", status);
        return status;
    }
    LOG_D("GF Received Keymaster cmd %d", static_cast<int>(command));

    switch (command) {
    case GET_AUTH_TOKEN_KEY:
        return GetAuthTokenKey(params);
    case GET_SUPPORTED_ALGORITHMS:
        return HandleCommand(&KeymasterCore::GetSupportedAlgorithms, params);
    case GET_SUPPORTED_BLOCK_MODES:
        return HandleCommand(&KeymasterCore::GetSupportedBlockModes, params);
    case GET_SUPPORTED_PADDING_MODES:
        return HandleCommand(&KeymasterCore::GetSupportedPaddingModes, params);
    case GET_SUPPORTED_DIGESTS:
        return HandleCommand(&KeymasterCore::GetSupportedDigests, params);
    case GET_SUPPORTED_IMPORT_FORMATS:
        return HandleCommand(&KeymasterCore::GetSupportedImportFormats, params);
    case GET_SUPPORTED_EXPORT_FORMATS:
        return HandleCommand(&KeymasterCore::GetSupportedExportFormats, params);
    case ADD_RNG_ENTROPY:
        return HandleCommand(&KeymasterCore::AddRngEntropy, params);
    case GENERATE_KEY:
        return HandleCommand(&KeymasterCore::GenerateKey, params);
    case GET_KEY_CHARACTERISTICS:
        return HandleCommand(&KeymasterCore::GetKeyCharacteristics, params);
    case IMPORT_KEY:
        return HandleCommand(&KeymasterCore::ImportKey, params);
    case EXPORT_KEY:
        return HandleCommand(&KeymasterCore::ExportKey, params);
    case DELETE_KEY:
        return HandleCommand(&KeymasterCore::DeleteKey, params);
    case DELETE_ALL_KEYS:
        return HandleCommand(&KeymasterCore::DeleteAllKeys, params);
    case BEGIN_OPERATION:
        return HandleCommand(&KeymasterCore::BeginOperation, params);
    case UPDATE_OPERATION:
        return HandleCommand(&KeymasterCore::UpdateOperation, params);
    case FINISH_OPERATION:
        return HandleCommand(&KeymasterCore::FinishOperation, params);
    case ABORT_OPERATION:
        return HandleCommand(&KeymasterCore::AbortOperation, params);
    }
    LOG_E("Unknown command(%d) received!", static_cast<int>(command));
    return GF_INVOKE_UNAVAILABLE;
}

}  // namespace
}  // namespace keymaster

extern "C" int32_t gf_ta_create(void) {
    LOG_D("gf_keymaster_ta created");
    return 0;
}

extern "C" int32_t gf_ta_invoke(uint32_t command, InvokeParams* params) {
    return keymaster::DispatchCommand(command, params);
}

extern "C" void gf_ta_destroy(void) {
    LOG_D("gf_keymaster_ta_destroyed");
    delete keymaster::g_keymaster;
    keymaster::g_keymaster = nullptr;
}
