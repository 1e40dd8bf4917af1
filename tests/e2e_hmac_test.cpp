// HMAC keys and operations through the command interface: a raw-imported
// key against a published vector and OpenSSL, truncated MACs, and
// verification verdicts.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::HmacKeyDescription;
using testing_support::MacLength;

// Sizing the string first gives RAND_bytes a buffer to fill in place. The bytes may include zeros,
// so callers pass data() with an explicit length and never treat the result as a C string.
std::string Random(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(&s[0]), static_cast<int>(n));
    return s;
}

// Each pair of hex digits becomes one byte, so "5bdc" gives the two bytes 0x5b 0xdc. The i + 1
// bound drops an unpaired last digit, and std::stoul throws if a pair does not start with a hex
// digit.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// No key size is set: the imports pass just the key bytes, and the MD5 test, which generates its
// key, adds KM_TAG_KEY_SIZE itself. min_mac_bits counts bits, so 64 allows MACs from 8 bytes up.
AuthorizationSet ImportDescription(keymaster_digest_t digest, uint32_t min_mac_bits) {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    d.push_back_enum(KM_TAG_DIGEST, digest);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, min_mac_bits);
    return d;
}

class HmacEndToEndTest : public testing_support::TaFixture {
  protected:
    // Returns the first error it meets, so a test can assert on the exact code. Until both updates
    // have passed, *mac keeps whatever the caller had in it.
    keymaster_error_t Sign(const std::vector<uint8_t>& blob, uint32_t mac_bits,
                           const std::string& message, std::string* mac) {
        keymaster_operation_handle_t h = 0;
        keymaster_error_t e = km().Begin(KM_PURPOSE_SIGN, blob, MacLength(mac_bits), &h);
        if (e != KM_ERROR_OK) return e;
        // Two updates: the MAC covers their concatenation.
        e = km().Update(h, message.substr(0, message.size() / 2));
        if (e != KM_ERROR_OK) return e;
        // With an odd length the second part is the longer one: 301 bytes are sent as 150 and then
        // 151.
        e = km().Update(h, message.substr(message.size() / 2));
        if (e != KM_ERROR_OK) return e;
        mac->clear();
        return km().Finish(h, "", {}, mac);
    }
    // The MAC length is not stated at begin; it comes from the size of the mac handed to finish.
    // That is why errors about the length of a MAC being verified show up at the end of the
    // operation.
    keymaster_error_t Verify(const std::vector<uint8_t>& blob, const std::string& message,
                             const std::string& mac) {
        keymaster_operation_handle_t h = 0;
        keymaster_error_t e = km().Begin(KM_PURPOSE_VERIFY, blob, {}, &h);
        if (e != KM_ERROR_OK) return e;
        e = km().Update(h, message);
        if (e != KM_ERROR_OK) return e;
        std::string output;
        e = km().Finish(h, mac, {}, &output);
        // A verification has no output, whatever the verdict. EXPECT is used because ASSERT cannot
        // return from a function that yields a value.
        EXPECT_TRUE(output.empty());
        return e;
    }
};

TEST_F(HmacEndToEndTest, ImportedKeyMatchesRfc4231) {
    // RFC 4231 test case 2.
    std::vector<uint8_t> blob;
    const std::string key = "Jefe";
    // The 128-bit minimum makes 16 bytes the shortest MAC this key accepts, which the truncation
    // checks below rely on.
    ASSERT_EQ(KM_ERROR_OK, km().Import(ImportDescription(KM_DIGEST_SHA_2_256, 128),
                                       KM_KEY_FORMAT_RAW,
                                       std::vector<uint8_t>(key.begin(), key.end()), &blob));
    const std::string message = "what do ya want for nothing?";
    const std::string expected =
        FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    std::string mac;
    ASSERT_EQ(KM_ERROR_OK, Sign(blob, 256, message, &mac));
    EXPECT_EQ(expected, mac);
    ASSERT_EQ(KM_ERROR_OK, Sign(blob, 128, message, &mac));
    // A shorter MAC is the leading part of the full one: 128 bits are the first 16 of the 32
    // bytes.
    EXPECT_EQ(expected.substr(0, 16), mac);

    EXPECT_EQ(KM_ERROR_OK, Verify(blob, message, expected));
    EXPECT_EQ(KM_ERROR_OK, Verify(blob, message, expected.substr(0, 16)));
    // Both ends of the length range have their own error. 15 bytes are 120 bits, under the key's
    // minimum of 128, while 33 bytes are more than SHA-256 can produce.
    EXPECT_EQ(KM_ERROR_INVALID_MAC_LENGTH, Verify(blob, message, expected.substr(0, 15)));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH, Verify(blob, message, expected + "x"));
    std::string wrong = expected;
    // Changing one bit of the last byte shows that the comparison runs over the full 32 bytes and
    // does not stop at the 16-byte minimum.
    wrong[31] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, Verify(blob, message, wrong));
}

TEST_F(HmacEndToEndTest, ImportedKeysMatchOpenSslForEveryDigest) {
    struct Digest {
        keymaster_digest_t digest;
        const EVP_MD* md;
        // Output length of the digest. It doubles as the MAC length requested from Sign and,
        // divided by 8, as the length OpenSSL must report.
        uint32_t bits;
    };
    const Digest digests[] = {{KM_DIGEST_SHA1, EVP_sha1(), 160},
                              {KM_DIGEST_SHA_2_224, EVP_sha224(), 224},
                              {KM_DIGEST_SHA_2_256, EVP_sha256(), 256},
                              {KM_DIGEST_SHA_2_384, EVP_sha384(), 384},
                              {KM_DIGEST_SHA_2_512, EVP_sha512(), 512}};
    for (const Digest& d : digests) {
        SCOPED_TRACE(d.bits);
        // Odd sizes keep the data off block boundaries, and Sign splits the 301 bytes unevenly
        // between its two updates.
        const std::string key = Random(37), message = Random(301);
        std::vector<uint8_t> blob;
        ASSERT_EQ(KM_ERROR_OK, km().Import(ImportDescription(d.digest, 64), KM_KEY_FORMAT_RAW,
                                           std::vector<uint8_t>(key.begin(), key.end()), &blob));
        // 64 bytes hold the longest result in the table, SHA-512; len tells how many of them were
        // written.
        uint8_t full[64];
        unsigned int len = 0;
        HMAC(d.md, key.data(), (int)key.size(), reinterpret_cast<const uint8_t*>(message.data()),
             message.size(), full, &len);
        ASSERT_EQ(d.bits / 8, len);
        std::string mac;
        ASSERT_EQ(KM_ERROR_OK, Sign(blob, d.bits, message, &mac));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(full), len), mac);
        // 8 bytes are exactly the 64-bit minimum given at import, so the shortest permitted prefix
        // must verify.
        EXPECT_EQ(KM_ERROR_OK, Verify(blob, message, mac.substr(0, 8)));
    }
}

TEST_F(HmacEndToEndTest, GeneratedKeySignsAndVerifies) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &blob));
    const std::string message = Random(64);
    std::string mac;
    ASSERT_EQ(KM_ERROR_OK, Sign(blob, 160, message, &mac));
    // 160 bits are 20 bytes, a length between the key's minimum and the full digest.
    EXPECT_EQ(20u, mac.size());
    EXPECT_EQ(KM_ERROR_OK, Verify(blob, message, mac));
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED, Verify(blob, message + "!", mac));
    // Below the key's 128-bit minimum.
    keymaster_operation_handle_t h = 0;
    EXPECT_EQ(KM_ERROR_INVALID_MAC_LENGTH, km().Begin(KM_PURPOSE_SIGN, blob, MacLength(120), &h));
    // Signing cannot start without a MAC length, whereas verification refuses one: there the
    // length comes from the MAC supplied at finish.
    EXPECT_EQ(KM_ERROR_MISSING_MAC_LENGTH, km().Begin(KM_PURPOSE_SIGN, blob, {}, &h));
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, km().Begin(KM_PURPOSE_VERIFY, blob, MacLength(128), &h));
}

// The digest is not checked when the key is made, so an MD5 key can exist; the refusal comes at
// begin, for signing and verifying alike.
TEST_F(HmacEndToEndTest, Md5KeyIsMadeButCannotBegin) {
    AuthorizationSet d = ImportDescription(KM_DIGEST_MD5, 128);
    // Generation has no key bytes to take a size from, so the size has to be stated.
    d.push_back_int(KM_TAG_KEY_SIZE, 128);
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(d, &blob));
    keymaster_operation_handle_t h = 0;
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_DIGEST, km().Begin(KM_PURPOSE_SIGN, blob, MacLength(128), &h));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_DIGEST, km().Begin(KM_PURPOSE_VERIFY, blob, {}, &h));
}

}  // namespace
