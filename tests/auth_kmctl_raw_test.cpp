// User authentication through the framed interface of the real `kmctl raw`
// program ($KMCTL): the auth-token key fetched by the Gatekeeper caller,
// tokens minted here, token age driven by the host clock frames, and a
// restart frame that gives the TA a new key.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <keymaster/android_keymaster_messages.h>

#include "support/core_fixture.h"
#include "support/kmctl_raw_process.h"
#include "support/wire_writer.h"

namespace {

using namespace keymaster;
using testing_support::WireWriter;

using Frame = testing_support::RawFrame;
using testing_support::RawProcess;

// This id goes into both the generated key and the tokens, and begin accepts a token below because
// the two agree.
constexpr uint64_t kSid = 0xABCDEF;

// Builds a password token for kSid, signed with key. The version, challenge and authenticator id
// stay zero from the initial fill; the HMAC covers bytes 0 to 36 and its 32 bytes fill 37 to 68,
// so the fields must be in place before it is computed.
std::vector<uint8_t> Token(const std::vector<uint8_t>& key, uint64_t timestamp_ms) {
    std::vector<uint8_t> t(69, 0);
    for (int i = 0; i < 8; ++i) {
        t[9 + i] = static_cast<uint8_t>(kSid >> (8 * i));
        // Big-endian, unlike the id above: a timestamp of 6000 is 0x1770, so byte 35 becomes 0x17
        // and byte 36 becomes 0x70.
        t[29 + i] = static_cast<uint8_t>(timestamp_ms >> (8 * (7 - i)));
    }
    t[28] = 1;  // password, big-endian
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), t.data(), 37, t.data() + 37,
         &len);
    return t;
}

// Reads the little-endian error code that leads a response. A failed or short frame gives -77777,
// which equals none of the codes compared here, so it cannot pass for an answer. The bytes E6 FF
// FF FF give -26, KM_ERROR_KEY_USER_NOT_AUTHENTICATED.
keymaster_error_t ErrorOf(const Frame& f) {
    if (f.result != 0 || f.bytes.size() < 4) return static_cast<keymaster_error_t>(-77777);
    return static_cast<keymaster_error_t>(f.bytes[0] | (f.bytes[1] << 8) | (f.bytes[2] << 16) |
                                          (static_cast<uint32_t>(f.bytes[3]) << 24));
}

TEST(AuthKmctlRawTest, TimeoutBoundKeyAcrossClockAndRestartFrames) {
    // With the default action, a write to a pipe whose reader has exited would kill the test
    // process; ignored, it is just a failed write.
    signal(SIGPIPE, SIG_IGN);
    testing_support::TempDir state;
    RawProcess km(state.path());
    ASSERT_TRUE(km.started()) << "KMCTL must name the kmctl binary";

    Frame key_frame = km.Send(0, 1, {});
    ASSERT_EQ(0, key_frame.result);
    ASSERT_EQ(32u, key_frame.bytes.size());
    const std::vector<uint8_t> key = key_frame.bytes;
    for (uint32_t caller : {0u, 2u, 3u}) {
        Frame refused = km.Send(0, caller, {});
        EXPECT_EQ(2, refused.result) << caller;
        EXPECT_TRUE(refused.bytes.empty());
    }

    GenerateKeyRequest gen;
    AuthorizationSet& d = gen.key_description;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    d.push_back_int(KM_TAG_KEY_SIZE, 128);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    // Together with the two tags below, this makes begin demand a password token for kSid that is
    // no more than 5 seconds old.
    d.push_back_long(KM_TAG_USER_SECURE_ID, kSid);
    d.push_back_enum(KM_TAG_USER_AUTH_TYPE, 1);
    d.push_back_int(KM_TAG_AUTH_TIMEOUT, 5);
    Frame gen_frame = km.Send(GENERATE_KEY, 0, testing_support::SerializeMessage(gen));
    GenerateKeyResponse generated;
    const uint8_t* p = gen_frame.bytes.data();
    ASSERT_TRUE(generated.Deserialize(&p, p + gen_frame.bytes.size()));
    ASSERT_EQ(KM_ERROR_OK, generated.error);

    // A null token leaves the tag out altogether. The whole frame is returned because a successful
    // begin also carries the operation handle that finish needs.
    auto begin = [&](const std::vector<uint8_t>* token) {
        BeginOperationRequest req;
        req.purpose = KM_PURPOSE_SIGN;
        req.key_blob.Set(generated.key_blob.data, generated.key_blob.size);
        req.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 128);
        if (token != nullptr)
            req.additional_params.push_back_blob(KM_TAG_AUTH_TOKEN, token->data(), token->size());
        return km.Send(BEGIN_OPERATION, 0, testing_support::SerializeMessage(req));
    };
    // Token times must come from this clock, since the test moves it. The size check in the loop
    // condition makes a response of any other length read as 0.
    auto now_ms = [&]() {
        Frame f = km.Send(gfhost::kCmdReadClock, 0, {});
        uint64_t v = 0;
        for (int i = 7; i >= 0 && f.bytes.size() == 8; --i) v = (v << 8) | f.bytes[i];
        return v;
    };

    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, ErrorOf(begin(nullptr)));
    const std::vector<uint8_t> token = Token(key, now_ms());
    Frame started = begin(&token);
    ASSERT_EQ(KM_ERROR_OK, ErrorOf(started));
    BeginOperationResponse begun;
    p = started.bytes.data();
    ASSERT_TRUE(begun.Deserialize(&p, p + started.bytes.size()));
    FinishOperationRequest fin;
    fin.op_handle = begun.op_handle;
    Frame finished = km.Send(FINISH_OPERATION, 0, testing_support::SerializeMessage(fin));
    EXPECT_EQ(KM_ERROR_OK, ErrorOf(finished));

    // The payload is in milliseconds: 6000 puts the token past the key's 5 second timeout.
    EXPECT_EQ(0, km.Send(gfhost::kCmdAdvanceClock, 0, WireWriter().u64(6000).vec()).result);
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, ErrorOf(begin(&token)));

    EXPECT_EQ(0, km.Send(gfhost::kCmdRestart, 0, {}).result);
    Frame new_key = km.Send(0, 1, {});
    ASSERT_EQ(0, new_key.result);
    EXPECT_NE(key, new_key.bytes);
    const uint64_t now = now_ms();
    // Both tokens carry the same time and differ only in the signing key, so the refusal of this
    // one is due to its HMAC. The key blob from before the restart is still usable.
    const std::vector<uint8_t> stale_key_token = Token(key, now);
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, ErrorOf(begin(&stale_key_token)));
    const std::vector<uint8_t> new_token = Token(new_key.bytes, now);
    EXPECT_EQ(KM_ERROR_OK, ErrorOf(begin(&new_token)));

    EXPECT_EQ(0, km.Finish());
}

}  // namespace
