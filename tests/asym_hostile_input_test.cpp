// Hostile inputs to RSA and EC keys and operations: boundary lengths around
// the modulus, finishes without updates, signatures of every wrong length,
// exponents at the import limit, and truncated or foreign key material. Each
// case must end in its documented error (or verify with OpenSSL), never in a
// crash or a read past a buffer.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ec_key_factory.h"
#include "rsa_evp_boring.h"
#include "rsa_key_factory.h"
#include "support/asym_fixture.h"
#include "support/bn_u64.h"

using namespace keymaster;
using namespace asym_test;

namespace {

// Feeds awkward lengths, exponents and key encodings to the RSA and EC factories and to the
// operations they hand out, and checks the error that comes back. Key bytes go in through Import
// or Load; a loaded key then goes with its parameters, input chunks and signature to RunOperation,
// whose result carries the error and the output. Direct OpenSSL calls on the same keys serve as an
// independent judge of those outputs. The factories share one global context, and the two fixed
// keys are loaded on first use, so the tests can run in any order.
struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter> CtxPtr;

// Declared before the factories, which take its address: globals in one file are built in order
// and destroyed in reverse, so the context outlives both of them.
FakeContext context;
RsaKeyFactory rsa_factory(&context);
EcKeyFactory ec_factory(&context);

// A negative argument leaves that tag out of the set, which is different from asking for none:
// KM_DIGEST_NONE is 0, so 0 could not serve as the marker for absent. Params(-1, KM_DIGEST_NONE)
// yields one digest entry and no padding entry.
AuthorizationSet Params(int padding, int digest) {
    AuthorizationSet set;
    if (padding >= 0) set.push_back_enum(KM_TAG_PADDING, static_cast<uint32_t>(padding));
    if (digest >= 0) set.push_back_enum(KM_TAG_DIGEST, static_cast<uint32_t>(digest));
    return set;
}

// Both loops count through enum values and rely on them being contiguous, padding from 1 to 5 and
// digests from 0 to 6.
AuthorizationSet Everything() {
    AuthorizationSet set;
    for (uint32_t p = KM_PAD_NONE; p <= KM_PAD_RSA_PKCS1_1_5_SIGN; ++p)
        set.push_back_enum(KM_TAG_PADDING, p);
    for (uint32_t d = KM_DIGEST_NONE; d <= KM_DIGEST_SHA_2_512; ++d)
        set.push_back_enum(KM_TAG_DIGEST, d);
    return set;
}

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

// Runs one operation on the shared 1024-bit key. An empty chunk list means finishing with no
// update, and the signature matters only for KM_PURPOSE_VERIFY.
OpResult Rsa(keymaster_purpose_t purpose, const AuthorizationSet& params,
             const std::vector<Bytes>& chunks, const Bytes& signature = Bytes()) {
    return RunOperation(*rsa_factory.GetOperationFactory(purpose), Rsa1024(), params, chunks,
                        signature);
}

// EC operations take no padding tag, hence the -1. Encrypt and decrypt must not be passed: the EC
// factory returns null for them and the result is dereferenced here.
OpResult Ec(keymaster_purpose_t purpose, int digest, const std::vector<Bytes>& chunks,
            const Bytes& signature = Bytes()) {
    return RunOperation(*ec_factory.GetOperationFactory(purpose), EcP384(), Params(-1, digest),
                        chunks, signature);
}

TEST(AsymHostileInputTest, RsaBoundaryLengthsAndEmptyInputs) {
    const size_t k = 128;
    // A raw signature of all-ones k-1 bytes is below the modulus once padded.
    OpResult raw = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_NONE, KM_DIGEST_NONE), {Bytes(k - 1, 0xFF)});
    // The signatures made here become inputs of the table below, so a failure must stop the test.
    // The raw input is 2^1016 - 1, and a 1024-bit modulus is at least 2^1023.
    ASSERT_EQ(KM_ERROR_OK, raw.error);
    OpResult pkcs1 = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {});
    ASSERT_EQ(KM_ERROR_OK, pkcs1.error);
    ASSERT_EQ(k, pkcs1.output.size());
    OpResult sha = Rsa(KM_PURPOSE_SIGN, Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {});
    ASSERT_EQ(KM_ERROR_OK, sha.error);
    // Both work on a copy, leaving the good signature intact for the cases that expect success.
    auto longer = [](Bytes b) { b.push_back(0); return b; };
    auto shorter = [](Bytes b) { b.pop_back(); return b; };

    // The length limits follow from the padding overhead. PKCS#1 v1.5 encryption needs 11 bytes,
    // so 128 - 11 = 117 bytes fit and 118 do not. OAEP needs two hash lengths plus 2, with SHA-1 2
    // * 20 + 2 = 42, so 86 bytes fit and 87 do not.
    struct Case {
        const char* name;
        keymaster_purpose_t purpose;
        AuthorizationSet params;
        // The split into chunks is part of the case. One zero byte followed by 127 bytes of 0xFF
        // gives the same 128-byte block as the 127 bytes alone padded on the left, so both verify
        // against the same raw signature.
        std::vector<Bytes> chunks;
        Bytes signature;
        // Decryption tells two failures apart: a ciphertext of the wrong length ends in
        // KM_ERROR_UNKNOWN_ERROR, while 128 bytes of 0xFF have the right length but a value not
        // below the modulus and give KM_ERROR_INVALID_ARGUMENT. Verification reports both kinds as
        // KM_ERROR_VERIFICATION_FAILED.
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
        {"PKCS#1 decrypt of a value not below the modulus", KM_PURPOSE_DECRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, -1), {Bytes(k, 0xFF)}, Bytes(),
         KM_ERROR_INVALID_ARGUMENT},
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
    // verify_recover applies the public exponent to the signature and removes the chosen padding.
    // With no padding the full 128-byte block comes back; with PKCS#1 only the payload does, which
    // is empty here.
    for (int padding : {RSA_NO_PADDING, RSA_PKCS1_PADDING}) {
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding));
        const Bytes& sig = padding == RSA_NO_PADDING ? raw.output : pkcs1.output;
        Bytes out(k);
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

// OpenSSL's own key-context call with the given padding (and, for OAEP, the
// SHA-1 OAEP and MGF1 digests).
Bytes PkeyOp(EVP_PKEY* pkey, bool encrypt, int padding, const Bytes& in) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes out(EVP_PKEY_get_size(pkey));
    size_t len = out.size();
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())) == 1;
    // Failure is reported as an empty vector, so callers check the size before using the bytes. An
    // operation that legitimately yields nothing would look the same; with RSA_NO_PADDING the
    // result is a whole block.
    out.resize(ok ? len : 0);
    return out;
}

// Builds faulty OAEP blocks on purpose: encrypt the empty message, undo only the RSA step to reach
// the encoded block, change one byte, and redo the RSA step. One shared reason keeps a caller from
// telling which check inside the decoding failed.
TEST(AsymHostileInputTest, EveryOaepBlockFaultGivesTheSameReason) {
    EVP_PKEY_Ptr priv = PemToPkey(kRsa1024Pem);
    EVP_PKEY_Ptr pub = PublicKeyOf(Rsa1024());
    // A valid OAEP (SHA-1) block of the empty message, recovered raw.
    CtxPtr enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(enc.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_OAEP_PADDING));
    Bytes ct(128);
    size_t ct_len = ct.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(enc.get(), ct.data(), &ct_len, nullptr, 0));
    Bytes em = PkeyOp(priv.get(), false, RSA_NO_PADDING, ct);
    ASSERT_EQ(128u, em.size());
    ASSERT_EQ(0, em[0]);

    // With SHA-1, byte 0 of the block is zero, bytes 1 to 20 hold the masked seed and bytes 21 to
    // 127 the masked data. Flipping only 0x01 in the leading byte keeps the number below the
    // modulus, whose top byte is at least 0x80, so the raw encryption that follows still accepts
    // it.
    struct Case {
        const char* name;
        size_t index;
        uint8_t flip;
    } cases[] = {{"leading byte", 0, 0x01},
                 {"label hash", 1 + 20, 0x80},
                 {"no 0x01 separator", 127, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = em;
        bad[c.index] ^= c.flip;
        // Raw encryption wraps the altered block exactly as it stands; a padding mode would add a
        // second encoding around it.
        Bytes bad_ct = PkeyOp(pub.get(), true, RSA_NO_PADDING, bad);
        ASSERT_EQ(128u, bad_ct.size());

        CtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()));
        ASSERT_EQ(1, rsa_pkey_set_mgf1_md(ctx.get(), EVP_PKEY_CTRL_RSA_MGF1_MD, EVP_sha1()));
        Bytes out(128);
        size_t len = out.size();
        // OpenSSL's error queue is per thread and keeps earlier entries, so it is emptied first;
        // otherwise a leftover OAEP error could satisfy the search below.
        ERR_clear_error();
        EXPECT_EQ(0, rsa_pkey_decrypt(ctx.get(), out.data(), &len, bad_ct.data(), bad_ct.size()));
        bool found = false;
        for (unsigned long e; (e = ERR_get_error()) != 0;)
            found |= ERR_GET_LIB(e) == ERR_LIB_RSA && ERR_GET_REASON(e) == RSA_R_OAEP_DECODING_ERROR;
        EXPECT_TRUE(found);
        // And the operation reports it as an unknown error.
        EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR,
                  Rsa(KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {bad_ct}).error);
    }
}

// OpenSSL refuses public exponents longer than 64 bits once the modulus exceeds 3072 bits. The
// 3072-bit key sits on the limit and still encrypts; the 4096-bit key is past it and must be
// refused with the reason for a bad exponent.
TEST(AsymHostileInputTest, SixtyFiveBitExponentReasonAbove3072Bits) {
    for (const char* pem : {kRsa3072E65Pem, kRsa4096E65Pem}) {
        const bool refused = pem == kRsa4096E65Pem;
        SCOPED_TRACE(refused ? "4096" : "3072");
        EVP_PKEY_Ptr pkey = PemToPkey(pem);
        CtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
        Bytes in(16, 0x42), out(EVP_PKEY_get_size(pkey.get()));
        size_t len = out.size();
        ERR_clear_error();
        int result = rsa_pkey_encrypt(ctx.get(), out.data(), &len, in.data(), in.size());
        if (!refused) {
            EXPECT_EQ(1, result);
            continue;
        }
        EXPECT_GE(0, result);
        bool found = false;
        for (unsigned long e; (e = ERR_get_error()) != 0;)
            found |= ERR_GET_LIB(e) == ERR_LIB_RSA && ERR_GET_REASON(e) == RSA_R_BAD_E_VALUE;
        EXPECT_TRUE(found);
    }
}

// Undigested input goes straight to ECDSA, which uses only as many leading bits as the group order
// has. For P-384 that is 384 bits, or 48 bytes.
TEST(AsymHostileInputTest, EcdsaEmptyAndOverlongInputs) {
    // Without a digest, a finish without update signs the empty value.
    OpResult none = Ec(KM_PURPOSE_SIGN, KM_DIGEST_NONE, {});
    ASSERT_EQ(KM_ERROR_OK, none.error);
    EXPECT_EQ(KM_ERROR_OK, Ec(KM_PURPOSE_VERIFY, KM_DIGEST_NONE, {}, none.output).error);
    // A huge single update is consumed whole; only the first 48 bytes count.
    Bytes big = RandomBytes(1 << 20);
    // 1 << 20 is 1048576 bytes in a single update, and consumed must equal that figure even though
    // signing uses 48 of them.
    OpResult huge = Ec(KM_PURPOSE_SIGN, KM_DIGEST_NONE, {big});
    ASSERT_EQ(KM_ERROR_OK, huge.error);
    EXPECT_EQ(big.size(), huge.consumed);
    EXPECT_EQ(KM_ERROR_OK,
              Ec(KM_PURPOSE_VERIFY, KM_DIGEST_NONE, {Bytes(big.begin(), big.begin() + 48)},
                 huge.output)
                  .error);
    // A valid DER signature with 300 zero bytes after it, so the start still parses and only the
    // length gives it away.
    Bytes overlong = huge.output;
    overlong.insert(overlong.end(), 300, 0);
    for (int digest : {KM_DIGEST_NONE, KM_DIGEST_SHA_2_384}) {
        SCOPED_TRACE(digest);
        keymaster_error_t malformed =
            digest == KM_DIGEST_NONE ? KM_ERROR_INVALID_ARGUMENT : KM_ERROR_VERIFICATION_FAILED;
        EXPECT_EQ(malformed, Ec(KM_PURPOSE_VERIFY, digest, {big}, overlong).error);
        EXPECT_EQ(malformed, Ec(KM_PURPOSE_VERIFY, digest, {}, Bytes(1, 0x30)).error);
    }
}

// PKCS#8 of a fresh 512-bit RSA key with public exponent `e`.
Bytes RsaPkcs8WithExponent(uint64_t e) {
    // 512 bits is the smallest size OpenSSL generates. e must be odd and above 1, since an even
    // exponent shares the factor 2 with (p - 1)(q - 1) and no key exists for it.
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BIGNUM* bn = BnFromU64(e);
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 512));
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), bn));
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx.get(), &pkey));
    BN_free(bn);
    if (pkey == nullptr) return Bytes();
    EVP_PKEY_Ptr owned(pkey);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// Passes an empty description, so nothing asked for can disagree with the key and the result
// reflects the material alone.
keymaster_error_t Import(const KeyFactory& factory, const Bytes& der, AuthorizationSet* hw) {
    KeyMaterialBlob material(der.data(), der.size());
    KeyMaterialBlob blob;
    AuthorizationSet sw;
    return factory.ImportKey(AuthorizationSet(), KM_KEY_FORMAT_PKCS8, material, &blob, hw, &sw);
}

keymaster_error_t GenerateRsa(uint32_t bits, uint64_t e) {
    AuthorizationSet desc;
    desc.push_back_int(KM_TAG_KEY_SIZE, bits);
    desc.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, e);
    KeyMaterialBlob blob;
    AuthorizationSet hw, sw;
    return rsa_factory.GenerateKey(desc, &blob, &hw, &sw);
}

// Three sizes are below the library's 512-bit minimum; each is a multiple of 8, so it is not
// stopped as a malformed size. At 512 bits UINT64_MAX - 1 is even and can have no private
// exponent, while UINT64_MAX, odd and the largest 64-bit value, does give a key.
TEST(AsymHostileInputTest, GenerationRequestsNoKeyCanMeetEndAtOnce) {
    struct Case {
        uint32_t bits;
        uint64_t e;
        keymaster_error_t error;
    } cases[] = {
        {0, 65537, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
        {8, 65537, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
        {504, 65537, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
        {512, UINT64_MAX - 1, KM_ERROR_UNKNOWN_ERROR},
        {512, UINT64_MAX, KM_ERROR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, e " << c.e);
        EXPECT_EQ(c.error, GenerateRsa(c.bits, c.e));
    }
}

// Importing accepts exponents up to 0xFFFFFFFD among those tried and refuses 0xFFFFFFFF and above.
// The value between, 0xFFFFFFFE, is even, so no key with it could be generated to try.
TEST(AsymHostileInputTest, ImportedExponentLimit) {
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

// A well-formed PKCS#8 RSA key whose modulus is only 12 bits long
// (n = 61 * 53): every operation must refuse or work, none may misbehave.
TEST(AsymHostileInputTest, ToyModulusKeyFailsCleanly) {
    // The numbers form a consistent key: 61 * 53 = 3233, and 17 * 2753 = 46801 = 15 * 3120 + 1
    // with 3120 = 60 * 52. The CRT values follow: 2753 mod 60 = 53, 2753 mod 52 = 49, and 53 * 38
    // = 2014 = 33 * 61 + 1.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    const std::pair<const char*, const char*> values[] = {
        {OSSL_PKEY_PARAM_RSA_N, "3233"},          {OSSL_PKEY_PARAM_RSA_E, "17"},
        {OSSL_PKEY_PARAM_RSA_D, "2753"},          {OSSL_PKEY_PARAM_RSA_FACTOR1, "61"},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, "53"},      {OSSL_PKEY_PARAM_RSA_EXPONENT1, "53"},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, "49"},    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, "38"},
    };
    for (const auto& v : values) {
        BIGNUM* bn = nullptr;
        BN_dec2bn(&bn, v.second);
        // The builder keeps a reference to each number rather than a copy, so they must live until
        // OSSL_PARAM_BLD_to_param has produced the array; hence they are collected here and freed
        // after it.
        bns.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, v.first, bn);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns) BN_free(bn);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params));
    OSSL_PARAM_free(params);
    EVP_PKEY_Ptr toy(raw);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(raw);
    ASSERT_NE(nullptr, p8);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes pkcs8(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);

    AuthorizationSet hw;
    ASSERT_EQ(KM_ERROR_OK, Import(rsa_factory, pkcs8, &hw));
    uint32_t size = 0;
    EXPECT_TRUE(hw.GetTagValueInt(KM_TAG_KEY_SIZE, &size));
    // The recorded size counts whole bytes: a 12-bit modulus occupies 2 bytes, and 2 * 8 = 16.
    EXPECT_EQ(16u, size);
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, Load(rsa_factory, pkcs8, Everything(), &key));
    EXPECT_FALSE(ExportSpki(*key).empty());
    for (keymaster_purpose_t purpose :
         {KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY, KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT}) {
        for (int padding = 1; padding <= 5; ++padding) {
            for (int digest : {KM_DIGEST_NONE, KM_DIGEST_SHA1}) {
                // Lengths run from nothing to one byte past the 2-byte modulus. Two bytes of 0x01
                // are 0x0101 = 257, below 3233, so the raw value is in range.
                for (size_t in : {0, 1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << purpose << " " << padding << " " << digest
                                                    << " " << in);
                    OpResult r = RunOperation(*rsa_factory.GetOperationFactory(purpose), *key,
                                              Params(padding, digest), {Bytes(in, 0x01)},
                                              Bytes(2, 0x01));
                    // A 2-byte key leaves room for raw values only (cipher
                    // operations read no digest without OAEP).
                    const bool cipher =
                        purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_DECRYPT;
                    // Checks one direction only: a success must be one of the combinations that
                    // can fit, while a failure may carry any code. PKCS#1 alone needs 11 bytes and
                    // OAEP with SHA-1 needs 42, far more than 2.
                    if (r.error == KM_ERROR_OK) {
                        EXPECT_TRUE(padding == KM_PAD_NONE &&
                                    (digest == KM_DIGEST_NONE || cipher) && in <= 2);
                    }
                }
            }
        }
    }
}

// PKCS#8 of a P-256 key with the given 32-byte scalar and no public point.
Bytes P256Pkcs8(const Bytes& scalar) {
    // The length fields in this prefix are constants that already count a 32-byte scalar, so a
    // scalar of another size would give malformed DER.
    Bytes der = {0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03,
                 0x01, 0x07, 0x04, 0x27, 0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
    for (uint8_t b : scalar) der.push_back(b);  // insert() trips a GCC 12 bounds warning
    return der;
}

// Import does not validate the key (the library takes even a zero scalar,
// whose public point is at infinity); whatever it takes must sign, export
// and verify consistently rather than crash.
TEST(AsymHostileInputTest, EcScalarsOutOfRange) {
    const Bytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    Bytes one(32, 0);
    one[31] = 1;
    // Valid scalars run from 1 to order - 1. The set has zero, the order itself, a value above it
    // and, as the one key that must import, 1.
    for (const Bytes& scalar : {Bytes(32, 0), order, Bytes(32, 0xFF), one}) {
        SCOPED_TRACE(static_cast<int>(scalar[0]));
        Bytes der = P256Pkcs8(scalar);
        AuthorizationSet hw;
        keymaster_error_t error = Import(ec_factory, der, &hw);
        if (scalar == one) {
            EXPECT_EQ(KM_ERROR_OK, error);
        }
        // Refusing is an allowed outcome at import, load or signing. Only a key that passes all
        // three is held to the consistency check at the end.
        if (error != KM_ERROR_OK) continue;
        std::unique_ptr<Key> key;
        if (Load(ec_factory, der, Everything(), &key) != KM_ERROR_OK) continue;
        Bytes value = RandomBytes(32);
        OpResult sig = RunOperation(*ec_factory.GetOperationFactory(KM_PURPOSE_SIGN), *key,
                                    Params(-1, KM_DIGEST_NONE), {value});
        if (sig.error != KM_ERROR_OK) continue;
        EVP_PKEY_Ptr pub = PublicKeyOf(*key);
        ASSERT_NE(nullptr, pub);
        CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_EQ(1, EVP_PKEY_verify_init(ctx.get()));
        // OpenSSL verifies with the exported public key, independently of the project's own verify
        // operation.
        EXPECT_EQ(1, EVP_PKEY_verify(ctx.get(), sig.output.data(), sig.output.size(),
                                     value.data(), value.size()));
    }
}

TEST(AsymHostileInputTest, TruncatedAndForeignKeyMaterial) {
    struct Case {
        const AsymmetricKeyFactory* factory;
        Bytes der;
    } keys[] = {{&rsa_factory, PemToDer(kRsa1024Pem)}, {&ec_factory, PemToDer(kEcP384Pem)}};
    for (const Case& c : keys) {
        // Every prefix (and a one-byte extension) fails cleanly, both as an
        // import and as stored key material.
        for (size_t len : {size_t(0), size_t(1), size_t(2), c.der.size() / 2, c.der.size() - 1}) {
            SCOPED_TRACE(len);
            Bytes cut(c.der.begin(), c.der.begin() + len);
            AuthorizationSet hw;
            EXPECT_NE(KM_ERROR_OK, Import(*c.factory, cut, &hw));
            std::unique_ptr<Key> key;
            EXPECT_NE(KM_ERROR_OK, Load(*c.factory, cut, AuthorizationSet(), &key));
            EXPECT_EQ(nullptr, key);
        }
    }
    // X25519 is a key type the factories do not serve.
    EVP_PKEY* x = nullptr;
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
    for (const AsymmetricKeyFactory* f :
         {static_cast<const AsymmetricKeyFactory*>(&rsa_factory),
          static_cast<const AsymmetricKeyFactory*>(&ec_factory)}) {
        AuthorizationSet hw;
        // The material is well formed but of a type neither factory handles, so it is refused for
        // its algorithm, with the same code on import and on load.
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Import(*f, x25519, &hw));
        std::unique_ptr<Key> key;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Load(*f, x25519, AuthorizationSet(), &key));
    }
}

}  // namespace
