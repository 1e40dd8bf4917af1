// EC keys end to end through the command interface: generation on a named
// curve, PKCS#8 import and X.509 export, and ECDSA signatures that OpenSSL
// checks on the exported public key (and the reverse).
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/asym_fixture.h"
#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using asym_test::Bytes;
using testing_support::Call;

// A size of 0 leaves the key size tag out, so an import takes the size from the key itself. Two
// digests are authorized, none and SHA-256, and a test relies on MD5 being absent.
AuthorizationSet EcDescription(uint32_t size = 0) {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    if (size != 0) d.push_back_int(KM_TAG_KEY_SIZE, size);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return d;
}

AuthorizationSet Digest(keymaster_digest_t digest) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_DIGEST, digest);
    return p;
}

class EcEndToEnd : public testing_support::TaFixture {
  protected:
    // Exports the public half of the key and parses it with OpenSSL. The result is null if the
    // bytes do not parse. Pass null for spki_out when the encoded form is not needed.
    asym_test::EVP_PKEY_Ptr PublicKey(const std::vector<uint8_t>& blob, Bytes* spki_out) {
        ExportKeyRequest req;
        req.key_blob.Set(blob.data(), blob.size());
        ExportKeyResponse resp;
        EXPECT_EQ(0, Call(runtime(), EXPORT_KEY, req, &resp));
        EXPECT_EQ(KM_ERROR_OK, resp.error);
        Bytes spki(resp.key_data.data, resp.key_data.data + resp.key_data.size);
        if (spki_out != nullptr) *spki_out = spki;
        // d2i_PUBKEY moves the pointer it is given, so it gets a separate variable.
        const unsigned char* p = spki.data();
        return asym_test::EVP_PKEY_Ptr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    }
    // Runs a whole operation and returns the first error from any step, so a caller cannot tell
    // which step failed. An empty chunk list goes straight from begin to finish. The signature
    // matters for verification and the output for signing.
    keymaster_error_t Op(keymaster_purpose_t purpose, const std::vector<uint8_t>& blob,
                         keymaster_digest_t digest, const std::vector<std::string>& chunks,
                         std::string* output = nullptr, const std::string& signature = "") {
        keymaster_operation_handle_t handle = 0;
        keymaster_error_t error = km().Begin(purpose, blob, Digest(digest), &handle);
        if (error != KM_ERROR_OK) return error;
        for (const std::string& chunk : chunks) {
            error = km().Update(handle, chunk);
            if (error != KM_ERROR_OK) return error;
        }
        return km().Finish(handle, signature, {}, output);
    }
};

// Returns 1 for a good signature. The starting value of -100 remains if setup fails, which keeps
// that case apart from a mismatch, reported as 0. With a null digest the message is handed to
// ECDSA as it is, as if already hashed.
int OpenSslVerify(EVP_PKEY* pub, const EVP_MD* md, const std::string& msg,
                  const std::string& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int result = -100;
    const auto* s = reinterpret_cast<const unsigned char*>(sig.data());
    const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
    if (md != nullptr) {
        if (EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub) == 1)
            result = EVP_DigestVerify(ctx, s, sig.size(), m, msg.size());
    } else {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pub, nullptr);
        if (EVP_PKEY_verify_init(pctx) == 1)
            result = EVP_PKEY_verify(pctx, s, sig.size(), m, msg.size());
        EVP_PKEY_CTX_free(pctx);
    }
    EVP_MD_CTX_free(ctx);
    return result;
}

TEST_F(EcEndToEnd, GeneratedP256KeySignsForOpenSsl) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(EcDescription(256), &blob));
    Bytes spki;
    asym_test::EVP_PKEY_Ptr pub = PublicKey(blob, &spki);
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(91u, spki.size());  // named-curve OID and a 65-byte uncompressed point
    // The encoding has 26 bytes in front of the 65-byte point, so index 26 holds the point's first
    // byte, and 0x04 marks the uncompressed form.
    EXPECT_EQ(0x04, spki[26]);

    std::string msg(300, 'm');
    std::string sig;
    // The message is signed in pieces of 7 and 293 bytes but checked in one piece, so the split
    // must not affect the digest.
    ASSERT_EQ(KM_ERROR_OK,
              Op(KM_PURPOSE_SIGN, blob, KM_DIGEST_SHA_2_256, {msg.substr(0, 7), msg.substr(7)},
                 &sig));
    // A P-256 signature in DER is at most 72 bytes: a 2-byte header and two integers of up to 33
    // bytes, each with 2 bytes of its own header.
    EXPECT_LE(sig.size(), 72u);
    EXPECT_EQ(1, OpenSslVerify(pub.get(), EVP_sha256(), msg, sig));
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_VERIFY, blob, KM_DIGEST_SHA_2_256, {msg}, nullptr, sig));

    // Without a digest only the first 32 bytes are signed.
    std::string data(100, '\0');
    // Gives 1, 8, 15 and so on. No value repeats within the 100 bytes, so signing a different
    // 32-byte window would not pass the check.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    sig.clear();
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blob, KM_DIGEST_NONE, {data}, &sig));
    EXPECT_EQ(1, OpenSslVerify(pub.get(), nullptr, data.substr(0, 32), sig));
    EXPECT_EQ(KM_ERROR_OK,
              Op(KM_PURPOSE_VERIFY, blob, KM_DIGEST_NONE, {data.substr(0, 32)}, nullptr, sig));
    // A run of 'x' is not a DER sequence, so it is refused as malformed. That differs from a
    // well-formed signature that does not match, tested next.
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT,
              Op(KM_PURPOSE_VERIFY, blob, KM_DIGEST_NONE, {data}, nullptr, std::string(70, 'x')));
    std::string bad = sig;
    // The last byte belongs to the second integer, so the flip changes its value while the DER
    // structure stays intact.
    bad[bad.size() - 1] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Op(KM_PURPOSE_VERIFY, blob, KM_DIGEST_NONE, {data}, nullptr, bad));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_DIGEST, Op(KM_PURPOSE_SIGN, blob, KM_DIGEST_MD5, {}));
}

TEST_F(EcEndToEnd, ImportedKeyVerifiesOpenSslSignatures) {
    std::vector<uint8_t> blob;
    AuthorizationSet desc = EcDescription();
    ASSERT_EQ(KM_ERROR_OK, km().Import(desc, KM_KEY_FORMAT_PKCS8,
                                       asym_test::PemToDer(asym_test::kEcP384Pem), &blob));
    GetKeyCharacteristicsResponse chars;
    ASSERT_EQ(KM_ERROR_OK, km().Characteristics(blob, {}, &chars));
    // The size may be listed as enforced or unenforced, and the test accepts either, so both lists
    // are merged before the lookup.
    AuthorizationSet all(chars.enforced);
    all.push_back(chars.unenforced);
    uint32_t size = 0;
    EXPECT_TRUE(all.GetTagValueInt(KM_TAG_KEY_SIZE, &size));
    EXPECT_EQ(384u, size);

    asym_test::EVP_PKEY_Ptr priv = asym_test::PemToPkey(asym_test::kEcP384Pem);
    std::string msg = "message signed outside";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_PKEY_get_size gives the largest possible signature. DER signatures vary in length, so
    // the actual one is returned in len and only that many bytes are passed on.
    Bytes sig(EVP_PKEY_get_size(priv.get()));
    size_t len = sig.size();
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv.get()));
    ASSERT_EQ(1, EVP_DigestSign(ctx, sig.data(), &len,
                                reinterpret_cast<const unsigned char*>(msg.data()), msg.size()));
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_VERIFY, blob, KM_DIGEST_SHA_2_256, {msg}, nullptr,
                              std::string(sig.begin(), sig.begin() + len)));

    std::string ours;
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blob, KM_DIGEST_SHA_2_256, {msg}, &ours));
    EXPECT_EQ(1, OpenSslVerify(PublicKey(blob, nullptr).get(), EVP_sha256(), msg, ours));
}

// More keys than the TA keeps parsed, used in an order that mixes reuse and
// eviction: every signature must still come from its own key.
TEST_F(EcEndToEnd, ManyKeysInTurnEachSignWithTheirOwnKey) {
    constexpr size_t kKeys = 10;
    std::vector<std::vector<uint8_t>> blobs(kKeys);
    std::vector<asym_test::EVP_PKEY_Ptr> publics;
    for (auto& blob : blobs) {
        ASSERT_EQ(KM_ERROR_OK, km().Generate(EcDescription(256), &blob));
        publics.push_back(PublicKey(blob, nullptr));
        ASSERT_NE(nullptr, publics.back());
    }
    // The order is 0 to 9, then 9 down to 0, then 5, which makes 21 signatures. Key 9 is used
    // twice in a row, while key 0 comes back after the nine others have been used.
    std::vector<size_t> order;
    for (size_t i = 0; i < kKeys; ++i) order.push_back(i);
    for (size_t i = kKeys; i-- > 0;) order.push_back(i);
    order.push_back(kKeys / 2);
    const std::string msg = "which key signed this?";
    for (size_t i : order) {
        std::string sig;
        ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blobs[i], KM_DIGEST_SHA_2_256, {msg}, &sig));
        EXPECT_EQ(1, OpenSslVerify(publics[i].get(), EVP_sha256(), msg, sig)) << "key " << i;
        // A neighbour's public key must reject the signature, which shows that the check above can
        // tell the keys apart. The modulo pairs key 9 with key 0.
        EXPECT_NE(1, OpenSslVerify(publics[(i + 1) % kKeys].get(), EVP_sha256(), msg, sig));
    }
}

TEST_F(EcEndToEnd, ImportRefusesUnsupportedCurves) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_EC_FIELD,
              km().Import(EcDescription(), KM_KEY_FORMAT_PKCS8,
                          asym_test::PemToDer(asym_test::kEcSecp256k1Pem), &blob));
    // This key spells out its curve parameters instead of naming the curve, and it is refused with
    // the same error as an unsupported curve.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_EC_FIELD,
              km().Import(EcDescription(), KM_KEY_FORMAT_PKCS8,
                          asym_test::PemToDer(asym_test::kEcP256ExplicitPem), &blob));
    // P-384 itself is accepted, as the import test above shows. The refusal comes from the
    // description asking for 256 bits when the key has 384.
    EXPECT_EQ(KM_ERROR_IMPORT_PARAMETER_MISMATCH,
              km().Import(EcDescription(256), KM_KEY_FORMAT_PKCS8,
                          asym_test::PemToDer(asym_test::kEcP384Pem), &blob));
}

}  // namespace
