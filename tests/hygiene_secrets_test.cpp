// No released block ever holds a known secret: with every release searched
// (operator delete, OPENSSL_free, moving reallocs), the TA is driven through
// the command interface over keys the test knows (raw AES and HMAC keys,
// imported RSA and EC keys), a known device secret (so the platform key, the
// master key and the blob HMAC key are computed here), and the auth-token key
// it hands to the Gatekeeper. The workload covers generate, import, every
// operation kind, abort, failing operations, delete-all, restart and destroy.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gf_identities.h>
#include <gf_platform.h>

#include "host_platform.h"
#include "secret_bytes.h"
#include "orvik_keymaster_hwkey.h"
#include "support/alloc_hooks.h"
#include "support/core_fixture.h"
#include "support/hygiene_client.h"

namespace {

using namespace keymaster;
using hygiene::Bytes;
using hygiene::Client;
using hygiene::Outcome;

// A fixed device secret, so the test can derive the device keys itself.
constexpr char kDeviceSecretHex[] =
    "6b1f0e9a3c5d72e48190ab3fc2d4e6f80a1b2c3d4e5f60718293a4b5c6d7e8f9";

void Needle(const char* name, const uint8_t* data, size_t size) {
    ASSERT_GE(size, 16u) << name;
    ASSERT_TRUE(alloc_hooks::AddNeedle(name, data, size)) << name;
}

// A big number as a needle in both byte orders: big-endian as encoded, and
// little-endian as it sits in a BIGNUM's limbs on this machine.
void BnNeedles(const char* name, const BIGNUM* bn) {
    ASSERT_NE(nullptr, bn) << name;
    const int n = BN_num_bytes(bn);
    uint8_t buf[600];
    ASSERT_LE(n, static_cast<int>(sizeof(buf)));
    ASSERT_EQ(n, BN_bn2binpad(bn, buf, n));
    Needle((std::string(name) + " (BE)").c_str(), buf, static_cast<size_t>(n));
    ASSERT_EQ(n, BN_bn2lebinpad(bn, buf, n));
    Needle((std::string(name) + " (LE)").c_str(), buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof(buf));
}

void BnParamNeedles(const EVP_PKEY* pkey, const char* param, const char* name) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(pkey, param, &bn)) << name;
    BnNeedles(name, bn);
    BN_clear_free(bn);
}

// PKCS#8 and traditional DER of pkey: the PKCS#8 bytes go to *pkcs8 (the
// import data), both encodings become needles.
void DerNeedles(EVP_PKEY* pkey, const char* name, Bytes* pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
    ASSERT_NE(nullptr, p8);
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_GT(n, 0);
    pkcs8->assign(der, der + n);
    Needle((std::string(name) + " PKCS#8 DER").c_str(), der, static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    der = nullptr;
    n = i2d_PrivateKey(pkey, &der);
    ASSERT_GT(n, 0);
    Needle((std::string(name) + " traditional DER").c_str(), der, static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
}

// The device keys for counter values 0..kCounters-1 under the default boot
// block (boot state unlocked: flag 1, zero key hash), computed from the
// device secret the way the platform and the TA derive them.
constexpr uint32_t kCounters = 6;

struct DeviceKeys {
    uint8_t secret[32];
    uint8_t platform_key[32];
    uint8_t master[32];  // the first 16 bytes are the master key
    uint8_t hmac_key[32];
    ~DeviceKeys() { OPENSSL_cleanse(this, sizeof(*this)); }
};

void ComputeDeviceKeys(uint32_t counter, DeviceKeys* k) {
    for (size_t i = 0; i < sizeof(k->secret); ++i) {
        unsigned v = 0;
        ASSERT_EQ(1, sscanf(kDeviceSecretHex + 2 * i, "%2x", &v));
        k->secret[i] = static_cast<uint8_t>(v);
    }
    const char label[] = "orvik-keymaster derived key";
    uint8_t msg[sizeof(label) + GF_CALLER_ID_LENGTH + 1];
    memcpy(msg, label, sizeof(label));
    memcpy(msg + sizeof(label), GF_KEYMASTER_TA_UUID, GF_CALLER_ID_LENGTH);
    msg[sizeof(msg) - 1] = kDeviceKeyKind;
    unsigned int len = 0;
    ASSERT_NE(nullptr, HMAC(EVP_sha256(), k->secret, 32, msg, sizeof(msg), k->platform_key, &len));

    uint8_t enc[kEncryptionRecordSize] = {};
    uint8_t integ[kIntegrityRecordSize] = {};
    for (int i = 0; i < 4; ++i) enc[i] = integ[i] = static_cast<uint8_t>(counter >> (8 * i));
    enc[4] = 1;  // unlocked boot state
    memcpy(enc + 5 + 32, kEncryptionLabel, sizeof(kEncryptionLabel));
    memcpy(integ + 4, kIntegrityLabel, sizeof(kIntegrityLabel));
    ASSERT_NE(nullptr, HMAC(EVP_sha256(), k->platform_key, 32, enc, sizeof(enc), k->master, &len));
    ASSERT_NE(nullptr,
              HMAC(EVP_sha256(), k->platform_key, 32, integ, sizeof(integ), k->hmac_key, &len));
}

void DeviceKeyNeedles() {
    for (uint32_t c = 0; c < kCounters; ++c) {
        DeviceKeys k;
        ComputeDeviceKeys(c, &k);
        if (c == 0) {
            Needle("device secret", k.secret, sizeof(k.secret));
            Needle("platform derived key", k.platform_key, sizeof(k.platform_key));
        }
        const std::string n = std::to_string(c);
        Needle(("master key, counter " + n).c_str(), k.master, 16);
        Needle(("blob HMAC key, counter " + n).c_str(), k.hmac_key, 32);
    }
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;

// Raw symmetric keys the test imports.
const uint8_t kAes128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kAes256[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kHmac[32] = {0x4a, 0x65, 0x66, 0x65, 0x0b, 0x0b, 0x0b, 0x0b, 0xaa, 0xaa, 0xaa,
                           0xaa, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                           0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14};

class MemoryHygiene : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(alloc_hooks::OpenSslHooksInstalled());
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        settings.device_secret_hex = kDeviceSecretHex;
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        gfhost::ClearFaults();

        Needle("AES-128 key", kAes128, sizeof(kAes128));
        Needle("AES-256 key", kAes256, sizeof(kAes256));
        Needle("HMAC key", kHmac, sizeof(kHmac));
        DeviceKeyNeedles();

        rsa_.reset(EVP_RSA_gen(512));
        ASSERT_NE(nullptr, rsa_);
        BnParamNeedles(rsa_.get(), OSSL_PKEY_PARAM_RSA_D, "RSA private exponent");
        BnParamNeedles(rsa_.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, "RSA prime p");
        BnParamNeedles(rsa_.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, "RSA prime q");
        DerNeedles(rsa_.get(), "RSA", &rsa_pkcs8_);

        ec_.reset(EVP_EC_gen("P-256"));
        ASSERT_NE(nullptr, ec_);
        BnParamNeedles(ec_.get(), OSSL_PKEY_PARAM_PRIV_KEY, "EC private scalar");
        DerNeedles(ec_.get(), "EC", &ec_pkcs8_);
    }
    void TearDown() override {
        alloc_hooks::SetChecking(false);
        alloc_hooks::ClearNeedles();
        hygiene::Wipe(&rsa_pkcs8_);
        hygiene::Wipe(&ec_pkcs8_);
    }

    // Fetches the auth-token key as the Gatekeeper and makes it a needle.
    void AuthTokenKeyNeedle(gfhost::TaRuntime& rt) {
        gfhost::InvokeResult r = rt.Invoke(0, gfhost::Caller::kGatekeeper, {}, 64);
        ASSERT_EQ(0, r.result);
        ASSERT_GE(r.response.size(), 16u);
        Needle("auth-token key", r.response.data(), r.response.size());
    }

    static std::string Report(const std::vector<alloc_hooks::Hit>& hits) {
        std::string out;
        for (const alloc_hooks::Hit& h : hits) {
            out += "released block of " + std::to_string(h.block_size) + " bytes holds the " +
                   h.needle + ", released at:\n" + h.stack;
        }
        return out;
    }

    testing_support::TempDir state_;
    PkeyPtr rsa_, ec_;
    Bytes rsa_pkcs8_, ec_pkcs8_;
};

// The detector itself: an unwiped block holding a needle is found, through
// operator delete, OPENSSL_free and the library's own release of an
// uncleansed string, and a wiped one is not; the library's key decoding is
// the one exclusion.
TEST_F(MemoryHygiene, DetectorFindsAnUnwipedCopy) {
    alloc_hooks::TakeHits();
    alloc_hooks::SetChecking(true);
    uint8_t* a = new uint8_t[40];
    memset(a, 0x55, 40);
    memcpy(a + 7, kAes128, sizeof(kAes128));
    delete[] a;
    EXPECT_EQ(1u, alloc_hooks::TakeHits().size());

    uint8_t* b = static_cast<uint8_t*>(OPENSSL_malloc(64));
    memcpy(b + 3, kHmac, sizeof(kHmac));
    OPENSSL_free(b);
    std::vector<alloc_hooks::Hit> hits = alloc_hooks::TakeHits();
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("HMAC key", hits[0].needle);

    b = static_cast<uint8_t*>(OPENSSL_malloc(64));
    memcpy(b, kHmac, sizeof(kHmac));
    OPENSSL_clear_free(b, 64);
    EXPECT_TRUE(alloc_hooks::TakeHits().empty());

    // A key the library itself releases uncleansed is reported when that
    // happens outside its key decoding, even from the very release call that
    // drops the EC private-key string inside d2i_ECPrivateKey (excluded).
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASSERT_NE(nullptr, os);
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(os, kAes128, sizeof(kAes128)));
    ASN1_OCTET_STRING_free(os);
    hits = alloc_hooks::TakeHits();
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("AES-128 key", hits[0].needle);

    const uint64_t excluded = alloc_hooks::ExcludedFinds();
    const uint64_t entries = alloc_hooks::ExclusionEntries();
    const unsigned char* p = ec_pkcs8_.data();
    PkeyPtr parsed(d2i_PrivateKey_ex(EVP_PKEY_EC, nullptr, &p, static_cast<long>(ec_pkcs8_.size()),
                                     nullptr, nullptr));
    EXPECT_NE(nullptr, parsed);
    EXPECT_GT(alloc_hooks::ExclusionEntries(), entries) << "the library bypassed the wrappers";
    EXPECT_GT(alloc_hooks::ExcludedFinds(), excluded);
    EXPECT_TRUE(alloc_hooks::TakeHits().empty());
    alloc_hooks::SetChecking(false);
}

// The host's secret type wipes every block it gives back: when it grows,
// shrinks to fit, is assigned over, and goes; a plain vector does not.
TEST_F(MemoryHygiene, SecretBytesLeaveNoCopyInReleasedBlocks) {
    alloc_hooks::TakeHits();
    alloc_hooks::SetChecking(true);
    {
        std::vector<uint8_t> plain(kAes128, kAes128 + sizeof(kAes128));
    }
    EXPECT_EQ(1u, alloc_hooks::TakeHits().size()) << "the detector missed a plain vector";
    {
        gfhost::SecretBytes grown(kAes128, kAes128 + sizeof(kAes128));
        for (int i = 0; i < 10; ++i) grown.insert(grown.end(), kHmac, kHmac + sizeof(kHmac));
        grown.resize(sizeof(kAes128));
        grown.shrink_to_fit();
        gfhost::SecretBytes other(kHmac, kHmac + sizeof(kHmac));
        other = gfhost::SecretBytes(kAes128, kAes128 + sizeof(kAes128));
        grown = std::move(other);
    }
    const std::vector<alloc_hooks::Hit> hits = alloc_hooks::TakeHits();
    EXPECT_TRUE(hits.empty()) << Report(hits);
    alloc_hooks::SetChecking(false);
}

// The needles are the TA's real device keys, not a guess at them.
TEST_F(MemoryHygiene, DeviceKeyNeedlesAreTheTasKeys) {
    uint32_t counter = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&counter));
    ASSERT_LT(counter, kCounters);
    DeviceKeys k;
    ComputeDeviceKeys(counter, &k);
    uint8_t master[16], hmac_key[32];
    ASSERT_EQ(KM_ERROR_OK, DeriveEncryptionKey(master, sizeof(master)));
    ASSERT_EQ(KM_ERROR_OK, DeriveIntegrityKey(hmac_key, sizeof(hmac_key)));
    EXPECT_EQ(0, memcmp(master, k.master, sizeof(master)));
    EXPECT_EQ(0, memcmp(hmac_key, k.hmac_key, sizeof(hmac_key)));
    OPENSSL_cleanse(master, sizeof(master));
    OPENSSL_cleanse(hmac_key, sizeof(hmac_key));
}

TEST_F(MemoryHygiene, NoReleasedBlockHoldsAKnownSecret) {
    alloc_hooks::TakeHits();
    ASSERT_TRUE(alloc_hooks::ExclusionResolved());
    const uint64_t frees_before = alloc_hooks::FreesChecked();
    const uint64_t excluded_before = alloc_hooks::ExcludedFinds();
    const uint64_t hits_before = alloc_hooks::HitCount();
    alloc_hooks::SetChecking(true);
    {
        gfhost::TaRuntime rt;
        Client km(&rt);
        AuthTokenKeyNeedle(rt);

        // Keys: imported known keys, plus generated ones of each algorithm.
        Bytes aes128, aes256, hmac, rsa, ec, gen;
        ASSERT_TRUE(km.Import(hygiene::AesDescription(128), KM_KEY_FORMAT_RAW, kAes128,
                              sizeof(kAes128), &aes128).ok());
        ASSERT_TRUE(km.Import(hygiene::AesDescription(256), KM_KEY_FORMAT_RAW, kAes256,
                              sizeof(kAes256), &aes256).ok());
        ASSERT_TRUE(km.Import(hygiene::HmacKeyDescription(), KM_KEY_FORMAT_RAW, kHmac,
                              sizeof(kHmac), &hmac).ok());
        ASSERT_TRUE(km.Import(hygiene::RsaDescription(0), KM_KEY_FORMAT_PKCS8, rsa_pkcs8_.data(),
                              rsa_pkcs8_.size(), &rsa).ok());
        ASSERT_TRUE(km.Import(hygiene::EcDescription(0), KM_KEY_FORMAT_PKCS8, ec_pkcs8_.data(),
                              ec_pkcs8_.size(), &ec).ok());
        for (const keymaster::AuthorizationSet& d :
             {hygiene::AesDescription(128), hygiene::HmacKeyDescription(),
              hygiene::RsaDescription(512), hygiene::EcDescription(256)}) {
            ASSERT_TRUE(km.Generate(d, &gen).ok());
            EXPECT_TRUE(km.Characteristics(gen).ok());
        }
        // Failed imports of known keys: a size that does not match the raw
        // key, and a PKCS#8 key of another algorithm.
        EXPECT_NE(KM_ERROR_OK, km.Import(hygiene::AesDescription(256), KM_KEY_FORMAT_RAW,
                                         kAes128, sizeof(kAes128), &gen).error);
        EXPECT_NE(KM_ERROR_OK, km.Import(hygiene::EcDescription(0), KM_KEY_FORMAT_PKCS8,
                                         rsa_pkcs8_.data(), rsa_pkcs8_.size(), &gen).error);
        EXPECT_TRUE(km.Characteristics(rsa).ok());
        EXPECT_TRUE(km.Export(rsa).ok());
        EXPECT_TRUE(km.Export(ec).ok());

        // AES: every mode, both directions, with padding where it applies.
        const Bytes nonce16(16, 0x24), nonce12(12, 0x42), data(48, 0x61);
        struct Mode {
            keymaster_block_mode_t mode;
            keymaster_padding_t padding;
            Bytes nonce;
        };
        for (const Mode& m : {Mode{KM_MODE_ECB, KM_PAD_NONE, {}},
                              Mode{KM_MODE_ECB, KM_PAD_PKCS7, {}},
                              Mode{KM_MODE_CBC, KM_PAD_PKCS7, nonce16},
                              Mode{KM_MODE_CTR, KM_PAD_NONE, nonce16},
                              Mode{KM_MODE_GCM, KM_PAD_NONE, nonce12}}) {
            for (const Bytes* key : {&aes128, &aes256}) {
                const AuthorizationSet p = hygiene::CipherParams(m.mode, m.padding, m.nonce);
                Bytes ct, pt;
                ASSERT_TRUE(km.Op(KM_PURPOSE_ENCRYPT, *key, p, data, &ct).ok()) << m.mode;
                ASSERT_TRUE(km.Op(KM_PURPOSE_DECRYPT, *key, p, ct, &pt).ok()) << m.mode;
                EXPECT_EQ(data, pt);
                if (m.mode == KM_MODE_GCM) {  // failed tag check
                    ct.back() ^= 1;
                    pt.clear();
                    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                              km.Op(KM_PURPOSE_DECRYPT, *key, p, ct, &pt).error);
                }
            }
        }
        // A failing AES operation: unpadded ECB input that is not whole blocks.
        Bytes out;
        EXPECT_NE(KM_ERROR_OK, km.Op(KM_PURPOSE_ENCRYPT, aes128,
                                     hygiene::CipherParams(KM_MODE_ECB, KM_PAD_NONE),
                                     Bytes(15, 1), &out).error);

        // HMAC: sign, verify, a failed verification.
        AuthorizationSet mac;
        mac.push_back_int(KM_TAG_MAC_LENGTH, 256);
        Bytes tag;
        ASSERT_TRUE(km.Op(KM_PURPOSE_SIGN, hmac, mac, data, &tag).ok());
        EXPECT_TRUE(km.Op(KM_PURPOSE_VERIFY, hmac, {}, data, &out, tag).ok());
        tag[0] ^= 1;
        EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                  km.Op(KM_PURPOSE_VERIFY, hmac, {}, data, &out, tag).error);

        // RSA: every padding, signing and encrypting, and failures.
        const Bytes raw_block = [] {
            Bytes b(64, 0x11);
            b[0] = 0;
            return b;
        }();
        struct RsaCase {
            keymaster_purpose_t sign_or_encrypt;
            keymaster_padding_t padding;
            keymaster_digest_t digest;
            Bytes input;
        };
        for (const RsaCase& c :
             {RsaCase{KM_PURPOSE_SIGN, KM_PAD_NONE, KM_DIGEST_NONE, raw_block},
              RsaCase{KM_PURPOSE_SIGN, KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256, data},
              RsaCase{KM_PURPOSE_SIGN, KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_NONE, Bytes(20, 3)},
              RsaCase{KM_PURPOSE_SIGN, KM_PAD_RSA_PSS, KM_DIGEST_SHA1, data},
              RsaCase{KM_PURPOSE_ENCRYPT, KM_PAD_NONE, KM_DIGEST_NONE, raw_block},
              RsaCase{KM_PURPOSE_ENCRYPT, KM_PAD_RSA_OAEP, KM_DIGEST_SHA1, Bytes(20, 4)},
              RsaCase{KM_PURPOSE_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_DIGEST_NONE,
                      Bytes(20, 5)}}) {
            const AuthorizationSet p = hygiene::PadDigest(c.padding, c.digest);
            Bytes first, second;
            ASSERT_TRUE(km.Op(c.sign_or_encrypt, rsa, p, c.input, &first).ok())
                << c.padding << " " << c.digest;
            if (c.sign_or_encrypt == KM_PURPOSE_SIGN) {
                EXPECT_TRUE(km.Op(KM_PURPOSE_VERIFY, rsa, p, c.input, &second, first).ok());
                first[first.size() / 2] ^= 1;
                EXPECT_NE(KM_ERROR_OK, km.Op(KM_PURPOSE_VERIFY, rsa, p, c.input, &second,
                                             first).error);
            } else {
                EXPECT_TRUE(km.Op(KM_PURPOSE_DECRYPT, rsa, p, first, &second).ok());
                EXPECT_EQ(c.input, second);
                if (c.padding != KM_PAD_NONE) {  // a padding check that fails
                    first[first.size() / 2] ^= 1;
                    second.clear();
                    EXPECT_NE(KM_ERROR_OK,
                              km.Op(KM_PURPOSE_DECRYPT, rsa, p, first, &second).error);
                }
            }
        }

        // ECDSA: sign, verify, a failed verification, and the raw form.
        for (keymaster_digest_t d : {KM_DIGEST_SHA_2_256, KM_DIGEST_NONE}) {
            Bytes sig;
            ASSERT_TRUE(km.Op(KM_PURPOSE_SIGN, ec, hygiene::Digest(d), data, &sig).ok());
            EXPECT_TRUE(km.Op(KM_PURPOSE_VERIFY, ec, hygiene::Digest(d), data, &out, sig).ok());
            sig[sig.size() - 3] ^= 1;
            EXPECT_NE(KM_ERROR_OK,
                      km.Op(KM_PURPOSE_VERIFY, ec, hygiene::Digest(d), data, &out, sig).error);
        }

        // Aborted operations of every algorithm, after some input.
        keymaster_operation_handle_t h = 0;
        struct Open {
            const Bytes* key;
            keymaster_purpose_t purpose;
            AuthorizationSet params;
        };
        const std::vector<Open> opens = {
            {&aes128, KM_PURPOSE_ENCRYPT, hygiene::CipherParams(KM_MODE_GCM, KM_PAD_NONE, nonce12)},
            {&hmac, KM_PURPOSE_SIGN, mac},
            {&rsa, KM_PURPOSE_SIGN, hygiene::PadDigest(KM_PAD_RSA_PSS, KM_DIGEST_SHA1)},
            {&ec, KM_PURPOSE_SIGN, hygiene::Digest(KM_DIGEST_SHA_2_256)}};
        for (const Open& o : opens) {
            ASSERT_TRUE(km.Begin(o.purpose, *o.key, o.params, &h).ok());
            EXPECT_TRUE(km.Update(h, data, &out).ok());
            EXPECT_TRUE(km.Abort(h).ok());
        }

        // Delete-all changes the device keys; old blobs stop opening.
        ASSERT_TRUE(km.DeleteAll().ok());
        EXPECT_NE(KM_ERROR_OK, km.Characteristics(aes128).error);
        ASSERT_TRUE(km.Import(hygiene::AesDescription(128), KM_KEY_FORMAT_RAW, kAes128,
                              sizeof(kAes128), &aes128).ok());
        ASSERT_TRUE(km.Import(hygiene::EcDescription(0), KM_KEY_FORMAT_PKCS8, ec_pkcs8_.data(),
                              ec_pkcs8_.size(), &ec).ok());
        ASSERT_TRUE(km.Import(hygiene::RsaDescription(0), KM_KEY_FORMAT_PKCS8, rsa_pkcs8_.data(),
                              rsa_pkcs8_.size(), &rsa).ok());

        ASSERT_TRUE(km.Import(hygiene::HmacKeyDescription(), KM_KEY_FORMAT_RAW, kHmac,
                              sizeof(kHmac), &hmac).ok());

        // Restart with operations open, then destruction with operations open.
        for (const Open& o : opens) {
            ASSERT_TRUE(km.Begin(o.purpose, *o.key, o.params, &h).ok());
            EXPECT_TRUE(km.Update(h, data, &out).ok());
        }
        EXPECT_EQ(0, rt.Invoke(gfhost::kCmdRestart, gfhost::Caller::kNormalWorld, {}, 0).result);
        AuthTokenKeyNeedle(rt);
        for (const Open& o : opens) {
            ASSERT_TRUE(km.Begin(o.purpose, *o.key, o.params, &h).ok());
            EXPECT_TRUE(km.Update(h, data, &out).ok());
        }
        hygiene::Wipe(&out);
    }
    alloc_hooks::SetChecking(false);
    const uint64_t frees = alloc_hooks::FreesChecked() - frees_before;
    printf("[ hygiene  ] %llu released blocks searched for %s\n",
           static_cast<unsigned long long>(frees), "known secrets");
    EXPECT_GT(frees, 1000u);
    const std::vector<alloc_hooks::Hit> hits = alloc_hooks::TakeHits();
    printf("[ hygiene  ] %llu finds inside OpenSSL's key decoding (known exclusion)\n",
           static_cast<unsigned long long>(alloc_hooks::ExcludedFinds() - excluded_before));
    EXPECT_EQ(hits_before, alloc_hooks::HitCount()) << Report(hits);
}

}  // namespace
