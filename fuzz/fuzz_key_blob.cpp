// Key blob opening. The input is a key blob (seeded with valid blobs of every
// algorithm, which the fuzzer mutates), handed to every command that opens a
// blob: characteristics, export and begin, with and without an application
// id. Only the TA's own blobs may open; nothing may crash or leak.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "host_platform.h"
#include "support/ta_client.h"
#include "ta_runtime.h"

using namespace keymaster;

namespace {

gfhost::TaRuntime& Runtime() {
    static gfhost::TaRuntime* runtime = [] {
        char dir[] = "/tmp/km-fuzz-blob-XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        gfhost::Settings settings;
        settings.state_dir = dir;
        // The seed blobs are made under this secret in a fresh state directory.
        settings.device_secret_hex = std::string(64, 'b');
        std::string error;
        if (!gfhost::Configure(settings, &error)) abort();
        gfhost::SetPrintSink([](const std::string&) {});
        return new gfhost::TaRuntime();
    }();
    return *runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gfhost::TaRuntime& rt = Runtime();
    static const uint8_t kAppId[] = {'a', 'p', 'p'};
    for (int with_app_id = 0; with_app_id < 2; ++with_app_id) {
        GetKeyCharacteristicsRequest chars;
        chars.key_blob.Set(data, size);
        if (with_app_id) chars.additional_params.push_back_blob(KM_TAG_APPLICATION_ID, kAppId, 3);
        GetKeyCharacteristicsResponse chars_resp;
        testing_support::Call(rt, GET_KEY_CHARACTERISTICS, chars, &chars_resp);

        ExportKeyRequest exp;
        exp.key_format = KM_KEY_FORMAT_X509;
        exp.key_blob.Set(data, size);
        ExportKeyResponse exp_resp;
        testing_support::Call(rt, EXPORT_KEY, exp, &exp_resp);

        for (uint32_t purpose = 0; purpose < 4; ++purpose) {
            BeginOperationRequest begin;
            begin.purpose = static_cast<keymaster_purpose_t>(purpose);
            begin.key_blob.Set(data, size);
            BeginOperationResponse begin_resp;
            testing_support::Call(rt, BEGIN_OPERATION, begin, &begin_resp);
            if (begin_resp.error == KM_ERROR_OK) {
                AbortOperationRequest abort_req;
                abort_req.op_handle = begin_resp.op_handle;
                AbortOperationResponse abort_resp;
                testing_support::Call(rt, ABORT_OPERATION, abort_req, &abort_resp);
            }
        }
    }
    return 0;
}
