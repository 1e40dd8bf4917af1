// RSA keys end to end through the command interface: generation, PKCS#8
// import and X.509 export, and operations whose results OpenSSL checks on
// the exported public key (and the reverse).
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "support/asym_fixture.h"
#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using asym_test::Bytes;
using testing_support::Call;

// Zero means "leave the tag out". An import can then take size and exponent from the key itself,
// while generation passes both. Every purpose, the five paddings and the whole digest range are
// listed, so refusals in the tests come from the operation's parameters and not from a missing
// authorization.
AuthorizationSet RsaDescription(uint32_t size = 0, uint64_t exponent = 0) {
    AuthorizationSet d;
    for (keymaster_purpose_t p :
         {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT, KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY})
        d.push_back_enum(KM_TAG_PURPOSE, p);
    if (size != 0) d.push_back_int(KM_TAG_KEY_SIZE, size);
    if (exponent != 0) d.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, exponent);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    for (keymaster_padding_t p : {KM_PAD_NONE, KM_PAD_RSA_OAEP, KM_PAD_RSA_PSS,
                                  KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_SIGN})
        d.push_back_enum(KM_TAG_PADDING, p);
    // Counts through the enum values, which works because the digests from KM_DIGEST_NONE to
    // KM_DIGEST_SHA_2_512 are consecutive.
    for (uint32_t digest = KM_DIGEST_NONE; digest <= KM_DIGEST_SHA_2_512; ++digest)
        d.push_back_enum(KM_TAG_DIGEST, digest);
    return d;
}

// The default of -1 stands for "no digest tag". Zero could not serve, because KM_DIGEST_NONE is 0
// and sending it differs from sending nothing.
AuthorizationSet Params(keymaster_padding_t padding, int digest = -1) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_PADDING, padding);
    if (digest >= 0) p.push_back_enum(KM_TAG_DIGEST, static_cast<uint32_t>(digest));
    return p;
}

// Both conversions go by length, so zero bytes inside keys, messages and signatures survive.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RsaEndToEnd : public testing_support::TaFixture {
  protected:
    // Pass nullptr for spki when just the error code matters. A failed command exchange gives
    // kNoResponse, which keeps it apart from an error the command itself returned.
    keymaster_error_t Export(const std::vector<uint8_t>& blob, keymaster_key_format_t format,
                             Bytes* spki) {
        ExportKeyRequest req;
        req.key_format = format;
        req.key_blob.Set(blob.data(), blob.size());
        ExportKeyResponse resp;
        if (Call(runtime(), EXPORT_KEY, req, &resp) != 0) return testing_support::kNoResponse;
        if (spki != nullptr) spki->assign(resp.key_data.data, resp.key_data.data + resp.key_data.size);
        return resp.error;
    }
    // Returns null if the exported bytes do not parse, so callers must check the pointer before
    // use.
    asym_test::EVP_PKEY_Ptr PublicKey(const std::vector<uint8_t>& blob) {
        Bytes spki;
        EXPECT_EQ(KM_ERROR_OK, Export(blob, KM_KEY_FORMAT_X509, &spki));
        // d2i_PUBKEY moves the pointer it is given past the data it read, so it gets a separate
        // pointer variable.
        const unsigned char* p = spki.data();
        return asym_test::EVP_PKEY_Ptr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    }
    // begin, one update per chunk, finish; the first error wins.
    keymaster_error_t Op(keymaster_purpose_t purpose, const std::vector<uint8_t>& blob,
                         const AuthorizationSet& params, const std::vector<Bytes>& chunks,
                         Bytes* output = nullptr, const Bytes& signature = Bytes()) {
        keymaster_operation_handle_t handle = 0;
        keymaster_error_t error = km().Begin(purpose, blob, params, &handle);
        if (error != KM_ERROR_OK) return error;
        // An empty chunk list goes straight from begin to finish, which the OAEP refusals below
        // use.
        for (const Bytes& chunk : chunks) {
            error = km().Update(handle, Str(chunk));
            if (error != KM_ERROR_OK) return error;
        }
        std::string out;
        error = km().Finish(handle, Str(signature), {}, &out);
        // Output is stored whatever finish returned. After an error from begin or update the
        // caller's buffer is left as it was.
        if (output != nullptr) *output = Raw(out);
        return error;
    }
};

TEST_F(RsaEndToEnd, GeneratedKeySignsAndDecryptsInteroperably) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(RsaDescription(2048, 65537), &blob));
    GetKeyCharacteristicsResponse chars;
    ASSERT_EQ(KM_ERROR_OK, km().Characteristics(blob, {}, &chars));
    AuthorizationSet all(chars.enforced);
    // The two lists are joined so that the test does not depend on whether size and exponent are
    // reported as enforced or unenforced.
    all.push_back(chars.unenforced);
    uint32_t size = 0;
    uint64_t exponent = 0;
    EXPECT_TRUE(all.GetTagValueInt(KM_TAG_KEY_SIZE, &size));
    EXPECT_TRUE(all.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &exponent));
    EXPECT_EQ(2048u, size);
    EXPECT_EQ(65537u, exponent);

    asym_test::EVP_PKEY_Ptr pub = PublicKey(blob);
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(pub.get()));
    // Starting from null makes OpenSSL allocate the number, so the test owns it and has to free
    // it.
    BIGNUM* e = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(65537u, BN_get_word(e));
    BN_free(e);

    Bytes msg = asym_test::RandomBytes(1000);
    for (keymaster_padding_t padding : {KM_PAD_RSA_PKCS1_1_5_SIGN, KM_PAD_RSA_PSS}) {
        SCOPED_TRACE(padding);
        Bytes sig;
        // The message goes in as 256 and 744 bytes, so the signature must cover the digest of both
        // updates together; OpenSSL then checks it over the 1000 bytes in one call.
        ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blob, Params(padding, KM_DIGEST_SHA_2_256),
                                  {Bytes(msg.begin(), msg.begin() + 256),
                                   Bytes(msg.begin() + 256, msg.end())},
                                  &sig));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        ASSERT_EQ(1, EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pub.get()));
        // The init call creates pctx and ctx keeps ownership, so padding can be set only after
        // init and pctx is not freed separately. No MGF1 digest is set for PSS, which leaves
        // OpenSSL using the signature digest, SHA-256.
        EVP_PKEY_CTX_set_rsa_padding(pctx, padding == KM_PAD_RSA_PSS ? RSA_PKCS1_PSS_PADDING
                                                                     : RSA_PKCS1_PADDING);
        EXPECT_EQ(1, EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()));
        EVP_MD_CTX_free(ctx);
    }

    // OAEP SHA-256 (MGF1 SHA-1) from OpenSSL decrypts in the TA; the TA's own
    // ciphertext of 190 bytes round-trips and 191 bytes is too long.
    Bytes secret = asym_test::RandomBytes(190);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pub.get(), nullptr);
    // RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes. ct_len passes the
    // capacity in and brings the written length back.
    Bytes ct(256);
    size_t ct_len = ct.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ectx));
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ectx, EVP_sha256());
    // Has to be set explicitly. OpenSSL would otherwise take the OAEP digest, SHA-256, for MGF1 as
    // well, and the TA could not decrypt the result.
    EVP_PKEY_CTX_set_rsa_mgf1_md(ectx, EVP_sha1());
    ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, ct.data(), &ct_len, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(ectx);
    AuthorizationSet oaep = Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256);
    Bytes plain;
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_DECRYPT, blob, oaep, {ct}, &plain));
    EXPECT_EQ(secret, plain);
    Bytes ours;
    // OAEP encryption is randomized, so the TA's ciphertext cannot be compared with OpenSSL's; the
    // test decrypts it and compares the plaintext.
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_ENCRYPT, blob, oaep, {secret}, &ours));
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_DECRYPT, blob, oaep, {ours}, &plain));
    EXPECT_EQ(secret, plain);
    // OAEP takes two hash lengths plus 2 bytes out of the modulus: 256 - 2 * 32 - 2 = 190. One
    // more byte makes 191 and must be refused.
    secret.push_back(0);
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, Op(KM_PURPOSE_ENCRYPT, blob, oaep, {secret}));
}

TEST_F(RsaEndToEnd, ImportedKeyMatchesOpenSslByteForByte) {
    Bytes pkcs8 = asym_test::PemToDer(asym_test::kRsa1024Pem);
    asym_test::EVP_PKEY_Ptr priv = asym_test::PemToPkey(asym_test::kRsa1024Pem);
    std::vector<uint8_t> blob;
    // The description names neither size nor exponent, so both must come from the PKCS#8 data.
    ASSERT_EQ(KM_ERROR_OK, km().Import(RsaDescription(), KM_KEY_FORMAT_PKCS8, pkcs8, &blob));

    Bytes spki;
    ASSERT_EQ(KM_ERROR_OK, Export(blob, KM_KEY_FORMAT_X509, &spki));
    // The first i2d_PUBKEY call, with a null output, just returns the encoded length. The second
    // one writes into the buffer and advances p, which is why p is a throwaway copy of the data
    // pointer.
    Bytes expected(i2d_PUBKEY(priv.get(), nullptr));
    unsigned char* p = expected.data();
    i2d_PUBKEY(priv.get(), &p);
    EXPECT_EQ(expected, spki);
    // X.509 is accepted for the same blob just above, so the format alone causes this refusal.
    // PKCS#8 would carry the private key.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT, Export(blob, KM_KEY_FORMAT_PKCS8, nullptr));

    // PKCS#1 v1.5 signatures are deterministic: equal to OpenSSL's.
    Bytes msg = asym_test::RandomBytes(64);
    Bytes sig;
    ASSERT_EQ(KM_ERROR_OK,
              Op(KM_PURPOSE_SIGN, blob, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA1), {msg},
                 &sig));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A signature has the length of the modulus, 128 bytes for this 1024-bit key.
    Bytes theirs(128);
    size_t len = theirs.size();
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, priv.get()));
    ASSERT_EQ(1, EVP_DigestSign(ctx, theirs.data(), &len, msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(theirs, sig);
    // The other direction: the TA has to accept a signature made by OpenSSL, not just its own.
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_VERIFY, blob,
                              Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA1), {msg}, nullptr,
                              theirs));
    theirs[5] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Op(KM_PURPOSE_VERIFY, blob, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA1), {msg},
                 nullptr, theirs));
}

TEST_F(RsaEndToEnd, LimitsReachTheClient) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(RsaDescription(), KM_KEY_FORMAT_PKCS8,
                                       asym_test::PemToDer(asym_test::kRsa1024Pem), &blob));
    AuthorizationSet raw = Params(KM_PAD_NONE, KM_DIGEST_NONE);
    // 128 bytes of 0xFF have the right length, but the number they form is larger than any
    // 1024-bit modulus. That makes it a bad argument and not a bad length.
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, Op(KM_PURPOSE_SIGN, blob, raw, {Bytes(128, 0xFF)}));
    // PKCS#1 v1.5 padding needs at least 11 bytes, leaving 128 - 11 = 117 for the message, so 118
    // is the first length that fails.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
              Op(KM_PURPOSE_SIGN, blob, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE),
                 {Bytes(118, 1)}));
    // OAEP with SHA-512 would need 2 * 64 + 2 = 130 bytes, more than the 128-byte modulus. Not
    // even an empty message fits, so the padding itself is reported as incompatible.
    EXPECT_EQ(KM_ERROR_INCOMPATIBLE_PADDING_MODE,
              Op(KM_PURPOSE_ENCRYPT, blob, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512), {}));
    // OAEP is built on a hash, so KM_DIGEST_NONE cannot be combined with it even though the key
    // lists both.
    EXPECT_EQ(KM_ERROR_INCOMPATIBLE_DIGEST,
              Op(KM_PURPOSE_DECRYPT, blob, Params(KM_PAD_RSA_OAEP, KM_DIGEST_NONE), {}));
    // The value here is zero and so below the modulus, yet 129 bytes are refused: length is judged
    // on the bytes and not on the number.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, Op(KM_PURPOSE_SIGN, blob, raw, {Bytes(129, 0)}));
    // Raw signature of a short value verifies with its leading zeros implied.
    Bytes sig;
    ASSERT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blob, raw, {Bytes{0x12, 0x34}}, &sig));
    // The signature has full modulus length even for a two-byte input.
    EXPECT_EQ(128u, sig.size());
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_VERIFY, blob, raw, {Bytes{0x12, 0x34}}, nullptr, sig));

    std::vector<uint8_t> unused;
    // The description claims 2048 bits for a 1024-bit key. A stated size has to agree with the key
    // data, although leaving it out is accepted.
    EXPECT_EQ(KM_ERROR_IMPORT_PARAMETER_MISMATCH,
              km().Import(RsaDescription(2048), KM_KEY_FORMAT_PKCS8,
                          asym_test::PemToDer(asym_test::kRsa1024Pem), &unused));
    EXPECT_TRUE(log_.Saw(
        "Imported key size (1024 bits) does not match specified key size (2048 bits)"));
}

TEST_F(RsaEndToEnd, HeldInputBeyondTheModulusFailsAtFinishThroughTheWire) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(RsaDescription(), KM_KEY_FORMAT_PKCS8,
                                       asym_test::PemToDer(asym_test::kRsa1024Pem), &blob));
    // 200 full-modulus updates are each accepted; finish sees 25600 bytes.
    std::vector<Bytes> many(200, Bytes(128, 0x01));
    // Without a digest the message cannot be condensed as it arrives, so the total of 200 * 128 =
    // 25600 bytes meets the 117-byte limit at finish.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
              Op(KM_PURPOSE_SIGN, blob, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), many));
    EXPECT_TRUE(log_.Saw(
        "Input too long: cannot sign 25600-byte message with PKCS1 padding with 1024-bit key"));
    // The same kind of excess in a single update of 65536 bytes. The log line names the full size,
    // so the whole chunk was counted.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
              Op(KM_PURPOSE_DECRYPT, blob, Params(KM_PAD_NONE), {Bytes(1 << 16, 0x01)}));
    EXPECT_TRUE(log_.Saw("Input too long: cannot operate on 65536 bytes of data with 128-byte RSA key"));
    // The 25600 bytes again, now for raw decryption in 200 updates. The client gets a different
    // code from the one-chunk case above, so the two results are checked separately.
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, Op(KM_PURPOSE_DECRYPT, blob, Params(KM_PAD_NONE), many));
    // The key still works afterwards.
    Bytes sig;
    // 117 bytes are the longest message that fits, so this checks the upper edge of the valid
    // range as well as the key.
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_SIGN, blob, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE),
                              {Bytes(117, 0x01)}, &sig));
    EXPECT_EQ(KM_ERROR_OK, Op(KM_PURPOSE_VERIFY, blob,
                              Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {Bytes(117, 0x01)},
                              nullptr, sig));
}

}  // namespace
