// Shell and core behaviours seen from the entry points: command 0 writes the
// inline result area only when it hands out the key, and an update that the
// operation itself refuses ends the operation.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gf_platform.h"
#include "host_platform.h"
#include "support/core_fixture.h"

namespace {

using namespace keymaster;

constexpr uint8_t kFill = 0x5A;
constexpr size_t kInlineEnd = GF_PARAM_INLINE_RESULT_LENGTH + 8;

class CommandZeroTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        gfhost::ClearFaults();
        ASSERT_EQ(0, gf_ta_create());
    }
    void TearDown() override {
        gf_ta_destroy();
        gfhost::ClearFaults();
        gfhost::SetCaller(gfhost::Caller::kNormalWorld);
    }
    // Command 0 over a record whose inline area and length are pre-filled.
    int32_t Fetch(gfhost::Caller caller, InvokeParams* params) {
        memset(params, 0, sizeof(*params));
        memset(params->bytes + GF_PARAM_INLINE_RESULT, kFill,
               kInlineEnd - GF_PARAM_INLINE_RESULT);
        gfhost::SetCaller(caller);
        return gf_ta_invoke(0, params);
    }
    static bool InlineUntouchedFrom(const InvokeParams& params, size_t from) {
        for (size_t i = from; i < kInlineEnd; ++i)
            if (params.bytes[i] != kFill) return false;
        return true;
    }

    testing_support::TempDir state_;
    testing_support::LogCapture log_;
};

TEST_F(CommandZeroTest, RefusalsLeaveTheInlineAreaAndLengthUntouched) {
    InvokeParams params;
    for (gfhost::Caller caller : {gfhost::Caller::kNormalWorld, gfhost::Caller::kOtherTa,
                                  gfhost::Caller::kGatekeeperOtherSigner}) {
        EXPECT_EQ(2, Fetch(caller, &params)) << static_cast<int>(caller);
        EXPECT_TRUE(InlineUntouchedFrom(params, GF_PARAM_INLINE_RESULT));
    }
    for (gfhost::Fault fault : {gfhost::Fault::kCallerInfo, gfhost::Fault::kTaPublicKey,
                                gfhost::Fault::kCallerPublicKey}) {
        gfhost::SetFault(fault, true);
        EXPECT_NE(0, Fetch(gfhost::Caller::kGatekeeper, &params));
        gfhost::SetFault(fault, false);
        EXPECT_TRUE(InlineUntouchedFrom(params, GF_PARAM_INLINE_RESULT));
    }
}

TEST_F(CommandZeroTest, TheGatekeeperGetsThirtyTwoStableBytesAndNothingMore) {
    InvokeParams first;
    ASSERT_EQ(0, Fetch(gfhost::Caller::kGatekeeper, &first));
    EXPECT_EQ(32u, gf_params_get_u64(&first, GF_PARAM_INLINE_RESULT_LENGTH));
    // Only the key's bytes are written into the area.
    for (size_t i = GF_PARAM_INLINE_RESULT + 32; i < GF_PARAM_INLINE_RESULT_LENGTH; ++i)
        ASSERT_EQ(kFill, first.bytes[i]) << i;

    InvokeParams second;
    ASSERT_EQ(0, Fetch(gfhost::Caller::kGatekeeper, &second));
    EXPECT_EQ(0, memcmp(first.bytes + GF_PARAM_INLINE_RESULT,
                        second.bytes + GF_PARAM_INLINE_RESULT, 32));
    std::vector<uint8_t> filler(32, kFill);
    EXPECT_NE(0, memcmp(filler.data(), first.bytes + GF_PARAM_INLINE_RESULT, 32));
}

// The keymaster object is made only once the platform's entropy has seeded
// the generator: without it every command finds no keymaster, and the first
// command after the platform recovers creates it.
TEST_F(CommandZeroTest, CreationNeedsThePlatformsEntropy) {
    InvokeParams params;
    gfhost::SetFault(gfhost::Fault::kEntropy, true);
    EXPECT_EQ(GF_INVOKE_NO_KEYMASTER, Fetch(gfhost::Caller::kGatekeeper, &params));
    EXPECT_EQ(GF_INVOKE_NO_KEYMASTER, Fetch(gfhost::Caller::kGatekeeper, &params));
    EXPECT_TRUE(log_.Saw("Failed to read entropy from the platform"));
    EXPECT_TRUE(InlineUntouchedFrom(params, GF_PARAM_INLINE_RESULT));
    gfhost::SetFault(gfhost::Fault::kEntropy, false);
    EXPECT_EQ(0, Fetch(gfhost::Caller::kGatekeeper, &params));
}

class EntryPointsTest : public testing_support::TaFixture {};

TEST_F(EntryPointsTest, AnUpdateTheOperationRefusesEndsIt) {
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    description.push_back_int(KM_TAG_KEY_SIZE, 512);
    description.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
    description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(description, &blob));

    AuthorizationSet params;
    params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    keymaster_operation_handle_t h = 0;
    ASSERT_EQ(KM_ERROR_OK, km().Begin(KM_PURPOSE_ENCRYPT, blob, params, &h));
    ASSERT_EQ(KM_ERROR_OK, km().Update(h, std::string(10, 'a')));
    // More input than the 64-byte modulus can take: the operation refuses it.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, km().Update(h, std::string(100, 'b')));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Finish(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));
}

}  // namespace
