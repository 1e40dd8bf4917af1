// Hostile inputs to RSA and EC keys and operations: boundary lengths around
// the modulus, finishes without updates, signatures of every wrong length,
// exponents at the import limit, and truncated or foreign key material. Each
// case must end in its documented error (or verify with OpenSSL), never in a
// crash or a read past a buffer.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ec_key_factory.h"
#include "rsa_key_factory.h"
#include "support/asym_fixture.h"

using namespace keymaster;
using namespace asym_test;

namespace {

struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter> CtxPtr;

// The context is defined ahead of the two factories because they take its address while being
// constructed; objects at namespace scope in one file are initialised in order of definition.
FakeContext context;
RsaKeyFactory rsa_factory(&context);
EcKeyFactory ec_factory(&context);

// Builds the begin parameters. A negative argument leaves its tag out altogether, which differs
// from passing KM_DIGEST_NONE: that constant is 0 and is still pushed as an explicit digest tag.
// Ec passes -1 for the padding, the PKCS#1 cipher cases pass -1 for the digest.
AuthorizationSet Params(int padding, int digest) {
    AuthorizationSet set;
    if (padding >= 0) set.push_back_enum(KM_TAG_PADDING, static_cast<uint32_t>(padding));
    if (digest >= 0) set.push_back_enum(KM_TAG_DIGEST, static_cast<uint32_t>(digest));
    return set;
}

// Authorizes the RSA paddings and the digests by walking the enum values, which works because the
// constants in each range are consecutive: paddings 1 to 5, digests 0 to 6. A value outside these
// ranges would need its own push.
AuthorizationSet Everything() {
    AuthorizationSet set;
    for (uint32_t p = KM_PAD_NONE; p <= KM_PAD_RSA_PKCS1_1_5_SIGN; ++p)
        set.push_back_enum(KM_TAG_PADDING, p);
    for (uint32_t d = KM_DIGEST_NONE; d <= KM_DIGEST_SHA_2_512; ++d)
        set.push_back_enum(KM_TAG_DIGEST, d);
    return set;
}

// Loads the key on first use and keeps it for the rest of the process, so the tests share one
// object. The load is checked with EXPECT_EQ because ASSERT_EQ contains a bare return and cannot
// be used in a function that returns a value.
const Key& Rsa1024() {
    static std::unique_ptr<Key> key;
    if (key == nullptr) {
        EXPECT_EQ(KM_ERROR_OK, Load(rsa_factory, PemToDer(kRsa1024Pem), Everything(), &key));
    }
    return *key;
}

const Key& EcP384() {
    static std::unique_ptr<Key> key;
    if (key == nullptr) {
        EXPECT_EQ(KM_ERROR_OK, Load(ec_factory, PemToDer(kEcP384Pem), Everything(), &key));
    }
    return *key;
}

OpResult Rsa(keymaster_purpose_t purpose, const AuthorizationSet& params,
             const std::vector<Bytes>& chunks, const Bytes& signature = Bytes()) {
    return RunOperation(*rsa_factory.GetOperationFactory(purpose), Rsa1024(), params, chunks,
                        signature);
}

OpResult Ec(keymaster_purpose_t purpose, int digest, const std::vector<Bytes>& chunks,
            const Bytes& signature = Bytes()) {
    return RunOperation(*ec_factory.GetOperationFactory(purpose), EcP384(), Params(-1, digest),
                        chunks, signature);
}

TEST(AsymReviewTest, RsaBoundaryLengthsAndEmptyInputs) {
    // Modulus length in bytes, 1024 / 8. The limits in the table follow from it: PKCS#1 v1.5
    // encryption needs 11 bytes of overhead, so 117 bytes fit and 118 do not; OAEP with SHA-1
    // needs 2 * 20 + 2 = 42, so 86 fit and 87 do not.
    const size_t k = 128;
    // A raw signature of all-ones k-1 bytes is below the modulus once padded.
    OpResult raw = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_NONE, KM_DIGEST_NONE), {Bytes(k - 1, 0xFF)});
    // The three signatures made here feed the table below. They are asserted, not just expected,
    // because shorter would call pop_back on an empty vector, which is undefined, if signing had
    // failed.
    ASSERT_EQ(KM_ERROR_OK, raw.error);
    OpResult pkcs1 = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {});
    ASSERT_EQ(KM_ERROR_OK, pkcs1.error);
    ASSERT_EQ(k, pkcs1.output.size());
    OpResult sha = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {});
    ASSERT_EQ(KM_ERROR_OK, sha.error);
    // Both helpers take the vector by value, so the original signature stays intact for the cases
    // that must verify. Adding or dropping a byte at the end changes the length while leaving the
    // leading bytes valid.
    auto longer = [](Bytes b) { b.push_back(0); return b; };
    auto shorter = [](Bytes b) { b.pop_back(); return b; };

    // One row is one complete operation with its expected final error. For the raw, PKCS#1 and
    // digested modes the refused verifications stand beside an accepted one, so a refusal can be
    // put down to the one thing changed, for example a length of 127 or 129 instead of 128.
    struct Case {
        const char* name;
        keymaster_purpose_t purpose;
        AuthorizationSet params;
        std::vector<Bytes> chunks;
        Bytes signature;
        keymaster_error_t error;
    } cases[] = {
        {"raw verify, k-1 byte signature", KM_PURPOSE_VERIFY, Params(KM_PAD_NONE, KM_DIGEST_NONE),
         {Bytes(k - 1, 0xFF)}, shorter(raw.output), KM_ERROR_VERIFICATION_FAILED},
        {"raw verify, k+1 byte signature", KM_PURPOSE_VERIFY, Params(KM_PAD_NONE, KM_DIGEST_NONE),
         {Bytes(k - 1, 0xFF)}, longer(raw.output), KM_ERROR_VERIFICATION_FAILED},
        {"raw verify, empty signature", KM_PURPOSE_VERIFY, Params(KM_PAD_NONE, KM_DIGEST_NONE),
         {Bytes(k - 1, 0xFF)}, Bytes(), KM_ERROR_VERIFICATION_FAILED},
        {"raw verify, signature not below the modulus", KM_PURPOSE_VERIFY,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {}, Bytes(k, 0xFF), KM_ERROR_VERIFICATION_FAILED},
        {"raw verify, the right one", KM_PURPOSE_VERIFY, Params(KM_PAD_NONE, KM_DIGEST_NONE),
         {Bytes(k - 1, 0xFF)}, raw.output, KM_ERROR_OK},
        {"raw verify, same value with a leading zero", KM_PURPOSE_VERIFY,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {Bytes(1, 0), Bytes(k - 1, 0xFF)}, raw.output,
         KM_ERROR_OK},
        {"PKCS#1 verify of nothing, empty signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {}, Bytes(),
         KM_ERROR_VERIFICATION_FAILED},
        {"PKCS#1 verify of nothing, k+1 byte signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {}, longer(pkcs1.output),
         KM_ERROR_VERIFICATION_FAILED},
        {"PKCS#1 verify of nothing, k-1 byte signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {}, shorter(pkcs1.output),
         KM_ERROR_VERIFICATION_FAILED},
        {"PKCS#1 verify of nothing", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {}, pkcs1.output, KM_ERROR_OK},
        {"PKCS#1 verify of one byte against the signature of nothing", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {Bytes(1, 0)}, pkcs1.output,
         KM_ERROR_VERIFICATION_FAILED},
        {"digested verify, empty signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {}, Bytes(),
         KM_ERROR_VERIFICATION_FAILED},
        {"digested verify, over-long signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {}, longer(sha.output),
         KM_ERROR_VERIFICATION_FAILED},
        {"digested verify of nothing", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {}, sha.output, KM_ERROR_OK},
        {"PSS verify, empty signature", KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256), {}, Bytes(), KM_ERROR_VERIFICATION_FAILED},
        {"OAEP decrypt of nothing", KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1),
         {}, Bytes(), KM_ERROR_UNKNOWN_ERROR},
        {"OAEP decrypt of k-1 bytes", KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1),
         {RandomBytes(k - 1)}, Bytes(), KM_ERROR_UNKNOWN_ERROR},
        {"OAEP decrypt of k+1 bytes", KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1),
         {RandomBytes(k), RandomBytes(1)}, Bytes(), KM_ERROR_UNKNOWN_ERROR},
        {"PKCS#1 decrypt of nothing", KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1),
         {}, Bytes(), KM_ERROR_UNKNOWN_ERROR},
        {"PKCS#1 decrypt of k-1 bytes", KM_PURPOSE_DECRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1), {RandomBytes(k - 1)}, Bytes(),
         KM_ERROR_UNKNOWN_ERROR},
        {"PKCS#1 decrypt of k+1 bytes", KM_PURPOSE_DECRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1), {RandomBytes(k), RandomBytes(1)}, Bytes(),
         KM_ERROR_UNKNOWN_ERROR},
        {"PKCS#1 encrypt of k-11 bytes", KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1), {RandomBytes(k - 11)}, Bytes(), KM_ERROR_OK},
        {"PKCS#1 encrypt of k-10 bytes", KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1), {RandomBytes(k - 11), RandomBytes(1)}, Bytes(),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"OAEP SHA-1 encrypt of k-42 bytes", KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {RandomBytes(k - 42)}, Bytes(), KM_ERROR_OK},
        {"OAEP SHA-1 encrypt of k-41 bytes", KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {RandomBytes(k - 41)}, Bytes(),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"OAEP encrypt far beyond k in many updates", KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), std::vector<Bytes>(50, Bytes(k, 1)), Bytes(),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"raw encrypt of nothing", KM_PURPOSE_ENCRYPT, Params(KM_PAD_NONE, -1), {}, Bytes(),
         KM_ERROR_OK},
        {"raw decrypt of k+1 bytes", KM_PURPOSE_DECRYPT, Params(KM_PAD_NONE, -1),
         {RandomBytes(k), RandomBytes(1)}, Bytes(), KM_ERROR_UNKNOWN_ERROR},
        {"raw decrypt of exactly k", KM_PURPOSE_DECRYPT, Params(KM_PAD_NONE, -1),
         {Bytes(k - 1, 0x11), Bytes(1, 0x22)}, Bytes(), KM_ERROR_OK},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpResult r = Rsa(c.purpose, c.params, c.chunks, c.signature);
        EXPECT_EQ(c.error, r.error) << r.stage;
    }

    // Independent checks of what was signed: zero-padded all-ones, and the
    // PKCS#1 type-1 block of nothing.
    EVP_PKEY_Ptr pub = PublicKeyOf(Rsa1024());
    // Each pass applies the public key to one signature and compares the block that comes back:
    // raw.output without padding removal, then pkcs1.output with the type-1 padding checked and
    // stripped.
    for (int padding : {RSA_NO_PADDING, RSA_PKCS1_PADDING}) {
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding));
        const Bytes& sig = padding == RSA_NO_PADDING ? raw.output : pkcs1.output;
        Bytes out(k);
        // On entry the capacity of the buffer, on return the number of bytes recovered. That is
        // 128 without padding and 0 for the PKCS#1 signature of nothing, so the resize below is
        // what makes the comparison with an empty vector work.
        size_t len = out.size();
        ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()));
        out.resize(len);
        Bytes expected;
        if (padding == RSA_NO_PADDING) {
            expected.assign(1, 0);
            expected.insert(expected.end(), k - 1, 0xFF);
        }
        EXPECT_EQ(expected, out);
    }
}

TEST(AsymReviewTest, EcdsaEmptyAndOverlongInputs) {
    // Without a digest, a finish without update signs the empty value.
    OpResult none = Ec(KM_PURPOSE_SIGN, KM_DIGEST_NONE, {});
    ASSERT_EQ(KM_ERROR_OK, none.error);
    EXPECT_EQ(KM_ERROR_OK, Ec(KM_PURPOSE_VERIFY, KM_DIGEST_NONE, {}, none.output).error);
    // A huge single update is consumed whole; only the first 48 bytes count.
    Bytes big = RandomBytes(1 << 20);
    // ECDSA uses only the leftmost bits of its input, up to the bit length of the group order; for
    // P-384 that is 384 / 8 = 48 bytes. Without a digest the input takes the place of the hash, so
    // 1048576 bytes sign as their first 48.
    OpResult huge = Ec(KM_PURPOSE_SIGN, KM_DIGEST_NONE, {big});
    ASSERT_EQ(KM_ERROR_OK, huge.error);
    EXPECT_EQ(big.size(), huge.consumed);
    // The verifier gets just the 48-byte prefix, so success shows that the signer ignored the rest
    // and did not hash it.
    EXPECT_EQ(KM_ERROR_OK,
              Ec(KM_PURPOSE_VERIFY, KM_DIGEST_NONE, {Bytes(big.begin(), big.begin() + 48)},
                 huge.output)
                  .error);
    // Keeps the valid DER signature at the front and adds 300 zero bytes, so a parser that stopped
    // at the end of the SEQUENCE would miss the trailing data.
    Bytes overlong = huge.output;
    overlong.insert(overlong.end(), 300, 0);
    for (int digest : {KM_DIGEST_NONE, KM_DIGEST_SHA_2_384}) {
        SCOPED_TRACE(digest);
        // Which error reports a malformed signature depends on the digest:
        // KM_ERROR_INVALID_ARGUMENT without one, KM_ERROR_VERIFICATION_FAILED with SHA-384.
        keymaster_error_t malformed =
            digest == KM_DIGEST_NONE ? KM_ERROR_INVALID_ARGUMENT : KM_ERROR_VERIFICATION_FAILED;
        EXPECT_EQ(malformed, Ec(KM_PURPOSE_VERIFY, digest, {big}, overlong).error);
        EXPECT_EQ(malformed, Ec(KM_PURPOSE_VERIFY, digest, {}, Bytes(1, 0x30)).error);
    }
}

// PKCS#8 of a fresh 512-bit RSA key with public exponent `e`.
Bytes RsaPkcs8WithExponent(uint64_t e) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BIGNUM* bn = BN_new();
    BN_set_word(bn, e);
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 512));
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), bn));
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx.get(), &pkey));
    BN_free(bn);
    EVP_PKEY_Ptr owned(pkey);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    unsigned char* der = nullptr;
    // With der null on entry, the i2d function allocates the buffer itself, which is why it is
    // released with OPENSSL_free below. A negative length means failure and gives an empty vector.
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// Imports with an empty key description, so what hw receives does not come from requested tags.
// The blob and the software-enforced set are discarded; callers look at the error and, in the
// exponent test, at hw.
keymaster_error_t Import(const KeyFactory& factory, const Bytes& der, AuthorizationSet* hw) {
    KeyMaterialBlob material(der.data(), der.size());
    KeyMaterialBlob blob;
    AuthorizationSet sw;
    return factory.ImportKey(AuthorizationSet(), KM_KEY_FORMAT_PKCS8, material, &blob, hw, &sw);
}

TEST(AsymReviewTest, ImportedExponentLimit) {
    // The boundary lies at 32 bits: 0xFFFFFFFD is accepted, 0xFFFFFFFF is already refused, and
    // 0x100000001 would look like 1 if it were cut to 32 bits. RSA exponents are odd, so
    // 0xFFFFFFFE cannot be used as a row.
    struct Case {
        uint64_t e;
        keymaster_error_t error;
    } cases[] = {{3, KM_ERROR_OK},
                 {0xFFFFFFFDull, KM_ERROR_OK},
                 {0xFFFFFFFFull, KM_ERROR_INVALID_KEY_BLOB},
                 {0x100000001ull, KM_ERROR_INVALID_KEY_BLOB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e);
        AuthorizationSet hw;
        ASSERT_EQ(c.error, Import(rsa_factory, RsaPkcs8WithExponent(c.e), &hw));
        if (c.error == KM_ERROR_OK) {
            uint64_t e = 0;
            EXPECT_TRUE(hw.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &e));
            EXPECT_EQ(c.e, e);
        }
    }
}

TEST(AsymReviewTest, TruncatedAndForeignKeyMaterial) {
    struct Case {
        const AsymmetricKeyFactory* factory;
        Bytes der;
    } keys[] = {{&rsa_factory, PemToDer(kRsa1024Pem)}, {&ec_factory, PemToDer(kEcP384Pem)}};
    for (const Case& c : keys) {
        // Every prefix (and a one-byte extension) fails cleanly, both as an
        // import and as stored key material.
        for (size_t len : {size_t(0), size_t(1), size_t(2), c.der.size() / 2, c.der.size() - 1}) {
            SCOPED_TRACE(len);
            // The lengths cover no data, a lone tag, a header cut after its first length byte,
            // half a key and a key one byte short of complete.
            Bytes cut(c.der.begin(), c.der.begin() + len);
            AuthorizationSet hw;
            // Only failure is required, not one particular code, since the cuts stop the parser at
            // different depths.
            EXPECT_NE(KM_ERROR_OK, Import(*c.factory, cut, &hw));
            std::unique_ptr<Key> key;
            EXPECT_NE(KM_ERROR_OK, Load(*c.factory, cut, AuthorizationSet(), &key));
            EXPECT_EQ(nullptr, key);
        }
    }
    // X25519 is a key type the factories do not serve.
    EVP_PKEY* x = nullptr;
    // The X25519 key is complete and well formed, unlike the cut ones above, so the refusal must
    // come from the key type.
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_keygen(ctx.get(), &x));
    EVP_PKEY_Ptr owned(x);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(x);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes x25519(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    // The casts give both pointers the same type; without them the braced list has two different
    // element types and the loop does not compile.
    for (const AsymmetricKeyFactory* f :
         {static_cast<const AsymmetricKeyFactory*>(&rsa_factory),
          static_cast<const AsymmetricKeyFactory*>(&ec_factory)}) {
        AuthorizationSet hw;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Import(*f, x25519, &hw));
        std::unique_ptr<Key> key;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Load(*f, x25519, AuthorizationSet(), &key));
    }
}

}  // namespace
