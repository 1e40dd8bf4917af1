// HMAC operations: published vectors, truncated MACs, verification limits and
// the parameter rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hmac_key.h"
#include "hmac_operation.h"
#include "support/sym_fixture.h"

using namespace keymaster;
using sym_test::Bytes;
using sym_test::FakeContext;
using sym_test::Hex;
using sym_test::LogCapture;
using sym_test::RandomBytes;

namespace {

// Signs and verifies messages with HMAC keys and checks the MACs against published vectors and
// against OpenSSL called directly. The fixture imports raw key bytes with one digest and a minimum
// MAC length, and its helpers create a fresh operation for each signature or verification, feed
// the message in pieces and finish. Signing reads the MAC from the output of Finish; verification
// passes the MAC into Finish and must yield no output. The last test stops at Begin and checks
// which error each mix of key and parameters gives, partly with keys built without the factory.
typedef std::vector<uint8_t> Bytes_t;

class HmacTest : public ::testing::Test {
  protected:
    // Imports key_bytes raw with one digest and a minimum MAC length (bits),
    // and loads it.
    std::unique_ptr<Key> LoadKey(const Bytes_t& key_bytes, keymaster_digest_t digest,
                                 uint32_t min_mac_bits) {
        // The minimum is in bits and is stored with the key, so it binds later operations on that
        // key, both for signing and for verifying. The import check is EXPECT because a gtest
        // ASSERT cannot sit in a function that returns a value.
        AuthorizationSet desc;
        desc.push_back_enum(KM_TAG_DIGEST, digest);
        desc.push_back_int(KM_TAG_MIN_MAC_LENGTH, min_mac_bits);
        std::unique_ptr<Key> key;
        EXPECT_EQ(KM_ERROR_OK, sym_test::ImportAndLoad(factory_, desc, key_bytes, &key));
        return key;
    }

    // Creates and begins; mac_bits 0 means no KM_TAG_MAC_LENGTH.
    keymaster_error_t Begin(const Key& key, keymaster_purpose_t purpose, uint32_t mac_bits,
                            std::unique_ptr<Operation>* op) {
        AuthorizationSet params;
        // Since 0 stands for a missing tag, this helper cannot send an explicit length of zero.
        // Verification depends on leaving the tag out, because a MAC length given there is an
        // error.
        if (mac_bits != 0) params.push_back_int(KM_TAG_MAC_LENGTH, mac_bits);
        AuthorizationSet out_params;
        return sym_test::CreateAndBegin(factory_, key, purpose, params, op, &out_params);
    }

    // Feeds the message in updates of `chunk` bytes (0: one update), then
    // finishes with `signature`.
    keymaster_error_t Run(Operation* op, const Bytes_t& message, size_t chunk,
                          const Bytes_t& signature, Bytes_t* output) {
        // An empty message skips the loop, so the operation goes from Begin straight to Finish
        // without an Update. Otherwise the last piece is cut to what remains: 8 bytes in chunks of
        // 5 go in as 5 and 3.
        for (size_t pos = 0; pos < message.size();) {
            size_t n = chunk == 0 ? message.size() : std::min(chunk, message.size() - pos);
            Buffer in(message.data() + pos, n), out;
            size_t consumed = 0;
            keymaster_error_t error =
                op->Update(AuthorizationSet(), in, nullptr, &out, &consumed);
            if (error != KM_ERROR_OK) return error;
            EXPECT_EQ(n, consumed);
            // A MAC exists only once the whole message is in, so an update has nothing to return.
            EXPECT_EQ(0u, out.available_read());
            pos += n;
        }
        Buffer sig(signature.data(), signature.size()), out;
        keymaster_error_t error = op->Finish(AuthorizationSet(), sig, nullptr, &out);
        // Replaces what the caller's vector held, also when Finish fails, so the returned error
        // has to be checked before the bytes are used.
        output->assign(out.peek_read(), out.peek_read() + out.available_read());
        return error;
    }

    // If Begin refuses, the caller's mac is left as it was. The empty signature handed to Run
    // marks nothing to verify; the length of the result comes from mac_bits alone.
    keymaster_error_t Sign(const Key& key, uint32_t mac_bits, const Bytes_t& message,
                           Bytes_t* mac, size_t chunk = 0) {
        std::unique_ptr<Operation> op;
        keymaster_error_t error = Begin(key, KM_PURPOSE_SIGN, mac_bits, &op);
        if (error != KM_ERROR_OK) return error;
        return Run(op.get(), message, chunk, {}, mac);
    }

    // Sends no MAC length: the number of bytes to compare is taken from the signature itself. The
    // output must be empty whether the MAC matches or not.
    keymaster_error_t Verify(const Key& key, const Bytes_t& message, const Bytes_t& mac) {
        std::unique_ptr<Operation> op;
        keymaster_error_t error = Begin(key, KM_PURPOSE_VERIFY, 0, &op);
        if (error != KM_ERROR_OK) return error;
        Bytes_t output;
        error = Run(op.get(), message, 0, mac, &output);
        EXPECT_TRUE(output.empty());
        return error;
    }

    // The context is declared before the factory, which is given its address, and so outlives it.
    FakeContext context_;
    HmacKeyFactory factory_{&context_};
};

// RFC 4231 (SHA-2) and RFC 2202 (SHA-1).
TEST_F(HmacTest, PublishedVectors) {
    // The 131-byte key is longer than the block of SHA-256 (64 bytes) and of SHA-512 (128 bytes),
    // so HMAC hashes it down first. The 4-byte key "Jefe" covers the opposite case, a key much
    // shorter than the block.
    const Bytes_t k0b(20, 0x0b), k0c(20, 0x0c), kaa(131, 0xaa);
    const Bytes_t hi = Bytes("Hi There");
    const Bytes_t jefe = Bytes("Jefe"), what = Bytes("what do ya want for nothing?");
    const Bytes_t trunc = Bytes("Test With Truncation");
    const Bytes_t big = Bytes("Test Using Larger Than Block-Size Key - Hash Key First");
    struct Vector {
        const char* name;
        keymaster_digest_t digest;
        Bytes_t key, message;
        // Hex text whose length also sets the MAC length to ask for: 32 digits are 16 bytes, hence
        // 128 bits. A truncated vector needs no field of its own for this reason.
        std::string mac;
    };
    const Vector vectors[] = {
        {"2202 1", KM_DIGEST_SHA1, k0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202 2", KM_DIGEST_SHA1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"4231 1 sha224", KM_DIGEST_SHA_2_224, k0b, hi,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"4231 1 sha256", KM_DIGEST_SHA_2_256, k0b, hi,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231 1 sha384", KM_DIGEST_SHA_2_384, k0b, hi,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
         "faea9ea9076ede7f4af152e8b2fa9cb6"},
        {"4231 1 sha512", KM_DIGEST_SHA_2_512, k0b, hi,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"4231 2 sha224", KM_DIGEST_SHA_2_224, jefe, what,
         "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"4231 2 sha256", KM_DIGEST_SHA_2_256, jefe, what,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231 2 sha384", KM_DIGEST_SHA_2_384, jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
         "8e2240ca5e69e2c78b3239ecfab21649"},
        {"4231 2 sha512", KM_DIGEST_SHA_2_512, jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"4231 5 sha224 (truncated)", KM_DIGEST_SHA_2_224, k0c, trunc,
         "0e2aea68a90c8d37c988bcdb9fca6fa8"},
        {"4231 5 sha256 (truncated)", KM_DIGEST_SHA_2_256, k0c, trunc,
         "a3b6167473100ee06e0c796c2955552b"},
        {"4231 5 sha384 (truncated)", KM_DIGEST_SHA_2_384, k0c, trunc,
         "3abf34c3503b2a23a46efc619baef897"},
        {"4231 5 sha512 (truncated)", KM_DIGEST_SHA_2_512, k0c, trunc,
         "415fad6271580a531d4179bc891d87a6"},
        {"4231 6 sha256", KM_DIGEST_SHA_2_256, kaa, big,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4231 6 sha512", KM_DIGEST_SHA_2_512, kaa, big,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        const Bytes_t expected = Hex(v.mac);
        // 128 bits is the length of the shortest vectors in the table, so one minimum suits both
        // the truncated and the full MACs.
        std::unique_ptr<Key> key = LoadKey(v.key, v.digest, 128);
        // One update, single bytes and pieces of 5 must give the same MAC, since HMAC depends on
        // the byte stream and not on how it was cut.
        for (size_t chunk : {0, 1, 5}) {
            Bytes_t mac;
            ASSERT_EQ(KM_ERROR_OK,
                      Sign(*key, (uint32_t)expected.size() * 8, v.message, &mac, chunk));
            EXPECT_EQ(expected, mac);
        }
        // A truncated vector is passed as it is, so this also shows that 16 leading bytes are
        // enough to verify when the minimum allows them.
        EXPECT_EQ(KM_ERROR_OK, Verify(*key, v.message, expected));
    }
}

TEST_F(HmacTest, TruncatedMacsArePrefixesOfOpenSslsHmac) {
    const Bytes_t key_bytes = RandomBytes(32), message = RandomBytes(100);
    uint8_t full[32];
    unsigned int full_len = 0;
    ASSERT_NE(nullptr, HMAC(EVP_sha256(), key_bytes.data(), (int)key_bytes.size(), message.data(),
                            message.size(), full, &full_len));
    // Both keys hold the same bytes and differ only in their minimum, so one reference MAC serves
    // both, and a different verdict can come only from the minimum.
    std::unique_ptr<Key> min64 = LoadKey(key_bytes, KM_DIGEST_SHA_2_256, 64);
    std::unique_ptr<Key> min128 = LoadKey(key_bytes, KM_DIGEST_SHA_2_256, 128);

    struct Case {
        uint32_t mac_bits;
        size_t bytes;
    };
    // Lengths are taken in whole bytes: 100 bits gives 12 bytes.
    for (Case c : {Case{64, 8}, Case{100, 12}, Case{160, 20}, Case{256, 32}}) {
        SCOPED_TRACE(c.mac_bits);
        Bytes_t mac;
        ASSERT_EQ(KM_ERROR_OK, Sign(*min64, c.mac_bits, message, &mac));
        EXPECT_EQ(Bytes_t(full, full + c.bytes), mac);
    }
    Bytes_t mac;
    // 160 bits lie between the key's minimum of 128 and the digest's 256, so the higher minimum
    // neither blocks the request nor lengthens the result to its own size.
    ASSERT_EQ(KM_ERROR_OK, Sign(*min128, 160, message, &mac));
    EXPECT_EQ(Bytes_t(full, full + 20), mac);

    // Verification checks exactly the bytes given, from max(8, minimum) up.
    EXPECT_EQ(KM_ERROR_OK, Verify(*min64, message, Bytes_t(full, full + 8)));
    // Two lower limits give two errors. Eight bytes meet the general floor but not this key's 16,
    // which is INVALID_MAC_LENGTH; seven bytes miss the floor itself, which is
    // UNSUPPORTED_MAC_LENGTH even for the key with the 64-bit minimum.
    EXPECT_EQ(KM_ERROR_INVALID_MAC_LENGTH, Verify(*min128, message, Bytes_t(full, full + 8)));
    EXPECT_EQ(KM_ERROR_OK, Verify(*min128, message, Bytes_t(full, full + 16)));
    EXPECT_EQ(KM_ERROR_OK, Verify(*min128, message, Bytes_t(full, full + 32)));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH, Verify(*min64, message, Bytes_t(full, full + 7)));
    // The correct MAC plus one zero makes 33 bytes. It has to be refused for its length, not
    // accepted because the first 32 match.
    Bytes_t too_long(full, full + 32);
    too_long.push_back(0);
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH, Verify(*min64, message, too_long));

    Bytes_t wrong(full, full + 16);
    // Index 15 is the last byte given, so a comparison that stopped short of the supplied length
    // would miss this change.
    wrong[15] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, Verify(*min64, message, wrong));
    Bytes_t other_message = message;
    // The mirror case: the full MAC is genuine but belongs to a message that differs in one bit.
    other_message[0] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Verify(*min64, other_message, Bytes_t(full, full + 32)));
}

// Run makes no Update for an empty message, so this checks that Finish alone gives the HMAC of
// zero bytes. The minimum of 512 bits equals the whole SHA-512 digest, which leaves 64 bytes as
// the only length the key allows.
TEST_F(HmacTest, EmptyMessageSignsTheEmptyString) {
    const Bytes_t key_bytes = RandomBytes(20);
    uint8_t full[64];
    unsigned int full_len = 0;
    ASSERT_NE(nullptr, HMAC(EVP_sha512(), key_bytes.data(), (int)key_bytes.size(), nullptr, 0,
                            full, &full_len));
    std::unique_ptr<Key> key = LoadKey(key_bytes, KM_DIGEST_SHA_2_512, 512);
    Bytes_t mac;
    ASSERT_EQ(KM_ERROR_OK, Sign(*key, 512, {}, &mac));
    EXPECT_EQ(Bytes_t(full, full + 64), mac);
}

TEST_F(HmacTest, BeginParameterRules) {
    const Bytes_t key_bytes = RandomBytes(16);
    std::unique_ptr<Key> sha256_min128 = LoadKey(key_bytes, KM_DIGEST_SHA_2_256, 128);
    std::unique_ptr<Key> sha1_min64 = LoadKey(key_bytes, KM_DIGEST_SHA1, 64);
    // Importing an MD5 key succeeds, and the refusal comes when an operation is begun, for signing
    // and verifying alike.
    std::unique_ptr<Key> md5 = LoadKey(key_bytes, KM_DIGEST_MD5, 128);
    // Keys that no factory would make, built directly.
    KeyMaterialBlob material(key_bytes.data(), key_bytes.size());
    keymaster_error_t error;
    AuthorizationSet no_min, two_digests, no_digest, digest_none;
    // Used twice: as the only list of the key without a minimum, and as the second list of the key
    // with two digests, where it supplies the extra SHA-256 entry.
    no_min.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    two_digests.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    two_digests.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    digest_none.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
    digest_none.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    no_digest.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    // The constructor is called directly because the factory refuses to load a key with no
    // minimum. It needs somewhere to put an error, but the verdict under test is the one Begin
    // gives.
    HmacKey key_no_min(material, no_min, AuthorizationSet(), &error);
    // The digest in both lists counts twice.
    HmacKey key_two_digests(material, two_digests, no_min, &error);
    HmacKey key_no_digest(material, no_digest, AuthorizationSet(), &error);
    HmacKey key_digest_none(material, digest_none, AuthorizationSet(), &error);

    struct Case {
        const char* name;
        // A reference, so the keys above must stay alive until the loop has finished.
        const Key& key;
        keymaster_purpose_t purpose;
        uint32_t mac_bits;
        keymaster_error_t expected;
        // Null means that the log is not checked for this case, not that it must be empty.
        const char* log;
    };
    // The sizes sit just past the limits: 264 is one byte over SHA-256, 168 one byte over SHA-1
    // and 56 one byte under the general 64-bit floor. 120 passes that floor but not the key's 128,
    // so it gets the other error, INVALID_MAC_LENGTH.
    const Case cases[] = {
        {"sign 264 on sha256", *sha256_min128, KM_PURPOSE_SIGN, 264,
         KM_ERROR_UNSUPPORTED_MAC_LENGTH, nullptr},
        {"sign 168 on sha1", *sha1_min64, KM_PURPOSE_SIGN, 168, KM_ERROR_UNSUPPORTED_MAC_LENGTH,
         nullptr},
        {"sign 56", *sha1_min64, KM_PURPOSE_SIGN, 56, KM_ERROR_UNSUPPORTED_MAC_LENGTH, nullptr},
        {"sign 120 below minimum 128", *sha256_min128, KM_PURPOSE_SIGN, 120,
         KM_ERROR_INVALID_MAC_LENGTH, nullptr},
        {"sign without mac length", *sha256_min128, KM_PURPOSE_SIGN, 0,
         KM_ERROR_MISSING_MAC_LENGTH, nullptr},
        {"verify with mac length", *sha256_min128, KM_PURPOSE_VERIFY, 128,
         KM_ERROR_INVALID_ARGUMENT, "MAC length may not be specified for verify"},
        {"verify without mac length", *sha256_min128, KM_PURPOSE_VERIFY, 0, KM_ERROR_OK,
         nullptr},
        {"md5 sign", *md5, KM_PURPOSE_SIGN, 128, KM_ERROR_UNSUPPORTED_DIGEST, nullptr},
        {"md5 verify", *md5, KM_PURPOSE_VERIFY, 0, KM_ERROR_UNSUPPORTED_DIGEST, nullptr},
        {"digest none", key_digest_none, KM_PURPOSE_VERIFY, 0, KM_ERROR_UNSUPPORTED_DIGEST,
         nullptr},
        {"no min mac length", key_no_min, KM_PURPOSE_SIGN, 128, KM_ERROR_INVALID_KEY_BLOB,
         "HMAC key must have KM_TAG_MIN_MAC_LENGTH"},
        {"two digests", key_two_digests, KM_PURPOSE_SIGN, 128, KM_ERROR_INVALID_KEY_BLOB,
         "2 digests found in HMAC key authorizations; must be exactly 1"},
        {"no digest", key_no_digest, KM_PURPOSE_VERIFY, 0, KM_ERROR_INVALID_KEY_BLOB,
         "0 digests found in HMAC key authorizations; must be exactly 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before Begin and anew for each case, so it is already in place when the refusal
        // is logged.
        LogCapture log;
        std::unique_ptr<Operation> op;
        EXPECT_EQ(c.expected, Begin(c.key, c.purpose, c.mac_bits, &op));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }
}

}  // namespace
