// Key blob opening. The input is a flags byte and a key blob (seeded with
// valid blobs of every algorithm, which the fuzzer mutates), handed to the
// commands that open a blob: characteristics, export and begin. Only the
// TA's own blobs may open; nothing may crash or leak.
//
// Flags: bit 0 retag (below), bit 1 with the application id, bits 2-3 the
// begin's purpose. One execution makes one pass, so each is cheap and the
// fuzzer picks the combinations; responses go to one reused buffer.
//
// A mutated blob almost never passes its tag check, so with flag bit 0 set
// the bytes after the flags are the blob without its tag, and the fuzzer
// appends the tag the TA expects for that call's hidden list. That reaches
// the parse of the lists, the decryption and the key material's own parse.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/key_material_blob.h>

#include "fuzz_state_dir.h"
#include "host_platform.h"
#include "orvik_keymaster_context.h"
#include "orvik_keymaster_utils.h"
#include "support/ta_client.h"
#include "ta_runtime.h"

using namespace keymaster;

namespace {

const uint8_t kAppId[] = {'a', 'p', 'p'};
// Room for any response to these commands; smaller than the test client's
// default so that each call does not map a fresh megabyte.
constexpr uint32_t kCapacity = 16384;
const gfhost::Caller kCaller = gfhost::Caller::kNormalWorld;

struct Fixture {
    gfhost::TaRuntime* runtime = nullptr;
    KeyMaterialBlob hmac_key;
    std::vector<uint8_t> response = std::vector<uint8_t>(kCapacity);
};

// One command through the in-place entry point; the keymaster error of the
// response, or KM_ERROR_UNKNOWN_ERROR when none was written.
keymaster_error_t Call(Fixture& f, uint32_t command, const Serializable& request,
                       KeymasterResponse* response) {
    std::vector<uint8_t> bytes = testing_support::SerializeMessage(request);
    uint32_t size = 0;
    if (f.runtime->InvokeInPlace(command, kCaller, bytes.data(), bytes.size(), f.response.data(),
                                 kCapacity, &size) != 0) {
        return KM_ERROR_UNKNOWN_ERROR;
    }
    const uint8_t* p = f.response.data();
    if (!response->Deserialize(&p, p + size)) abort();  // the TA wrote a malformed response
    return response->error;
}

Fixture& GetFixture() {
    static Fixture* fixture = [] {
        gfhost::Settings settings;
        settings.state_dir = fuzz_support::MakeStateDir("km-fuzz-blob");
        // The seed blobs are made under this secret in a fresh state directory.
        settings.device_secret_hex = std::string(64, 'b');
        std::string error;
        if (!gfhost::Configure(settings, &error)) abort();
        gfhost::SetPrintSink([](const std::string&) {});
        Fixture* f = new Fixture;
        f->runtime = new gfhost::TaRuntime();
        if (DeriveHmacKey(&f->hmac_key) != KM_ERROR_OK) abort();
        return f;
    }();
    return *fixture;
}

// The blob as the TA will see it: as given, or tagged for the hidden list
// the TA builds for a call with or without the application id.
std::vector<uint8_t> Blob(const Fixture& f, const uint8_t* data, size_t size, bool retag,
                          bool with_app_id) {
    std::vector<uint8_t> blob(data, data + size);
    if (!retag) return blob;
    AuthorizationSet hidden;
    if (with_app_id) hidden.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, sizeof(kAppId));
    hidden.push_back_blob(KM_TAG_ROOT_OF_TRUST, kRootOfTrust, sizeof(kRootOfTrust) - 1);
    blob.resize(size + kBlobTagSize);
    if (ComputeHmac(data, size, hidden, f.hmac_key, blob.data() + size) != KM_ERROR_OK) abort();
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = GetFixture();
    const bool retag = (data[0] & 1) != 0, with_app_id = (data[0] & 2) != 0;
    const keymaster_purpose_t purpose = static_cast<keymaster_purpose_t>((data[0] >> 2) & 3);
    const std::vector<uint8_t> blob = Blob(f, data + 1, size - 1, retag, with_app_id);

    GetKeyCharacteristicsRequest chars;
    chars.key_blob.Set(blob.data(), blob.size());
    if (with_app_id) chars.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
    GetKeyCharacteristicsResponse chars_resp;
    Call(f, GET_KEY_CHARACTERISTICS, chars, &chars_resp);

    ExportKeyRequest exp;
    exp.key_format = KM_KEY_FORMAT_X509;
    exp.key_blob.Set(blob.data(), blob.size());
    if (with_app_id) exp.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
    ExportKeyResponse exp_resp;
    Call(f, EXPORT_KEY, exp, &exp_resp);

    BeginOperationRequest begin;
    begin.purpose = purpose;
    begin.key_blob.Set(blob.data(), blob.size());
    if (with_app_id) begin.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
    BeginOperationResponse begin_resp;
    if (Call(f, BEGIN_OPERATION, begin, &begin_resp) == KM_ERROR_OK) {
        AbortOperationRequest abort_req;
        abort_req.op_handle = begin_resp.op_handle;
        AbortOperationResponse abort_resp;
        Call(f, ABORT_OPERATION, abort_req, &abort_resp);
    }
    return 0;
}
