// AES operations: every mode and key size against OpenSSL called directly
// and against published vectors, GCM associated data and held-back tags, and
// the parameter and failure rules.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "aes_key.h"
#include "aes_operation.h"
#include "support/sym_fixture.h"

using namespace keymaster;
using sym_test::Bytes;
using sym_test::FakeContext;
using sym_test::Hex;
using sym_test::LogCapture;
using sym_test::RandomBytes;

namespace {

// Named Bytes_t because the using declaration above already brings the name Bytes into this file.
typedef std::vector<uint8_t> Bytes_t;

// ---- Independent oracle: OpenSSL's EVP interface, called directly. ----

const EVP_CIPHER* OracleCipher(keymaster_block_mode_t mode, size_t key_size) {
    // Key sizes are in bytes. Anything other than 16 or 24 selects the 256-bit cipher, so the
    // caller must pass one of the three AES sizes.
    switch (mode) {
    case KM_MODE_ECB:
        return key_size == 16 ? EVP_aes_128_ecb() : key_size == 24 ? EVP_aes_192_ecb()
                                                                   : EVP_aes_256_ecb();
    case KM_MODE_CBC:
        return key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc()
                                                                   : EVP_aes_256_cbc();
    case KM_MODE_CTR:
        return key_size == 16 ? EVP_aes_128_ctr() : key_size == 24 ? EVP_aes_192_ctr()
                                                                   : EVP_aes_256_ctr();
    // GCM is the fallback rather than a case of its own, so a new mode needs its own case above or
    // it will be compared with GCM output.
    default:
        return key_size == 16 ? EVP_aes_128_gcm() : key_size == 24 ? EVP_aes_192_gcm()
                                                                   : EVP_aes_256_gcm();
    }
}

// Encrypts in one pass; GCM output is ciphertext followed by a tag of
// tag_length bytes.
Bytes_t OracleEncrypt(keymaster_block_mode_t mode, keymaster_padding_t padding,
                      const Bytes_t& key, const Bytes_t& iv, const Bytes_t& plaintext,
                      const Bytes_t& aad = {}, size_t tag_length = 16) {
    // The checks in this helper are EXPECT rather than ASSERT because gtest's fatal assertions
    // can't be used in a function that returns a value. A failed check therefore still runs on to
    // the free at the end.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB has no IV, so an empty vector becomes a null pointer. The IV length is never set here,
    // which leaves GCM at OpenSSL's default of 12 bytes. A nonce of another length would need an
    // extra control call before the IV is given.
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, OracleCipher(mode, key.size()), nullptr, key.data(),
                                    iv.empty() ? nullptr : iv.data()));
    // EVP pads block modes by default. Without turning that off, 48 bytes of unpadded CBC
    // plaintext would come out as 64 bytes and never match.
    EVP_CIPHER_CTX_set_padding(ctx, padding == KM_PAD_PKCS7 ? 1 : 0);
    int len = 0;
    if (!aad.empty()) {
        // A null output pointer tells EVP that the input is associated data. It has to go in
        // before the plaintext, because GCM authenticates it first.
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size()));
    }
    // PKCS#7 adds at most one 16-byte block, so 32 spare bytes are enough. The vector is cut to
    // the real length below.
    Bytes_t out(plaintext.size() + 32);
    int total = 0;
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                   (int)plaintext.size()));
    total = len;
    // Writes the padded last block behind what the update produced. With 53 bytes and PKCS#7 the
    // update gives 48 bytes and this call the last 16, 64 in all. For GCM it adds no bytes but
    // completes the tag.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + total, &len));
    total += len;
    out.resize(total);
    if (mode == KM_MODE_GCM) {
        // The tag can be read only after the final call. Asking for fewer than 16 bytes yields the
        // leading part of the full tag.
        Bytes_t tag(tag_length);
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tag_length, tag.data()));
        // Puts the tag directly behind the ciphertext, the same layout the operation returns, so
        // that tests can compare the two vectors whole.
        out.insert(out.end(), tag.begin(), tag.end());
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// ---- The system under test. ----

struct Param {
    // Selects which AuthorizationSet call Set() makes. kEnum and kInt read value, kBlob reads
    // blob, and kBool uses the tag alone.
    enum Kind { kEnum, kInt, kBool, kBlob } kind;
    keymaster_tag_t tag;
    uint32_t value;
    // Held by value, so a Param stays valid after the vector it was built from is gone. Test
    // tables rely on this when they pass temporaries.
    Bytes_t blob;
};
// These one-line builders keep the parameter tables below readable. Each fills the fields its kind
// doesn't use with zero or an empty blob.
Param E(keymaster_tag_t t, uint32_t v) { return {Param::kEnum, t, v, {}}; }
Param I(keymaster_tag_t t, uint32_t v) { return {Param::kInt, t, v, {}}; }
Param B(keymaster_tag_t t) { return {Param::kBool, t, 0, {}}; }
Param Blob(keymaster_tag_t t, const Bytes_t& b) { return {Param::kBlob, t, 0, b}; }

// Pushes the entries in the order given and doesn't merge repeated tags. Keys need that to list
// several modes, and the "block mode twice" case needs it to reach Begin with two entries.
AuthorizationSet Set(const std::vector<Param>& params) {
    AuthorizationSet set;
    for (const Param& p : params) {
        switch (p.kind) {
        case Param::kEnum: set.push_back_enum(p.tag, p.value); break;
        case Param::kInt: set.push_back_int(p.tag, p.value); break;
        case Param::kBool: set.push_back_bool(p.tag); break;
        case Param::kBlob: set.push_back_blob(p.tag, p.blob.data(), p.blob.size()); break;
        }
    }
    return set;
}

// Every mode and padding, minimum MAC length 96, caller nonces allowed.
std::vector<Param> FullKeyParams() {
    // Repeating a tag authorizes several values. PKCS#7 is allowed here together with CTR and GCM,
    // so a refusal of those pairs comes from the mode and not from the key's authorizations.
    return {E(KM_TAG_BLOCK_MODE, KM_MODE_ECB), E(KM_TAG_BLOCK_MODE, KM_MODE_CBC),
            E(KM_TAG_BLOCK_MODE, KM_MODE_CTR), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
            E(KM_TAG_PADDING, KM_PAD_NONE),    E(KM_TAG_PADDING, KM_PAD_PKCS7),
            I(KM_TAG_MIN_MAC_LENGTH, 96),      B(KM_TAG_CALLER_NONCE)};
}

// An empty iv means that no nonce tag is sent at all. Encryption then generates one, while
// decryption fails with "No IV provided". tag_bits counts bits, whereas OracleEncrypt takes bytes:
// the defaults 128 and 16 describe the same tag.
std::vector<Param> BeginParams(keymaster_block_mode_t mode, keymaster_padding_t padding,
                               const Bytes_t& iv = {}, size_t tag_bits = 128) {
    std::vector<Param> p = {E(KM_TAG_BLOCK_MODE, mode), E(KM_TAG_PADDING, padding)};
    if (!iv.empty()) p.push_back(Blob(KM_TAG_NONCE, iv));
    // Only GCM gets a MAC length, so a test that wants one in another mode, or GCM without one,
    // has to spell out its parameter list by hand.
    if (mode == KM_MODE_GCM) p.push_back(I(KM_TAG_MAC_LENGTH, (uint32_t)tag_bits));
    return p;
}

class AesTest : public ::testing::Test {
  protected:
    // Key parameters default to the permissive set. Tests about authorization pass their own list
    // to leave something out.
    std::unique_ptr<Key> LoadKey(const Bytes_t& key_bytes,
                                 const std::vector<Param>& key_params = FullKeyParams()) {
        std::unique_ptr<Key> key;
        EXPECT_EQ(KM_ERROR_OK,
                  sym_test::ImportAndLoad(factory_, Set(key_params), key_bytes, &key));
        return key;
    }

    // Creates and begins an operation; returns the first error.
    keymaster_error_t Begin(const Key& key, keymaster_purpose_t purpose,
                            const std::vector<Param>& begin_params,
                            std::unique_ptr<Operation>* op, AuthorizationSet* out_params) {
        return sym_test::CreateAndBegin(factory_, key, purpose, Set(begin_params), op,
                                        out_params);
    }

    // Feeds `input` in updates of `chunk` bytes (0: one update), with `aad`
    // on the first update, then finishes. Returns the first error; *output
    // gets everything produced.
    keymaster_error_t Run(Operation* op, const Bytes_t& input, size_t chunk, Bytes_t* output,
                          const Bytes_t& aad = {}) {
        output->clear();
        size_t pos = 0;
        bool first = true;
        // The body runs before the condition is tested, so empty input still makes one update. GCM
        // with no plaintext depends on that, since this update is what carries its associated
        // data.
        do {
            // The last piece is whatever remains: 41 bytes in chunks of 17 go in as 17, 17 and 7.
            // With chunk 0 the first pass takes the whole input and the loop ends.
            size_t n = chunk == 0 ? input.size() : std::min(chunk, input.size() - pos);
            AuthorizationSet params;
            if (first && !aad.empty())
                params.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data(), aad.size());
            // Later updates must not repeat the associated data. The operation refuses it with
            // KM_ERROR_INVALID_TAG once message data has begun.
            first = false;
            Buffer in(input.data() + pos, n);
            Buffer out;
            AuthorizationSet out_params;
            size_t consumed = 0;
            keymaster_error_t error = op->Update(params, in, &out_params, &out, &consumed);
            // Output from earlier updates stays in *output, so after an error it may hold a
            // partial result.
            if (error != KM_ERROR_OK) return error;
            // The loop advances by n and not by consumed, so it is correct only if each update
            // takes its whole piece. A short count shows up here instead of as a puzzling mismatch
            // later.
            EXPECT_EQ(n, consumed);
            Append(out, output);
            pos += n;
        } while (pos < input.size());
        Buffer signature, out;
        AuthorizationSet out_params;
        keymaster_error_t error = op->Finish(AuthorizationSet(), signature, &out_params, &out);
        // Appended before the error is looked at by the caller. *output is a complete result only
        // when the returned code is KM_ERROR_OK.
        Append(out, output);
        return error;
    }

    // Begins, runs and finishes in one go.
    keymaster_error_t Crypt(const Key& key, keymaster_purpose_t purpose,
                            const std::vector<Param>& begin_params, const Bytes_t& input,
                            Bytes_t* output, size_t chunk = 0, const Bytes_t& aad = {},
                            AuthorizationSet* out_params = nullptr) {
        // The operation lives only for this call, so each Crypt starts from fresh cipher state.
        // Tests that need to act between updates call Begin themselves.
        std::unique_ptr<Operation> op;
        AuthorizationSet local;
        // The parameters returned by Begin go to the caller if asked for, which is how tests learn
        // a generated nonce. Otherwise they land in a local set, because encryption with an IV
        // refuses a null pointer.
        keymaster_error_t error =
            Begin(key, purpose, begin_params, &op, out_params ? out_params : &local);
        if (error != KM_ERROR_OK) return error;
        return Run(op.get(), input, chunk, output, aad);
    }

    static void Append(const Buffer& b, Bytes_t* v) {
        // Copies only the unread part of the buffer, from its read position, and adds it behind
        // what earlier updates produced.
        v->insert(v->end(), b.peek_read(), b.peek_read() + b.available_read());
    }

    // Must stay declared before factory_, which is given its address. Members are built in this
    // order and destroyed in reverse, so the context outlives the factory.
    FakeContext context_;
    AesKeyFactory factory_{&context_};
};

// Three key sizes, eight mode rows and five chunk sizes give 120 encryptions, each compared with
// OpenSSL and then decrypted again. The oracle comparison matters because a round trip alone would
// also pass if both directions shared the same mistake.
TEST_F(AesTest, EveryModeAndKeySizeMatchesOpenSsl) {
    struct Mode {
        keymaster_block_mode_t mode;
        keymaster_padding_t padding;
        // Zero for ECB. The empty IV makes BeginParams leave out the nonce and the oracle pass a
        // null pointer.
        size_t iv_length;
        size_t length;  // plaintext bytes
    };
    // Unpadded ECB and CBC need whole blocks, hence 64 and 48. PKCS#7 is tried with a partial last
    // block (37 and 53) and with a full one (32, which grows to 48). CTR and GCM end in a partial
    // block, and the zero-length GCM row yields nothing but a tag.
    const Mode modes[] = {
        {KM_MODE_ECB, KM_PAD_NONE, 0, 64},   {KM_MODE_ECB, KM_PAD_PKCS7, 0, 37},
        {KM_MODE_CBC, KM_PAD_NONE, 16, 48},  {KM_MODE_CBC, KM_PAD_PKCS7, 16, 53},
        {KM_MODE_CBC, KM_PAD_PKCS7, 16, 32}, {KM_MODE_CTR, KM_PAD_NONE, 16, 41},
        {KM_MODE_GCM, KM_PAD_NONE, 12, 45},  {KM_MODE_GCM, KM_PAD_NONE, 12, 0},
    };
    for (size_t key_size : {16, 24, 32}) {
        Bytes_t key_bytes = RandomBytes(key_size);
        std::unique_ptr<Key> key = LoadKey(key_bytes);
        for (const Mode& m : modes) {
            // 0 sends one update and 1 goes byte by byte. 7 never lines up with the first block
            // boundary, 16 matches the block size, and 17 runs one byte over, so data is carried
            // between updates in different ways.
            for (size_t chunk : {0, 1, 7, 16, 17}) {
                SCOPED_TRACE(testing::Message() << "key " << key_size << " mode " << m.mode
                                                << " padding " << m.padding << " length "
                                                << m.length << " chunk " << chunk);
                Bytes_t iv = RandomBytes(m.iv_length);
                Bytes_t plaintext = RandomBytes(m.length);
                // 21 bytes is not a multiple of the block size, so the associated data ends in a
                // partial block. For the other modes it stays empty and Run sends no associated
                // data tag.
                Bytes_t aad = m.mode == KM_MODE_GCM ? RandomBytes(21) : Bytes_t();
                Bytes_t ciphertext;
                ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT,
                                             BeginParams(m.mode, m.padding, iv), plaintext,
                                             &ciphertext, chunk, aad));
                // For GCM both sides use a 16-byte tag by default, so this compares the ciphertext
                // and the tag together.
                EXPECT_EQ(OracleEncrypt(m.mode, m.padding, key_bytes, iv, plaintext, aad),
                          ciphertext);
                Bytes_t decrypted;
                // In GCM the tag is the tail of this input and may be split. 45 bytes plus the tag
                // make 61, and in chunks of 17 the third update ends with 6 tag bytes and the
                // fourth brings the other 10.
                ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_DECRYPT,
                                             BeginParams(m.mode, m.padding, iv), ciphertext,
                                             &decrypted, chunk, aad));
                EXPECT_EQ(plaintext, decrypted);
            }
        }
    }
}

// No IV is passed, so Begin has to choose one and report it. Two encryptions under one key must
// not get the same one: with CTR or GCM, a repeat would expose the XOR of the two plaintexts.
TEST_F(AesTest, GeneratedIvIsReportedAndUsed) {
    Bytes_t key_bytes = RandomBytes(16);
    std::unique_ptr<Key> key = LoadKey(key_bytes);
    // Two whole blocks, because the CBC pass runs without padding.
    Bytes_t plaintext = RandomBytes(32);
    for (keymaster_block_mode_t mode : {KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM}) {
        SCOPED_TRACE(mode);
        AuthorizationSet out1, out2;
        Bytes_t c1, c2;
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(mode, KM_PAD_NONE),
                                     plaintext, &c1, 0, {}, &out1));
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(mode, KM_PAD_NONE),
                                     plaintext, &c2, 0, {}, &out2));
        keymaster_blob_t n1, n2;
        ASSERT_TRUE(out1.GetTagValueBlob(KM_TAG_NONCE, &n1));
        ASSERT_TRUE(out2.GetTagValueBlob(KM_TAG_NONCE, &n2));
        // GCM uses a 12-byte nonce, while CBC and CTR use an IV of a full block.
        const size_t expected_length = mode == KM_MODE_GCM ? 12 : 16;
        ASSERT_EQ(expected_length, n1.data_length);
        ASSERT_EQ(expected_length, n2.data_length);
        EXPECT_NE(0, memcmp(n1.data, n2.data, expected_length));
        Bytes_t iv(n1.data, n1.data + n1.data_length);
        // Encrypting again with the reported IV shows that it is the one the cipher really used,
        // not just some value of the right length.
        EXPECT_EQ(OracleEncrypt(mode, KM_PAD_NONE, key_bytes, iv, plaintext), c1);
        // A GCM encryption with a 128-bit tag returns ciphertext + 16 bytes.
        if (mode == KM_MODE_GCM) {
            EXPECT_EQ(plaintext.size() + 16, c1.size());
        }
    }
}

TEST_F(AesTest, CallerIvIsEchoedAndEcbIgnoresNonces) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(16));
    // CTR needs a 16-byte IV but accepts a message of any length, so 5 bytes of plaintext are
    // enough here.
    Bytes_t iv = RandomBytes(16);
    AuthorizationSet out;
    Bytes_t c;
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_CTR, KM_PAD_NONE, iv),
                                 RandomBytes(5), &c, 0, {}, &out));
    keymaster_blob_t echoed;
    ASSERT_TRUE(out.GetTagValueBlob(KM_TAG_NONCE, &echoed));
    // Begin reports a nonce supplied by the caller in the same way as a generated one, so callers
    // can read it from the output in both cases.
    EXPECT_EQ(iv, Bytes_t(echoed.data, echoed.data + echoed.data_length));

    AuthorizationSet ecb_out;
    // 7 bytes would be a wrong IV length for the other modes. ECB must neither check it nor report
    // it.
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT,
                                 BeginParams(KM_MODE_ECB, KM_PAD_NONE, RandomBytes(7)),
                                 RandomBytes(16), &c, 0, {}, &ecb_out));
    EXPECT_TRUE(ecb_out.empty());
}

TEST_F(AesTest, Sp800_38aVectors) {
    // 64 bytes, or four blocks, so that CBC chaining and the CTR counter are carried over several
    // blocks.
    const std::string plaintext =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const std::string k128 = "2b7e151628aed2a6abf7158809cf4f3c";
    const std::string k192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
    const std::string k256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    const std::string cbc_iv = "000102030405060708090a0b0c0d0e0f";
    // The last byte is ff, so stepping to the second block already carries: ...feff becomes
    // ...ff00. A counter that changed only its last byte would fail from the second block on.
    const std::string ctr_iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    struct Vector {
        const char* name;
        keymaster_block_mode_t mode;
        std::string key, iv, ciphertext;
    };
    const Vector vectors[] = {
        {"F.1.1 ECB-AES128", KM_MODE_ECB, k128, "",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"F.1.3 ECB-AES192", KM_MODE_ECB, k192, "",
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {"F.1.5 ECB-AES256", KM_MODE_ECB, k256, "",
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"F.2.1 CBC-AES128", KM_MODE_CBC, k128, cbc_iv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"F.2.3 CBC-AES192", KM_MODE_CBC, k192, cbc_iv,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"F.2.5 CBC-AES256", KM_MODE_CBC, k256, cbc_iv,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {"F.5.1 CTR-AES128", KM_MODE_CTR, k128, ctr_iv,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"F.5.3 CTR-AES192", KM_MODE_CTR, k192, ctr_iv,
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"F.5.5 CTR-AES256", KM_MODE_CTR, k256, ctr_iv,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    // Encryption runs in chunks of 13, so the 64 bytes arrive as 13, 13, 13, 13 and 12 and the
    // updates straddle block boundaries. Decryption takes a single update. Run clears out first,
    // so one vector serves both.
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        std::unique_ptr<Key> key = LoadKey(Hex(v.key));
        Bytes_t out;
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT,
                                     BeginParams(v.mode, KM_PAD_NONE, Hex(v.iv)), Hex(plaintext),
                                     &out, 13));
        EXPECT_EQ(Hex(v.ciphertext), out);
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_DECRYPT,
                                     BeginParams(v.mode, KM_PAD_NONE, Hex(v.iv)),
                                     Hex(v.ciphertext), &out));
        EXPECT_EQ(Hex(plaintext), out);
    }
}

TEST_F(AesTest, GcmSpecificationTestCases) {
    const std::string k = "feffe9928665731c6d6a8f9467308308";
    // 60 bytes, so the last block is partial. Test case 3 appends four more to fill it up to 64.
    const std::string p60 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
    const std::string aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    const std::string iv = "cafebabefacedbaddecaf888";
    const std::string zero_iv = "000000000000000000000000";
    struct Vector {
        const char* name;
        std::string key, iv, plaintext, aad, ciphertext, tag;
    };
    // The 24-byte and 32-byte keys are built from k by adding its first half or the whole of it
    // again. The nonces are 12 bytes long, the length Begin expects for GCM.
    const Vector vectors[] = {
        {"1", "00000000000000000000000000000000", zero_iv, "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"2", "00000000000000000000000000000000", zero_iv, "00000000000000000000000000000000",
         "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {"3", k, iv, p60 + "1aafd255", "",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"4", k, iv, p60, aad,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"10", k + "feffe9928665731c", iv, p60, aad,
         "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
         "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
         "2519498e80f1478f37ba55bd6d27618c"},
        {"13", "0000000000000000000000000000000000000000000000000000000000000000", zero_iv, "",
         "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", "0000000000000000000000000000000000000000000000000000000000000000", zero_iv,
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"16", k + k, iv, p60, aad,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(std::string("test case ") + v.name);
        std::unique_ptr<Key> key = LoadKey(Hex(v.key));
        Bytes_t out;
        ASSERT_EQ(KM_ERROR_OK,
                  Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, Hex(v.iv)),
                        Hex(v.plaintext), &out, 0, Hex(v.aad)));
        // The published ciphertext and tag are separate values, and the operation returns them
        // joined in that order.
        EXPECT_EQ(Hex(v.ciphertext + v.tag), out);
        ASSERT_EQ(KM_ERROR_OK,
                  Crypt(*key, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, Hex(v.iv)),
                        Hex(v.ciphertext + v.tag), &out, 0, Hex(v.aad)));
        EXPECT_EQ(Hex(v.plaintext), out);
        // A truncated tag (96 bits) is the prefix of the full one.
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_DECRYPT,
                                     BeginParams(KM_MODE_GCM, KM_PAD_NONE, Hex(v.iv), 96),
                                     Hex(v.ciphertext + v.tag.substr(0, 24)), &out, 0,
                                     Hex(v.aad)));
        // The first 24 hex digits are 12 bytes, or 96 bits. That is just within the minimum MAC
        // length of the default key parameters, so Begin accepts it.
        EXPECT_EQ(Hex(v.plaintext), out);
    }
}

TEST_F(AesTest, GcmOneBytePerUpdateEqualsOneUpdate) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(32));
    Bytes_t iv = RandomBytes(12), plaintext = RandomBytes(50), aad = RandomBytes(19);
    // In bytes these are 12, 13 and 16: the shortest tag the key allows, an odd length and the
    // longest.
    for (size_t tag_bits : {96, 104, 128}) {
        SCOPED_TRACE(tag_bits);
        // The same nonce is used on purpose for both encryptions. GCM is deterministic for a fixed
        // key, nonce and input, so any difference comes from how the input was split.
        auto params = BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv, tag_bits);
        Bytes_t whole, bytewise;
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, params, plaintext, &whole, 0, aad));
        ASSERT_EQ(KM_ERROR_OK,
                  Crypt(*key, KM_PURPOSE_ENCRYPT, params, plaintext, &bytewise, 1, aad));
        EXPECT_EQ(whole, bytewise);
        // For example, 50 bytes of plaintext with a 104-bit tag give 50 + 13 = 63 bytes.
        EXPECT_EQ(plaintext.size() + tag_bits / 8, whole.size());

        Bytes_t decrypted;
        // Fed one byte at a time, the operation can't tell ciphertext from tag until the input
        // ends. It has to keep back the latest tag-length bytes and release older ones as new ones
        // arrive.
        ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_DECRYPT, params, whole, &decrypted, 1, aad));
        EXPECT_EQ(plaintext, decrypted);

        // The same verdict on a corrupted tag, however the input is split.
        Bytes_t corrupted = whole;
        // Changes one bit of the last tag byte and leaves the ciphertext as it was, so only the
        // tag comparison can reject it.
        corrupted.back() ^= 1;
        for (size_t chunk : {0, 1}) {
            EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                      Crypt(*key, KM_PURPOSE_DECRYPT, params, corrupted, &decrypted, chunk, aad));
        }
    }
}

TEST_F(AesTest, GcmAssociatedDataSplitAcrossUpdatesEqualsOneBlock) {
    Bytes_t key_bytes = RandomBytes(16);
    std::unique_ptr<Key> key = LoadKey(key_bytes);
    Bytes_t iv = RandomBytes(12), aad = RandomBytes(32), plaintext = RandomBytes(20);
    auto params = BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv);
    Bytes_t at_once;
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, params, plaintext, &at_once, 0, aad));
    // Ties the one-block result to OpenSSL. Otherwise the split and unsplit runs could agree on
    // the same wrong tag.
    EXPECT_EQ(OracleEncrypt(KM_MODE_GCM, KM_PAD_NONE, key_bytes, iv, plaintext, aad), at_once);

    std::unique_ptr<Operation> op;
    AuthorizationSet out_params;
    ASSERT_EQ(KM_ERROR_OK, Begin(*key, KM_PURPOSE_ENCRYPT, params, &op, &out_params));
    Bytes_t split;
    size_t offset = 0;
    // The pieces add up to the 32 bytes of aad. The splits fall at 5 and 25, away from the block
    // boundary at 16, so partial blocks have to be joined across updates.
    for (size_t n : {5, 20, 7}) {
        AuthorizationSet p;
        p.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data() + offset, n);
        offset += n;
        Buffer empty, out;
        // Starts at a value that can't be right, so the zero checked below must have been written
        // by Update.
        size_t consumed = 99;
        // No message data goes in, so associated data is still welcome in the next update. The
        // null pointer for output parameters is accepted here, unlike a missing output buffer or
        // consumed count.
        ASSERT_EQ(KM_ERROR_OK, op->Update(p, empty, nullptr, &out, &consumed));
        EXPECT_EQ(0u, consumed);
        EXPECT_EQ(0u, out.available_read());
    }
    // Run gets no associated data of its own. Its first update starts the message, and its Finish
    // yields the tag over all three pieces.
    ASSERT_EQ(KM_ERROR_OK, Run(op.get(), plaintext, 0, &split));
    EXPECT_EQ(at_once, split);
}

TEST_F(AesTest, GcmAssociatedDataOnlyBeforeMessageData) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(16));
    Bytes_t iv = RandomBytes(12), aad = RandomBytes(10), plaintext = RandomBytes(8);
    auto params = BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv);
    // When decrypting, these 8 bytes are fewer than the 16-byte tag and could all still belong to
    // it. The update nevertheless counts as the start of message data, and the next associated
    // data is refused.
    for (keymaster_purpose_t purpose : {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT}) {
        SCOPED_TRACE(purpose);
        std::unique_ptr<Operation> op;
        AuthorizationSet out_params;
        ASSERT_EQ(KM_ERROR_OK, Begin(*key, purpose, params, &op, &out_params));
        AuthorizationSet with_aad;
        with_aad.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data(), aad.size());
        Buffer in(plaintext.data(), plaintext.size()), out;
        size_t consumed;
        // Accepted in the update that starts the message data...
        EXPECT_EQ(KM_ERROR_OK, op->Update(with_aad, in, nullptr, &out, &consumed));
        // ...refused in any later one.
        Buffer in2(plaintext.data(), plaintext.size());
        EXPECT_EQ(KM_ERROR_INVALID_TAG, op->Update(with_aad, in2, nullptr, &out, &consumed));
    }
}

TEST_F(AesTest, GcmTagOnlyInputAuthenticatesAssociatedData) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(16));
    Bytes_t iv = RandomBytes(12), aad = RandomBytes(17);
    // 112 bits make a 14-byte tag, which is the whole output when there is no plaintext.
    auto params = BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv, 112);
    Bytes_t tag;
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, params, {}, &tag, 0, aad));
    ASSERT_EQ(14u, tag.size());

    Bytes_t out;
    // The input is exactly as long as the tag. There is nothing to decrypt, but the tag still has
    // to match the associated data.
    EXPECT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_DECRYPT, params, tag, &out, 0, aad));
    EXPECT_TRUE(out.empty());
    Bytes_t other_aad = aad;
    // A single changed bit in the associated data must fail, which shows that it really enters the
    // tag.
    other_aad[0] ^= 0x80;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Crypt(*key, KM_PURPOSE_DECRYPT, params, tag, &out, 0, other_aad));
}

TEST_F(AesTest, GcmDecryptionFailures) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(16));
    Bytes_t iv = RandomBytes(12), plaintext = RandomBytes(30);
    Bytes_t ciphertext;
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv),
                                 plaintext, &ciphertext));
    Bytes_t out;
    {
        // Plaintext from updates comes back before the tag is checked.
        Bytes_t bad_tag = ciphertext;
        bad_tag.back() ^= 1;
        std::unique_ptr<Operation> op;
        AuthorizationSet out_params;
        ASSERT_EQ(KM_ERROR_OK, Begin(*key, KM_PURPOSE_DECRYPT,
                                     BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv), &op, &out_params));
        Buffer in(bad_tag.data(), bad_tag.size()), update_out;
        size_t consumed = 0;
        // All 46 bytes go in and are reported as consumed, yet only 30 come back as plaintext. The
        // last 16 wait for Finish as the tag.
        ASSERT_EQ(KM_ERROR_OK, op->Update(AuthorizationSet(), in, nullptr, &update_out, &consumed));
        EXPECT_EQ(plaintext, Bytes_t(update_out.peek_read(),
                                     update_out.peek_read() + update_out.available_read()));
        Buffer signature, finish_out;
        // The verdict arrives only here. Whoever decrypts has to treat the output of updates as
        // unverified until Finish returns KM_ERROR_OK.
        EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                  op->Finish(AuthorizationSet(), signature, nullptr, &finish_out));
    }
    Bytes_t bad_data = ciphertext;
    // Here the tag is intact and a ciphertext byte from the first 4-byte chunk is wrong. GCM
    // authenticates the ciphertext, so the result is the same error as for a bad tag.
    bad_data[3] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Crypt(*key, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv), bad_data,
                    &out, 4));
    Bytes_t wrong_iv = iv;
    // The nonce enters both the key stream and the tag, so a wrong one is reported as a
    // verification failure and not as a bad nonce.
    wrong_iv[0] ^= 1;
    EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
              Crypt(*key, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, wrong_iv),
                    ciphertext, &out));
    // A 13-byte tag on 12 bytes of input: the input is shorter than the tag.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
              Crypt(*key, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv, 104),
                    RandomBytes(12), &out, 5));
    // Empty input can't hold the 16-byte tag either. That is a length error, kept apart from a tag
    // that is present but wrong.
    EXPECT_EQ(KM_ERROR_INVALID_INPUT_LENGTH,
              Crypt(*key, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv), {}, &out));
}

TEST_F(AesTest, PaddingAndLengthFailuresAtFinish) {
    Bytes_t key_bytes = RandomBytes(16);
    std::unique_ptr<Key> key = LoadKey(key_bytes);
    Bytes_t iv = RandomBytes(16);
    Bytes_t out;

    // PKCS#7 of a whole block adds a whole block.
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_CBC, KM_PAD_PKCS7, iv),
                                 RandomBytes(16), &out));
    // The last byte must state the padding length, so padding can never be empty: 16 bytes become
    // 32, and below 0 bytes become 16.
    EXPECT_EQ(32u, out.size());
    ASSERT_EQ(KM_ERROR_OK, Crypt(*key, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_ECB, KM_PAD_PKCS7),
                                 {}, &out));
    EXPECT_EQ(16u, out.size());

    struct Case {
        const char* name;
        keymaster_purpose_t purpose;
        keymaster_block_mode_t mode;
        keymaster_padding_t padding;
        Bytes_t input;
        keymaster_error_t expected;
    };
    // A ciphertext whose plaintext ends in 0x00: never valid PKCS#7.
    Bytes_t bad_padding_plain = RandomBytes(32);
    // The last byte of a PKCS#7 plaintext gives the padding length, from 1 to 16, which rules out
    // zero.
    bad_padding_plain.back() = 0x00;
    // Made by the oracle without padding, so the zero byte stays last. Encrypting with PKCS#7
    // would append a valid block behind it.
    Bytes_t bad_padding_cipher =
        OracleEncrypt(KM_MODE_CBC, KM_PAD_NONE, key_bytes, iv, bad_padding_plain);
    // Two kinds of failure are kept apart. Input that isn't whole blocks, or is empty where PKCS#7
    // needs at least one block, is a length error. Whole blocks that decrypt to bad padding give
    // KM_ERROR_INVALID_ARGUMENT.
    const Case cases[] = {
        {"cbc none encrypt 15", KM_PURPOSE_ENCRYPT, KM_MODE_CBC, KM_PAD_NONE, RandomBytes(15),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"ecb none encrypt 17", KM_PURPOSE_ENCRYPT, KM_MODE_ECB, KM_PAD_NONE, RandomBytes(17),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"cbc none decrypt 15", KM_PURPOSE_DECRYPT, KM_MODE_CBC, KM_PAD_NONE, RandomBytes(15),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"cbc pkcs7 decrypt 15", KM_PURPOSE_DECRYPT, KM_MODE_CBC, KM_PAD_PKCS7, RandomBytes(15),
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"ecb pkcs7 decrypt 0", KM_PURPOSE_DECRYPT, KM_MODE_ECB, KM_PAD_PKCS7, {},
         KM_ERROR_INVALID_INPUT_LENGTH},
        {"cbc pkcs7 bad padding", KM_PURPOSE_DECRYPT, KM_MODE_CBC, KM_PAD_PKCS7,
         bad_padding_cipher, KM_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // ECB rows get an empty IV so that no nonce is sent. Chunks of 7 split the 15-byte inputs
        // into 7, 7 and 1.
        EXPECT_EQ(c.expected,
                  Crypt(*key, c.purpose,
                        BeginParams(c.mode, c.padding, c.mode == KM_MODE_ECB ? Bytes_t() : iv),
                        c.input, &out, 7));
        // The same wording is expected for encryption and decryption rows. Only the fixed middle
        // part is searched for, since the text around it can differ, such as the OpenSSL error
        // details that follow "error:".
        bool logged = false;
        for (const std::string& line : log.lines())
            logged |= line.find(": Error encrypting final block: error:") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST_F(AesTest, BeginParameterRules) {
    // Each is right for one family and wrong for the other: 16 bytes suit CBC and CTR, 12 bytes
    // suit GCM. The last two rows of the table swap them.
    Bytes_t iv16 = RandomBytes(16), iv12 = RandomBytes(12);
    std::unique_ptr<Key> full = LoadKey(RandomBytes(16));
    // PKCS#7 is authorized only through the old padding tag, which one row checks is still
    // honoured. There is no caller nonce tag either, so this key also serves the rows about
    // prohibited IVs.
    std::unique_ptr<Key> cbc_only =
        LoadKey(RandomBytes(16), {E(KM_TAG_BLOCK_MODE, KM_MODE_CBC), E(KM_TAG_PADDING, KM_PAD_NONE),
                                  E(KM_TAG_PADDING_OLD, KM_PAD_PKCS7)});
    // A 96-bit tag is valid for GCM in general but below this key's minimum. That separates
    // KM_ERROR_INVALID_MAC_LENGTH from KM_ERROR_UNSUPPORTED_MAC_LENGTH.
    std::unique_ptr<Key> gcm_min128 =
        LoadKey(RandomBytes(16), {E(KM_TAG_BLOCK_MODE, KM_MODE_GCM), E(KM_TAG_PADDING, KM_PAD_NONE),
                                  I(KM_TAG_MIN_MAC_LENGTH, 128)});
    // The key itself allows PKCS#7 with CTR, so the row using it gets past the authorization check
    // and must be stopped by the rule that the mode takes no padding.
    std::unique_ptr<Key> ctr_pkcs7 =
        LoadKey(RandomBytes(16), {E(KM_TAG_BLOCK_MODE, KM_MODE_CTR), E(KM_TAG_PADDING, KM_PAD_PKCS7)});
    // Keys that no factory would load, built directly.
    keymaster_error_t error;
    std::vector<uint8_t> b20 = RandomBytes(20);
    // Both blobs are taken from the same 20 bytes: one uses them all, an invalid AES key size, and
    // the other just the first 16.
    KeyMaterialBlob m20(b20.data(), b20.size()), m16(b20.data(), 16);
    AesKey key_20_bytes(m20, Set(FullKeyParams()), AuthorizationSet(), &error);
    AesKey gcm_without_min(m16, Set({E(KM_TAG_BLOCK_MODE, KM_MODE_GCM), E(KM_TAG_PADDING, KM_PAD_NONE)}),
                           AuthorizationSet(), &error);

    struct Case {
        const char* name;
        // A reference, so the keys must be declared before the table and outlive it.
        const Key& key;
        keymaster_purpose_t purpose;
        std::vector<Param> params;
        // Either creating the operation or beginning it may produce this code, because the helper
        // returns the first error. Some rows expect KM_ERROR_OK to show that a rule does not
        // apply.
        keymaster_error_t expected;
        // A null pointer means that the row makes no claim about logging.
        const char* log;
    };
    // Several rows share an error code, and the log text tells which rule fired: unauthorized
    // padding and padding in a stream mode both give KM_ERROR_INCOMPATIBLE_PADDING_MODE. The
    // unsupported MAC lengths each break one limit: 136 is above 128, 88 is below 96, and 100 is
    // in range but not whole bytes. The caller nonce rule binds encryption only, as decryption has
    // to be given the IV.
    const Case cases[] = {
        {"20-byte key", key_20_bytes, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_ECB, KM_PAD_NONE),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, nullptr},
        {"no block mode", *full, KM_PURPOSE_ENCRYPT, {E(KM_TAG_PADDING, KM_PAD_NONE)},
         KM_ERROR_UNSUPPORTED_BLOCK_MODE, "0 block modes specified in begin params"},
        {"block mode twice", *full, KM_PURPOSE_ENCRYPT,
         {E(KM_TAG_BLOCK_MODE, KM_MODE_ECB), E(KM_TAG_BLOCK_MODE, KM_MODE_ECB),
          E(KM_TAG_PADDING, KM_PAD_NONE)},
         KM_ERROR_UNSUPPORTED_BLOCK_MODE, "2 block modes specified in begin params"},
        {"unknown block mode", *full, KM_PURPOSE_ENCRYPT, BeginParams((keymaster_block_mode_t)99, KM_PAD_NONE),
         KM_ERROR_UNSUPPORTED_BLOCK_MODE, "Block mode 99 not supported"},
        {"mode not authorized", *cbc_only, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_ECB, KM_PAD_NONE),
         KM_ERROR_INCOMPATIBLE_BLOCK_MODE, "Block mode 1 was specified, but not authorized by key"},
        {"old padding tag on the key", *cbc_only, KM_PURPOSE_DECRYPT,
         BeginParams(KM_MODE_CBC, KM_PAD_PKCS7, iv16), KM_ERROR_OK, nullptr},
        {"no padding", *full, KM_PURPOSE_ENCRYPT, {E(KM_TAG_BLOCK_MODE, KM_MODE_ECB)},
         KM_ERROR_UNSUPPORTED_PADDING_MODE, "0 padding modes specified in begin params"},
        {"padding not supported", *full, KM_PURPOSE_ENCRYPT,
         BeginParams(KM_MODE_ECB, KM_PAD_RSA_OAEP), KM_ERROR_UNSUPPORTED_PADDING_MODE,
         "Padding mode 2 not supported"},
        {"padding not authorized", *gcm_min128, KM_PURPOSE_DECRYPT,
         {E(KM_TAG_BLOCK_MODE, KM_MODE_GCM), E(KM_TAG_PADDING, KM_PAD_PKCS7),
          I(KM_TAG_MAC_LENGTH, 128)},
         KM_ERROR_INCOMPATIBLE_PADDING_MODE,
         "Padding mode 64 was specified, but not authorized by key"},
        {"ctr with pkcs7", *ctr_pkcs7, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_CTR, KM_PAD_PKCS7),
         KM_ERROR_INCOMPATIBLE_PADDING_MODE, "Mode does not support padding"},
        {"gcm with pkcs7", *full, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_PKCS7),
         KM_ERROR_INCOMPATIBLE_PADDING_MODE, "Mode does not support padding"},
        {"gcm without mac length", *full, KM_PURPOSE_DECRYPT,
         {E(KM_TAG_BLOCK_MODE, KM_MODE_GCM), E(KM_TAG_PADDING, KM_PAD_NONE), Blob(KM_TAG_NONCE, iv12)},
         KM_ERROR_MISSING_MAC_LENGTH, nullptr},
        {"gcm key without min mac length", gcm_without_min, KM_PURPOSE_ENCRYPT,
         BeginParams(KM_MODE_GCM, KM_PAD_NONE), KM_ERROR_INVALID_KEY_BLOB,
         "AES GCM key must have KM_TAG_MIN_MAC_LENGTH"},
        {"mac length 136", *full, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, {}, 136),
         KM_ERROR_UNSUPPORTED_MAC_LENGTH, nullptr},
        {"mac length 88", *full, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, {}, 88),
         KM_ERROR_UNSUPPORTED_MAC_LENGTH, nullptr},
        {"mac length 100", *full, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_GCM, KM_PAD_NONE, {}, 100),
         KM_ERROR_UNSUPPORTED_MAC_LENGTH, nullptr},
        {"mac length below key minimum", *gcm_min128, KM_PURPOSE_ENCRYPT,
         BeginParams(KM_MODE_GCM, KM_PAD_NONE, {}, 96), KM_ERROR_INVALID_MAC_LENGTH, nullptr},
        {"mac length ignored outside gcm", *full, KM_PURPOSE_ENCRYPT,
         {E(KM_TAG_BLOCK_MODE, KM_MODE_ECB), E(KM_TAG_PADDING, KM_PAD_NONE), I(KM_TAG_MAC_LENGTH, 7)},
         KM_ERROR_OK, nullptr},
        {"caller iv not allowed", *cbc_only, KM_PURPOSE_ENCRYPT,
         BeginParams(KM_MODE_CBC, KM_PAD_NONE, iv16), KM_ERROR_CALLER_NONCE_PROHIBITED, nullptr},
        {"caller iv on decryption", *cbc_only, KM_PURPOSE_DECRYPT,
         BeginParams(KM_MODE_CBC, KM_PAD_NONE, iv16), KM_ERROR_OK, nullptr},
        {"decryption without iv", *full, KM_PURPOSE_DECRYPT, BeginParams(KM_MODE_CTR, KM_PAD_NONE),
         KM_ERROR_INVALID_ARGUMENT, "No IV provided"},
        {"gcm decryption without nonce", *full, KM_PURPOSE_DECRYPT,
         BeginParams(KM_MODE_GCM, KM_PAD_NONE), KM_ERROR_INVALID_ARGUMENT, "No IV provided"},
        {"12-byte iv with cbc", *full, KM_PURPOSE_ENCRYPT, BeginParams(KM_MODE_CBC, KM_PAD_NONE, iv12),
         KM_ERROR_INVALID_NONCE, "Expected 16-byte IV for AES operation, but got 12 bytes"},
        {"16-byte nonce with gcm", *full, KM_PURPOSE_DECRYPT,
         BeginParams(KM_MODE_GCM, KM_PAD_NONE, iv16), KM_ERROR_INVALID_NONCE,
         "Expected 12-byte nonce for AES-GCM operation, but got 16 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before Begin so that it sees its messages, and anew for each row.
        LogCapture log;
        std::unique_ptr<Operation> op;
        AuthorizationSet out_params;
        EXPECT_EQ(c.expected, Begin(c.key, c.purpose, c.params, &op, &out_params));
        if (c.log != nullptr) {
            // On failure this prints the last captured line as a hint. The empty check is needed
            // because back() on an empty container is undefined.
            EXPECT_TRUE(log.Has(c.log)) << (log.lines().empty() ? "" : log.lines().back());
        }
    }
}

TEST_F(AesTest, MissingOutputPointers) {
    std::unique_ptr<Key> key = LoadKey(RandomBytes(16));
    std::unique_ptr<Operation> op;
    // Uses the encryption factory directly because the shared helper creates and begins in one
    // step, while this test needs to call Begin with a null pointer itself.
    ASSERT_EQ(KM_ERROR_OK, kAesEncryptionOperationFactory.CreateOperation(
                               *key, Set(BeginParams(KM_MODE_CBC, KM_PAD_NONE)), &op));
    // Without an IV in the parameters, Begin has to generate one and needs the output set to
    // report it. A null pointer would lose the IV and leave the ciphertext undecryptable.
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              op->Begin(Set(BeginParams(KM_MODE_CBC, KM_PAD_NONE)), nullptr));
    AuthorizationSet out_params;
    // The refused call must not use up the operation: the same object can be begun again with a
    // valid pointer.
    ASSERT_EQ(KM_ERROR_OK, op->Begin(Set(BeginParams(KM_MODE_CBC, KM_PAD_NONE)), &out_params));
    Buffer in(16), out;
    size_t consumed;
    // The output buffer and the consumed count are each required on their own, so each call leaves
    // out one of them. The null output parameters are not the cause, since other tests pass null
    // there and succeed.
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              op->Update(AuthorizationSet(), in, nullptr, nullptr, &consumed));
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              op->Update(AuthorizationSet(), in, nullptr, &out, nullptr));
    // The refused updates leave the operation in a state where it can still be aborted normally.
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
}

}  // namespace
