// Test helpers for tests that run the whole TA: a private state directory
// for the host platform, a capture of the TA's log lines, and a fixture that
// owns the one TaRuntime of the process.
#ifndef TESTS_SUPPORT_CORE_FIXTURE_H_
#define TESTS_SUPPORT_CORE_FIXTURE_H_

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "host_platform.h"
#include "key_descriptions.h"
#include "files.h"
#include "log_capture.h"
#include "ta_client.h"
#include "ta_runtime.h"

namespace testing_support {

// Keymaster error given when the command did not yield a response at all.
constexpr ::keymaster_error_t kNoResponse = static_cast<::keymaster_error_t>(-77777);

// Copies the bytes out, so the result stays valid after the response that owns the blob is gone.
inline std::vector<uint8_t> BlobBytes(const keymaster::MessageBlob& blob) {
    return std::vector<uint8_t>(blob.data, blob.data + blob.size);
}

// Thin wrappers over the command interface: each runs one command through
// the runtime and returns the keymaster error of its response.
class KmClient {
  public:
    // The runtime is borrowed, not owned, and must outlive this client.
    explicit KmClient(gfhost::TaRuntime* runtime) : rt_(runtime) {}

    ::keymaster_error_t Generate(const keymaster::AuthorizationSet& description,
                                          std::vector<uint8_t>* blob) {
        keymaster::GenerateKeyRequest req;
        req.key_description.Reinitialize(description);
        keymaster::GenerateKeyResponse resp;
        if (Call(*rt_, keymaster::GENERATE_KEY, req, &resp) != 0) return kNoResponse;
        // The blob is replaced before the keymaster error is looked at, so a refused command also
        // overwrites what the caller had there. Only kNoResponse leaves it untouched.
        if (blob != nullptr) *blob = BlobBytes(resp.key_blob);
        return resp.error;
    }
    ::keymaster_error_t Import(const keymaster::AuthorizationSet& description,
                                        ::keymaster_key_format_t format,
                                        const std::vector<uint8_t>& key_data,
                                        std::vector<uint8_t>* blob) {
        keymaster::ImportKeyRequest req;
        req.key_description.Reinitialize(description);
        req.key_format = format;
        req.key_data.Set(key_data.data(), key_data.size());
        keymaster::ImportKeyResponse resp;
        if (Call(*rt_, keymaster::IMPORT_KEY, req, &resp) != 0) return kNoResponse;
        if (blob != nullptr) *blob = BlobBytes(resp.key_blob);
        return resp.error;
    }
    ::keymaster_error_t Characteristics(
        const std::vector<uint8_t>& blob, const keymaster::AuthorizationSet& params = {},
        keymaster::GetKeyCharacteristicsResponse* out = nullptr) {
        keymaster::GetKeyCharacteristicsRequest req;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.Reinitialize(params);
        keymaster::GetKeyCharacteristicsResponse resp;
        // A caller that wants the characteristics themselves passes its own response to be filled;
        // otherwise a local one serves just to carry the error.
        keymaster::GetKeyCharacteristicsResponse* r = out != nullptr ? out : &resp;
        if (Call(*rt_, keymaster::GET_KEY_CHARACTERISTICS, req, r) != 0) return kNoResponse;
        return r->error;
    }
    ::keymaster_error_t Begin(::keymaster_purpose_t purpose,
                                       const std::vector<uint8_t>& blob,
                                       const keymaster::AuthorizationSet& params,
                                       ::keymaster_operation_handle_t* handle) {
        keymaster::BeginOperationRequest req;
        req.purpose = purpose;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.Reinitialize(params);
        keymaster::BeginOperationResponse resp;
        // Begin invokes the runtime directly instead of using Call, because it needs the raw
        // response bytes to record their size.
        gfhost::InvokeResult r = rt_->Invoke(keymaster::BEGIN_OPERATION, gfhost::Caller::kNormalWorld,
                                             SerializeMessage(req), 1u << 20);
        // Recorded before any check, so the size is also updated when the invocation fails or the
        // response can't be parsed.
        last_begin_size_ = r.response.size();
        const uint8_t* p = r.response.data();
        // Deserialize advances p through the pointer it is given; the end is computed from p
        // before the call, while it still points at the first byte.
        if (r.result != 0 || !resp.Deserialize(&p, p + r.response.size())) return kNoResponse;
        // The handle is stored whatever resp.error says, so it is meaningful only when Begin
        // returns KM_ERROR_OK.
        if (handle != nullptr) *handle = resp.op_handle;
        return resp.error;
    }
    ::keymaster_error_t Update(::keymaster_operation_handle_t handle,
                                        const std::string& input,
                                        const keymaster::AuthorizationSet& params = {},
                                        std::string* output = nullptr) {
        keymaster::UpdateOperationRequest req;
        req.op_handle = handle;
        req.input.Reinitialize(input.data(), input.size());
        req.additional_params.Reinitialize(params);
        keymaster::UpdateOperationResponse resp;
        if (Call(*rt_, keymaster::UPDATE_OPERATION, req, &resp) != 0) return kNoResponse;
        // Output is appended, not assigned, so one string passed to several Update calls and then
        // to Finish collects the whole result in order.
        if (output != nullptr)
            output->append(reinterpret_cast<const char*>(resp.output.peek_read()),
                           resp.output.available_read());
        return resp.error;
    }
    ::keymaster_error_t Finish(::keymaster_operation_handle_t handle,
                                        const std::string& signature = "",
                                        const keymaster::AuthorizationSet& params = {},
                                        std::string* output = nullptr) {
        keymaster::FinishOperationRequest req;
        req.op_handle = handle;
        // With the default empty string the request carries a zero-length signature; a verify
        // operation passes the signature to check here.
        req.signature.Reinitialize(signature.data(), signature.size());
        req.additional_params.Reinitialize(params);
        keymaster::FinishOperationResponse resp;
        if (Call(*rt_, keymaster::FINISH_OPERATION, req, &resp) != 0) return kNoResponse;
        if (output != nullptr)
            output->append(reinterpret_cast<const char*>(resp.output.peek_read()),
                           resp.output.available_read());
        return resp.error;
    }
    ::keymaster_error_t Abort(::keymaster_operation_handle_t handle) {
        keymaster::AbortOperationRequest req;
        req.op_handle = handle;
        keymaster::AbortOperationResponse resp;
        if (Call(*rt_, keymaster::ABORT_OPERATION, req, &resp) != 0) return kNoResponse;
        return resp.error;
    }
    // Size of the last begin response on the wire.
    size_t last_begin_size() const { return last_begin_size_; }

  private:
    // Not owned. A test that replaces the runtime needs a new KmClient as well, since this pointer
    // is never updated.
    gfhost::TaRuntime* rt_;
    // Stays 0 until the first Begin, and afterwards describes only the latest one.
    size_t last_begin_size_ = 0;
};

// Begin parameters of an HMAC signature of mac_bits bits.
inline keymaster::AuthorizationSet MacLength(uint32_t mac_bits) {
    // The length is in bits, not bytes: a full 32-byte HMAC-SHA256 tag is MacLength(256).
    keymaster::AuthorizationSet p;
    p.push_back_int(KM_TAG_MAC_LENGTH, mac_bits);
    return p;
}

// A TA instance over a private state directory; faults cleared around it.
class TaFixture : public ::testing::Test {
  protected:
    // The state directory is configured and old faults are cleared before the runtime is
    // constructed, so it starts with both in place. A failed assertion returns early with runtime_
    // and km_ still null; gtest then skips the test body but still runs TearDown, where resetting
    // null pointers does nothing.
    void SetUp() override {
        ASSERT_FALSE(state_.path().empty());
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        gfhost::ClearFaults();
        runtime_.reset(new gfhost::TaRuntime());
        km_.reset(new KmClient(runtime_.get()));
    }
    void TearDown() override {
        // The client goes first because it holds a raw pointer to the runtime. Faults are cleared
        // last, so those a test has set remain in force while the runtime is destroyed.
        km_.reset();
        runtime_.reset();
        gfhost::ClearFaults();
    }

    // This and km() dereference without a check, so they are valid only between a successful SetUp
    // and TearDown.
    gfhost::TaRuntime& runtime() { return *runtime_; }
    KmClient& km() { return *km_; }
    const std::string& state_dir() const { return state_.path(); }

    TempDir state_;
    LogCapture log_;
    std::unique_ptr<gfhost::TaRuntime> runtime_;
    std::unique_ptr<KmClient> km_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CORE_FIXTURE_H_
