// Key blob opening. The input is a flags byte and a key blob (seeded with
// valid blobs of every algorithm, which the fuzzer mutates), handed to every
// command that opens a blob: characteristics, export and begin, with and
// without an application id. Only the TA's own blobs may open; nothing may
// crash or leak.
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
};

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
    gfhost::TaRuntime& rt = *f.runtime;
    const bool retag = (data[0] & 1) != 0;
    for (int with_app_id = 0; with_app_id < 2; ++with_app_id) {
        const std::vector<uint8_t> blob = Blob(f, data + 1, size - 1, retag, with_app_id);
        GetKeyCharacteristicsRequest chars;
        chars.key_blob.Set(blob.data(), blob.size());
        if (with_app_id) chars.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
        GetKeyCharacteristicsResponse chars_resp;
        testing_support::Call(rt, GET_KEY_CHARACTERISTICS, chars, &chars_resp, kCaller, kCapacity);

        ExportKeyRequest exp;
        exp.key_format = KM_KEY_FORMAT_X509;
        exp.key_blob.Set(blob.data(), blob.size());
        if (with_app_id) exp.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
        ExportKeyResponse exp_resp;
        testing_support::Call(rt, EXPORT_KEY, exp, &exp_resp, kCaller, kCapacity);

        for (uint32_t purpose = 0; purpose < 4; ++purpose) {
            BeginOperationRequest begin;
            begin.purpose = static_cast<keymaster_purpose_t>(purpose);
            begin.key_blob.Set(blob.data(), blob.size());
            if (with_app_id)
                begin.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
            BeginOperationResponse begin_resp;
            testing_support::Call(rt, BEGIN_OPERATION, begin, &begin_resp, kCaller, kCapacity);
            if (begin_resp.error == KM_ERROR_OK) {
                AbortOperationRequest abort_req;
                abort_req.op_handle = begin_resp.op_handle;
                AbortOperationResponse abort_resp;
                testing_support::Call(rt, ABORT_OPERATION, abort_req, &abort_resp, kCaller,
                                      kCapacity);
            }
        }
    }
    return 0;
}
