// User authentication end to end: the Gatekeeper TA fetches the auth-token
// key with command 0, the test mints tokens with it the way Gatekeeper
// would, and operations on keys that require authentication are accepted or
// refused through the command interface, with the host clock driving token
// age, rate limits and the restart of the TA.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::HmacKeyDescription;
using testing_support::MacLength;

// All eight bytes differ, so a token that stores the id in the wrong byte order cannot match by
// accident.
constexpr uint64_t kSid = 0x1122334455667788;
constexpr uint32_t kPassword = 1;
// The key's tag takes seconds, while the clock and the token timestamps use milliseconds, hence
// the factor of 1000 where the clock is advanced.
constexpr uint32_t kTimeoutSeconds = 10;

// The defaults describe a password token for kSid with no challenge. Only the timestamp has no
// useful default: it must be set from the TA's clock, or the token dates from time 0.
struct TokenFields {
    uint64_t challenge = 0;
    uint64_t user_id = kSid;
    uint64_t authenticator_id = 0;
    uint32_t type = kPassword;
    uint64_t timestamp_ms = 0;
    uint8_t version = 0;
};

// The 69-byte token: version, challenge, user id and authenticator id
// little-endian, type and timestamp big-endian, then HMAC-SHA256 of the
// first 37 bytes.
std::vector<uint8_t> MintToken(const std::vector<uint8_t>& key, const TokenFields& f) {
    std::vector<uint8_t> t(69, 0);
    t[0] = f.version;
    for (int i = 0; i < 8; ++i) {
        // With kSid as the user id, byte 9 becomes 0x88 and byte 16 becomes 0x11, while the
        // timestamp below runs the other way and ends with its lowest byte at 36.
        t[1 + i] = static_cast<uint8_t>(f.challenge >> (8 * i));
        t[9 + i] = static_cast<uint8_t>(f.user_id >> (8 * i));
        t[17 + i] = static_cast<uint8_t>(f.authenticator_id >> (8 * i));
        t[29 + i] = static_cast<uint8_t>(f.timestamp_ms >> (8 * (7 - i)));
    }
    for (int i = 0; i < 4; ++i) t[25 + i] = static_cast<uint8_t>(f.type >> (8 * (3 - i)));
    unsigned int len = 0;
    // Computed last, because it covers the fields written above. The 32-byte result lands at
    // offset 37 and fills the token to its end at 69.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), t.data(), 37, t.data() + 37,
         &len);
    return t;
}

// params is taken by value, so the caller's set does not gain a token and can be used again
// without one.
AuthorizationSet WithToken(const std::vector<uint8_t>& token, AuthorizationSet params = {}) {
    params.push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    return params;
}

// The helpers share key_: LoadKey must run before FreshToken or MintToken can produce a token the
// TA accepts, and again after Restart, because key_ keeps the old key until then.
class AuthTest : public testing_support::TaFixture {
  protected:
    void TearDown() override {
        // OPENSSL_cleanse is used because a plain memset just before the vector is freed could be
        // optimized away. In tests that never load the key, the vector is empty and nothing is
        // wiped.
        OPENSSL_cleanse(key_.data(), key_.size());
        TaFixture::TearDown();
    }
    // Hands back the raw result instead of asserting on it, so that tests can also examine
    // refusals and injected failures.
    gfhost::InvokeResult FetchKey(gfhost::Caller caller) {
        return runtime().Invoke(0, caller, {}, 0);
    }
    // Fetches the auth-token key as the Gatekeeper TA.
    void LoadKey() {
        // A failed ASSERT leaves only this helper, not the calling test; key_ then keeps its
        // earlier contents.
        gfhost::InvokeResult r = FetchKey(gfhost::Caller::kGatekeeper);
        ASSERT_EQ(0, r.result);
        ASSERT_EQ(32u, r.response.size());
        key_.assign(r.response.begin(), r.response.end());
    }
    uint64_t NowMs() {
        gfhost::InvokeResult r =
            runtime().Invoke(gfhost::kCmdReadClock, gfhost::Caller::kNormalWorld, {}, 0);
        uint64_t v = 0;
        // The response is little-endian, so the loop starts at the highest byte, index 7, and
        // shifts the rest in below it.
        for (int i = 7; i >= 0; --i) v = (v << 8) | r.response[i];
        return v;
    }
    void AdvanceMs(uint64_t ms) {
        std::vector<uint8_t> req(8);
        // Little-endian, as in the clock's response: 11000 ms is 0x2AF8, sent as F8 2A followed by
        // six zero bytes.
        for (int i = 0; i < 8; ++i) req[i] = static_cast<uint8_t>(ms >> (8 * i));
        ASSERT_EQ(0, runtime().Invoke(gfhost::kCmdAdvanceClock, gfhost::Caller::kNormalWorld, req, 0)
                         .result);
    }
    void Restart() {
        runtime().Invoke(gfhost::kCmdRestart, gfhost::Caller::kNormalWorld, {}, 0);
    }
    // A challenge of 0 suits keys with a timeout. Keys without one need the operation handle here,
    // so their tokens can be minted only after Begin has returned it.
    std::vector<uint8_t> FreshToken(uint64_t challenge = 0) {
        TokenFields f;
        f.challenge = challenge;
        f.timestamp_ms = NowMs();
        return MintToken(key_, f);
    }
    // The timeout decides when authentication is checked: with it, at Begin and against the
    // token's age; without it, at each Update and Finish and against the operation handle.
    std::vector<uint8_t> KeyNeedingAuth(bool with_timeout) {
        AuthorizationSet extra;
        extra.push_back_long(KM_TAG_USER_SECURE_ID, kSid);
        extra.push_back_enum(KM_TAG_USER_AUTH_TYPE, kPassword);
        if (with_timeout) extra.push_back_int(KM_TAG_AUTH_TIMEOUT, kTimeoutSeconds);
        std::vector<uint8_t> blob;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(extra), &blob));
        return blob;
    }
    keymaster_error_t BeginSign(const std::vector<uint8_t>& blob, const AuthorizationSet& params,
                                keymaster_operation_handle_t* h) {
        AuthorizationSet p = MacLength(256);
        p.push_back(params);
        return km().Begin(KM_PURPOSE_SIGN, blob, p, h);
    }
    // Begin with params, then finish without a token.
    keymaster_error_t SignOnce(const std::vector<uint8_t>& blob, const AuthorizationSet& params) {
        keymaster_operation_handle_t h = 0;
        keymaster_error_t e = BeginSign(blob, params, &h);
        // A refused Begin ends here, so its error is what the caller sees and Finish is not
        // called.
        if (e != KM_ERROR_OK) return e;
        return km().Finish(h);
    }

    std::vector<uint8_t> key_;
};

TEST_F(AuthTest, OnlyTheGatekeeperGetsTheKeyAndItIsStableWithinOneInstance) {
    // The very first command of the instance may be command 0.
    LoadKey();
    gfhost::InvokeResult again = FetchKey(gfhost::Caller::kGatekeeper);
    EXPECT_EQ(0, again.result);
    EXPECT_TRUE(std::equal(key_.begin(), key_.end(), again.response.begin(), again.response.end()));

    struct Refusal {
        gfhost::Caller caller;
        // All three refusals return result 2, so the log text is what tells which check turned the
        // caller away.
        const char* log;
    } refusals[] = {
        {gfhost::Caller::kNormalWorld, "Access denied to auth token key"},
        {gfhost::Caller::kGatekeeperOtherSigner, "Access denied: TA is not Gatekeeper"},
        {gfhost::Caller::kOtherTa, "Access denied to auth token key"},
    };
    for (const Refusal& r : refusals) {
        // The first and third cases expect the same text; without the reset, the third could pass
        // on the line logged by the first.
        log_.Reset();
        gfhost::InvokeResult got = FetchKey(r.caller);
        EXPECT_EQ(2, got.result) << static_cast<int>(r.caller);
        EXPECT_TRUE(got.response.empty());
        EXPECT_TRUE(log_.Saw(r.log)) << r.log;
    }
}

TEST_F(AuthTest, PlatformFailuresPassTheirStatusThrough) {
    struct Case {
        gfhost::Fault fault;
        const char* log;
    } cases[] = {
        {gfhost::Fault::kCallerInfo, "gf_get_caller_info failed ret:40ff"},
        {gfhost::Fault::kTaPublicKey, "gf_ta_get_public_key failed ret:40ff"},
        {gfhost::Fault::kCallerPublicKey, "gf_get_caller_info failed ret:40ff"},
    };
    for (const Case& c : cases) {
        log_.Reset();
        gfhost::SetFault(c.fault, true);
        gfhost::InvokeResult got = FetchKey(gfhost::Caller::kGatekeeper);
        // Cleared before the next case, so that only one fault is active at a time and the logged
        // message can be tied to it.
        gfhost::SetFault(c.fault, false);
        EXPECT_EQ(gfhost::kStatusInjected, got.result);
        EXPECT_TRUE(got.response.empty());
        EXPECT_TRUE(log_.Saw(c.log)) << c.log;
    }
    // A refused caller is refused before its signer key is read.
    gfhost::SetFault(gfhost::Fault::kTaPublicKey, true);
    // Had the public key been read, the injected status would have come back; result 2 shows that
    // the caller check came first.
    EXPECT_EQ(2, FetchKey(gfhost::Caller::kOtherTa).result);
}

TEST_F(AuthTest, TimeoutKeyNeedsAFreshTokenAtBegin) {
    LoadKey();
    std::vector<uint8_t> blob = KeyNeedingAuth(true);

    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, SignOnce(blob, {}));
    EXPECT_TRUE(log_.Saw("Auth required but no matching auth token found"));

    std::vector<uint8_t> token = FreshToken();
    keymaster_operation_handle_t h = 0;
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, WithToken(token), &h));
    // Within the timeout updates and finish need no token.
    EXPECT_EQ(KM_ERROR_OK, km().Update(h, "data"));
    EXPECT_EQ(KM_ERROR_OK, km().Finish(h));

    // This is 11000 ms against a limit of 10000, so the token is at least a second too old.
    AdvanceMs(kTimeoutSeconds * 1000 + 1000);
    // These are the same token bytes Begin accepted above, so only their age can explain the
    // refusal.
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, SignOnce(blob, WithToken(token)));
    EXPECT_TRUE(log_.Saw("Auth token has timed out"));
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, WithToken(FreshToken())));
}

TEST_F(AuthTest, TokensThatDoNotMatchAreRefused) {
    LoadKey();
    std::vector<uint8_t> blob = KeyNeedingAuth(true);
    const uint64_t now = NowMs();

    // Gives each case a fresh set of valid fields, so a change made for one token does not carry
    // over into the next.
    auto fields = [now]() {
        TokenFields f;
        f.timestamp_ms = now;
        return f;
    };
    std::vector<std::vector<uint8_t>> bad;
    // The tokens with a changed field are signed after the change with the real key. Their HMAC is
    // correct, so the field itself must cause the refusal.
    TokenFields f = fields();
    f.user_id = kSid + 1;
    bad.push_back(MintToken(key_, f));  // another user
    f = fields();
    f.type = 2;
    bad.push_back(MintToken(key_, f));  // fingerprint, key wants password
    f = fields();
    f.version = 1;
    bad.push_back(MintToken(key_, f));
    std::vector<uint8_t> other_key(32, 0x5A);
    bad.push_back(MintToken(other_key, fields()));  // signed with another key
    std::vector<uint8_t> good = MintToken(key_, fields());
    // These hit the version, user id, type, timestamp and both ends of the HMAC, without signing
    // again. Flipping 0x10 in byte 36 moves the time by just 16 ms, well inside the timeout, so
    // only the HMAC check can catch it.
    for (size_t byte : {size_t{0}, size_t{12}, size_t{28}, size_t{36}, size_t{37}, size_t{68}}) {
        std::vector<uint8_t> flipped = good;
        flipped[byte] ^= 0x10;
        bad.push_back(flipped);
    }
    // One byte short and one byte long, 68 and 70 instead of 69.
    std::vector<uint8_t> short_token(good.begin(), good.end() - 1);
    std::vector<uint8_t> long_token = good;
    long_token.push_back(0);
    bad.push_back(short_token);
    bad.push_back(long_token);

    // In the case number, 0 to 3 are the wrong user, type, version and key, 4 to 9 the flipped
    // bytes, 10 the short token and 11 the long one.
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, SignOnce(blob, WithToken(bad[i])))
            << "case " << i;

    // The authenticator id may carry the secure id instead of the user id.
    f = fields();
    f.user_id = 1;
    f.authenticator_id = kSid;
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, WithToken(MintToken(key_, f))));
    // The unmodified token still works, so the refusals of its altered copies came from the
    // alterations.
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, WithToken(good)));
}

TEST_F(AuthTest, PerOperationKeyNeedsATokenForTheHandleOnEveryStep) {
    LoadKey();
    std::vector<uint8_t> blob = KeyNeedingAuth(false);

    // Begin is not checked; every update and finish is.
    keymaster_operation_handle_t h = 0;
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, {}, &h));
    EXPECT_EQ(KM_ERROR_OK, km().Update(h, "a", WithToken(FreshToken(h))));
    EXPECT_EQ(KM_ERROR_OK, km().Update(h, "b", WithToken(FreshToken(h))));
    std::string mac;
    EXPECT_EQ(KM_ERROR_OK, km().Finish(h, "", WithToken(FreshToken(h)), &mac));
    // BeginSign asks for a 256-bit MAC, which is 32 bytes.
    EXPECT_EQ(32u, mac.size());

    // An update without a token fails and ends the operation.
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, {}, &h));
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, km().Update(h, "a"));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Finish(h, "", WithToken(FreshToken(h))));

    // A token for another operation does not count.
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, {}, &h));
    // The token is fresh and correctly signed; only its challenge, one above the handle, is wrong.
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, km().Update(h, "a", WithToken(FreshToken(h + 1))));
    EXPECT_TRUE(log_.Saw("Auth token has the challenge"));
    // Abort doubles as a probe: an invalid handle means the failed update has already removed the
    // operation.
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));

    // A finish whose token is missing fails and ends the operation too.
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, {}, &h));
    EXPECT_EQ(KM_ERROR_OK, km().Update(h, "a", WithToken(FreshToken(h))));
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, km().Finish(h));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, km().Abort(h));

    // Token age does not matter without a timeout.
    ASSERT_EQ(KM_ERROR_OK, BeginSign(blob, {}, &h));
    std::vector<uint8_t> token = FreshToken(h);
    // One hour, far beyond the 10 seconds that the keys with a timeout allow.
    AdvanceMs(3600 * 1000);
    EXPECT_EQ(KM_ERROR_OK, km().Finish(h, "", WithToken(token)));
}

TEST_F(AuthTest, RestartMakesANewKeyAndOldTokensStopWorking) {
    LoadKey();
    std::vector<uint8_t> blob = KeyNeedingAuth(true);
    std::vector<uint8_t> old_token = FreshToken();
    // Shows that the token is good before the restart, so that its later refusal means something.
    ASSERT_EQ(KM_ERROR_OK, SignOnce(blob, WithToken(old_token)));
    const std::vector<uint8_t> old_key = key_;

    Restart();
    LoadKey();
    EXPECT_NE(old_key, key_);
    // The blob outlives the restart, as the next line shows; it is the token's signing key that
    // has been replaced.
    EXPECT_EQ(KM_ERROR_KEY_USER_NOT_AUTHENTICATED, SignOnce(blob, WithToken(old_token)));
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, WithToken(FreshToken())));
}

TEST_F(AuthTest, SecureIdWithNoAuthRequiredIsAnInvalidKey) {
    AuthorizationSet extra;
    extra.push_back_long(KM_TAG_USER_SECURE_ID, kSid);
    extra.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    std::vector<uint8_t> blob;
    // Generation accepts the contradictory tags; the conflict is reported only once the key is
    // used.
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(extra), &blob));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, SignOnce(blob, {}));
}

TEST_F(AuthTest, RateLimitFollowsThePlatformClock) {
    AuthorizationSet extra;
    extra.push_back_int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 10);
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(extra), &blob));

    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, {}));
    EXPECT_EQ(KM_ERROR_KEY_RATE_LIMIT_EXCEEDED, SignOnce(blob, {}));
    // Eleven seconds clears the 10 second minimum. The signature that follows starts a new
    // interval, so the one after it is refused again.
    AdvanceMs(11 * 1000);
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, {}));
    EXPECT_EQ(KM_ERROR_KEY_RATE_LIMIT_EXCEEDED, SignOnce(blob, {}));
}

TEST_F(AuthTest, UseCountLastsUntilTheTaRestarts) {
    AuthorizationSet extra;
    extra.push_back_int(KM_TAG_MAX_USES_PER_BOOT, 2);
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(extra), &blob));

    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, {}));
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, {}));
    // The limit is 2, so the third use is the first to be refused.
    EXPECT_EQ(KM_ERROR_KEY_MAX_OPS_EXCEEDED, SignOnce(blob, {}));
    AdvanceMs(24ull * 3600 * 1000);  // time alone does not reset it
    EXPECT_EQ(KM_ERROR_KEY_MAX_OPS_EXCEEDED, SignOnce(blob, {}));

    Restart();
    EXPECT_EQ(KM_ERROR_OK, SignOnce(blob, {}));

    AuthorizationSet zero;
    // A limit of 0 means no uses at all, not unlimited use: even the first one is refused.
    zero.push_back_int(KM_TAG_MAX_USES_PER_BOOT, 0);
    std::vector<uint8_t> never;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(zero), &never));
    EXPECT_EQ(KM_ERROR_KEY_MAX_OPS_EXCEEDED, SignOnce(never, {}));
}

}  // namespace
