// RSA sign, verify, encrypt and decrypt: every result is checked against
// OpenSSL called directly on the exported public key (or the same private
// key), and the limits and error codes of each padding as a table.
#include <gtest/gtest.h>

#include <map>

#include <openssl/rsa.h>

#include "rsa_evp_boring.h"
#include "rsa_key_factory.h"
#include "rsa_operation.h"
#include "support/asym_fixture.h"

using namespace keymaster;
using namespace asym_test;

namespace {

struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter> CtxPtr;

const keymaster_digest_t kAllDigests[] = {KM_DIGEST_NONE,      KM_DIGEST_MD5,
                                          KM_DIGEST_SHA1,      KM_DIGEST_SHA_2_224,
                                          KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384,
                                          KM_DIGEST_SHA_2_512};

// Authorizations that allow every RSA padding and digest.
AuthorizationSet AllAuthorized() {
    AuthorizationSet set;
    for (keymaster_padding_t p : {KM_PAD_NONE, KM_PAD_RSA_OAEP, KM_PAD_RSA_PSS,
                                  KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_SIGN})
        set.push_back_enum(KM_TAG_PADDING, p);
    for (keymaster_digest_t d : kAllDigests) set.push_back_enum(KM_TAG_DIGEST, d);
    return set;
}

// One loaded key per fixed PEM, with the private key for the OpenSSL side.
struct TestKey {
    std::unique_ptr<Key> key;
    // Parsed straight from the same PEM, bypassing the factory, so OpenSSL results do not depend
    // on how the key was loaded.
    EVP_PKEY_Ptr priv;
    EVP_PKEY_Ptr pub;  // parsed from the TA's export
};

// Returns the cached keys for a PEM, loading them on first use. The map compares the pointer, not
// the text, so callers should pass the shared constants; a copy of the same PEM would be loaded
// again. References into a std::map stay valid when other entries are added, so a test may hold
// one across further calls.
const TestKey& KeyFor(const char* pem) {
    static std::map<const char*, TestKey> cache;
    TestKey& k = cache[pem];
    if (k.key == nullptr) {
        static FakeContext context;
        static RsaKeyFactory factory(&context);
        EXPECT_EQ(KM_ERROR_OK, Load(factory, PemToDer(pem), AllAuthorized(), &k.key));
        k.priv = PemToPkey(pem);
        k.pub = PublicKeyOf(*k.key);
    }
    return k;
}

// Uses a context and a factory of its own, separate from those in KeyFor, so operations run on
// keys that another factory instance loaded. Both are static because the returned reference must
// stay usable after the call.
const OperationFactory& FactoryFor(keymaster_purpose_t purpose) {
    static FakeContext context;
    static RsaKeyFactory factory(&context);
    return *factory.GetOperationFactory(purpose);
}

// A digest of -1 leaves the tag out. KM_DIGEST_NONE is 0 and is pushed as an explicit tag, and the
// two lead to different errors: OAEP without a tag fails with KM_ERROR_UNSUPPORTED_DIGEST, OAEP
// with KM_DIGEST_NONE fails with KM_ERROR_INCOMPATIBLE_DIGEST.
AuthorizationSet Params(keymaster_padding_t padding, int digest = -1) {
    AuthorizationSet set;
    set.push_back_enum(KM_TAG_PADDING, padding);
    if (digest >= 0) set.push_back_enum(KM_TAG_DIGEST, static_cast<uint32_t>(digest));
    return set;
}

OpResult RunRsa(const char* pem, keymaster_purpose_t purpose, const AuthorizationSet& params,
                const std::vector<Bytes>& chunks, const Bytes& signature = Bytes()) {
    return RunOperation(FactoryFor(purpose), *KeyFor(pem).key, params, chunks, signature);
}

const EVP_MD* Md(keymaster_digest_t digest) { return KmDigestToEvpMd(digest); }

// The two PKCS#1 v1.5 modes share the default branch: OpenSSL has one constant for both and picks
// the block type, 1 for signing or 2 for encryption, from the operation.
int OpenSslPadding(keymaster_padding_t padding) {
    switch (padding) {
    case KM_PAD_RSA_PSS: return RSA_PKCS1_PSS_PADDING;
    case KM_PAD_RSA_OAEP: return RSA_PKCS1_OAEP_PADDING;
    case KM_PAD_NONE: return RSA_NO_PADDING;
    default: return RSA_PKCS1_PADDING;
    }
}

bool OpenSslVerify(EVP_PKEY* pub, keymaster_digest_t digest, keymaster_padding_t padding,
                   const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The order of the chain matters. EVP_DigestVerifyInit fills in pctx, which the padding calls
    // then use, and the salt length can be set only once PSS padding is selected. pctx belongs to
    // ctx and is freed with it. RSA_PSS_SALTLEN_AUTO reads the salt length out of the signature,
    // so the check accepts whatever length the signer chose.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, Md(digest), nullptr, pub) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, OpenSslPadding(padding)) == 1 &&
              (padding != KM_PAD_RSA_PSS ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1) &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Signs with OpenSSL, for comparison or as foreign input to the TA. salt_len affects PSS only; the
// default takes the largest salt that fits, for example 128 - 32 - 2 = 94 bytes with SHA-256 and a
// 1024-bit key. A failed step shows as an empty vector.
Bytes OpenSslSign(EVP_PKEY* priv, keymaster_digest_t digest, keymaster_padding_t padding,
                  const Bytes& msg, int salt_len = RSA_PSS_SALTLEN_MAX) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig(EVP_PKEY_get_size(priv));
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit(ctx, &pctx, Md(digest), nullptr, priv) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, OpenSslPadding(padding)) == 1 &&
              (padding != KM_PAD_RSA_PSS || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len) == 1) &&
              EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    sig.resize(ok ? len : 0);
    return sig;
}

// One-shot key-context operation: `init`, the padding (with the OAEP digest
// and SHA-1 MGF1), then `run`.
Bytes OpenSslPkeyOp(EVP_PKEY* pkey, int (*init)(EVP_PKEY_CTX*),
                    int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t),
                    keymaster_padding_t padding, keymaster_digest_t oaep_digest, const Bytes& in) {
    CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes out(EVP_PKEY_get_size(pkey));
    size_t len = out.size();
    // init has to come first, because OpenSSL accepts the RSA controls only on a context that is
    // set up for an operation, and the OAEP controls only once OAEP padding is selected.
    // oaep_digest is ignored for other paddings, which is why callers can pass KM_DIGEST_NONE
    // there.
    bool ok = init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), OpenSslPadding(padding)) == 1 &&
              (padding != KM_PAD_RSA_OAEP ||
               (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(oaep_digest)) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1)) &&
              run(ctx.get(), out.data(), &len, in.data(), in.size()) == 1;
    out.resize(ok ? len : 0);
    return out;
}

// Public-key direction, despite the name: in is a signature and out receives the block that was
// signed. The parameters match the run argument of OpenSslPkeyOp.
int SignRecover(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                size_t inlen) {
    return EVP_PKEY_verify_recover(ctx, out, outlen, in, inlen);
}
// Private-key direction without hashing: the given bytes go into the padded block as they are,
// which is what signing with KM_DIGEST_NONE has to match.
int SignRaw(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
            size_t inlen) {
    return EVP_PKEY_sign(ctx, out, outlen, in, inlen);
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(RsaSignatureTest, DigestedSignaturesVerifyWithOpenSslAndPkcs1MatchesIt) {
    const TestKey& k = KeyFor(kRsa1024Pem);
    // Two chunks of different size, 77 + 300 = 377 bytes, make the TA hash across an update
    // boundary, while OpenSSL gets the joined message in one call.
    Bytes part1 = RandomBytes(77), part2 = RandomBytes(300);
    Bytes msg = Concat(part1, part2);
    for (keymaster_padding_t padding : {KM_PAD_RSA_PKCS1_1_5_SIGN, KM_PAD_RSA_PSS}) {
        for (keymaster_digest_t digest : kAllDigests) {
            if (digest == KM_DIGEST_NONE) continue;
            SCOPED_TRACE(testing::Message() << "padding " << padding << " digest " << digest);
            OpResult r = RunRsa(kRsa1024Pem, KM_PURPOSE_SIGN, Params(padding, digest),
                                {part1, part2});
            ASSERT_EQ(KM_ERROR_OK, r.error) << r.stage;
            EXPECT_EQ(377u, r.consumed);
            EXPECT_EQ(128u, r.output.size());
            EXPECT_TRUE(OpenSslVerify(k.pub.get(), digest, padding, msg, r.output));
            // PKCS#1 v1.5 is deterministic, so the signatures must be equal byte for byte. PSS
            // draws a fresh salt for each signature and can only be verified.
            if (padding == KM_PAD_RSA_PKCS1_1_5_SIGN) {
                EXPECT_EQ(OpenSslSign(k.priv.get(), digest, padding, msg), r.output);
            }
            // The TA verifies its own signature, and not another message's.
            EXPECT_EQ(KM_ERROR_OK, RunRsa(kRsa1024Pem, KM_PURPOSE_VERIFY, Params(padding, digest),
                                          {msg}, r.output)
                                       .error);
            EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                      RunRsa(kRsa1024Pem, KM_PURPOSE_VERIFY, Params(padding, digest), {part2},
                             r.output)
                          .error);
        }
    }
}

TEST(RsaSignatureTest, OpenSslSignaturesVerifyAndPssAcceptsAnySaltLength) {
    const TestKey& k = KeyFor(kRsa1024Pem);
    Bytes msg = RandomBytes(50);
    Bytes pkcs1 = OpenSslSign(k.priv.get(), KM_DIGEST_SHA_2_256, KM_PAD_RSA_PKCS1_1_5_SIGN, msg);
    EXPECT_EQ(KM_ERROR_OK, RunRsa(kRsa1024Pem, KM_PURPOSE_VERIFY,
                                  Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {msg},
                                  pkcs1)
                               .error);
    // The lengths cover no salt, the SHA-1 and SHA-256 digest sizes, and the maximum, 94 bytes
    // here. The TA therefore has to find the length from the signature instead of assuming the
    // digest size.
    for (int salt : {0, 20, 32, RSA_PSS_SALTLEN_MAX}) {
        SCOPED_TRACE(salt);
        Bytes pss = OpenSslSign(k.priv.get(), KM_DIGEST_SHA_2_256, KM_PAD_RSA_PSS, msg, salt);
        // OpenSslSign reports failure as an empty vector; going on would index pss[10] out of
        // bounds.
        ASSERT_FALSE(pss.empty());
        EXPECT_EQ(KM_ERROR_OK, RunRsa(kRsa1024Pem, KM_PURPOSE_VERIFY,
                                      Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256), {msg}, pss)
                                   .error);
        pss[10] ^= 1;
        EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                  RunRsa(kRsa1024Pem, KM_PURPOSE_VERIFY, Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256),
                         {msg}, pss)
                      .error);
    }
}

TEST(RsaSignatureTest, PssSignaturesAreRandomised) {
    Bytes msg = RandomBytes(20);
    AuthorizationSet params = Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA1);
    OpResult a = RunRsa(kRsa512Pem, KM_PURPOSE_SIGN, params, {msg});
    OpResult b = RunRsa(kRsa512Pem, KM_PURPOSE_SIGN, params, {msg});
    ASSERT_EQ(KM_ERROR_OK, a.error);
    ASSERT_EQ(KM_ERROR_OK, b.error);
    EXPECT_NE(a.output, b.output);
    EXPECT_TRUE(OpenSslVerify(KeyFor(kRsa512Pem).pub.get(), KM_DIGEST_SHA1, KM_PAD_RSA_PSS, msg,
                              b.output));
}

TEST(RsaSignatureTest, RawSignatureIsTheLeftPaddedValueAndVerifiesOnlyForIt) {
    const TestKey& k = KeyFor(kRsa2048Pem);
    Bytes msg = RandomBytes(100);
    // Forces the first byte to be non-zero, so the boundary between padding and message is fixed
    // at 256 - 100 = 156 zero bytes.
    msg[0] |= 0x80;
    OpResult r = RunRsa(kRsa2048Pem, KM_PURPOSE_SIGN, Params(KM_PAD_NONE, KM_DIGEST_NONE), {msg});
    ASSERT_EQ(KM_ERROR_OK, r.error) << r.stage;
    ASSERT_EQ(256u, r.output.size());
    // OpenSSL's raw public operation recovers 156 zero bytes, then the message.
    Bytes recovered = OpenSslPkeyOp(k.pub.get(), EVP_PKEY_verify_recover_init, SignRecover,
                                    KM_PAD_NONE, KM_DIGEST_NONE, r.output);
    EXPECT_EQ(Concat(Bytes(156, 0), msg), recovered);

    AuthorizationSet params = Params(KM_PAD_NONE, KM_DIGEST_NONE);
    EXPECT_EQ(KM_ERROR_OK, RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {msg}, r.output).error);
    // The same value with its leading zeros given explicitly also verifies.
    EXPECT_EQ(KM_ERROR_OK,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {Concat(Bytes(6, 0), msg)}, r.output)
                  .error);
    Bytes changed = msg;
    changed[0] ^= 0x01;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {changed}, r.output).error);
    // A non-zero byte where the zeros were: the value differs.
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {Concat(Bytes{1}, msg)}, r.output)
                  .error);
    // Drops the first byte, leaving 255. A raw signature must have the full modulus length, even
    // though the message itself may be shorter.
    Bytes short_sig(r.output.begin() + 1, r.output.end());
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {msg}, short_sig).error);
}

TEST(RsaSignatureTest, Pkcs1WithoutDigestSignsTheBytesThemselves) {
    const TestKey& k = KeyFor(kRsa2048Pem);
    // 245 is the largest input that fits: 256 bytes less the 11 that PKCS#1 v1.5 needs for its
    // markers and at least 8 padding bytes.
    Bytes msg = RandomBytes(245);
    AuthorizationSet params = Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE);
    OpResult r = RunRsa(kRsa2048Pem, KM_PURPOSE_SIGN, params, {msg});
    ASSERT_EQ(KM_ERROR_OK, r.error) << r.stage;
    // Deterministic: equal to OpenSSL's type-1 block over the same bytes.
    EXPECT_EQ(OpenSslPkeyOp(k.priv.get(), EVP_PKEY_sign_init, SignRaw, KM_PAD_RSA_PKCS1_1_5_SIGN,
                            KM_DIGEST_NONE, msg),
              r.output);
    EXPECT_EQ(KM_ERROR_OK, RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {msg}, r.output).error);
    // Here the length is part of what was signed, unlike in raw mode: 244 matching bytes are not
    // enough, and a message extended by zeros is another message.
    Bytes shorter(msg.begin(), msg.end() - 1);
    Bytes prefix(msg.begin(), msg.begin() + 100);
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {shorter}, r.output).error);
    // Signs 100 bytes and then verifies 105, the same 100 followed by zeros in a second update. A
    // comparison that stopped at the recovered 100 bytes, or filled them up with zeros, would
    // accept this.
    OpResult sig_of_prefix = RunRsa(kRsa2048Pem, KM_PURPOSE_SIGN, params, {prefix});
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunRsa(kRsa2048Pem, KM_PURPOSE_VERIFY, params, {prefix, Bytes(5, 0)},
                     sig_of_prefix.output)
                  .error);
}

// One operation with the error it must end in. The stage is checked as well as the code, because
// the same code can come from update or from finish, as KM_ERROR_INVALID_INPUT_LENGTH does.
struct LimitCase {
    const char* name;
    const char* pem;
    keymaster_purpose_t purpose;
    AuthorizationSet params;
    // One entry per update. In the table a chunk of at most k bytes, k being the modulus length,
    // is taken even if the total passes k, and the error comes at finish, as with 200 + 57 = 257.
    // A chunk longer than k is refused in update, where the message counts the held bytes too: 100
    // + 257 = 357.
    std::vector<Bytes> chunks;
    keymaster_error_t error;
    const char* stage;  // where the error shows; nullptr when it succeeds
    // Text that must appear in the captured log; nullptr skips that check.
    const char* log;
};

TEST(RsaLimitsTest, LimitsAndErrorsOfEachPadding) {
    AuthorizationSet two_paddings = Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA1);
    two_paddings.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PSS);
    // Limits follow from the modulus length k. OAEP holds k - 2 * digest - 2 bytes: 256 - 64 - 2 =
    // 190 for SHA-256, while SHA-512 needs 130 bytes before any message and cannot fit in 128.
    // PKCS#1 holds k - 11, which is 245 for 2048 bits. PSS needs the digest and 2 more bytes: 64 +
    // 2 cannot fit in 64, while 32 + 2 leaves up to 30 for the salt.
    LimitCase cases[] = {
        {"OAEP SHA-256, 2048 bits, 190 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256), {RandomBytes(190)}, KM_ERROR_OK, nullptr,
         nullptr},
        {"OAEP SHA-256, 2048 bits, 191 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256), {RandomBytes(191)},
         KM_ERROR_INVALID_INPUT_LENGTH, "finish", nullptr},
        {"OAEP SHA-512, 1024 bits: key too small", kRsa1024Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512), {RandomBytes(1)},
         KM_ERROR_INCOMPATIBLE_PADDING_MODE, "finish",
         "RSA key is too small to use with selected padding/digest"},
        {"OAEP SHA-512, 1024 bits, empty message", kRsa1024Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512), {}, KM_ERROR_INCOMPATIBLE_PADDING_MODE,
         "finish", nullptr},
        {"OAEP SHA-512 decrypt, 1024 bits: no valid block fits", kRsa1024Pem,
         KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512), {Bytes(128, 0x01)},
         KM_ERROR_UNKNOWN_ERROR, "finish", nullptr},
        {"OAEP with KM_DIGEST_NONE", kRsa1024Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_NONE), {}, KM_ERROR_INCOMPATIBLE_DIGEST, "create",
         nullptr},
        {"OAEP without digest", kRsa1024Pem, KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_OAEP), {},
         KM_ERROR_UNSUPPORTED_DIGEST, "create", "0 digests specified in begin params"},
        {"PKCS#1 encrypt, 2048 bits, 245 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT), {RandomBytes(245)}, KM_ERROR_OK, nullptr, nullptr},
        {"PKCS#1 encrypt, 2048 bits, 246 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT), {RandomBytes(246)}, KM_ERROR_INVALID_INPUT_LENGTH,
         "finish", nullptr},
        {"PKCS#1 sign, 2048 bits, 245 bytes", kRsa2048Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {RandomBytes(245)}, KM_ERROR_OK,
         nullptr, nullptr},
        {"PKCS#1 sign, 2048 bits, 246 bytes", kRsa2048Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {RandomBytes(200), RandomBytes(46)},
         KM_ERROR_INVALID_INPUT_LENGTH, "finish",
         "Input too long: cannot sign 246-byte message with PKCS1 padding with 2048-bit key"},
        {"PKCS#1 verify, 2048 bits, 246 bytes", kRsa2048Pem, KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), {RandomBytes(246)},
         KM_ERROR_INVALID_INPUT_LENGTH, "finish",
         "Input too long: cannot verify 246-byte message with PKCS1 padding && 2048-bit key"},
        {"raw sign of a value not below the modulus", kRsa2048Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {Bytes(256, 0xFF)}, KM_ERROR_INVALID_ARGUMENT,
         "finish", nullptr},
        {"raw sign of 257 bytes", kRsa2048Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {RandomBytes(200), RandomBytes(57)},
         KM_ERROR_INVALID_INPUT_LENGTH, "finish", nullptr},
        {"raw verify of 257 bytes", kRsa2048Pem, KM_PURPOSE_VERIFY,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {RandomBytes(200), RandomBytes(57)},
         KM_ERROR_INVALID_INPUT_LENGTH, "finish", nullptr},
        {"raw encrypt of a value not below the modulus", kRsa2048Pem, KM_PURPOSE_ENCRYPT,
         Params(KM_PAD_NONE), {Bytes(256, 0xFF)}, KM_ERROR_INVALID_ARGUMENT, "finish", nullptr},
        {"raw encrypt of 200 + 200 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT, Params(KM_PAD_NONE),
         {RandomBytes(200), RandomBytes(200)}, KM_ERROR_INVALID_INPUT_LENGTH, "finish", nullptr},
        {"one update of 300 bytes", kRsa2048Pem, KM_PURPOSE_ENCRYPT, Params(KM_PAD_NONE),
         {RandomBytes(300)}, KM_ERROR_INVALID_INPUT_LENGTH, "update",
         "Input too long: cannot operate on 300 bytes of data with 256-byte RSA key"},
        {"second update over k counts the held bytes", kRsa2048Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_NONE, KM_DIGEST_NONE), {RandomBytes(100), RandomBytes(257)},
         KM_ERROR_INVALID_INPUT_LENGTH, "update",
         "Input too long: cannot operate on 357 bytes of data with 256-byte RSA key"},
        {"decrypt of more than k bytes", kRsa2048Pem, KM_PURPOSE_DECRYPT, Params(KM_PAD_NONE),
         {RandomBytes(200), RandomBytes(57)}, KM_ERROR_UNKNOWN_ERROR, "finish", nullptr},
        {"raw decrypt of a value not below the modulus", kRsa2048Pem, KM_PURPOSE_DECRYPT,
         Params(KM_PAD_NONE), {Bytes(256, 0xFF)}, KM_ERROR_INVALID_ARGUMENT, "finish", nullptr},
        {"OAEP decrypt of a value not below the modulus", kRsa2048Pem, KM_PURPOSE_DECRYPT,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {Bytes(256, 0xFF)}, KM_ERROR_INVALID_ARGUMENT,
         "finish", nullptr},
        {"PSS SHA-512 on 512 bits", kRsa512Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_512), {}, KM_ERROR_INCOMPATIBLE_DIGEST, "begin",
         "Input too long: 64-byte digest cannot be used with 64-byte RSA key in PSS padding mode"},
        {"PSS SHA-256 on 512 bits", kRsa512Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_RSA_PSS, KM_DIGEST_SHA_2_256), {RandomBytes(10)}, KM_ERROR_OK, nullptr,
         nullptr},
        {"PSS without a digest", kRsa512Pem, KM_PURPOSE_VERIFY,
         Params(KM_PAD_RSA_PSS, KM_DIGEST_NONE), {}, KM_ERROR_INCOMPATIBLE_DIGEST, "begin",
         nullptr},
        {"no padding with a digest", kRsa512Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_NONE, KM_DIGEST_SHA_2_256), {}, KM_ERROR_UNKNOWN_ERROR, "begin", nullptr},
        {"sign without digest tag", kRsa512Pem, KM_PURPOSE_SIGN, Params(KM_PAD_RSA_PKCS1_1_5_SIGN),
         {}, KM_ERROR_UNSUPPORTED_DIGEST, "create", nullptr},
        {"two paddings", kRsa512Pem, KM_PURPOSE_SIGN, AuthorizationSet(two_paddings), {},
         KM_ERROR_UNSUPPORTED_PADDING_MODE, "create", "2 padding modes specified in begin params"},
        {"cipher padding for signing", kRsa512Pem, KM_PURPOSE_SIGN,
         Params(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {}, KM_ERROR_UNSUPPORTED_PADDING_MODE, "create",
         "Padding mode 2 not supported"},
    };
    for (LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A signature of the right length with arbitrary content. It is passed for each purpose;
        // for the verify rows it keeps the signature length from being the reason for the error.
        Bytes signature(EVP_PKEY_get_size(KeyFor(c.pem).priv.get()), 0x01);
        OpResult r = RunRsa(c.pem, c.purpose, c.params, c.chunks, signature);
        EXPECT_EQ(c.error, r.error);
        EXPECT_EQ(c.stage ? c.stage : "", r.stage);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }
}

TEST(RsaLimitsTest, HeldInputIsCountedWithoutBeingKept) {
    // Ten full updates are each accepted; the finish checks see all 2560 bytes.
    std::vector<Bytes> chunks(10, RandomBytes(256));
    LogCapture log;
    OpResult r = RunRsa(kRsa2048Pem, KM_PURPOSE_SIGN,
                        Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE), chunks);
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, r.error);
    EXPECT_EQ("finish", r.stage);
    // 10 * 256 bytes: the updates report full consumption even after the total has passed the
    // modulus length, and the log text shows that finish knew the true total.
    EXPECT_EQ(2560u, r.consumed);
    EXPECT_TRUE(
        log.Has("Input too long: cannot sign 2560-byte message with PKCS1 padding with 2048-bit key"));
    for (keymaster_purpose_t purpose : {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT}) {
        OpResult c = RunRsa(kRsa2048Pem, purpose, Params(KM_PAD_NONE), chunks);
        // The codes differ by purpose: in the limits table an over-long raw encryption ends in
        // KM_ERROR_INVALID_INPUT_LENGTH and an over-long decryption in KM_ERROR_UNKNOWN_ERROR.
        // Here only failure at finish matters.
        EXPECT_NE(KM_ERROR_OK, c.error);
        EXPECT_EQ("finish", c.stage);
    }
}

TEST(RsaCipherTest, CiphertextsInteroperateWithOpenSsl) {
    const TestKey& k = KeyFor(kRsa2048Pem);
    // The lengths include the maxima, 256 - 2 * 20 - 2 = 214 for OAEP with SHA-1, 190 with SHA-256
    // and 245 for PKCS#1, as well as one byte and the empty message.
    struct Case {
        keymaster_padding_t padding;
        keymaster_digest_t digest;
        size_t len;
    } cases[] = {{KM_PAD_RSA_OAEP, KM_DIGEST_SHA1, 214},     {KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_256, 190},
                 {KM_PAD_RSA_OAEP, KM_DIGEST_SHA_2_512, 1},   {KM_PAD_RSA_OAEP, KM_DIGEST_MD5, 0},
                 {KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_NONE, 245},
                 {KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_NONE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "padding " << c.padding << " digest " << c.digest
                                        << " length " << c.len);
        AuthorizationSet params = c.padding == KM_PAD_RSA_OAEP ? Params(c.padding, c.digest)
                                                               : Params(c.padding);
        Bytes msg = RandomBytes(c.len);
        OpResult enc = RunRsa(kRsa2048Pem, KM_PURPOSE_ENCRYPT, params, {msg});
        ASSERT_EQ(KM_ERROR_OK, enc.error) << enc.stage;
        ASSERT_EQ(256u, enc.output.size());
        EXPECT_EQ(msg, OpenSslPkeyOp(k.priv.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
                                     c.padding, c.digest, enc.output));

        Bytes theirs = OpenSslPkeyOp(k.pub.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt,
                                     c.padding, c.digest, msg);
        // Must hold before the split below, which takes iterators 100 bytes into the vector. The
        // two parts, 100 and 156 bytes, make decryption collect its input over two updates.
        ASSERT_EQ(256u, theirs.size());
        OpResult dec = RunRsa(kRsa2048Pem, KM_PURPOSE_DECRYPT, params,
                              {Bytes(theirs.begin(), theirs.begin() + 100),
                               Bytes(theirs.begin() + 100, theirs.end())});
        ASSERT_EQ(KM_ERROR_OK, dec.error) << dec.stage;
        EXPECT_EQ(msg, dec.output);

        // A corrupted block is refused, whatever is wrong with it.
        theirs[128] ^= 0x40;
        // The flipped bit is in the middle of the block, so the leading bytes still keep the value
        // below the modulus and the case does not turn into KM_ERROR_INVALID_ARGUMENT. OAEP and
        // PKCS#1 must report the same code.
        EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR,
                  RunRsa(kRsa2048Pem, KM_PURPOSE_DECRYPT, params, {theirs}).error);
    }
}

TEST(RsaCipherTest, RawCipherWorksOnZeroPaddedKByteValues) {
    const TestKey& k = KeyFor(kRsa1024Pem);
    Bytes msg = RandomBytes(10);
    OpResult enc = RunRsa(kRsa1024Pem, KM_PURPOSE_ENCRYPT, Params(KM_PAD_NONE), {msg});
    ASSERT_EQ(KM_ERROR_OK, enc.error);
    // Without padding the message is a number, so the TA places 128 - 10 = 118 zero bytes on its
    // left; zeros on the right would change the value.
    EXPECT_EQ(Concat(Bytes(118, 0), msg),
              OpenSslPkeyOp(k.priv.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, KM_PAD_NONE,
                            KM_DIGEST_NONE, enc.output));

    OpResult dec = RunRsa(kRsa1024Pem, KM_PURPOSE_DECRYPT, Params(KM_PAD_NONE), {enc.output});
    ASSERT_EQ(KM_ERROR_OK, dec.error);
    // Decryption returns the full 128-byte block. The leading zeros are kept, since nothing in the
    // block tells filling from message.
    EXPECT_EQ(Concat(Bytes(118, 0), msg), dec.output);
}

TEST(RsaCipherTest, PaddingAuthorizationBindsOnlyPrivateKeyOperations) {
    static FakeContext context;
    // KeyFor would return a key that authorizes the five paddings, so this test loads its own copy
    // with OAEP alone.
    RsaKeyFactory factory(&context);
    AuthorizationSet oaep_only;
    oaep_only.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, Load(factory, PemToDer(kRsa512Pem), oaep_only, &key));
    LogCapture log;
    EXPECT_EQ(KM_ERROR_INCOMPATIBLE_PADDING_MODE,
              RunOperation(*factory.GetOperationFactory(KM_PURPOSE_DECRYPT), *key,
                  Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT), {})
                  .error);
    EXPECT_TRUE(log.Has("Padding mode 4 was specified, but not authorized by key"));
    // The same padding on the same key passes for encryption: that needs only the public key,
    // which can be used outside the TA as well, so the key's padding list is not applied.
    EXPECT_EQ(KM_ERROR_OK, RunOperation(*factory.GetOperationFactory(KM_PURPOSE_ENCRYPT), *key,
                               Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT), {RandomBytes(5)})
                               .error);
}

TEST(RsaExponentTest, SixtyFiveBitExponentIsRefusedByPublicOperationsAbove3072Bits) {
    Bytes msg = RandomBytes(32);
    AuthorizationSet sign = Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256);
    // The two keys sit on either side of OpenSSL's limit: above a 3072-bit modulus it refuses
    // public exponents longer than 64 bits, so 65 bits pass at 3072 and fail at 4096.
    for (const char* pem : {kRsa3072E65Pem, kRsa4096E65Pem}) {
        // Compares pointers, which is enough because the loop takes the constants themselves.
        const bool refused = pem == kRsa4096E65Pem;
        SCOPED_TRACE(refused ? "4096" : "3072");
        // Private-key operations work on both.
        OpResult sig = RunRsa(pem, KM_PURPOSE_SIGN, sign, {msg});
        ASSERT_EQ(KM_ERROR_OK, sig.error);
        // Verification and encryption are the operations here that raise to the public exponent.
        // Each reports the refusal in its own way, as a failed verification or as an unknown
        // error.
        EXPECT_EQ(refused ? KM_ERROR_VERIFICATION_FAILED : KM_ERROR_OK,
                  RunRsa(pem, KM_PURPOSE_VERIFY, sign, {msg}, sig.output).error);
        OpResult enc = RunRsa(pem, KM_PURPOSE_ENCRYPT, Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT), {msg});
        EXPECT_EQ(refused ? KM_ERROR_UNKNOWN_ERROR : KM_ERROR_OK, enc.error);
        if (!refused) {
            EXPECT_EQ(msg, RunRsa(pem, KM_PURPOSE_DECRYPT, Params(KM_PAD_RSA_PKCS1_1_5_ENCRYPT),
                                  {enc.output})
                               .output);
        }
    }
}

TEST(RsaPkeyTest, Mgf1ControlNeedsOaepOrPss) {
    EVP_PKEY* pkey = KeyFor(kRsa512Pem).priv.get();
    // OAEP is paired with encryption and PSS with signing because OpenSSL accepts these paddings
    // only for such operations. PKCS#1 padding is valid for both, so there the refusal can only
    // come from the MGF1 call.
    struct Case {
        int (*init)(EVP_PKEY_CTX*);
        int padding;
        int result;
    } cases[] = {{EVP_PKEY_encrypt_init, RSA_PKCS1_OAEP_PADDING, 1},
                 {EVP_PKEY_sign_init, RSA_PKCS1_PSS_PADDING, 1},
                 {EVP_PKEY_encrypt_init, RSA_PKCS1_PADDING, 0},
                 {EVP_PKEY_sign_init, RSA_PKCS1_PADDING, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
        ASSERT_EQ(1, c.init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding));
        LogCapture log;
        // An older entry in the error queue could otherwise pass for the one checked below.
        ERR_clear_error();
        EXPECT_EQ(c.result, rsa_pkey_set_mgf1_md(ctx.get(), EVP_PKEY_CTRL_RSA_MGF1_MD, EVP_sha1()));
        if (c.result == 0) {
            unsigned long e = ERR_peek_last_error();
            EXPECT_EQ(ERR_LIB_RSA, ERR_GET_LIB(e));
            EXPECT_EQ(RSA_R_INVALID_MGF1_MD, ERR_GET_REASON(e));
            EXPECT_TRUE(log.Has("Invalid Pad Mode 1"));
        } else {
            const EVP_MD* md = nullptr;
            EXPECT_EQ(1, EVP_PKEY_CTX_get_rsa_mgf1_md(ctx.get(), &md));
            EXPECT_EQ(NID_sha1, EVP_MD_get_type(md));
        }
        // EVP_PKEY_CTRL_RSA_PADDING as the control type is refused whatever the padding, including
        // the rows where setting the MGF1 digest has just succeeded.
        EXPECT_EQ(0, rsa_pkey_set_mgf1_md(ctx.get(), EVP_PKEY_CTRL_RSA_PADDING, EVP_sha1()));
        EXPECT_TRUE(log.Has("Invalid type"));
    }
}

TEST(RsaPkeyTest, CipherCallsQuerySizeAndCheckTheBuffer) {
    CtxPtr ctx(EVP_PKEY_CTX_new(KeyFor(kRsa512Pem).priv.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
    size_t len = 0;
    // A null output buffer asks for the size: the call succeeds, encrypts nothing and sets len to
    // the modulus length, 512 / 8 = 64.
    EXPECT_EQ(1, rsa_pkey_encrypt(ctx.get(), nullptr, &len, nullptr, 0));
    EXPECT_EQ(64u, len);
    // One byte less than the modulus, so encryption hits the buffer check and nothing else; the
    // 5-byte input itself would fit.
    Bytes out(63);
    len = out.size();
    Bytes in(5, 1);
    ERR_clear_error();
    EXPECT_EQ(0, rsa_pkey_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()));
    EXPECT_EQ(ERR_LIB_EVP, ERR_GET_LIB(ERR_peek_last_error()));
    EXPECT_EQ(EVP_R_BUFFER_TOO_SMALL, ERR_GET_REASON(ERR_peek_last_error()));

    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
    len = 0;
    EXPECT_EQ(1, rsa_pkey_decrypt(ctx.get(), nullptr, &len, nullptr, 0));
    EXPECT_EQ(64u, len);
    len = out.size();
    EXPECT_EQ(0, rsa_pkey_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()));
    ERR_clear_error();
}

TEST(RsaPkeyTest, OaepKeyTooSmallIsReportedBeforeMessageLength) {
    // 512-bit key, SHA-256: 64 < 2 * 32 + 2.
    CtxPtr ctx(EVP_PKEY_CTX_new(KeyFor(kRsa512Pem).priv.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()));
    // The input of 100 bytes is too long for this key as well, so the error shows which check runs
    // first. The output has the full 64 bytes, which rules out the buffer check.
    Bytes out(64), in(100, 1);
    size_t len = out.size();
    ERR_clear_error();
    EXPECT_EQ(0, rsa_pkey_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()));
    EXPECT_EQ(ERR_LIB_RSA, ERR_GET_LIB(ERR_peek_last_error()));
    EXPECT_EQ(RSA_R_KEY_SIZE_TOO_SMALL, ERR_GET_REASON(ERR_peek_last_error()));
    ERR_clear_error();
}

TEST(RsaOperationTest, AbortSucceedsInEveryState) {
    std::unique_ptr<Operation> op;
    ASSERT_EQ(KM_ERROR_OK,
              FactoryFor(KM_PURPOSE_SIGN)
                  .CreateOperation(*KeyFor(kRsa512Pem).key,
                                   Params(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA1), &op));
    ASSERT_NE(nullptr, op);
    // First state: created but not begun. The abort does not end the object's use, as Begin is
    // expected to succeed after it.
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
    AuthorizationSet out;
    // Begin gets an empty set: padding and digest were already given in the parameters of
    // CreateOperation.
    ASSERT_EQ(KM_ERROR_OK, op->Begin(AuthorizationSet(), &out));
    // Second state: begun, with no data supplied yet.
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
}

}  // namespace
