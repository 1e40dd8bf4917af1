// Translation of crypto-library failures into keymaster errors, checked with
// real failing library calls, and the PKCS#8 / private-key DER conversions.
//
// The test reaches into deprecated key accessors on purpose: they are the
// calls that raise the "expecting a ... key" reasons.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <stdint.h>
#include <string.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/evperr.h>
#include <openssl/objects.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <keymaster/key_material_blob.h>
#include <keymaster/openssl_err.h>
#include <keymaster/openssl_utils.h>

#include "host_platform.h"

namespace keymaster {
namespace {

// Collects gf_print lines for the lifetime of the object.
class PrintCapture {
  public:
    PrintCapture() {
        gfhost::SetPrintSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~PrintCapture() { gfhost::SetPrintSink(nullptr); }

    // Returns a copy taken under the lock. Count and AnyStartsWith walk that copy without holding
    // the mutex, which is not recursive and could not be taken again by lines().
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Number of lines whose message (the text after "Line <n>: ") is `message`.
    size_t Count(const std::string& message) {
        size_t n = 0;
        for (const std::string& l : lines()) {
            // The message starts after the first ": " of the line. The comparison runs to the end
            // of the line, so "Openssl error 255, 4095" does not match a line that ends in 40950.
            size_t pos = l.find(": ");
            if (pos != std::string::npos && l.compare(pos + 2, std::string::npos, message) == 0) ++n;
        }
        return n;
    }
    bool AnyStartsWith(const std::string& prefix) {
        for (const std::string& l : lines()) {
            size_t pos = l.find(": ");
            // Compares only as many characters as the prefix has; a message shorter than the
            // prefix does not match.
            if (pos != std::string::npos && l.compare(pos + 2, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Encodes the key as an unencrypted PKCS#8 PrivateKeyInfo. A failed encoding gives an empty
// vector.
std::vector<uint8_t> ToPkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    EXPECT_NE(p8, nullptr);
    // With a null output pointer the encoder allocates the buffer itself, so this function has to
    // release it.
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    // Wipes the buffer before releasing it, since it holds a private key.
    OPENSSL_clear_free(der, n > 0 ? n : 0);
    return out;
}

// PrivateKeyInfo (version 0) with the given AlgorithmIdentifier OID bytes and
// a small, meaningless private-key octet string.
std::vector<uint8_t> Pkcs8WithOid(const std::vector<uint8_t>& oid) {
    // Every length here is written as one byte, which DER allows only up to 127, so the OID has to
    // stay short. With the 3-byte kUnknownOid the algorithm takes 7 bytes, the body 5 + 7 + 8 =
    // 20, and the whole structure 22.
    std::vector<uint8_t> alg = {0x06, static_cast<uint8_t>(oid.size())};
    alg.insert(alg.end(), oid.begin(), oid.end());
    alg.insert(alg.end(), {0x05, 0x00});
    std::vector<uint8_t> body = {0x02, 0x01, 0x00, 0x30, static_cast<uint8_t>(alg.size())};
    body.insert(body.end(), alg.begin(), alg.end());
    // An OCTET STRING of 6 bytes holding a SEQUENCE with a single two-byte INTEGER. It is
    // well-formed DER, but too little for an RSA private key, so a failure comes from the key's
    // content and not from broken framing.
    body.insert(body.end(), {0x04, 0x06, 0x30, 0x04, 0x02, 0x02, 0x01, 0x01});
    std::vector<uint8_t> out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
const std::vector<uint8_t> kRsaOid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const std::vector<uint8_t> kUnknownOid = {0x2a, 0x03, 0x04};

// The keys are generated once and shared by all tests of the suite, so a test must not change
// them.
class OpenSslErrorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A 1024-bit modulus is 128 bytes long. The 128-byte blocks and inputs in the helpers and
        // rows below depend on this size.
        rsa_ = EVP_RSA_gen(1024);
        ec_ = EVP_EC_gen("P-256");
        ec384_ = EVP_EC_gen("P-384");
        ASSERT_NE(rsa_, nullptr);
        ASSERT_NE(ec_, nullptr);
        ASSERT_NE(ec384_, nullptr);
    }
    static void TearDownTestSuite() {
        // Freeing a null key does nothing, so this also works when a generation in SetUpTestSuite
        // failed.
        EVP_PKEY_free(rsa_);
        EVP_PKEY_free(ec_);
        EVP_PKEY_free(ec384_);
    }
    // The library's error queue belongs to the thread and outlives a test. Clearing it does not
    // reset the last error that TranslateLastOpenSslError remembers for the thread.
    void SetUp() override { ERR_clear_error(); }

    static EVP_PKEY* rsa_;
    static EVP_PKEY* ec_;
    static EVP_PKEY* ec384_;
};
EVP_PKEY* OpenSslErrorTest::rsa_ = nullptr;
EVP_PKEY* OpenSslErrorTest::ec_ = nullptr;
EVP_PKEY* OpenSslErrorTest::ec384_ = nullptr;

// ---- failing calls ------------------------------------------------------
// Each returns true when the library call failed, as the row needs.

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool RsaEncrypt(EVP_PKEY* key, int padding, size_t in_len) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // A failed preparation returns false, meaning that the intended failure was not reached; only
    // the result of the final call counts. RsaDecrypt and RsaRawSign follow the same pattern.
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return false;
    // At 128 bytes this input is the number 2^1024 - 1, which is above any 1024-bit modulus.
    // Shorter inputs fail on their length instead.
    std::vector<uint8_t> in(in_len, 0xFF), out(512);
    size_t out_len = out.size();
    return EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size()) <= 0;
}

bool RsaDecrypt(EVP_PKEY* key, int padding, const std::vector<uint8_t>& in) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return false;
    std::vector<uint8_t> out(512);
    size_t out_len = out.size();
    return EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, in.data(), in.size()) <= 0;
}

// No digest is set, so with no padding the input goes into the RSA operation as it is and has to
// be a number below the modulus.
bool RsaRawSign(EVP_PKEY* key, const std::vector<uint8_t>& in) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_sign_init(ctx.get()) <= 0) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) return false;
    std::vector<uint8_t> out(512);
    size_t out_len = out.size();
    return EVP_PKEY_sign(ctx.get(), out.data(), &out_len, in.data(), in.size()) <= 0;
}

// An OAEP block whose decoding fails: a raw encryption of a block with a zero
// leading byte and no OAEP structure.
bool RsaOaepDecryptCorrupted(EVP_PKEY* key) {
    std::vector<uint8_t> block(128, 0x11);
    // The top byte of a 1024-bit modulus is at least 0x80, so a leading zero keeps the block below
    // it and the raw encryption succeeds.
    block[0] = 0;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::vector<uint8_t> ct(128);
    size_t ct_len = ct.size();
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), ct.data(), &ct_len, block.data(), block.size()) <= 0) {
        return false;
    }
    // Drops whatever the preparation queued, so that the translation sees only the errors of the
    // decryption.
    ERR_clear_error();
    return RsaDecrypt(key, RSA_PKCS1_OAEP_PADDING, ct);
}

// The size is refused when it is set (a provider entry); a caller that goes
// on regardless gets the RSA library's refusal from the generation.
bool RsaKeygen(int bits, bool stop_when_size_refused) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return false;
    // The refusal is remembered instead of returned at once, because the caller chooses which of
    // the two failures it wants. Going on leaves the entry from this call in the queue, older than
    // those of the generation.
    bool refused = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0;
    if (refused && stop_when_size_refused) return true;
    EVP_PKEY* key = nullptr;
    bool failed = EVP_PKEY_keygen(ctx.get(), &key) <= 0;
    // The key stays null when the generation fails, and freeing null does nothing.
    EVP_PKEY_free(key);
    return failed;
}

// AES-128-CBC over `len` bytes of input; fails at update or final.
bool AesCbc(bool encrypt, bool padding, size_t len) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    uint8_t key[16] = {0}, iv[16] = {0};
    // The output needs room for one block more than the input; 32 spare bytes cover that.
    std::vector<uint8_t> in(len, 0x5A), out(len + 32);
    int n = 0;
    // A failure here is not the one a row asks for, so it counts as "did not fail".
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) <= 0)
        return false;
    // Padding is on by default and has to be chosen after the initialization and before any data.
    // Without it the total input must be a multiple of 16 bytes, so 15 bytes are held back by the
    // update and refused by the final call.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(len)) <= 0)
        return true;
    return EVP_CipherFinal_ex(ctx.get(), out.data() + n, &n) <= 0;
}

// AES-128-GCM decryption with a wrong tag: the final call fails and queues
// nothing.
bool AesGcmWrongTag() {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    uint8_t key[16] = {0}, iv[12] = {0}, tag[16] = {0}, out[32];
    int n = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, iv);
    // The key buffer doubles as 16 bytes of ciphertext; its content does not matter, only that the
    // tag does not belong to it.
    EVP_DecryptUpdate(ctx.get(), out, &n, key, sizeof(key));
    // The expected tag has to be set before the final call, which is where GCM compares it.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof(tag), tag);
    return EVP_DecryptFinal_ex(ctx.get(), out, &n) <= 0;
}

// Inverted like the other helpers: true means that the copy was refused.
bool CopyParameters(EVP_PKEY* to, EVP_PKEY* from) { return EVP_PKEY_copy_parameters(to, from) <= 0; }

// Hands f a key that has a type but no parameters and no key material. The key is freed on return,
// so f must not keep the pointer.
bool WithEmptyKey(int type, const std::function<bool(EVP_PKEY*)>& f) {
    EVP_PKEY_Ptr key(EVP_PKEY_new());
    if (EVP_PKEY_set_type(key.get(), type) <= 0) return false;
    return f(key.get());
}

using Translated = std::function<keymaster_error_t()>;

// One failing call with the error it must translate to. A null log_prefix leaves the log
// unchecked, except for KM_ERROR_UNKNOWN_ERROR, where the log then has to stay empty.
struct Row {
    const char* name;
    // Runs the failing call and returns its translation (or the error of the
    // entry point that translated it).
    std::function<keymaster_error_t()> run;
    keymaster_error_t expected;
    const char* log_prefix;  // an error/warning message that must appear, or nullptr
};

// Wraps a raw failing call: asserts that it failed, then translates.
Translated Failing(std::function<bool()> call) {
    // The callable is captured by value, because the returned function runs later, from the row
    // loop. The expectation is non-fatal, so a call that unexpectedly succeeds is reported and the
    // translation still runs.
    return [call]() {
        EXPECT_TRUE(call()) << "the library call did not fail";
        return TranslateLastOpenSslError();
    };
}

// Each row provokes a real library failure and compares its translation with the expected error.
// Rows built with Failing translate explicitly; the import and export rows call entry points that
// translate on their own.
TEST_F(OpenSslErrorTest, RealFailuresTranslateAsTheTablesSay) {
    EVP_PKEY* rsa = rsa_;
    EVP_PKEY* ec = ec_;
    EVP_PKEY* ec384 = ec384_;
    std::vector<uint8_t> all_ones(128, 0xFF);  // above any 1024-bit modulus
    std::vector<uint8_t> ec_pkcs8 = ToPkcs8(ec);
    std::vector<uint8_t> rsa_pkcs8 = ToPkcs8(rsa);

    const std::vector<Row> rows = {
        // RSA library.
        {"OAEP encryption of more than the key holds",
         Failing([=] { return RsaEncrypt(rsa, RSA_PKCS1_OAEP_PADDING, 100); }),
         KM_ERROR_INVALID_INPUT_LENGTH, nullptr},
        {"unpadded encryption shorter than the modulus",
         Failing([=] { return RsaEncrypt(rsa, RSA_NO_PADDING, 10); }),
         KM_ERROR_INVALID_INPUT_LENGTH, nullptr},
        {"key size below 512 bits refused when set",
         Failing([] { return RsaKeygen(256, true); }), KM_ERROR_INCOMPATIBLE_PADDING_MODE,
         "RSA key is too small to use with selected padding/digest"},
        {"key generation below 512 bits",
         Failing([] { return RsaKeygen(256, false); }), KM_ERROR_INCOMPATIBLE_PADDING_MODE,
         "RSA key is too small to use with selected padding/digest"},
        {"unpadded decryption of a value above the modulus",
         Failing([=] { return RsaDecrypt(rsa, RSA_NO_PADDING, all_ones); }),
         KM_ERROR_INVALID_ARGUMENT, nullptr},
        {"unpadded encryption of a value above the modulus",
         Failing([=] { return RsaEncrypt(rsa, RSA_NO_PADDING, 128); }),
         KM_ERROR_INVALID_ARGUMENT, nullptr},
        {"raw signature of a value above the modulus (provider wrapper follows)",
         Failing([=] { return RsaRawSign(rsa, all_ones); }), KM_ERROR_INVALID_ARGUMENT,
         nullptr},
        {"OAEP decryption of a corrupted block (other RSA reason)",
         Failing([=] { return RsaOaepDecryptCorrupted(rsa); }), KM_ERROR_UNKNOWN_ERROR,
         nullptr},

        // Cipher failures, raised by the provider library.
        {"CBC decryption with bad PKCS#7 padding",
         Failing([] { return AesCbc(false, true, 16); }), KM_ERROR_INVALID_ARGUMENT, nullptr},
        {"unpadded CBC encryption of 15 bytes",
         Failing([] { return AesCbc(true, false, 15); }), KM_ERROR_INVALID_INPUT_LENGTH,
         nullptr},
        {"unpadded CBC decryption of 15 bytes",
         Failing([] { return AesCbc(false, false, 15); }), KM_ERROR_INVALID_INPUT_LENGTH,
         nullptr},
        {"PKCS#7 CBC decryption of 15 bytes",
         Failing([] { return AesCbc(false, true, 15); }), KM_ERROR_INVALID_INPUT_LENGTH,
         nullptr},

        // EVP library.
        {"parameters copied between key types",
         Failing([=] {
             // The target is an empty EC key and the source an RSA key, so the types differ before
             // any parameters are looked at.
             return WithEmptyKey(EVP_PKEY_EC, [=](EVP_PKEY* k) { return CopyParameters(k, rsa); });
         }),
         KM_ERROR_INCOMPATIBLE_ALGORITHM, nullptr},
        {"parameters copied from a key without them",
         Failing([=] {
             // The roles are swapped: the shared EC key is the target and the empty key the
             // source. The copy has to fail because the source has nothing to give.
             return WithEmptyKey(EVP_PKEY_EC, [=](EVP_PKEY* k) { return CopyParameters(ec, k); });
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"parameters of another curve", Failing([=] { return CopyParameters(ec, ec384); }),
         KM_ERROR_INVALID_ARGUMENT, nullptr},
        {"RSA key asked of an EC key",
         Failing([=] {
             // The accessor returns a new reference, which has to be released if the call ever
             // succeeds; RSA_free accepts null. The EC, DH and DSA rows do the same.
             RSA* r = EVP_PKEY_get1_RSA(ec);
             RSA_free(r);
             return r == nullptr;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"EC key asked of an RSA key",
         Failing([=] {
             EC_KEY* k = EVP_PKEY_get1_EC_KEY(rsa);
             EC_KEY_free(k);
             return k == nullptr;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"DH key asked of an RSA key",
         Failing([=] {
             DH* k = EVP_PKEY_get1_DH(rsa);
             DH_free(k);
             return k == nullptr;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"DSA key asked of an RSA key",
         Failing([=] {
             DSA* k = EVP_PKEY_get1_DSA(rsa);
             DSA_free(k);
             return k == nullptr;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"AES-128 given a 20-byte key length",
         Failing([] {
             CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
             // Sets only the cipher, without key or IV. The key length of AES-128 is fixed at 16
             // bytes, so asking for 20 is refused.
             EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, nullptr, nullptr);
             return EVP_CIPHER_CTX_set_key_length(ctx.get(), 20) <= 0;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"cipher parameters from a NULL ASN.1 value",
         Failing([] {
             CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
             uint8_t key[16] = {0}, iv[16] = {0};
             EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv);
             ASN1_TYPE* t = ASN1_TYPE_new();
             // CBC parameters are an IV carried in an OCTET STRING. A NULL value has none, so
             // reading the IV from it fails.
             ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
             bool failed = EVP_CIPHER_asn1_to_param(ctx.get(), t) <= 0;
             ASN1_TYPE_free(t);
             return failed;
         }),
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"encryption on an EC key",
         Failing([=] {
             PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ec, nullptr), EVP_PKEY_CTX_free);
             // EC keys have no encryption operation, so the initialization itself is the failing
             // call.
             return EVP_PKEY_encrypt_init(ctx.get()) <= 0;
         }),
         KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr},
        {"signature on a context never initialized",
         Failing([=] {
             PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa, nullptr), EVP_PKEY_CTX_free);
             uint8_t in[20] = {0}, out[256];
             size_t out_len = sizeof(out);
             // Without a preceding EVP_PKEY_sign_init the context has no operation selected, and
             // the call is refused whatever the key and the input are.
             return EVP_PKEY_sign(ctx.get(), out, &out_len, in, sizeof(in)) <= 0;
         }),
         KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr},
        {"key of an unknown type",
         Failing([] {
             EVP_PKEY_Ptr key(EVP_PKEY_new());
             return EVP_PKEY_set_type(key.get(), 12345) <= 0;
         }),
         KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr},
        {"password-based cipher under a digest OID",
         Failing([] {
             CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
             // The lookup of a password-based scheme by this OID finds none, because the OID names
             // a digest. The missing parameters are therefore never reached.
             return EVP_PBE_CipherInit(OBJ_nid2obj(NID_sha256), "pw", 2, nullptr, ctx.get(),
                                       1) <= 0;
         }),
         KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr},
        {"digest initialized without a digest (other EVP reason)",
         Failing([] {
             std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                         EVP_MD_CTX_free);
             // A new context has no digest to fall back on, so a null type cannot be resolved.
             return EVP_DigestInit_ex(ctx.get(), nullptr, nullptr) <= 0;
         }),
         KM_ERROR_UNKNOWN_ERROR, nullptr},

        // Key import through the real entry point.
        {"PKCS#8 of garbage",
         [] {
             // Not wrapped in Failing: Pkcs8ToEvpKey translates its own failure and empties the
             // queue, so a second translation would have nothing new to read.
             const uint8_t garbage[] = {1, 2, 3, 4, 5};
             EVP_PKEY_Ptr key;
             return Pkcs8ToEvpKey(garbage, sizeof(garbage), KM_ALGORITHM_RSA, &key);
         },
         KM_ERROR_INVALID_ARGUMENT, "ASN.1 parsing error "},
        {"PKCS#8 under an unknown algorithm OID",
         [] {
             // The structure itself parses; the failure comes only when the library looks for a
             // key type behind the OID.
             std::vector<uint8_t> der = Pkcs8WithOid(kUnknownOid);
             EVP_PKEY_Ptr key;
             return Pkcs8ToEvpKey(der.data(), der.size(), KM_ALGORITHM_RSA, &key);
         },
         KM_ERROR_UNSUPPORTED_ALGORITHM, nullptr},
        {"PKCS#8 with a junk RSA key",
         [] {
             // The algorithm is known this time, so the import gets past the OID and fails on the
             // junk inside the octet string.
             std::vector<uint8_t> der = Pkcs8WithOid(kRsaOid);
             EVP_PKEY_Ptr key;
             return Pkcs8ToEvpKey(der.data(), der.size(), KM_ALGORITHM_RSA, &key);
         },
         KM_ERROR_INVALID_KEY_BLOB, nullptr},
        {"traditional RSA DER of garbage (decoder entries come first)",
         Failing([] {
             const uint8_t garbage[] = {1, 2, 3, 4, 5};
             // The decoder takes the address of the pointer and may advance it, so it needs one
             // separate from the array.
             const uint8_t* p = garbage;
             EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, sizeof(garbage));
             EVP_PKEY_free(k);
             return k == nullptr;
         }),
         KM_ERROR_INVALID_ARGUMENT, "ASN.1 parsing error "},
        {"traditional EC DER given RSA PKCS#8 (decoder wrappers only)",
         Failing([=] {
             // A valid structure of the wrong type. The expected log prefix pins only the library
             // number, 60, and leaves the reason after the comma open.
             const uint8_t* p = rsa_pkcs8.data();
             EVP_PKEY* k =
                 d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(rsa_pkcs8.size()));
             EVP_PKEY_free(k);
             return k == nullptr;
         }),
         KM_ERROR_UNKNOWN_ERROR, "Openssl error 60, "},
        {"private key of a public-only key",
         [=] {
             unsigned char* der = nullptr;
             // Encoding only the public half and decoding it again gives a key without a private
             // part. The buffer is freed through der, because decoding advances p.
             int n = i2d_PUBKEY(ec, &der);
             const unsigned char* p = der;
             EVP_PKEY_Ptr pub(d2i_PUBKEY(nullptr, &p, n));
             OPENSSL_free(der);
             KeyMaterialBlob material;
             keymaster_error_t error = EvpKeyToKeyMaterial(pub.get(), &material);
             // A failed export must leave the output blob empty.
             EXPECT_TRUE(material.empty());
             return error;
         },
         KM_ERROR_INVALID_ARGUMENT, "ASN.1 parsing error "},

        // Another library.
        {"big-number division by zero",
         Failing([] {
             BIGNUM_Ptr a(BN_new()), zero(BN_new());
             BN_CTX_Ptr ctx(BN_CTX_new());
             BN_zero(zero.get());
             // Both numbers are zero, but only the divisor matters. The expected log line names
             // library 3 and reason 103, the pair that the reason table below raises with
             // ERR_LIB_BN.
             return BN_div(a.get(), nullptr, a.get(), zero.get(), ctx.get()) <= 0;
         }),
         KM_ERROR_UNKNOWN_ERROR, "Openssl error 3, 103"},
    };

    // Created after the rows are built, so it holds only what the rows print while they run.
    PrintCapture capture;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        // Leftovers of an earlier row could otherwise be taken for this row's failure.
        ERR_clear_error();
        EXPECT_EQ(row.expected, row.run());
        // A given prefix must appear in the log. An unknown error without a prefix must have
        // logged nothing. For the remaining rows the log is not checked.
        if (row.log_prefix != nullptr) {
            EXPECT_TRUE(capture.AnyStartsWith(row.log_prefix));
        } else if (row.expected == KM_ERROR_UNKNOWN_ERROR) {
            // The RSA and EVP tables log nothing for their other reasons.
            EXPECT_TRUE(capture.lines().empty());
        }
        EXPECT_EQ(0u, ERR_peek_error()) << "the translation must empty the queue";
    }
}

// Every reason of both tables, raised through the library's own error
// routine: the rows that no call of this library version reaches, the
// renumbered reason and the provider entries that stand for classic ones.
TEST_F(OpenSslErrorTest, EveryTableReasonMapsToItsError) {
    struct Raised {
        int lib;
        int reason;
        keymaster_error_t expected;
    };
    std::vector<Raised> table = {
        {ERR_LIB_RSA, 110, KM_ERROR_INVALID_INPUT_LENGTH},
        {ERR_LIB_RSA, 122, KM_ERROR_INVALID_INPUT_LENGTH},
        {ERR_LIB_RSA, 120, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
        {ERR_LIB_RSA, 132, KM_ERROR_INVALID_ARGUMENT},
        {ERR_LIB_RSA, 100, KM_ERROR_UNKNOWN_ERROR},
        {ERR_LIB_ASN1, 168, KM_ERROR_INVALID_ARGUMENT},
        {ERR_LIB_BN, 103, KM_ERROR_UNKNOWN_ERROR},
        {ERR_LIB_PROV, PROV_R_BAD_DECRYPT, KM_ERROR_INVALID_ARGUMENT},
        {ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH, KM_ERROR_INVALID_INPUT_LENGTH},
        {ERR_LIB_PROV, PROV_R_KEY_SIZE_TOO_SMALL, KM_ERROR_INCOMPATIBLE_PADDING_MODE},
        // Other provider reasons are not read by their EVP numbers: 110 would be
        // "wrong public key type" (-33), 130 "invalid key length" (-33).
        {ERR_LIB_PROV, 110, KM_ERROR_UNKNOWN_ERROR},
        {ERR_LIB_PROV, 130, KM_ERROR_UNKNOWN_ERROR},
        {ERR_LIB_EVP, EVP_R_BAD_KEY_LENGTH, KM_ERROR_UNSUPPORTED_KEY_SIZE},
    };
    // The loops add the EVP reasons grouped by the error they share, such as 100, 114, 115 and 153
    // for an invalid argument.
    for (int r : {100, 114, 115, 153}) table.push_back({ERR_LIB_EVP, r, KM_ERROR_INVALID_ARGUMENT});
    table.push_back({ERR_LIB_EVP, 101, KM_ERROR_INCOMPATIBLE_ALGORITHM});
    for (int r : {103, 106, 110, 112, 113, 116, 122, 127, 128, 129, 130, 136, 141, 142, 145, 146,
                  152, 155, 165})
        table.push_back({ERR_LIB_EVP, r, KM_ERROR_INVALID_KEY_BLOB});
    for (int r : {107, 117, 118, 121, 124, 125, 126, 135, 150, 151, 156, 160})
        table.push_back({ERR_LIB_EVP, r, KM_ERROR_UNSUPPORTED_ALGORITHM});
    for (int r : {109, 138}) table.push_back({ERR_LIB_EVP, r, KM_ERROR_INVALID_INPUT_LENGTH});
    for (int r : {123, 137}) table.push_back({ERR_LIB_EVP, r, KM_ERROR_UNSUPPORTED_KEY_SIZE});
    table.push_back({ERR_LIB_EVP, 161, KM_ERROR_UNSUPPORTED_DIGEST});
    // EVP reasons without an entry of their own fall through to the unknown error.
    for (int r : {102, 104, 105, 108, 111, 119, 131, 139, 147, 162, 268})
        table.push_back({ERR_LIB_EVP, r, KM_ERROR_UNKNOWN_ERROR});

    for (const Raised& t : table) {
        SCOPED_TRACE(testing::Message() << "lib " << t.lib << " reason " << t.reason);
        ERR_clear_error();
        // The queue was just cleared, so this is its only entry and no choice between entries is
        // involved.
        ERR_raise(t.lib, t.reason);
        EXPECT_EQ(t.expected, TranslateLastOpenSslError());
    }
}

TEST_F(OpenSslErrorTest, WrappersGiveWayToTheEntryThatNamesTheFailure) {
    // A queue content to reproduce and the error that must come out. The choice goes to the newest
    // entry that is not a wrapper; a wrapper only says that something beneath it failed.
    struct Sequence {
        const char* name;
        std::vector<std::pair<int, int>> raised;  // oldest first
        keymaster_error_t expected;
    };
    const std::vector<Sequence> cases = {
        {"RSA reason then provider RSA-lib wrapper",
         {{ERR_LIB_RSA, 132}, {ERR_LIB_PROV, ERR_R_RSA_LIB}}, KM_ERROR_INVALID_ARGUMENT},
        {"RSA reason then provider failed-to-decrypt",
         {{ERR_LIB_RSA, 132}, {ERR_LIB_PROV, PROV_R_FAILED_TO_DECRYPT}},
         KM_ERROR_INVALID_ARGUMENT},
        {"decoder unsupported entries before an ASN.1 reason",
         {{ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED}, {ERR_LIB_ASN1, 168},
          {ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED}},
         KM_ERROR_INVALID_ARGUMENT},
        {"newest non-wrapper wins", {{ERR_LIB_RSA, 132}, {ERR_LIB_RSA, 110}},
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"only wrappers: the newest one", {{ERR_LIB_OSSL_DECODER, ERR_R_UNSUPPORTED}},
         KM_ERROR_UNKNOWN_ERROR},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        // The order of the calls matters, since each one becomes the newest entry. With RSA 132
        // followed by RSA 110, the later 110 decides and gives an invalid input length.
        for (const auto& e : c.raised) ERR_raise(e.first, e.second);
        EXPECT_EQ(c.expected, TranslateLastOpenSslError());
    }
}

TEST_F(OpenSslErrorTest, FailureThatRaisesNothingRepeatsTheThreadsEarlierError) {
    ASSERT_TRUE(AesCbc(false, true, 16));
    // This translation empties the queue, but the error stays remembered for the thread.
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, TranslateLastOpenSslError());
    ASSERT_TRUE(AesGcmWrongTag());
    // Proves that the GCM failure queued nothing, so the repeated result below can only come from
    // the remembered error.
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, TranslateLastOpenSslError());
    // A later real failure replaces it.
    ASSERT_TRUE(AesCbc(true, false, 15));
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, TranslateLastOpenSslError());
}

TEST_F(OpenSslErrorTest, ThreadWithoutAnyErrorReadsTheAllOnesCode) {
    PrintCapture capture;
    keymaster_error_t error = KM_ERROR_OK;
    // A new thread has neither queued nor remembered errors. The join comes before error is read,
    // so the two threads do not race on it.
    std::thread([&] { error = TranslateLastOpenSslError(); }).join();
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, error);
    // 255 is eight one bits and 4095 is twelve, the library and reason fields of a code with all
    // bits set.
    EXPECT_EQ(1u, capture.Count("Openssl error 255, 4095"));
}

// Two threads fail differently, in turn, before either translates; each
// translation sees its own thread's failure, also after the other thread's
// later failure.
TEST_F(OpenSslErrorTest, EachThreadTranslatesItsOwnError) {
    // The promises force one order: a fails, b fails, a translates, b translates. Each is set once
    // and waited for once, so neither thread can block the other for good.
    std::promise<void> a_failed, b_failed, a_translated;
    keymaster_error_t a_error = KM_ERROR_OK, a_again = KM_ERROR_OK, b_error = KM_ERROR_OK;
    std::thread a([&] {
        EXPECT_TRUE(AesCbc(false, true, 16));  // bad padding: -38
        a_failed.set_value();
        b_failed.get_future().wait();
        // The most recent failure in the process is b's by now. A result of -21 here would mean
        // that the error state is shared between threads.
        a_error = TranslateLastOpenSslError();
        a_translated.set_value();
    });
    std::thread b([&] {
        a_failed.get_future().wait();
        EXPECT_TRUE(AesCbc(true, false, 15));  // wrong final block length: -21
        b_failed.set_value();
        a_translated.get_future().wait();
        // Waiting for a's translation first shows that it did not consume or replace b's entry.
        b_error = TranslateLastOpenSslError();
    });
    a.join();
    b.join();
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, a_error);
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH, b_error);

    // Earlier errors stay per thread as well: a nothing-raising failure on a
    // fresh thread does not see either of them.
    std::thread c([&] { a_again = TranslateLastOpenSslError(); });
    c.join();
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, a_again);
}

TEST_F(OpenSslErrorTest, ThreadIdFailureReportsUnknownErrorThroughThePlatformPrint) {
    PrintCapture capture;
    ASSERT_TRUE(AesCbc(false, true, 16));
    // The fault covers just this one translation and is switched off before the checks, so the
    // second translation below runs normally.
    gfhost::SetFault(gfhost::Fault::kGettid, true);
    keymaster_error_t error = TranslateLastOpenSslError();
    gfhost::SetFault(gfhost::Fault::kGettid, false);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, error);
    bool printed = false;
    for (const std::string& l : capture.lines()) {
        // These lines have their own layout, with the function name in leading brackets, so Count
        // and its "Line <n>: " rule are not used. A result of 0 from rfind at position 0 means
        // that the line starts with the text.
        if (l.rfind("[TranslateLastOpenSslError][", 0) == 0 &&
            l.find("]: Error: gf_gettid() call failed") != std::string::npos) {
            printed = true;
        }
    }
    EXPECT_TRUE(printed);
    // The failure was still taken from the queue: it is the thread's last
    // error for the next translation.
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, TranslateLastOpenSslError());
}

// ---- key conversions ----------------------------------------------------

TEST_F(OpenSslErrorTest, KeymasterAlgorithmsMapToLibraryKeyTypes) {
    EXPECT_EQ(EVP_PKEY_RSA, KeymasterToEvpType(KM_ALGORITHM_RSA));
    EXPECT_EQ(EVP_PKEY_EC, KeymasterToEvpType(KM_ALGORITHM_EC));
    // Symmetric algorithms have no library key type, and -1 stands for that.
    EXPECT_EQ(-1, KeymasterToEvpType(KM_ALGORITHM_AES));
    EXPECT_EQ(-1, KeymasterToEvpType(KM_ALGORITHM_HMAC));
}

TEST_F(OpenSslErrorTest, Pkcs8ImportAcceptsOnlyPkcs8OfTheExpectedAlgorithm) {
    std::vector<uint8_t> rsa_der = ToPkcs8(rsa_);
    std::vector<uint8_t> ec_der = ToPkcs8(ec_);
    KeyMaterialBlob rsa_material(rsa_der.data(), rsa_der.size());
    KeyMaterialBlob ec_material(ec_der.data(), ec_der.size());
    KeyMaterialBlob empty;
    PrintCapture capture;

    EVP_PKEY_Ptr key;
    EXPECT_EQ(KM_ERROR_OK,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_PKCS8, rsa_material, KM_ALGORITHM_RSA, &key));
    ASSERT_TRUE(key);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), rsa_));

    EXPECT_EQ(KM_ERROR_OK,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_PKCS8, ec_material, KM_ALGORITHM_EC, &key));
    ASSERT_TRUE(key);
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), ec_));

    // The format is checked by itself: the bytes are valid PKCS#8, yet the call is refused because
    // they are announced as something else.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_RAW, rsa_material, KM_ALGORITHM_RSA, &key));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_X509, rsa_material, KM_ALGORITHM_RSA, &key));
    // Empty material, a null pointer and a zero length are all refused as a bad key blob.
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_PKCS8, empty, KM_ALGORITHM_RSA, &key));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Pkcs8ToEvpKey(nullptr, 10, KM_ALGORITHM_RSA, &key));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Pkcs8ToEvpKey(rsa_der.data(), 0, KM_ALGORITHM_RSA, &key));
    // Up to here nothing may be logged, neither by the successful imports nor by the refused
    // arguments.
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_PKCS8, ec_material, KM_ALGORITHM_RSA, &key));
    // An earlier import had stored the EC key here, so a mismatch must leave the output empty and
    // not hand out a key of the wrong type.
    EXPECT_FALSE(key);
    // 6 and 408 are the library's type numbers for RSA and EC. The swapped import below prints
    // them the other way round.
    EXPECT_EQ(1u, capture.Count("EVP key algorithm was 408, not the expected 6"));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
              KeyMaterialToEvpKey(KM_KEY_FORMAT_PKCS8, rsa_material, KM_ALGORITHM_EC, &key));
    EXPECT_EQ(1u, capture.Count("EVP key algorithm was 6, not the expected 408"));

    // Every truncation of a valid key fails without reading past the bytes.
    for (size_t n = 1; n < ec_der.size(); ++n) {
        // A copy of exactly n bytes, so that a read past the end leaves the allocation and a
        // memory checker can see it. Length 0 was tested above. Every cut must fail, because the
        // outer length still announces the full size.
        std::vector<uint8_t> cut(ec_der.begin(), ec_der.begin() + n);
        EXPECT_NE(KM_ERROR_OK, Pkcs8ToEvpKey(cut.data(), cut.size(), KM_ALGORITHM_EC, &key))
            << n;
    }
}

// The stored form is the algorithm's own private-key structure (PKCS#1
// RSAPrivateKey, SEC 1 ECPrivateKey), not PKCS#8, and reads back as the same
// key.
TEST_F(OpenSslErrorTest, PrivateKeySerializesInTheTraditionalForm) {
    struct Case {
        EVP_PKEY* key;
        int type;
        uint8_t version;       // first INTEGER of the structure
        uint8_t second_tag;    // tag of the element after the version
    };
    const Case cases[] = {
        {rsa_, EVP_PKEY_RSA, 0, 0x02},  // version 0, then the modulus
        {ec_, EVP_PKEY_EC, 1, 0x04},    // version 1, then the private key octets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        KeyMaterialBlob material;
        // Seven bytes of earlier content show that the export replaces the blob and does not
        // append to it.
        ASSERT_TRUE(material.Reset(7));  // earlier content is replaced
        ASSERT_EQ(KM_ERROR_OK, EvpKeyToKeyMaterial(c.key, &material));
        const uint8_t* d = material.data();
        ASSERT_GT(material.size(), 8u);
        ASSERT_EQ(0x30, d[0]);
        // Skips the SEQUENCE header. Below 128 the length is one byte and the content starts at 2;
        // otherwise the low seven bits count the length bytes that follow, so 30 82 xx xx puts the
        // content at 4.
        size_t off = (d[1] & 0x80) ? 2 + (d[1] & 0x7F) : 2;
        // Keeps the four reads that follow inside the blob.
        ASSERT_LT(off + 4, material.size());
        EXPECT_EQ(0x02, d[off]);
        EXPECT_EQ(0x01, d[off + 1]);
        EXPECT_EQ(c.version, d[off + 2]);
        // This tag rules out PKCS#8, which also starts with a version INTEGER but continues with a
        // SEQUENCE, tag 0x30. For RSA the version alone would not tell, as it is 0 in both forms.
        EXPECT_EQ(c.second_tag, d[off + 3]);

        const uint8_t* p = material.data();
        EVP_PKEY_Ptr back(d2i_PrivateKey(c.type, nullptr, &p, static_cast<long>(material.size())));
        ASSERT_TRUE(back);
        // The decoder moves p past what it consumed, so ending exactly at the end of the blob
        // means that there are no stray bytes after the key.
        EXPECT_EQ(material.data() + material.size(), p);
        EXPECT_EQ(1, EVP_PKEY_eq(back.get(), c.key));
    }
}

}  // namespace
}  // namespace keymaster
