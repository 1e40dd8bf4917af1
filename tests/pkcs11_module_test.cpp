// The PKCS#11 module through its function list, as a program sees it, with
// the TA embedded in this process on a fresh state directory. Signatures
// and encryptions are checked by OpenSSL on the public key the token shows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cryptoki.h"
#include "support/host_state_dir.h"

// Tests call the module through the table that F() fetches once. The Pkcs11Test fixture
// initializes the module and opens a read-write session before each of its tests, and finalizes
// afterwards; the lifecycle test stands outside the fixture because it starts from an
// uninitialized module. Keys come from EcPair, RsaPair and Secret as session objects, so their
// handles last no longer than the session that made them. Sign, Crypt and Attr wrap the Cryptoki
// habit of calling once for a length and again for the data. Tests that study that habit, or a
// refusal on the way, call the table directly.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace {

using Bytes = std::vector<uint8_t>;

// The lambda runs on the first call alone, and C++ makes that hold even when threads arrive
// together. Fetching the table is allowed before C_Initialize, which the lifecycle test depends
// on.
CK_FUNCTION_LIST* F() {
    static CK_FUNCTION_LIST* list = [] {
        CK_FUNCTION_LIST* l = nullptr;
        C_GetFunctionList(&l);
        return l;
    }();
    return list;
}

// Not const, because CK_ATTRIBUTE holds a plain void pointer and templates take the addresses of
// these two. All tests share them, so their values must not change.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
// Goes in as CKA_EC_PARAMS when a pair is generated, and is expected back byte for byte from the
// public object.
const uint8_t kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

class Pkcs11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment is complete before C_Initialize, so the module cannot start on the
        // settings of an earlier test.
        setenv("ORVIK_STATE", state_.path().c_str(), 1);
        setenv("ORVIK_EMBEDDED", "1", 1);  // the TA in this process, no daemon
        unsetenv("KMCTL_SOCKET");
        ASSERT_EQ(F()->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session_),
                  CKR_OK);
    }
    // Runs even when an assertion in SetUp failed, so the result is not checked. Finalizing also
    // ends any session still open, and state_ is destroyed only after this.
    void TearDown() override { F()->C_Finalize(nullptr); }

    // A session key pair; the handles of its private and public objects.
    void EcPair(const char* label, CK_OBJECT_HANDLE* priv, CK_OBJECT_HANDLE* pub) {
        CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        // Neither template sets CKA_TOKEN, which defaults to false: both objects belong to the
        // session and vanish with it.
        CK_ATTRIBUTE pub_t[] = {{CKA_EC_PARAMS, (void*)kP256Oid, sizeof(kP256Oid)},
                                {CKA_LABEL, (void*)label, strlen(label)}};
        CK_ATTRIBUTE priv_t[] = {{CKA_SIGN, &kTrue, 1}, {CKA_LABEL, (void*)label, strlen(label)}};
        // Cryptoki hands back the public handle first, while this helper takes the private one
        // first. Swapping pub and priv here would compile without a warning.
        ASSERT_EQ(F()->C_GenerateKeyPair(session_, &m, pub_t, 2, priv_t, 2, pub, priv), CKR_OK);
    }
    void RsaPair(const char* label, CK_OBJECT_HANDLE* priv, CK_OBJECT_HANDLE* pub) {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // 2048 bits make a modulus of 256 bytes, which is the length of each signature and
        // ciphertext in the RSA test.
        CK_ULONG bits = 2048;
        CK_ATTRIBUTE pub_t[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                {CKA_LABEL, (void*)label, strlen(label)}};
        // With no private template the key gets the module's default uses. The RSA test needs both
        // signing and decryption from them.
        ASSERT_EQ(F()->C_GenerateKeyPair(session_, &m, pub_t, 2, nullptr, 0, pub, priv), CKR_OK);
    }
    // The length is in bytes, so 32 asks for a 256-bit key. A failed generation marks the test as
    // failed but does not stop it, and h then keeps its initial 0, the invalid handle.
    CK_OBJECT_HANDLE Secret(CK_MECHANISM_TYPE gen, CK_KEY_TYPE type, CK_ULONG len) {
        CK_MECHANISM m{gen, nullptr, 0};
        CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(F()->C_GenerateKey(session_, &m, t, 2, &h), CKR_OK);
        return h;
    }
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        // A null pValue asks for the length only; the second call fills a buffer of just that
        // size. An attribute that is refused comes back as an empty vector, so comparing with a
        // non-empty value also catches the refusal.
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (F()->C_GetAttributeValue(session_, h, &a, 1) != CKR_OK) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(F()->C_GetAttributeValue(session_, h, &a, 1), CKR_OK);
        return v;
    }
    EVP_PKEY* PublicKey(CK_OBJECT_HANDLE pub) {
        Bytes spki = Attr(pub, CKA_PUBLIC_KEY_INFO);
        // d2i_PUBKEY moves the pointer it is given past the bytes it parsed, hence the copy. The
        // caller owns the returned key and frees it, and gets null when the bytes do not parse.
        const uint8_t* p = spki.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    }
    Bytes Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data) {
        // An empty result means the mechanism or key was refused at the start, so callers that
        // check the signature's size notice it.
        if (F()->C_SignInit(session_, &m, key) != CKR_OK) return {};
        CK_ULONG n = 0;
        // Asking for the length leaves the operation active, so the second call needs no new
        // C_SignInit. The second call ends it.
        EXPECT_EQ(F()->C_Sign(session_, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &n), CKR_OK);
        Bytes sig(n);
        EXPECT_EQ(F()->C_Sign(session_, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &n),
                  CKR_OK);
        // The length from the query may be an upper bound, so the buffer is cut to what was really
        // written.
        sig.resize(n);
        return sig;
    }
    // Runs a whole encryption or decryption, single-part.
    CK_RV Crypt(bool encrypt, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out) {
        // A refusal is returned and not asserted, since some tests want the error code. The input
        // and *out must be different vectors, because *out is resized before the input is read for
        // the last time.
        CK_RV rv = encrypt ? F()->C_EncryptInit(session_, &m, key) : F()->C_DecryptInit(session_, &m, key);
        if (rv != CKR_OK) return rv;
        CK_ULONG n = 0;
        // Both functions have the same signature, so one pointer serves the length query and the
        // real call in either direction.
        auto run = encrypt ? F()->C_Encrypt : F()->C_Decrypt;
        rv = run(session_, (CK_BYTE_PTR)in.data(), in.size(), nullptr, &n);
        if (rv != CKR_OK) return rv;
        out->resize(n);
        rv = run(session_, (CK_BYTE_PTR)in.data(), in.size(), out->data(), &n);
        // Padding makes the second length smaller than the first may be: 112 bytes of padded CBC
        // decrypt to 100, and the rest of the buffer must go.
        out->resize(n);
        return rv;
    }

    testing_support::TempDir state_;
    CK_SESSION_HANDLE session_ = 0;
};

// A plain TEST, since the fixture would already have initialized the module. It has to end
// finalized, or the C_Initialize in the next SetUp would report that the module is already
// initialized.
TEST(Pkcs11Lifecycle, CallsBeforeInitializeAndBadArguments) {
    CK_INFO info;
    CK_ULONG count = 0;
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(F()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(F()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(F()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    CK_C_INITIALIZE_ARGS args{};
    // The reserved field must be null. Any other pointer will do here, so the structure's own
    // address is used.
    args.pReserved = &args;
    EXPECT_EQ(F()->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    // Clearing the structure drops the reserved pointer, so the next refusal can only come from
    // the lone callback. Mutex callbacks are given all together or not at all.
    args = {};
    args.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    EXPECT_EQ(F()->C_Initialize(&args), CKR_ARGUMENTS_BAD);  // one of four functions
    args = {};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(F()->C_Initialize(&args), CKR_OK);
    // The refused second call leaves the first initialization in force, and the checks below run
    // on it.
    EXPECT_EQ(F()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    EXPECT_EQ(F()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_SLOT_ID_INVALID);
    // Cryptoki demands CKF_SERIAL_SESSION in the flags of every session, so zero flags are refused
    // with a code of their own.
    EXPECT_EQ(F()->C_OpenSession(0, 0, nullptr, nullptr, &s), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    // Arguments are judged before state. A null array with room for one handle is a bad argument;
    // with room for none it passes that check, and the missing search is reported instead. The two
    // C_Sign calls below show the same order.
    EXPECT_EQ(F()->C_FindObjects(s, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_FindObjects(s, nullptr, 0, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(F()->C_GenerateRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
    // A null value with a length of 5 promises bytes that are not there, so it cannot serve as a
    // search template.
    CK_ATTRIBUTE holey{CKA_LABEL, nullptr, 5};
    EXPECT_EQ(F()->C_FindObjectsInit(s, &holey, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_Sign(s, nullptr, 0, nullptr, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(F()->C_Sign(s, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_CloseSession(s + 100), CKR_SESSION_HANDLE_INVALID);
    // The reserved argument must be null. The refusal changes nothing, as the successful
    // C_Finalize on the next line shows.
    EXPECT_EQ(F()->C_Finalize(&args), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(F()->C_Finalize(nullptr), CKR_OK);
    // Once finalized, the module reports its own state and not that the old handle is invalid.
    EXPECT_EQ(F()->C_CloseSession(s), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Pkcs11Test, EcdsaSignaturesFollowTheTwoCallConventionAndVerifyInOpenSsl) {
    CK_OBJECT_HANDLE priv, pub;
    EcPair("ec", &priv, &pub);
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
    ASSERT_EQ(F()->C_SignInit(session_, &m, priv), CKR_OK);
    // The refused second start does not disturb the first, which the C_Sign calls below go on to
    // use.
    EXPECT_EQ(F()->C_SignInit(session_, &m, priv), CKR_OPERATION_ACTIVE);
    CK_ULONG n = 0;
    ASSERT_EQ(F()->C_Sign(session_, msg.data(), msg.size(), nullptr, &n), CKR_OK);
    // r and s take 32 bytes each on P-256, with no DER around them.
    EXPECT_EQ(n, 64u);
    Bytes sig(n);
    // A claim of 10 bytes is too little for 64. The call must put the needed size in n and keep
    // the operation alive, so that the retry works without another C_SignInit.
    n = 10;
    EXPECT_EQ(F()->C_Sign(session_, msg.data(), msg.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    ASSERT_EQ(F()->C_Sign(session_, msg.data(), msg.size(), sig.data(), &n), CKR_OK);
    // The successful call above ended the operation, so the same call now finds none.
    EXPECT_EQ(F()->C_Sign(session_, msg.data(), msg.size(), sig.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);

    // OpenSSL checks r || s, as DER, on the token's public key.
    EVP_PKEY* key = PublicKey(pub);
    ASSERT_NE(key, nullptr);
    ECDSA_SIG* es = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing es frees them too. The first 32 bytes are
    // r, the last 32 are s.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why OPENSSL_free
    // releases it.
    uint8_t* der = nullptr;
    int der_len = i2d_ECDSA_SIG(es, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, der, der_len, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_free(key);

    // The token verifies its own, and refuses a changed message.
    ASSERT_EQ(F()->C_VerifyInit(session_, &m, pub), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session_, msg.data(), msg.size(), sig.data(), sig.size()), CKR_OK);
    // Flipping the low bit turns 'h' into 'i'. The message stays changed from here on, so the
    // multi-part signature below covers "iello".
    msg[0] ^= 1;
    // Each C_Verify ends its operation, whatever the verdict, so every check starts with its own
    // C_VerifyInit.
    ASSERT_EQ(F()->C_VerifyInit(session_, &m, pub), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session_, msg.data(), msg.size(), sig.data(), sig.size()),
              CKR_SIGNATURE_INVALID);

    // Multi-part and CKM_ECDSA over a hash made elsewhere.
    ASSERT_EQ(F()->C_SignInit(session_, &m, priv), CKR_OK);
    EXPECT_EQ(F()->C_SignUpdate(session_, msg.data(), 2), CKR_OK);
    // Once C_SignUpdate has taken data, a single-part call is out of order. It is refused without
    // harm to the running operation: the next update goes on from the third byte.
    EXPECT_EQ(F()->C_Sign(session_, msg.data(), msg.size(), sig.data(), &n), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(F()->C_SignUpdate(session_, msg.data() + 2, msg.size() - 2), CKR_OK);
    // C_SignFinal reads n as the room in the buffer, so it is set to the full 64 first.
    n = sig.size();
    EXPECT_EQ(F()->C_SignFinal(session_, sig.data(), &n), CKR_OK);
    ASSERT_EQ(F()->C_VerifyInit(session_, &m, pub), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session_, msg.data(), msg.size(), sig.data(), n), CKR_OK);
    // CKM_ECDSA signs the caller's hash as it stands, so the input is 32 bytes long, like a
    // SHA-256 digest.
    Bytes hash(32, 0x5a);
    Bytes raw = Sign({CKM_ECDSA, nullptr, 0}, priv, hash);
    EXPECT_EQ(raw.size(), 64u);
}

TEST_F(Pkcs11Test, RsaPkcs1PssAndOaepAgainstOpenSsl) {
    CK_OBJECT_HANDLE priv, pub;
    RsaPair("rsa", &priv, &pub);
    EVP_PKEY* key = PublicKey(pub);
    ASSERT_NE(key, nullptr);
    Bytes msg(100, 'm');

    struct Case {
        CK_MECHANISM_TYPE mech;
        int padding;
        // The salt length goes to both the token and OpenSSL. 222 is the longest that fits a
        // 2048-bit key with SHA-256: 256 bytes less 32 of hash and 2 of fixed overhead.
        int salt;
    } cases[] = {{CKM_SHA256_RSA_PKCS, RSA_PKCS1_PADDING, 0},
                 {CKM_SHA256_RSA_PKCS_PSS, RSA_PKCS1_PSS_PADDING, 32},
                 {CKM_SHA256_RSA_PKCS_PSS, RSA_PKCS1_PSS_PADDING, 222},  // the TA's own PSS
                 {CKM_SHA384_RSA_PKCS_PSS, RSA_PKCS1_PSS_PADDING, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mech);
        // Two cases share a mechanism, so a failure needs the salt as well to tell them apart.
        SCOPED_TRACE(c.salt);
        // Filled in for every case but passed for PSS only, as PKCS#1 v1.5 takes no parameter. The
        // hash and mask function named here must agree with the hash in the mechanism.
        CK_RSA_PKCS_PSS_PARAMS pss{c.mech == CKM_SHA384_RSA_PKCS_PSS ? CKM_SHA384 : CKM_SHA256,
                                   c.mech == CKM_SHA384_RSA_PKCS_PSS ? CKG_MGF1_SHA384
                                                                     : CKG_MGF1_SHA256,
                                   static_cast<CK_ULONG>(c.salt)};
        CK_MECHANISM m{c.mech, c.padding == RSA_PKCS1_PSS_PADDING ? &pss : nullptr,
                       c.padding == RSA_PKCS1_PSS_PADDING ? sizeof(pss) : 0};
        Bytes sig = Sign(m, priv, msg);
        ASSERT_EQ(sig.size(), 256u);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest context owns pctx and frees it, so there is no separate call for it.
        EVP_PKEY_CTX* pctx = nullptr;
        const EVP_MD* md = c.mech == CKM_SHA384_RSA_PKCS_PSS ? EVP_sha384() : EVP_sha256();
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key), 1);
        EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding);
        // With the salt length fixed, OpenSSL rejects a signature made with any other, so the
        // token must have used the one it was asked for.
        if (c.padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.salt);
        EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(ctx);
    }

    // OAEP as the TA does it (MGF1 with SHA-1) decrypts what OpenSSL made.
    Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ectx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ectx, EVP_sha256());
    // OpenSSL would use the OAEP hash for MGF1 as well. It has to be set apart here, because the
    // token pairs SHA-256 with an MGF1 on SHA-1.
    EVP_PKEY_CTX_set_rsa_mgf1_md(ectx, EVP_sha1());
    size_t ct_len = 256;
    Bytes ct(ct_len);
    ASSERT_EQ(EVP_PKEY_encrypt(ectx, ct.data(), &ct_len, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ectx);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    Bytes plain;
    EXPECT_EQ(Crypt(false, {CKM_RSA_PKCS_OAEP, &oaep, sizeof(oaep)}, priv, ct, &plain), CKR_OK);
    EXPECT_EQ(plain, secret);
    // Parameters the TA's OAEP cannot follow are refused by name, before any decryption.
    CK_RSA_PKCS_OAEP_PARAMS other = oaep;
    other.mgf = CKG_MGF1_SHA256;
    CK_MECHANISM om{CKM_RSA_PKCS_OAEP, &other, sizeof(other)};
    // A refused start must leave no operation behind, as the decryptions below begin with a
    // C_DecryptInit of their own.
    EXPECT_EQ(F()->C_DecryptInit(session_, &om, priv), CKR_MECHANISM_PARAM_INVALID);
    // A PKCS#1 v1.5 round trip through the public object and the TA.
    Bytes back;
    ASSERT_EQ(Crypt(true, {CKM_RSA_PKCS, nullptr, 0}, pub, secret, &ct), CKR_OK);
    EXPECT_EQ(Crypt(false, {CKM_RSA_PKCS, nullptr, 0}, priv, ct, &back), CKR_OK);
    EXPECT_EQ(back, secret);
    // One changed bit spoils the whole decrypted block, padding included. The test asks for a
    // failure but not for a particular code.
    ct[10] ^= 1;
    EXPECT_NE(Crypt(false, {CKM_RSA_PKCS, nullptr, 0}, priv, ct, &back), CKR_OK);
    EVP_PKEY_free(key);
}

TEST_F(Pkcs11Test, ObjectsShowPublicValuesAndHideSecretOnes) {
    CK_OBJECT_HANDLE priv, pub;
    EcPair("shown", &priv, &pub);
    // Both halves of a pair carry the same CKA_ID, which is how a program finds one from the
    // other.
    EXPECT_EQ(Attr(priv, CKA_ID), Attr(pub, CKA_ID));
    EXPECT_EQ(Attr(priv, CKA_ID).size(), 20u);
    EXPECT_EQ(Attr(priv, CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(Attr(priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
    EXPECT_EQ(Attr(priv, CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_EQ(Attr(pub, CKA_EC_PARAMS), Bytes(kP256Oid, kP256Oid + sizeof(kP256Oid)));
    Bytes point = Attr(pub, CKA_EC_POINT);
    // The tag and length take 2 bytes; the 65 are a marker byte and two coordinates of 32 bytes.
    // The two 0x04 values below are unrelated: one is the OCTET STRING tag, the other the point's
    // marker.
    ASSERT_EQ(point.size(), 67u);  // OCTET STRING of 65 bytes
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(point[2], 0x04);  // uncompressed

    // One query mixes a secret value, a readable label and an unknown type. The call as a whole
    // fails, yet each entry is still answered: the label reports 5, for "shown", and the other two
    // report no length.
    CK_ATTRIBUTE a[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {0x7fff0000, nullptr, 0}};
    EXPECT_NE(F()->C_GetAttributeValue(session_, priv, a, 3), CKR_OK);
    EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(a[1].ulValueLen, 5u);
    EXPECT_EQ(a[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    char small[2];
    CK_ATTRIBUTE label{CKA_LABEL, small, sizeof(small)};
    EXPECT_EQ(F()->C_GetAttributeValue(session_, priv, &label, 1), CKR_BUFFER_TOO_SMALL);

    // Finding by class and label; a session object ends with its session.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // The label alone would match both halves of the pair; the class narrows it to the private
    // one. The array below has room for four, so an extra match would show in the count.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, (void*)"shown", 5}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(F()->C_FindObjectsInit(session_, t, 2), CKR_OK);
    ASSERT_EQ(F()->C_FindObjects(session_, found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(found[0], priv);
    // Reading the last match does not end a search. It stays active until C_FindObjectsFinal.
    EXPECT_EQ(F()->C_FindObjectsInit(session_, t, 2), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(F()->C_FindObjectsFinal(session_), CKR_OK);
    ASSERT_EQ(F()->C_CloseSession(session_), CKR_OK);
    // The new session is read-only, which is enough to search. It replaces the closed handle in
    // session_, and the same template now finds nothing.
    ASSERT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), CKR_OK);
    ASSERT_EQ(F()->C_FindObjectsInit(session_, t, 2), CKR_OK);
    ASSERT_EQ(F()->C_FindObjects(session_, found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    F()->C_FindObjectsFinal(session_);
}

TEST_F(Pkcs11Test, TemplatesAskingForWhatTheTaCannotDoAreRefused) {
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const uint8_t k25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
    CK_OBJECT_CLASS wrong = CKO_SECRET_KEY;
    struct Case {
        CK_ATTRIBUTE extra;
        // Tells which template gets the extra attribute. It has no effect for CKA_EC_PARAMS, which
        // replaces the curve in the public template.
        bool on_private;
        CK_RV want;
    } cases[] = {
        {{CKA_DERIVE, &kTrue, 1}, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {{CKA_EXTRACTABLE, &kTrue, 1}, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {{CKA_SENSITIVE, &kFalse, 1}, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {{CKA_WRAP, &kTrue, 1}, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {{CKA_DECRYPT, &kTrue, 1}, true, CKR_ATTRIBUTE_VALUE_INVALID},  // no ECDH
        {{CKA_CLASS, &wrong, sizeof(wrong)}, true, CKR_TEMPLATE_INCONSISTENT},
        {{CKA_EC_PARAMS, (void*)k25519, sizeof(k25519)}, false, CKR_CURVE_NOT_SUPPORTED},
        {{CKA_LABEL, (void*)"a/b", 3}, true, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.type);
        // The two base templates ask only for what EcPair gets successfully, so each refusal is
        // due to the one attribute added to them.
        std::vector<CK_ATTRIBUTE> pub = {{CKA_EC_PARAMS, (void*)kP256Oid, sizeof(kP256Oid)}};
        std::vector<CK_ATTRIBUTE> priv = {{CKA_SIGN, &kTrue, 1}};
        // Appending would leave two curves in one template, and the refusal might then be about
        // the duplicate.
        if (c.extra.type == CKA_EC_PARAMS) {
            pub[0] = c.extra;
        } else {
            (c.on_private ? priv : pub).push_back(c.extra);
        }
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(F()->C_GenerateKeyPair(session_, &m, pub.data(), pub.size(), priv.data(),
                                         priv.size(), &a, &b),
                  c.want);
    }
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a, b;
    // Without a template nothing gives the modulus size, and the module reports that and picks no
    // default.
    EXPECT_EQ(F()->C_GenerateKeyPair(session_, &rsa, nullptr, 0, nullptr, 0, &a, &b),
              CKR_TEMPLATE_INCOMPLETE);
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG len = 16;
    CK_ATTRIBUTE sign_aes[] = {{CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_SIGN, &kTrue, 1}};
    EXPECT_EQ(F()->C_GenerateKey(session_, &aes, sign_aes, 2, &a), CKR_ATTRIBUTE_VALUE_INVALID);
    // A read-only session makes no token objects.
    CK_SESSION_HANDLE ro;
    ASSERT_EQ(F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    // session_ remains open for writing next to ro. What counts is the session that makes the
    // call.
    CK_ATTRIBUTE token_aes[] = {{CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_TOKEN, &kTrue, 1}};
    EXPECT_EQ(F()->C_GenerateKey(ro, &aes, token_aes, 2, &a), CKR_SESSION_READ_ONLY);
}

TEST_F(Pkcs11Test, AesModesRoundTripAndGcmRefusesATamperedTag) {
    CK_OBJECT_HANDLE key = Secret(CKM_AES_KEY_GEN, CKK_AES, 32);
    // Checks only that the attribute has the width of a CK_ULONG, not that it says 32.
    EXPECT_EQ(Attr(key, CKA_VALUE_LEN).size(), sizeof(CK_ULONG));
    Bytes plain(100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    // GCM uses the first 12 bytes of this, CBC all 16. Each case encrypts and decrypts with the
    // same value.
    uint8_t iv[16] = {9};
    uint8_t aad[] = {'h', 'd', 'r'};
    CK_GCM_PARAMS gcm{iv, 12, 96, aad, sizeof(aad), 128};
    CK_AES_CTR_PARAMS ctr{128, {1, 2, 3}};
    struct Case {
        CK_MECHANISM m;
        // For 100 bytes of plaintext, GCM adds a 16-byte tag to make 116, CBC pads up to the next
        // multiple of 16, which is 112, and CTR keeps the length.
        size_t size;  // ciphertext bytes
    } cases[] = {{{CKM_AES_GCM, &gcm, sizeof(gcm)}, 116},
                 {{CKM_AES_CBC_PAD, iv, 16}, 112},
                 {{CKM_AES_CTR, &ctr, sizeof(ctr)}, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m.mechanism);
        Bytes ct, back;
        ASSERT_EQ(Crypt(true, c.m, key, plain, &ct), CKR_OK);
        EXPECT_EQ(ct.size(), c.size);
        // A round trip alone would also pass if the data were merely copied, so the first block
        // must differ from the plaintext.
        EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
        ASSERT_EQ(Crypt(false, c.m, key, ct, &back), CKR_OK);
        EXPECT_EQ(back, plain);
    }
    Bytes ct, back;
    ASSERT_EQ(Crypt(true, cases[0].m, key, plain, &ct), CKR_OK);
    // The tag follows the ciphertext, so the last byte belongs to the tag.
    ct.back() ^= 1;
    EXPECT_EQ(Crypt(false, cases[0].m, key, ct, &back), CKR_ENCRYPTED_DATA_INVALID);

    // Multi-part CBC without padding, in uneven pieces.
    CK_MECHANISM cbc{CKM_AES_CBC, iv, 16};
    Bytes in(64, 7), out(80);
    ASSERT_EQ(F()->C_EncryptInit(session_, &cbc, key), CKR_OK);
    CK_ULONG total = 0;
    // The pieces are bytes 0 to 5, 5 to 40 and 40 to 64, that is 5, 35 and 24 bytes. None is a
    // whole number of blocks, so the module has to carry bytes over between calls.
    for (size_t at : {0, 5, 40}) {
        size_t end = at == 40 ? 64 : (at == 0 ? 5 : 40);
        // Goes in as the room left and comes out as the bytes written. How the output is spread
        // over the calls is left open; only the total of 64 is checked.
        CK_ULONG n = out.size() - total;
        ASSERT_EQ(F()->C_EncryptUpdate(session_, in.data() + at, end - at, out.data() + total, &n),
                  CKR_OK);
        total += n;
    }
    CK_ULONG n = out.size() - total;
    ASSERT_EQ(F()->C_EncryptFinal(session_, out.data() + total, &n), CKR_OK);
    total += n;
    EXPECT_EQ(total, 64u);
    out.resize(total);
    // Decrypting in a single part shows that the pieces were chained as one message.
    ASSERT_EQ(Crypt(false, cbc, key, out, &back), CKR_OK);
    EXPECT_EQ(back, in);

    // A counter narrower than the TA's, and a nonce of another size: refused.
    CK_AES_CTR_PARAMS narrow{64, {0}};
    CK_MECHANISM nm{CKM_AES_CTR, &narrow, sizeof(narrow)};
    EXPECT_EQ(F()->C_EncryptInit(session_, &nm, key), CKR_MECHANISM_PARAM_INVALID);
    // The 16 bytes and 128 bits agree with each other, so it is the size of the nonce that is
    // refused.
    CK_GCM_PARAMS long_iv{iv, 16, 128, nullptr, 0, 128};
    CK_MECHANISM lm{CKM_AES_GCM, &long_iv, sizeof(long_iv)};
    EXPECT_EQ(F()->C_EncryptInit(session_, &lm, key), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(Pkcs11Test, HmacSignsAndVerifiesInTheTa) {
    // The key type names the digest, which ties the key to SHA-256 and leads to the refusal of
    // SHA-512 at the end.
    CK_OBJECT_HANDLE key = Secret(CKM_GENERIC_SECRET_KEY_GEN, CKK_SHA256_HMAC, 32);
    Bytes msg(1000, 'x');
    Bytes mac = Sign({CKM_SHA256_HMAC, nullptr, 0}, key, msg);
    ASSERT_EQ(mac.size(), 32u);
    CK_MECHANISM m{CKM_SHA256_HMAC, nullptr, 0};
    ASSERT_EQ(F()->C_VerifyInit(session_, &m, key), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session_, msg.data(), msg.size(), mac.data(), mac.size()), CKR_OK);
    mac[3] ^= 1;
    ASSERT_EQ(F()->C_VerifyInit(session_, &m, key), CKR_OK);
    EXPECT_EQ(F()->C_Verify(session_, msg.data(), msg.size(), mac.data(), mac.size()),
              CKR_SIGNATURE_INVALID);
    // The key's one digest only.
    CK_MECHANISM other{CKM_SHA512_HMAC, nullptr, 0};
    EXPECT_EQ(F()->C_SignInit(session_, &other, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Pkcs11Test, ThreadsSignAtOnceInSessionsOfTheirOwn) {
    CK_OBJECT_HANDLE priv, pub;
    EcPair("shared", &priv, &pub);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed. The vector is read only after all
    // threads are joined.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s;
            // An active operation belongs to its session, so threads sharing one would meet
            // CKR_OPERATION_ACTIVE. The key handles are valid in all sessions and are shared.
            if (F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
            CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
            uint8_t msg[8] = {static_cast<uint8_t>(t)};
            for (int i = 0; i < 10; ++i) {
                uint8_t sig[64];
                CK_ULONG n = sizeof(sig);
                if (F()->C_SignInit(s, &m, priv) != CKR_OK ||
                    F()->C_Sign(s, msg, sizeof(msg), sig, &n) != CKR_OK ||
                    F()->C_VerifyInit(s, &m, pub) != CKR_OK ||
                    F()->C_Verify(s, msg, sizeof(msg), sig, n) != CKR_OK) {
                    // A failed round is just not counted, and the comparison with 10 at the end
                    // reports it.
                    continue;
                }
                ++good[t];
            }
            F()->C_CloseSession(s);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good, std::vector<int>(4, 10));
}

TEST_F(Pkcs11Test, AForkedChildStartsAfreshWithCInitialize) {
    CK_OBJECT_HANDLE priv, pub;
    EcPair("parent", &priv, &pub);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's module is not the child's to use.
        CK_SESSION_HANDLE s;
        // Each failed step sets its own bit, since the child can report only through its exit
        // status: 5 would mean the first and third steps failed.
        int status = 0;
        if (F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) !=
            CKR_CRYPTOKI_NOT_INITIALIZED) {
            status |= 1;
        }
        if (F()->C_Initialize(nullptr) != CKR_OK) status |= 2;
        if (F()->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) status |= 4;
        if (F()->C_Finalize(nullptr) != CKR_OK) status |= 8;
        // Leaves without returning to the test runner, whose copy in the child would otherwise go
        // on with the remaining tests. No destructors or exit handlers run, so state_ is left to
        // the parent.
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent goes on signing.
    EXPECT_EQ(Sign({CKM_ECDSA_SHA256, nullptr, 0}, priv, Bytes(3, 'p')).size(), 64u);
}

}  // namespace
