// ECDSA sign and verify, checked against OpenSSL on the exported public key
// and with OpenSSL-made signatures.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include "ec_key_factory.h"
#include "ecdsa_operation.h"
#include "support/asym_fixture.h"

using namespace keymaster;
using namespace asym_test;

namespace {

// Declared before the factory, which keeps to its address: objects in one file are constructed in
// order of declaration and destroyed in reverse, so the context exists for the factory's whole
// life.
FakeContext context;
EcKeyFactory factory(&context);

// Leaves out MD5, which CreateAndFinishErrors uses as the unsupported digest. A key that lists too
// few digests would fail to sign with KM_ERROR_INCOMPATIBLE_DIGEST.
AuthorizationSet AllDigests() {
    AuthorizationSet set;
    for (keymaster_digest_t d : {KM_DIGEST_NONE, KM_DIGEST_SHA1, KM_DIGEST_SHA_2_224,
                                 KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512})
        set.push_back_enum(KM_TAG_DIGEST, d);
    return set;
}

// Pairs the TA's key with the public half exported from it, so OpenSSL can judge a signature
// without relying on the TA's own verify.
struct TestKey {
    std::unique_ptr<Key> key;
    EVP_PKEY_Ptr pub;
};

// Generated once per curve size, then loaded as a key blob hands it over.
const TestKey& KeyOfSize(uint32_t bits) {
    // A std::map never moves its elements, so a reference returned for 256 bits stays valid when
    // 521 is added later.
    static std::map<uint32_t, TestKey> cache;
    TestKey& k = cache[bits];
    if (k.key == nullptr) {
        AuthorizationSet desc = AllDigests();
        desc.push_back_int(KM_TAG_KEY_SIZE, bits);
        KeyMaterialBlob blob;
        AuthorizationSet hw, sw;
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
        // compile in a function that returns one.
        EXPECT_EQ(KM_ERROR_OK, factory.GenerateKey(desc, &blob, &hw, &sw));
        EXPECT_EQ(KM_ERROR_OK, Load(factory, Bytes(blob.data(), blob.data() + blob.size()), hw,
                                    &k.key));
        k.pub = PublicKeyOf(*k.key);
    }
    return k;
}

AuthorizationSet Digest(uint32_t digest) {
    AuthorizationSet set;
    set.push_back_enum(KM_TAG_DIGEST, digest);
    return set;
}

// Signing callers leave the signature at its empty default. The key comes from the cache, so a
// verify at the same size checks against the key that signed.
OpResult RunEc(uint32_t bits, keymaster_purpose_t purpose, const AuthorizationSet& params,
               const std::vector<Bytes>& chunks, const Bytes& signature = Bytes()) {
    return RunOperation(*factory.GetOperationFactory(purpose), *KeyOfSize(bits).key, params,
                        chunks, signature);
}

// OpenSSL's ECDSA check of `sig` over `value` used directly as the hash.
int OpenSslVerifyValue(EVP_PKEY* pub, const Bytes& value, const Bytes& sig) {
    // With no digest set on the context, OpenSSL takes the value as the finished hash. The result
    // is 1 for a match and 0 or negative otherwise; -100 marks a failed init.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    int result = EVP_PKEY_verify_init(ctx) == 1
                     ? EVP_PKEY_verify(ctx, sig.data(), sig.size(), value.data(), value.size())
                     : -100;
    EVP_PKEY_CTX_free(ctx);
    return result;
}

// Hashes the whole message in one call, so the result does not depend on how the TA's input was
// split into updates.
bool OpenSslVerifyDigested(EVP_PKEY* pub, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Requires n <= b.size(); there is no check, and a larger n would read past the end.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

TEST(EcdsaTest, DigestedSignaturesVerifyWithOpenSsl) {
    Bytes msg = RandomBytes(150);
    // The digests are as long as the curve's order (SHA-256 on 256 bits), longer (SHA-512 on 256,
    // where ECDSA uses the leftmost 32 of 64 bytes) and shorter (SHA-1's 20 bytes on 224).
    struct Case {
        uint32_t bits;
        keymaster_digest_t digest;
    } cases[] = {{256, KM_DIGEST_SHA_2_256}, {256, KM_DIGEST_SHA_2_512}, {224, KM_DIGEST_SHA1},
                 {384, KM_DIGEST_SHA_2_384}, {521, KM_DIGEST_SHA_2_224}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, digest " << c.digest);
        // Signed in updates of 50 and 100 bytes but verified below in one of 150, so the split
        // must not affect the hash.
        OpResult r = RunEc(c.bits, KM_PURPOSE_SIGN, Digest(c.digest),
                           {Prefix(msg, 50), Bytes(msg.begin() + 50, msg.end())});
        ASSERT_EQ(KM_ERROR_OK, r.error) << r.stage;
        EXPECT_EQ(150u, r.consumed);
        if (c.bits == 256) {
            // The DER bound for 256 bits: r and s take up to 33 bytes each (32 plus a zero that
            // keeps them positive) and 2 of header, so 2 * 35 + 2 = 72.
            EXPECT_LE(r.output.size(), 72u);
        }
        EXPECT_TRUE(OpenSslVerifyDigested(KeyOfSize(c.bits).pub.get(),
                                          KmDigestToEvpMd(c.digest), msg, r.output));
        EXPECT_EQ(KM_ERROR_OK,
                  RunEc(c.bits, KM_PURPOSE_VERIFY, Digest(c.digest), {msg}, r.output).error);
    }
}

TEST(EcdsaTest, WithoutDigestOnlyTheFirstOrderLengthBytesAreSigned) {
    Bytes data = RandomBytes(200);
    // n is the order's length rounded up to whole bytes, (521 + 7) / 8 = 66. The cut falls inside
    // the first update, 22 bytes into the second, nowhere (5 bytes of input), 36 bytes into the
    // second, and exactly at the end of an update that an empty one and 3 more bytes follow.
    struct Case {
        uint32_t bits;
        size_t n;
        std::vector<Bytes> chunks;
    } cases[] = {
        {256, 32, {Prefix(data, 100)}},
        {256, 32, {Prefix(data, 10), Bytes(data.begin() + 10, data.begin() + 110)}},
        {256, 32, {Prefix(data, 5)}},
        {521, 66, {Prefix(data, 30), Bytes(data.begin() + 30, data.end())}},
        {224, 28, {Prefix(data, 28), Bytes(), Prefix(data, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.chunks.size() << " updates");
        Bytes all;
        for (const Bytes& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
        OpResult r = RunEc(c.bits, KM_PURPOSE_SIGN, Digest(KM_DIGEST_NONE), c.chunks);
        ASSERT_EQ(KM_ERROR_OK, r.error) << r.stage;
        // Bytes past the cut still count as consumed: the 521-bit case takes 30 + 170 = 200
        // although 66 are signed.
        EXPECT_EQ(all.size(), r.consumed);
        Bytes signed_value = Prefix(all, std::min(c.n, all.size()));
        EXPECT_EQ(1, OpenSslVerifyValue(KeyOfSize(c.bits).pub.get(), signed_value, r.output));
        // The TA verifies it against the signed bytes alone and, once n bytes
        // are there, against any extension of them.
        EXPECT_EQ(KM_ERROR_OK, RunEc(c.bits, KM_PURPOSE_VERIFY, Digest(KM_DIGEST_NONE),
                                     {signed_value}, r.output)
                                   .error);
        // Five signed bytes plus 40 more give 45, cut to 32: a different value, so the signature
        // fails. At 32 signed bytes the extra 40 are dropped and it still holds.
        const keymaster_error_t extended = signed_value.size() == c.n
                                               ? KM_ERROR_OK
                                               : KM_ERROR_VERIFICATION_FAILED;
        EXPECT_EQ(extended, RunEc(c.bits, KM_PURPOSE_VERIFY, Digest(KM_DIGEST_NONE),
                                  {signed_value, RandomBytes(40)}, r.output)
                                .error);
    }
}

TEST(EcdsaTest, OpenSslSignaturesVerify) {
    // A signature made by OpenSSL over SHA-256 with the same key.
    AuthorizationSet desc = AllDigests();
    std::unique_ptr<Key> key;
    // The same PEM key in OpenSSL's form, for signing; the TA loads the DER form to verify.
    EVP_PKEY_Ptr priv = PemToPkey(kEcP384Pem);
    ASSERT_EQ(KM_ERROR_OK, Load(factory, PemToDer(kEcP384Pem), desc, &key));
    Bytes msg = RandomBytes(64);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_PKEY_get_size gives the largest DER signature, and the real one is often shorter. The
    // resize to len below matters, because leftover bytes after the signature make verification
    // fail.
    Bytes sig(EVP_PKEY_get_size(priv.get()));
    size_t len = sig.size();
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv.get()));
    ASSERT_EQ(1, EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    const OperationFactory& verify = *factory.GetOperationFactory(KM_PURPOSE_VERIFY);
    EXPECT_EQ(KM_ERROR_OK, RunOperation(verify, *key, Digest(KM_DIGEST_SHA_2_256), {msg}, sig).error);
    // Changes the message and keeps the signature, so the failure can only come from the hash.
    msg[0] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunOperation(verify, *key, Digest(KM_DIGEST_SHA_2_256), {msg}, sig).error);
}

TEST(EcdsaTest, MalformedAndMismatchedSignatures) {
    // Exactly the order's length for 256 bits, so the whole value is signed without a cut.
    Bytes value = RandomBytes(32);
    OpResult r = RunEc(256, KM_PURPOSE_SIGN, Digest(KM_DIGEST_NONE), {value});
    ASSERT_EQ(KM_ERROR_OK, r.error);
    Bytes flipped_s = r.output;
    // Tags and lengths stay intact, so the signature still parses and fails on its value, not its
    // encoding.
    flipped_s.back() ^= 0x01;  // the last byte belongs to s
    Bytes trailing = r.output;
    trailing.push_back(0);
    // The same signature with the outer length in long form.
    Bytes long_form = {0x30, 0x81, r.output[1]};
    // Appended one by one: insert() here trips a GCC 12 bounds warning.
    for (size_t i = 2; i < r.output.size(); ++i) long_form.push_back(r.output[i]);
    struct Case {
        const char* name;
        Bytes sig;
        // Bad encoding is reported apart from a well-formed signature that does not match. The
        // long-form case holds the same r and s, but DER demands the shortest length form, and a
        // length under 128 fits in one byte.
        keymaster_error_t none;  // without digest
    } cases[] = {
        {"bit changed in s", flipped_s, KM_ERROR_VERIFICATION_FAILED},
        {"not DER", Bytes(64, 0x42), KM_ERROR_INVALID_ARGUMENT},
        {"empty", Bytes(), KM_ERROR_INVALID_ARGUMENT},
        {"trailing byte", trailing, KM_ERROR_INVALID_ARGUMENT},
        {"long-form length", long_form, KM_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.none, RunEc(256, KM_PURPOSE_VERIFY, Digest(KM_DIGEST_NONE), {value}, c.sig)
                              .error);
        // With a digest every failure is a verification failure.
        EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                  RunEc(256, KM_PURPOSE_VERIFY, Digest(KM_DIGEST_SHA_2_256), {value}, c.sig)
                      .error);
    }
}

TEST(EcdsaTest, CreateAndFinishErrors) {
    // Both digests are supported and listed by the key, so only their number can cause the
    // refusal.
    AuthorizationSet two;
    two.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA1);
    two.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    struct Case {
        const char* name;
        AuthorizationSet params;
        keymaster_error_t error;
        const char* log;
    } cases[] = {
        {"MD5", Digest(KM_DIGEST_MD5), KM_ERROR_UNSUPPORTED_DIGEST, "Digest 1 not supported"},
        {"no digest", AuthorizationSet(), KM_ERROR_UNSUPPORTED_DIGEST,
         "0 digests specified in begin params"},
        {"two digests", AuthorizationSet(two), KM_ERROR_UNSUPPORTED_DIGEST,
         "2 digests specified in begin params"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        OpResult r = RunEc(256, KM_PURPOSE_SIGN, c.params, {});
        EXPECT_EQ(c.error, r.error);
        // Shows that the digest is refused when the operation is created, before any data is
        // taken.
        EXPECT_EQ("create", r.stage);
        EXPECT_TRUE(log.Has(c.log));
    }

    // A digest the key does not list.
    AuthorizationSet only_sha256;
    // SHA-1 is supported, as the signing test above shows, so leaving it off this list isolates
    // the check against the key's own digests.
    only_sha256.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, Load(factory, PemToDer(kEcP384Pem), only_sha256, &key));
    // Signing fails on the key's list. The verify after it gets eight 0x30 bytes, which are no
    // valid signature; ending in KM_ERROR_VERIFICATION_FAILED instead of a digest error shows that
    // the list was not applied.
    EXPECT_EQ(KM_ERROR_INCOMPATIBLE_DIGEST,
              RunOperation(*factory.GetOperationFactory(KM_PURPOSE_SIGN), *key,
                           Digest(KM_DIGEST_SHA1), {})
                  .error);
    // Public-key operation: any supported digest.
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              RunOperation(*factory.GetOperationFactory(KM_PURPOSE_VERIFY), *key,
                           Digest(KM_DIGEST_SHA1), {}, Bytes(8, 0x30))
                  .error);

    // Driven call by call to control the order: Abort succeeds before Begin and leaves the
    // operation usable.
    std::unique_ptr<Operation> op;
    ASSERT_EQ(KM_ERROR_OK, factory.GetOperationFactory(KM_PURPOSE_SIGN)
                               ->CreateOperation(*KeyOfSize(256).key, Digest(KM_DIGEST_NONE),
                                                 &op));
    ASSERT_NE(nullptr, op);
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
    AuthorizationSet out;
    ASSERT_EQ(KM_ERROR_OK, op->Begin(AuthorizationSet(), &out));
    // A signature needs somewhere to go, so a null output has its own error, and Abort still
    // succeeds after the failed Finish.
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL, op->Finish(AuthorizationSet(), Buffer(), &out, nullptr));
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
}

}  // namespace
