// Authorization enforcement: the begin checks and their order, the
// rate-limit and use-count tables, update/finish authentication, and auth
// token parsing, driven through a subclass whose clock, date policy and token
// verdicts the test sets; then the device policy: token HMACs under the
// context's auth-token key and token age on the platform clock.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "host_platform.h"
#include "keymaster_enforcement.h"
#include "orvik_keymaster_context.h"
#include "orvik_keymaster_enforcement.h"
#include "support/log_capture.h"

using namespace keymaster;

namespace {

// Has: some captured line ends with exactly this message text.
class LogCapture : public testing_support::LogCapture {
  public:
    bool Has(const std::string& message) const { return EndsWith(message); }
};

// Clock, date policy and token verdicts under the test's control.
class TestEnforcement : public KeymasterEnforcement {
  public:
    // Both table sizes are 32, the number of keys the loops below insert before they expect
    // KM_ERROR_TOO_MANY_OPERATIONS. A different size here means changing those loops and the
    // 33rd-key checks with it.
    TestEnforcement() : KeymasterEnforcement(32, 32) {}

    // The two date overrides ignore the date they are given, so a key's date tag serves just to
    // make the check run; the flag decides the verdict. That is why the case tables can use 5 for
    // a date that is "not yet valid" in one row and "expired" in another.
    bool ActivationDateValid(uint64_t) const override { return activation_valid; }
    bool ExpirationDatePassed(uint64_t) const override { return expired; }
    // Neither the token's timestamp nor the key's timeout is read here, so tokens for this
    // subclass can carry timestamp 0. The real age arithmetic is exercised through DeviceContext
    // further down.
    bool AuthTokenTimedOut(const AuthToken&, uint32_t) const override { return timed_out; }
    // Time in seconds, moving just when a test assigns now. The rate-limit tests need this to hit
    // a limit exactly, for example 9 seconds after an access and then 10.
    uint32_t GetCurrentTime() const override { return now; }
    // One verdict for whatever token comes in, which lets TokenBytes leave the HMAC bytes zero and
    // still produce tokens that match.
    bool ValidateTokenSignature(const AuthToken& token) const override {
        return signature_valid;
    }
    // The caller whose share of the rate-limit and use-count tables a begin is charged to. Tests
    // that leave it at 0 act as a single caller and so see a limit of 32 keys.
    uint32_t CallerKey() const override { return caller; }

    using KeymasterEnforcement::AuthTokenMatches;

    // The defaults let a plain key through: dates are good, tokens are in time and signed. A test
    // then changes just the field it is about, and a refusal can be traced to that field or to the
    // key's own tags.
    bool activation_valid = true;
    bool expired = false;
    bool timed_out = false;
    bool signature_valid = true;
    // Starts above zero because 0 is what the clock reports when reading it fails, a case that has
    // its own test.
    uint32_t now = 1000;
    uint32_t caller = 0;
};

keymaster_key_param_t Enum(keymaster_tag_t tag, uint32_t v) { return keymaster_param_enum(tag, v); }
keymaster_key_param_t Int(keymaster_tag_t tag, uint32_t v) { return keymaster_param_int(tag, v); }
keymaster_key_param_t Long(keymaster_tag_t tag, uint64_t v) { return keymaster_param_long(tag, v); }
keymaster_key_param_t Date(keymaster_tag_t tag, uint64_t v) { return keymaster_param_date(tag, v); }
keymaster_key_param_t Bool(keymaster_tag_t tag) { return keymaster_param_bool(tag); }

// Content for blob-valued tags where the test depends on the tag being present and not on its
// bytes. The array has static lifetime, so a parameter that points at it stays usable wherever it
// is built.
const uint8_t kBytes[4] = {1, 2, 3, 4};
keymaster_key_param_t Blob(keymaster_tag_t tag) { return keymaster_param_blob(tag, kBytes, 4); }

// The order of params matters to callers: the begin checks walk the key's entries in sequence, and
// the walk-order cases expect the first offending entry to decide the error.
AuthorizationSet Set(std::vector<keymaster_key_param_t> params) {
    return AuthorizationSet(params.data(), params.size());
}

// An AES key allowed every purpose, plus `extra`.
AuthorizationSet AesKey(std::vector<keymaster_key_param_t> extra = {}) {
    // No authentication tag is included, neither a secure id nor NO_AUTH_REQUIRED, so this base
    // key passes both begin and update by itself.
    std::vector<keymaster_key_param_t> p = {
        Enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES), Enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT),
        Enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT), Enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN),
        Enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY)};
    // The extras go behind the five base entries in the order given, so when two of them would
    // each cause a refusal, the caller chooses which one the walk meets first.
    p.insert(p.end(), extra.begin(), extra.end());
    return Set(p);
}

// The bytes within each constant differ, so a field decoded in the wrong byte order, or read from
// its neighbour's offset, gives a different number. Some expected log lines contain kSid and
// kHandle written out in decimal; those strings must change together with these values.
constexpr uint64_t kSid = 0x1122334455667788ull;
constexpr uint64_t kAuthenticatorId = 0x0102030405060708ull;
constexpr uint64_t kHandle = 0xDEADBEEFCAFEF00Dull;

// The token's wire bytes, each field in its own byte order; the HMAC bytes
// are left zero (the test subclass decides signature validity).
std::vector<uint8_t> TokenBytes(uint64_t challenge, uint64_t user_id, uint64_t authenticator_id,
                                uint32_t auth_type, uint64_t timestamp_ms) {
    // The layout adds up to 69 bytes: version at 0, challenge at 1 to 8, user id at 9 to 16,
    // authenticator id at 17 to 24, type at 25 to 28, timestamp at 29 to 36, and the 32 HMAC bytes
    // at 37 to 68. Filling with zeros also sets the version to 0, the value the checks expect.
    std::vector<uint8_t> t(69, 0);
    // The first three fields are written low byte first and the timestamp high byte first. With
    // kHandle as challenge, i = 0 stores 0x0D at index 1; with timestamp 0x0A0B0C0D0E0F1011, i = 0
    // shifts by 56 and stores 0x0A at index 29.
    for (int i = 0; i < 8; ++i) {
        t[1 + i] = static_cast<uint8_t>(challenge >> (8 * i));
        t[9 + i] = static_cast<uint8_t>(user_id >> (8 * i));
        t[17 + i] = static_cast<uint8_t>(authenticator_id >> (8 * i));
        t[29 + i] = static_cast<uint8_t>(timestamp_ms >> (56 - 8 * i));
    }
    // Big-endian like the timestamp: type 1 shifts down to zero for the first three bytes and
    // leaves 1 at index 28.
    for (int i = 0; i < 4; ++i) t[25 + i] = static_cast<uint8_t>(auth_type >> (24 - 8 * i));
    return t;
}

AuthorizationSet TokenParams(const std::vector<uint8_t>& token) {
    // The parameter refers to the vector's storage, so token has to stay alive until the set has
    // been built from it.
    keymaster_key_param_t p = keymaster_param_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    return AuthorizationSet(&p, 1);
}

// At namespace scope because case tables hold references to it, which need an object that outlives
// them.
const AuthorizationSet kNoParams;

// Raw bytes are checked as well as the accessors. If TokenBytes and AuthToken made the same
// byte-order mistake, the round trip would still succeed; the checks on indexes 1, 25, 28 and 29
// pin the wire format itself.
TEST(AuthTokenLayout, FieldsDecodeInTheirOwnByteOrder) {
    std::vector<uint8_t> bytes = TokenBytes(kHandle, kSid, kAuthenticatorId, 1, 0x0A0B0C0D0E0F1011ull);
    AuthToken token;
    memcpy(token.bytes, bytes.data(), AuthToken::kSize);
    EXPECT_EQ(bytes[25], 0);
    EXPECT_EQ(bytes[28], 1);  // 00 00 00 01 is type 1
    EXPECT_EQ(token.authenticator_type(), 1u);
    EXPECT_EQ(token.challenge(), kHandle);
    EXPECT_EQ(bytes[1], 0x0D);  // little-endian: low byte first
    EXPECT_EQ(token.user_id(), kSid);
    EXPECT_EQ(token.authenticator_id(), kAuthenticatorId);
    EXPECT_EQ(bytes[29], 0x0A);  // big-endian: high byte first
    EXPECT_EQ(token.timestamp(), 0x0A0B0C0D0E0F1011ull);
}

TEST(KeyId, IsTheFirstEightBytesOfSha256) {
    // SHA-256("abc") = ba7816bf 8f01cfea ... (FIPS 180-2 example).
    const uint8_t abc[] = {'a', 'b', 'c'};
    keymaster_key_blob_t blob{abc, sizeof(abc)};
    km_id_t id = 0;
    ASSERT_TRUE(KeymasterEnforcement::CreateKeyId(blob, &id));
    const uint8_t expected[8] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    // The expected id is made by copying memory, not by shifting bytes together. The id is thus
    // the digest's first eight bytes as they lie in memory, and the comparison holds on a host of
    // either byte order.
    km_id_t expected_id;
    memcpy(&expected_id, expected, 8);
    EXPECT_EQ(id, expected_id);
}

// RSA and EC keys may encrypt and verify whatever their other tags say. The key here lists no
// purpose at all and still passes, so this exemption has to come before the purpose check as well
// as before the walk over the tags.
TEST(Enforcement, PublicKeyOperationsPassEveryCheck) {
    // Everything that would refuse a private-key begin or update at once.
    for (uint32_t algorithm : {KM_ALGORITHM_RSA, KM_ALGORITHM_EC}) {
        AuthorizationSet key = Set({Enum(KM_TAG_ALGORITHM, algorithm), Blob(KM_TAG_ROOT_OF_TRUST),
                                    Date(KM_TAG_ACTIVE_DATETIME, 1), Int(KM_TAG_MAX_USES_PER_BOOT, 0),
                                    Long(KM_TAG_USER_SECURE_ID, kSid), Bool(KM_TAG_NO_AUTH_REQUIRED),
                                    Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD)});
        for (keymaster_purpose_t purpose : {KM_PURPOSE_ENCRYPT, KM_PURPOSE_VERIFY}) {
            TestEnforcement e;
            e.activation_valid = false;
            // Repeating the begin with a maximum of 0 uses shows that public-key operations are
            // not counted either. The second call in the loop, with a handle and false, covers
            // update, where the secure id would otherwise demand a token.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(e.AuthorizeOperation(purpose, 7, key, kNoParams, 0, true), KM_ERROR_OK);
                EXPECT_EQ(e.AuthorizeOperation(purpose, 7, key, kNoParams, kHandle, false),
                          KM_ERROR_OK);
            }
        }
        // The private half is guarded.
        TestEnforcement e;
        // This instance keeps activation_valid true, so the refusal does not depend on the date
        // flag set in the loop above. The exact error is left open because several of the key's
        // properties could each cause one.
        EXPECT_NE(e.AuthorizeOperation(KM_PURPOSE_SIGN, 7, key, kNoParams, 0, true), KM_ERROR_OK);
        EXPECT_NE(e.AuthorizeOperation(KM_PURPOSE_DECRYPT, 7, key, kNoParams, 0, true),
                  KM_ERROR_OK);
    }
}

// One begin call and its expected result. The two flags are copied into TestEnforcement before the
// call and stand for the date policy's answer, whatever dates the key contains.
struct BeginCase {
    const char* name;
    keymaster_purpose_t purpose;
    std::vector<keymaster_key_param_t> key;  // full list for a custom key
    // False is needed to test a purpose the key does not list, since AesKey adds all four purposes
    // by itself.
    bool aes_key;                            // key = AesKey(key) when true
    std::vector<keymaster_key_param_t> params;
    bool activation_valid;
    bool expired;
    keymaster_error_t expected;
};

// The cases fix both the refusals and their order. The purpose's range is checked first, then
// whether the key lists it, then the key's tags are walked in sequence, and a caller-supplied
// nonce is judged after that. Rows with two faults prove the order: an unlisted purpose with a
// root-of-trust tag must report the purpose, and a timed key with a nonce must report the missing
// authentication.
TEST(Enforcement, BeginRefusalsInCheckOrder) {
    const keymaster_purpose_t E = KM_PURPOSE_ENCRYPT, D = KM_PURPOSE_DECRYPT,
                              S = KM_PURPOSE_SIGN, V = KM_PURPOSE_VERIFY;
    // The timeout is what makes begin demand a token. The row "untimed auth not checked at begin"
    // has the same secure id and auth type without the timeout, and passes.
    const std::vector<keymaster_key_param_t> timed_sid = {
        Long(KM_TAG_USER_SECURE_ID, kSid), Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD),
        Int(KM_TAG_AUTH_TIMEOUT, 300)};
    const std::vector<keymaster_key_param_t> nonce = {Blob(KM_TAG_NONCE)};
    auto with = [](std::vector<keymaster_key_param_t> a, std::vector<keymaster_key_param_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Each expiry tag guards its own pair of purposes. With expired set to true, the origination
    // date refuses encrypt and sign but lets decrypt pass, while the usage date refuses decrypt
    // and verify but lets encrypt pass.
    const std::vector<BeginCase> cases = {
        {"plain key passes", E, {}, true, {}, true, false, KM_ERROR_OK},
        {"purpose above verify", static_cast<keymaster_purpose_t>(4),
         {Blob(KM_TAG_ROOT_OF_TRUST)}, true, {}, true, false, KM_ERROR_UNSUPPORTED_PURPOSE},
        {"purpose not listed, before the walk", D,
         {Enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES), Enum(KM_TAG_PURPOSE, E),
          Blob(KM_TAG_ROOT_OF_TRUST)},
         false, {}, true, false, KM_ERROR_INCOMPATIBLE_PURPOSE},
        {"invalid tag", E, {Enum(KM_TAG_INVALID, 0)}, true, {}, true, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"bootloader only", E, {Bool(KM_TAG_BOOTLOADER_ONLY)}, true, {}, true, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"application data", E, {Blob(KM_TAG_APPLICATION_DATA)}, true, {}, true, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"root of trust", E, {Blob(KM_TAG_ROOT_OF_TRUST)}, true, {}, true, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"auth token in key", E, {Blob(KM_TAG_AUTH_TOKEN)}, true, {}, true, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"not yet valid", E, {Date(KM_TAG_ACTIVE_DATETIME, 5)}, true, {}, false, false,
         KM_ERROR_KEY_NOT_YET_VALID},
        {"walk order: date before blob tag", E,
         {Date(KM_TAG_ACTIVE_DATETIME, 5), Blob(KM_TAG_ROOT_OF_TRUST)}, true, {}, false, false,
         KM_ERROR_KEY_NOT_YET_VALID},
        {"walk order: blob tag before date", E,
         {Blob(KM_TAG_ROOT_OF_TRUST), Date(KM_TAG_ACTIVE_DATETIME, 5)}, true, {}, false, false,
         KM_ERROR_INVALID_KEY_BLOB},
        {"origination expired, encrypt", E, {Date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, 5)}, true,
         {}, true, true, KM_ERROR_KEY_EXPIRED},
        {"origination expired, sign", S, {Date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, 5)}, true,
         {}, true, true, KM_ERROR_KEY_EXPIRED},
        {"origination expired, decrypt passes", D,
         {Date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, 5)}, true, {}, true, true, KM_ERROR_OK},
        {"usage expired, decrypt", D, {Date(KM_TAG_USAGE_EXPIRE_DATETIME, 5)}, true, {}, true,
         true, KM_ERROR_KEY_EXPIRED},
        {"usage expired, verify", V, {Date(KM_TAG_USAGE_EXPIRE_DATETIME, 5)}, true, {}, true,
         true, KM_ERROR_KEY_EXPIRED},
        {"usage expired, encrypt passes", E, {Date(KM_TAG_USAGE_EXPIRE_DATETIME, 5)}, true, {},
         true, true, KM_ERROR_OK},
        {"max uses 0", E, {Int(KM_TAG_MAX_USES_PER_BOOT, 0)}, true, {}, true, false,
         KM_ERROR_KEY_MAX_OPS_EXCEEDED},
        {"secure id with no-auth-required", E,
         {Bool(KM_TAG_NO_AUTH_REQUIRED), Long(KM_TAG_USER_SECURE_ID, kSid)}, true, {}, true,
         false, KM_ERROR_INVALID_KEY_BLOB},
        {"no-auth-required after secure id", E,
         {Long(KM_TAG_USER_SECURE_ID, kSid), Bool(KM_TAG_NO_AUTH_REQUIRED)}, true, {}, true,
         false, KM_ERROR_INVALID_KEY_BLOB},
        {"timed auth without token", E, timed_sid, true, {}, true, false,
         KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"auth checked before nonce", E, timed_sid, true, nonce, true, false,
         KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"untimed auth not checked at begin", E,
         {Long(KM_TAG_USER_SECURE_ID, kSid), Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD)},
         true, {}, true, false, KM_ERROR_OK},
        {"caller nonce prohibited, encrypt", E, {}, true, nonce, true, false,
         KM_ERROR_CALLER_NONCE_PROHIBITED},
        {"caller nonce prohibited, sign", S, {}, true, nonce, true, false,
         KM_ERROR_CALLER_NONCE_PROHIBITED},
        {"nonce on decrypt passes", D, {}, true, nonce, true, false, KM_ERROR_OK},
        {"nonce allowed by caller-nonce", E, {Bool(KM_TAG_CALLER_NONCE)}, true, nonce, true,
         false, KM_ERROR_OK},
        {"unenforced dates pass", E,
         with({Date(KM_TAG_ACTIVE_DATETIME, UINT64_MAX)},
              {Date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, 0)}),
         true, {}, true, false, KM_ERROR_OK},
    };
    for (const BeginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh instance for each row, because the rows share key id 42 and anything a passing
        // begin recorded in the tables could affect the next row.
        TestEnforcement e;
        e.activation_valid = c.activation_valid;
        e.expired = c.expired;
        AuthorizationSet key = c.aes_key ? AesKey(c.key) : Set(c.key);
        AuthorizationSet params = Set(c.params);
        LogCapture log;
        // Handle 0 together with true marks a begin; the tests of update and finish pass kHandle
        // and false.
        EXPECT_EQ(e.AuthorizeOperation(c.purpose, 42, key, params, 0, true), c.expected);
        // Checked in both directions: the line must appear when authentication is what failed, and
        // must be absent for every other outcome, including success.
        EXPECT_EQ(log.Has("Auth required but no matching auth token found"),
                  c.expected == KM_ERROR_KEY_USER_NOT_AUTHENTICATED);
    }
}

// The times are chosen so that a wrongly recorded access changes a later result. With a 10 second
// limit, recording the refused begin at 100 would make the one at 101 fail, and recording the
// refused one at 110 would make the one at 111 fail.
TEST(Enforcement, RateLimitRecordsOnlyPassingBegins) {
    TestEnforcement e;
    AuthorizationSet key = AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 10)});
    AuthorizationSet nonce = Set({Blob(KM_TAG_NONCE)});

    e.now = 100;
    // Refused for another reason: no access time is recorded.
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, nonce, 0, true),
              KM_ERROR_CALLER_NONCE_PROHIBITED);
    e.now = 101;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true), KM_ERROR_OK);
    // The last access is 101, so 110 is 9 seconds on and still inside the limit.
    e.now = 110;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true),
              KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 2, key, kNoParams, 0, true), KM_ERROR_OK)
        << "another key id has its own limit";
    // 111 - 101 = 10, exactly the minimum gap, which is enough: the limit refuses gaps shorter
    // than the tag's value, not equal to it.
    e.now = 111;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true), KM_ERROR_OK);
    // Update and finish are not rate limited.
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, kHandle, false),
              KM_ERROR_OK);
}

// A full table refuses a new key until some entry's own timeout has passed. Filling it with one 5
// second entry among 100 second ones shows that the entries are judged one by one, and that a slot
// is freed wherever it lies in the table.
TEST(Enforcement, RateLimitTableHoldsThirtyTwoUntilEntriesExpire) {
    TestEnforcement e;
    AuthorizationSet slow = AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 100)});
    AuthorizationSet fast = AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 5)});
    e.now = 1000;
    // Key 10 is the one entry with a short timeout, in the middle of the table.
    for (km_id_t id = 0; id < 32; ++id) {
        ASSERT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, id, id == 10 ? fast : slow, kNoParams,
                                       0, true),
                  KM_ERROR_OK);
    }
    LogCapture log;
    // Key 10 is 4 seconds old with a timeout of 5, so nothing has expired yet and there is no room
    // for key 99.
    e.now = 1004;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 99, slow, kNoParams, 0, true),
              KM_ERROR_TOO_MANY_OPERATIONS);
    EXPECT_TRUE(log.Has("Rate-limited keys table full.  Entries will time out."));

    // Key 10's timeout has passed: the walk drops it and the new key fits.
    e.now = 1005;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 99, slow, kNoParams, 0, true),
              KM_ERROR_OK);
    // Key 10 is gone, so it passes its own limit but finds the table full again.
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 10, fast, kNoParams, 0, true),
              KM_ERROR_TOO_MANY_OPERATIONS);
    // An existing entry is refreshed in a full table.
    e.now = 1100;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 31, slow, kNoParams, 0, true),
              KM_ERROR_OK);
}

TEST(Enforcement, RateLimitEntryAheadOfTheClockCountsAsJustAccessed) {
    // A failed clock read makes the time 0 while the table holds later times.
    TestEnforcement e;
    AuthorizationSet key = AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 10)});
    e.now = 5000;
    for (km_id_t id = 0; id < 32; ++id) {
        ASSERT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, id, key, kNoParams, 0, true),
                  KM_ERROR_OK);
    }
    // The times are unsigned 32-bit values, so a plain 0 - 5000 would wrap to 4294962296, far
    // above the limit of 10. Every entry would then look long expired, letting key 3 through and
    // freeing the table for key 99.
    e.now = 0;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 3, key, kNoParams, 0, true),
              KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 99, key, kNoParams, 0, true),
              KM_ERROR_TOO_MANY_OPERATIONS)
        << "entries ahead of the clock must not look expired";
    // Once the clock is back, time moves on from the recorded accesses.
    e.now = 5010;
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 99, key, kNoParams, 0, true),
              KM_ERROR_OK);
}

// Each table keeps 32 keys for each caller, for 8 callers: one caller's
// keys never fill another's share, and a key used by several callers is
// one entry, its uses counted together.
TEST(Enforcement, EachCallerHasItsShareOfTheTables) {
    // The same loops run against both tables: the first key is use-counted and the second
    // rate-limited, and each passes through just the table its tag calls for.
    for (const auto& key : {AesKey({Int(KM_TAG_MAX_USES_PER_BOOT, 3)}),
                            AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 1000)})}) {
        TestEnforcement e;
        for (uint32_t caller = 1; caller <= 9; ++caller) {
            e.caller = caller;
            for (km_id_t id = 0; id < 33; ++id) {
                // Id 32 is a caller's 33rd key and exceeds its share. Caller 9 is refused from its
                // first key on, because eight callers already have shares. Ids start at caller *
                // 100, so with 33 per caller no two callers use the same key here.
                const keymaster_error_t expected =
                    caller == 9 || id == 32 ? KM_ERROR_TOO_MANY_OPERATIONS : KM_ERROR_OK;
                ASSERT_EQ(expected, e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, caller * 100 + id,
                                                         key, kNoParams, 0, true))
                    << "caller " << caller << " key " << id;
            }
        }
        // Caller 2's key, used by caller 1 (whose share is full): its entry.
        e.caller = 1;
        // The two keys end differently, so the check is that the table is not reported full. The
        // use-counted key is on its second use of three and passes, while the rate-limited one was
        // used at this same second and is refused by its limit.
        EXPECT_NE(KM_ERROR_TOO_MANY_OPERATIONS,
                  e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 200, key, kNoParams, 0, true));
    }
}

// Use counts differ from rate limits in that time does not free an entry: a key stays in the table
// for the life of the enforcement object. The test first spends one key's count, then fills the
// remaining slots with others.
TEST(Enforcement, UseCountsPerKeyAndTableLimit) {
    TestEnforcement e;
    AuthorizationSet twice = AesKey({Int(KM_TAG_MAX_USES_PER_BOOT, 2)});
    AuthorizationSet nonce = Set({Blob(KM_TAG_NONCE)});

    // A refused begin does not use up a count.
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, twice, nonce, 0, true),
              KM_ERROR_CALLER_NONCE_PROHIBITED);
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, twice, kNoParams, 0, true),
              KM_ERROR_OK);
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, twice, kNoParams, 0, true),
              KM_ERROR_OK);
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, twice, kNoParams, 0, true),
              KM_ERROR_KEY_MAX_OPS_EXCEEDED);
    // Updates are not counted.
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, twice, kNoParams, kHandle, false),
              KM_ERROR_OK);

    // A maximum of 100 keeps these keys far from their own limit, so a refusal from here on can
    // come just from the full table.
    AuthorizationSet many = AesKey({Int(KM_TAG_MAX_USES_PER_BOOT, 100)});
    for (km_id_t id = 2; id < 33; ++id) {  // 31 more keys fill the table
        ASSERT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, id, many, kNoParams, 0, true),
                  KM_ERROR_OK);
    }
    LogCapture log;
    e.now += 1000000;  // counts never expire
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 33, many, kNoParams, 0, true),
              KM_ERROR_TOO_MANY_OPERATIONS);
    EXPECT_TRUE(log.Has("Usage count-limited keys table full, until reboot."));
    EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 5, many, kNoParams, 0, true), KM_ERROR_OK)
        << "keys already in a full table keep counting";

    // A new instance (a TA restart) starts empty.
    TestEnforcement fresh;
    EXPECT_EQ(fresh.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 33, many, kNoParams, 0, true),
              KM_ERROR_OK);
}

// After begin, an untimed key needs a token whose challenge equals the operation handle, whereas a
// timed key was dealt with at begin and is not checked again. The two tokens differ by 1 in the
// challenge and in nothing else, so that field alone decides between them.
TEST(Enforcement, UpdateAndFinishAuthentication) {
    const std::vector<uint8_t> good = TokenBytes(kHandle, kSid, 0, HW_AUTH_PASSWORD, 0);
    const std::vector<uint8_t> other = TokenBytes(kHandle + 1, kSid, 0, HW_AUTH_PASSWORD, 0);
    const AuthorizationSet good_params = TokenParams(good);
    const AuthorizationSet other_params = TokenParams(other);
    const keymaster_key_param_t sid = Long(KM_TAG_USER_SECURE_ID, kSid);
    const keymaster_key_param_t type = Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD);

    // params is a reference, so what it names must outlive the array; the two token sets are
    // declared before it and kNoParams is static.
    struct Case {
        const char* name;
        AuthorizationSet key;
        const AuthorizationSet& params;
        keymaster_error_t expected;
    };
    // Two rows show how the walk proceeds. A secure id of 5 does not match the token, yet the walk
    // goes on to the second id, which does. An auth type without a secure id is refused, yet
    // passes when NO_AUTH_REQUIRED stands before it, since the walk stops there.
    const Case cases[] = {
        {"no auth tags", AesKey(), kNoParams, KM_ERROR_OK},
        {"untimed, no token", AesKey({sid, type}), kNoParams, KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"untimed, token for this operation", AesKey({sid, type}), good_params, KM_ERROR_OK},
        {"untimed, token for another operation", AesKey({sid, type}), other_params,
         KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"second secure id matches", AesKey({Long(KM_TAG_USER_SECURE_ID, 5), sid, type}),
         good_params, KM_ERROR_OK},
        {"auth type without secure id", AesKey({type}), good_params,
         KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"timed key checked at begin only", AesKey({sid, type, Int(KM_TAG_AUTH_TIMEOUT, 1)}),
         kNoParams, KM_ERROR_OK},
        {"no-auth-required ends the walk", AesKey({Bool(KM_TAG_NO_AUTH_REQUIRED), type}),
         kNoParams, KM_ERROR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnforcement e;
        // Begin does not look at tokens of untimed keys.
        ASSERT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, c.key, kNoParams, 0, true),
                  c.key.contains(KM_TAG_AUTH_TIMEOUT) ? KM_ERROR_KEY_USER_NOT_AUTHENTICATED
                                                      : KM_ERROR_OK);
        LogCapture log;
        EXPECT_EQ(e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, c.key, c.params, kHandle, false),
                  c.expected);
        // That message belongs to the begin check. Update reports the same error code without it,
        // which this line holds for refused and accepted rows alike.
        EXPECT_FALSE(log.Has("Auth required but no matching auth token found"));
    }
}

// All the refusals share one error code, so the log line is what tells which token check fired.
// Each failing row spoils one property of an otherwise matching token or key.
TEST(Enforcement, TokenChecksWithTheirLogLines) {
    const keymaster_key_param_t sid = Long(KM_TAG_USER_SECURE_ID, kSid);
    const keymaster_key_param_t fingerprint = Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_FINGERPRINT);
    // The version is set after TokenBytes has left it 0, and the resize comes last: 68 drops the
    // final HMAC byte, 70 appends a zero.
    auto token = [](uint8_t version, uint64_t challenge, uint64_t user, uint64_t authenticator,
                    uint32_t type, size_t size) {
        std::vector<uint8_t> t = TokenBytes(challenge, user, authenticator, type, 0);
        t[0] = version;
        t.resize(size, 0);
        return t;
    };
    // One token against one key that holds kSid plus key_extra. The timed flag also chooses the
    // stage: true adds the timeout tag and checks at begin, false checks at update.
    struct Case {
        const char* name;
        std::vector<uint8_t> token;  // empty: no token parameter
        bool signature_valid;
        bool timed_out;
        std::vector<keymaster_key_param_t> key_extra;
        bool timed;  // key has an auth timeout (checked at begin)
        const char* log;  // nullptr: the token matches
    };
    // Types are compared as bit masks, and one shared bit is enough. A fingerprint key has mask 2,
    // so a token type of 0xFFFFFFFF matches while type 1 gives 1 & 2 = 0 and fails. For ids it is
    // enough that either the user id or the authenticator id equals the key's; 1 and 2 in the
    // "SIDs" row both miss.
    const std::vector<Case> cases = {
        {"matches on user id", token(0, kHandle, kSid, 0, 2, 69), true, false, {fingerprint},
         false, nullptr},
        {"matches on authenticator id", token(0, kHandle, 9, kSid, 2, 69), true, false,
         {fingerprint}, false, nullptr},
        {"matches type mask by any bit", token(0, kHandle, kSid, 0, 0xFFFFFFFF, 69), true, false,
         {fingerprint}, false, nullptr},
        {"no token", {}, true, false, {fingerprint}, false,
         "Authentication required, but auth token not provided"},
        {"68 bytes", token(0, kHandle, kSid, 0, 2, 68), true, false, {fingerprint}, false,
         "Bug: Auth token is the wrong size (69 expected, 68 found)"},
        {"70 bytes", token(0, kHandle, kSid, 0, 2, 70), true, false, {fingerprint}, false,
         "Bug: Auth token is the wrong size (69 expected, 70 found)"},
        {"version 1", token(1, kHandle, kSid, 0, 2, 69), true, false, {fingerprint}, false,
         "Bug: Auth token is the version 1 (or is not an auth token). Expected 0"},
        {"bad signature", token(0, kHandle, kSid, 0, 2, 69), false, false, {fingerprint}, false,
         "Auth token signature invalid"},
        {"challenge", token(0, 7, kSid, 0, 2, 69), true, false, {fingerprint}, false,
         "Auth token has the challenge 7, need 16045690984503111693"},
        {"challenge ignored for timed keys", token(0, 7, kSid, 0, 2, 69), true, false,
         {fingerprint}, true, nullptr},
        {"SIDs", token(0, kHandle, 1, 2, 2, 69), true, false, {fingerprint}, false,
         "Auth token SIDs 1 and 2 do not match key SID 1234605616436508552"},
        {"no auth type", token(0, kHandle, kSid, 0, 2, 69), true, false, {}, false,
         "Auth required but no auth type found"},
        {"type mask", token(0, kHandle, kSid, 0, 1, 69), true, false, {fingerprint}, false,
         "Key requires match of auth type mask 02o, but token contained 01o"},
        {"timed out at begin", token(0, kHandle, kSid, 0, 2, 69), true, true, {fingerprint},
         true, "Auth token has timed out"},
        {"timeout ignored after begin", token(0, kHandle, kSid, 0, 2, 69), true, true,
         {fingerprint}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnforcement e;
        e.signature_valid = c.signature_valid;
        e.timed_out = c.timed_out;
        std::vector<keymaster_key_param_t> extra = {sid};
        extra.insert(extra.end(), c.key_extra.begin(), c.key_extra.end());
        if (c.timed) extra.push_back(Int(KM_TAG_AUTH_TIMEOUT, 30));
        AuthorizationSet key = AesKey(extra);
        AuthorizationSet params = c.token.empty() ? AuthorizationSet() : TokenParams(c.token);
        // In the "no auth type" row the key has no such tag, so the index passed on is find's
        // not-found result. AuthTokenMatches has to recognise it and refuse, not use it as a
        // position.
        int type_index = key.find(KM_TAG_USER_AUTH_TYPE);
        int timeout_index = key.find(KM_TAG_AUTH_TIMEOUT);

        LogCapture log;
        // Timed keys are checked at begin (handle 0), the others at update.
        keymaster_error_t err =
            c.timed ? e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, params, 0, true)
                    : e.AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, params, kHandle, false);
        // Asking the matcher directly, with the same handle and stage as the call above, ties the
        // error code to its verdict. It writes to the same capture, so the expected line may come
        // from either call.
        bool matched = e.AuthTokenMatches(key, params, kSid, type_index, timeout_index,
                                          c.timed ? 0 : kHandle, c.timed);
        if (c.log == nullptr) {
            EXPECT_EQ(err, KM_ERROR_OK);
            EXPECT_TRUE(matched);
        } else {
            EXPECT_EQ(err, KM_ERROR_KEY_USER_NOT_AUTHENTICATED);
            EXPECT_FALSE(matched);
            // On failure the first captured line is printed, which usually shows which other check
            // fired; the empty test avoids calling front on an empty list.
            EXPECT_TRUE(log.Has(c.log)) << (log.lines().empty() ? "" : log.lines().front());
        }
    }
}

// The device policy, through the enforcement object the context embeds.
class DeviceEnforcementTest : public ::testing::Test {
  protected:
    // Faults are set through free functions and not on the context, so they are not undone by
    // destroying the fixture. Without this, a clock fault from one test would carry over into the
    // next.
    void TearDown() override { gfhost::ClearFaults(); }

    KeymasterEnforcement& enforcement() { return *context_.GetEnforcement(); }

    // A token signed with the context's auth-token key; the HMAC is computed
    // here with the library directly.
    std::vector<uint8_t> SignedToken(uint64_t challenge, uint64_t timestamp_ms,
                                     uint32_t auth_type = HW_AUTH_PASSWORD) {
        // The HMAC input is the first 37 bytes, version through timestamp, and the 32-byte result
        // is written right behind it, which fills the token to 69. The EXPECT macros are used
        // because googletest's fatal ASSERT forms do not compile in a function that returns a
        // value.
        std::vector<uint8_t> t = TokenBytes(challenge, kSid, kAuthenticatorId, auth_type,
                                            timestamp_ms);
        keymaster_key_blob_t key{};
        EXPECT_EQ(context_.GetAuthTokenKey(&key), KM_ERROR_OK);
        unsigned int len = 0;
        EXPECT_NE(HMAC(EVP_sha256(), key.key_material, static_cast<int>(key.key_material_size),
                       t.data(), 37, t.data() + 37, &len),
                  nullptr);
        EXPECT_EQ(len, 32u);
        return t;
    }

    // The source must hold at least AuthToken::kSize bytes, as the copy does not look at the
    // vector's size; SignedToken's result is exactly that long.
    static AuthToken AsToken(const std::vector<uint8_t>& bytes) {
        AuthToken token;
        memcpy(token.bytes, bytes.data(), AuthToken::kSize);
        return token;
    }

    DeviceContext context_;
};

TEST_F(DeviceEnforcementTest, SignatureCoversEveryBitOfTheToken) {
    const std::vector<uint8_t> good = SignedToken(kHandle, gfhost::ClockMs());
    // Asserted first, because a validator that refused everything would pass the loop below.
    ASSERT_TRUE(enforcement().ValidateTokenSignature(AsToken(good)));
    // 69 bytes give 552 single-bit changes. Bits 0 to 295 alter the signed fields, so the stored
    // HMAC no longer fits them; bits 296 to 551 alter the HMAC itself. Bit 9, for instance, flips
    // mask 0x02 in byte 1, the low byte of the challenge.
    for (size_t bit = 0; bit < AuthToken::kSize * 8; ++bit) {
        std::vector<uint8_t> bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(enforcement().ValidateTokenSignature(AsToken(bad))) << "bit " << bit;
    }
    // Tokens of another instance (another auth-token key) never verify.
    DeviceContext other;
    EXPECT_FALSE(other.GetEnforcement()->ValidateTokenSignature(AsToken(good)));
}

TEST_F(DeviceEnforcementTest, UntimedKeyNeedsASignedTokenForThisOperation) {
    AuthorizationSet key = AesKey(
        {Long(KM_TAG_USER_SECURE_ID, kSid), Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD)});
    ASSERT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true),
              KM_ERROR_OK);
    std::vector<uint8_t> token = SignedToken(kHandle, 0);  // age does not matter here
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, TokenParams(token),
                                               kHandle, false),
              KM_ERROR_OK);
    // Flips the top bit of the last HMAC byte and leaves every field intact, so the user id, type
    // and challenge still match and the signature is what fails.
    token[68] ^= 0x80;
    LogCapture log;
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, TokenParams(token),
                                               kHandle, false),
              KM_ERROR_KEY_USER_NOT_AUTHENTICATED);
    EXPECT_TRUE(log.Has("Auth token signature invalid"));
}

// Timeouts are in seconds while token timestamps and the clock are in milliseconds. The last row
// guards the conversion: 5000000 seconds is 5000000000 ms, which does not fit in 32 bits and would
// wrap to 705032704, making a token of age 4999999000 ms look stale.
TEST_F(DeviceEnforcementTest, TokenAgeOnTheAdvancedClock) {
    struct Case {
        uint32_t timeout_s;
        uint64_t advance_ms;  // clock advance after the token was made
        bool timed_out;
    };
    // Real time only ever adds to a token's age, so the "timed out" rows are
    // exact and the "fresh" rows keep a margin of a second.
    const Case cases[] = {
        {60, 0, false},     {60, 59000, false}, {60, 60001, true},
        {0, 1, true},       {1, 1001, true},    {5000000, 4999999000ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.timeout_s << " s, +" << c.advance_ms << " ms");
        // The token is stamped inside the loop since the clock advances add up from row to row; a
        // token made before the loop would also carry the ages of the earlier rows.
        AuthToken token = AsToken(SignedToken(0, gfhost::ClockMs()));
        gfhost::AdvanceClockMs(c.advance_ms);
        EXPECT_EQ(enforcement().AuthTokenTimedOut(token, c.timeout_s), c.timed_out);
    }
    // A token stamped ahead of the clock is fresh, even with timeout 0.
    AuthToken future = AsToken(SignedToken(0, gfhost::ClockMs() + 3600000));
    EXPECT_FALSE(enforcement().AuthTokenTimedOut(future, 0));
}

// The key accepts any authenticator type, so the password token matches on type and the results
// turn on age and on the clock. Challenge 0 is fine, because timed keys do not compare it.
TEST_F(DeviceEnforcementTest, TimedKeyAtBeginAndAFailedClock) {
    AuthorizationSet key =
        AesKey({Long(KM_TAG_USER_SECURE_ID, kSid), Enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_ANY),
                Int(KM_TAG_AUTH_TIMEOUT, 30)});
    const AuthorizationSet fresh = TokenParams(SignedToken(0, gfhost::ClockMs()));
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, fresh, 0, true),
              KM_ERROR_OK);

    // One millisecond past the 30 second timeout; real time passing before the check can just make
    // the token older.
    const AuthorizationSet stale = TokenParams(SignedToken(0, gfhost::ClockMs() - 30001));
    {
        LogCapture log;
        EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, stale, 0, true),
                  KM_ERROR_KEY_USER_NOT_AUTHENTICATED);
        EXPECT_TRUE(log.Has("Auth token has timed out"));
    }

    // Without a clock no token's age can be trusted, not even a future one.
    const std::vector<uint8_t> future = SignedToken(0, gfhost::ClockMs() + 3600000);
    gfhost::SetFault(gfhost::Fault::kTimestamp, true);
    LogCapture log;
    EXPECT_TRUE(enforcement().AuthTokenTimedOut(AsToken(future), 30));
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, TokenParams(future), 0,
                                               true),
              KM_ERROR_KEY_USER_NOT_AUTHENTICATED);
    // The failed read turns into time 0, the situation the rate-limit table has to survive with
    // entries that lie ahead of the clock.
    EXPECT_EQ(enforcement().GetCurrentTime(), 0u);
    // Matched by its beginning because the platform's return code follows the text.
    EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(), [](const std::string& l) {
        return l.find("Uptime failed with ret = ") != std::string::npos;
    }));
}

TEST_F(DeviceEnforcementTest, ClockInSecondsAndUnenforcedDates) {
    // Reading the host clock on both sides of the call allows for a second boundary passing in
    // between: the result must lie within the range, not equal one reading.
    const uint64_t before = gfhost::ClockMs() / 1000;
    const uint32_t now = enforcement().GetCurrentTime();
    const uint64_t after = gfhost::ClockMs() / 1000;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);

    // The most extreme dates possible: activation at the end of time counts as valid and expiry at
    // 0 as not passed. The device policy therefore enforces neither kind, and the key below passes
    // for all four purposes despite dates that would otherwise block each of them.
    EXPECT_TRUE(enforcement().ActivationDateValid(UINT64_MAX));
    EXPECT_FALSE(enforcement().ExpirationDatePassed(0));
    AuthorizationSet key = AesKey({Date(KM_TAG_ACTIVE_DATETIME, UINT64_MAX),
                                   Date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, 1),
                                   Date(KM_TAG_USAGE_EXPIRE_DATETIME, 1)});
    for (keymaster_purpose_t purpose : {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT, KM_PURPOSE_SIGN,
                                        KM_PURPOSE_VERIFY}) {
        EXPECT_EQ(enforcement().AuthorizeOperation(purpose, 1, key, kNoParams, 0, true),
                  KM_ERROR_OK);
    }
}

// The same limit as in the subclass tests, now on real seconds. The second begin follows at once
// and is refused; advancing 11000 ms then puts the gap one second beyond the 10 required.
TEST_F(DeviceEnforcementTest, RateLimitOnThePlatformClock) {
    AuthorizationSet key = AesKey({Int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 10)});
    ASSERT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true),
              KM_ERROR_OK);
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true),
              KM_ERROR_KEY_RATE_LIMIT_EXCEEDED);
    gfhost::AdvanceClockMs(11000);
    EXPECT_EQ(enforcement().AuthorizeOperation(KM_PURPOSE_ENCRYPT, 1, key, kNoParams, 0, true),
              KM_ERROR_OK);
}

}  // namespace
