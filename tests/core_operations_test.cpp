// The operation table through the command interface: begin, update,
// finish and abort with their handles, the 16-entry limit, and which
// outcomes end an operation.
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::HmacKeyDescription;
using testing_support::MacLength;

// The loops below fill the table to exactly this count, so a table with a larger or smaller limit
// makes the refusal checks fail instead of going unnoticed.
constexpr size_t kMaxOperations = 16;

class CoreOperationsTest : public testing_support::TaFixture {
  protected:
    // The base fixture is set up before km() is used. The ASSERT matters: after a fatal failure in
    // SetUp, gtest skips the test body, so no test runs with an empty blob_.
    void SetUp() override {
        TaFixture::SetUp();
        ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &blob_));
    }
    // Starts one signing operation on blob_ and leaves it running, so the caller has to finish or
    // abort it. EXPECT is used because ASSERT cannot appear in a function that returns a value; a
    // failed begin is recorded and the test goes on.
    keymaster_operation_handle_t BeginSign() {
        keymaster_operation_handle_t h = 0;
        EXPECT_EQ(KM_ERROR_OK, km().Begin(KM_PURPOSE_SIGN, blob_, MacLength(256), &h));
        return h;
    }

    std::vector<uint8_t> blob_;
};

TEST_F(CoreOperationsTest, SixteenRunAtOnceTheSeventeenthIsRefusedAFreedEntryIsReused) {
    std::vector<keymaster_operation_handle_t> handles;
    for (size_t i = 0; i < kMaxOperations; ++i) handles.push_back(BeginSign());
    // A set drops duplicates, so its size reaches 16 only if no two running operations share a
    // handle.
    std::set<keymaster_operation_handle_t> distinct(handles.begin(), handles.end());
    EXPECT_EQ(kMaxOperations, distinct.size());
    EXPECT_EQ(0u, distinct.count(0));

    keymaster_operation_handle_t h = 0;
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS, km().Begin(KM_PURPOSE_SIGN, blob_, MacLength(256), &h));
    EXPECT_EQ(4u, km().last_begin_size());  // the error only, no handle
    // The refused begin must not have evicted or disturbed a running operation, so each of the
    // sixteen still has to accept data.
    for (keymaster_operation_handle_t running : handles)
        EXPECT_EQ(KM_ERROR_OK, km().Update(running, "still here"));

    // Finishing one operation in the middle frees a single entry while its neighbours keep
    // running. The next begin has to take that entry, and the one after it must be refused again.
    EXPECT_EQ(KM_ERROR_OK, km().Finish(handles[5]));
    handles[5] = BeginSign();
    EXPECT_NE(0u, handles[5]);
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS, km().Begin(KM_PURPOSE_SIGN, blob_, MacLength(256), &h));
    for (keymaster_operation_handle_t running : handles) EXPECT_EQ(KM_ERROR_OK, km().Abort(running));
}

TEST_F(CoreOperationsTest, ZeroUnknownAndEndedHandlesAreInvalid) {
    // No operation has begun in this test yet, so both values are tried with nothing running.
    for (keymaster_operation_handle_t bad : {uint64_t{0}, uint64_t{0x1234567890ABCDEF}}) {
        EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Update(bad, "x"));
        EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Finish(bad));
        EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(bad));
    }
    // Handle 0 stays invalid while entries are free in an allocated table.
    keymaster_operation_handle_t h = BeginSign();
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Update(0, "x"));

    // The first abort ends the operation. The same handle must then be unknown to a second abort
    // and to an update, so ending twice is an error and not a silent success.
    EXPECT_EQ(KM_ERROR_OK, km().Abort(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Update(h, "x"));

    // The same check for the other way to end an operation: after a successful Finish, neither
    // Finish nor Abort may find the handle.
    h = BeginSign();
    EXPECT_EQ(KM_ERROR_OK, km().Finish(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Finish(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));
}

TEST_F(CoreOperationsTest, SignAndVerifyAgreeWithOpenSslAndAFailedVerifyEndsTheOperation) {
    // The key is imported, not generated, because its bytes must be known here for OpenSSL to
    // compute the same MAC.
    const std::vector<uint8_t> raw(32, 0x0B);
    AuthorizationSet d = HmacKeyDescription();
    std::vector<uint8_t> imported;
    ASSERT_EQ(KM_ERROR_OK, km().Import(d, KM_KEY_FORMAT_RAW, raw, &imported));
    const std::string message = "the operation table keeps this across two updates";

    keymaster_operation_handle_t h = 0;
    ASSERT_EQ(KM_ERROR_OK, km().Begin(KM_PURPOSE_SIGN, imported, MacLength(256), &h));
    // The message is split after "the operat". The MAC matches the one-shot HMAC below only if the
    // state of the first update is carried into the second.
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, message.substr(0, 10)));
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, message.substr(10)));
    std::string mac;
    ASSERT_EQ(KM_ERROR_OK, km().Finish(h, "", {}, &mac));

    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned int expected_len = 0;
    HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()),
         reinterpret_cast<const uint8_t*>(message.data()), message.size(), expected,
         &expected_len);
    // Comparing strings checks the length as well as the bytes: a MAC length of 256 bits must give
    // the full 32 bytes of HMAC-SHA256.
    ASSERT_EQ(std::string(reinterpret_cast<char*>(expected), expected_len), mac);

    // Verification begins without a MAC length, unlike signing, where leaving it out is an error
    // (see FailedBeginsTakeNoEntry).
    ASSERT_EQ(KM_ERROR_OK, km().Begin(KM_PURPOSE_VERIFY, imported, {}, &h));
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, message));
    EXPECT_EQ(KM_ERROR_OK, km().Finish(h, mac));

    std::string bad = mac;
    // A single flipped bit is enough to make the MAC wrong while its length stays valid, so the
    // failure comes from the comparison.
    bad[0] ^= 1;
    ASSERT_EQ(KM_ERROR_OK, km().Begin(KM_PURPOSE_VERIFY, imported, {}, &h));
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, message));
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, km().Finish(h, bad));
    // The mismatch has already released the operation, so there is nothing left to abort.
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));
}

TEST_F(CoreOperationsTest, FailedBeginsTakeNoEntry) {
    // A key bound to a user's authentication. No auth token is passed to Begin below, so using it
    // must be refused.
    AuthorizationSet needs_auth;
    needs_auth.push_back_long(KM_TAG_USER_SECURE_ID, 42);
    needs_auth.push_back_enum(KM_TAG_USER_AUTH_TYPE, 1);
    needs_auth.push_back_int(KM_TAG_AUTH_TIMEOUT, 300);
    std::vector<uint8_t> auth_blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(needs_auth), &auth_blob));

    // This key lists signing as its only purpose, so a verify with it is refused because of the
    // key and not because of the algorithm.
    AuthorizationSet sign_only;
    sign_only.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    sign_only.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    sign_only.push_back_int(KM_TAG_KEY_SIZE, 128);
    sign_only.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA1);
    sign_only.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    std::vector<uint8_t> sign_blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(sign_only, &sign_blob));

    std::vector<keymaster_operation_handle_t> handles;
    // Starts 15 operations, leaving one entry. If any failed begin below kept an entry, the begin
    // after the loop would be refused; if one freed a running entry, the last begin would wrongly
    // succeed.
    for (size_t i = 0; i + 1 < kMaxOperations; ++i) handles.push_back(BeginSign());

    // Each case fails for a different reason: missing authentication, a purpose the key lacks, a
    // purpose HMAC lacks, no MAC length, and a MAC length of 512 bits, more than SHA-256 produces.
    struct Case {
        keymaster_purpose_t purpose;
        const std::vector<uint8_t>* blob;
        AuthorizationSet params;
        keymaster_error_t error;
    } cases[] = {
        {KM_PURPOSE_SIGN, &auth_blob, MacLength(256), KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {KM_PURPOSE_VERIFY, &sign_blob, {}, KM_ERROR_INCOMPATIBLE_PURPOSE},
        {KM_PURPOSE_ENCRYPT, &blob_, {}, KM_ERROR_UNSUPPORTED_PURPOSE},
        {KM_PURPOSE_SIGN, &blob_, {}, KM_ERROR_MISSING_MAC_LENGTH},
        {KM_PURPOSE_SIGN, &blob_, MacLength(512), KM_ERROR_UNSUPPORTED_MAC_LENGTH},
    };
    for (Case& c : cases) {
        keymaster_operation_handle_t h = 77;
        EXPECT_EQ(c.error, km().Begin(c.purpose, *c.blob, c.params, &h));
        EXPECT_EQ(4u, km().last_begin_size());
    }

    // Exactly one entry is still free.
    handles.push_back(BeginSign());
    keymaster_operation_handle_t h = 0;
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS, km().Begin(KM_PURPOSE_SIGN, blob_, MacLength(256), &h));
    for (keymaster_operation_handle_t running : handles) EXPECT_EQ(KM_ERROR_OK, km().Abort(running));
}

TEST_F(CoreOperationsTest, RestartDiscardsRunningOperations) {
    keymaster_operation_handle_t h = BeginSign();
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, "abc"));
    // The update before this succeeded, so the handle was live and the errors that follow come
    // from the restart.
    runtime().Invoke(gfhost::kCmdRestart, gfhost::Caller::kNormalWorld, {}, 0);
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Update(h, "def"));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Finish(h));
    // The key itself outlives the instance.
    EXPECT_NE(0u, BeginSign());
}

}  // namespace
