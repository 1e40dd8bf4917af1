// Hostile and boundary inputs for AES and HMAC operations, checked against
// OpenSSL called directly: every nonce length, every way of splitting GCM
// input and associated data, inputs larger than one cipher slice, empty
// inputs, and absurd MAC lengths and signature lengths.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "aes_key.h"
#include "aes_operation.h"
#include "hmac_key.h"
#include "hmac_operation.h"
#include "support/sym_fixture.h"

using namespace keymaster;
using sym_test::FakeContext;
using sym_test::RandomBytes;

namespace {

// Drives AES and HMAC operations with extreme sizes and splits and compares their bytes and error
// codes with OpenSSL run straight on the same inputs. The AES tests share a fixture that imports a
// fresh random key before each test and keeps the raw bytes, so the oracle can encrypt under the
// same key. A test passes one parameter set to both creation and Begin, then a driver feeds the
// pieces, finishes and collects the output. The HMAC tests make their own factory on the fixture's
// context, and a final test outside the fixture loads material directly around the copy limit.
typedef std::vector<uint8_t> Bytes_t;

// Key size is fixed at 128 bits here, so the oracle fits only the 16-byte key that SetUp makes; a
// longer test key would need other EVP ciphers. A mode without its own case falls to GCM.
const EVP_CIPHER* OracleCipher(keymaster_block_mode_t mode) {
    switch (mode) {
    case KM_MODE_ECB: return EVP_aes_128_ecb();
    case KM_MODE_CBC: return EVP_aes_128_cbc();
    case KM_MODE_CTR: return EVP_aes_128_ctr();
    default: return EVP_aes_128_gcm();
    }
}

// One-pass encryption by OpenSSL; GCM output ends in a tag of tag_length.
Bytes_t OracleEncrypt(keymaster_block_mode_t mode, bool pkcs7, const Bytes_t& key,
                      const Bytes_t& iv, const Bytes_t& plaintext, const Bytes_t& aad = {},
                      size_t tag_length = 16) {
    // The GCM nonce length is left at OpenSSL's default, so a GCM caller must pass exactly 12
    // bytes. An empty iv turns into null, which suits ECB. The checks are EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, OracleCipher(mode), nullptr, key.data(),
                                    iv.empty() ? nullptr : iv.data()));
    // Matters only for ECB and CBC. With padding off, the final call fails unless the plaintext is
    // a whole number of 16-byte blocks; with padding on, 16 bytes of plaintext become 32 bytes of
    // output.
    EVP_CIPHER_CTX_set_padding(ctx, pkcs7 ? 1 : 0);
    int len = 0;
    // A null output pointer tells OpenSSL that the bytes are associated data, which must go in
    // before any plaintext. The length this call reports counts associated data, not output, so it
    // is kept out of total.
    if (!aad.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size()));
    }
    // The 32 spare bytes leave room for the padding block, at most 16 bytes, before the vector is
    // cut to its real size.
    Bytes_t out(plaintext.size() + 32);
    int total = 0;
    if (!plaintext.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                       (int)plaintext.size()));
        total = len;
    }
    // Writes behind what the update produced. For 16 padded CBC bytes the update yields 16 and
    // this call 16 more, so out shrinks from 48 to 32. For GCM it also completes the tag, so it
    // has to come before the tag is read.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + total, &len));
    out.resize(total + len);
    if (mode == KM_MODE_GCM) {
        // Asking for fewer than 16 bytes gives the leading part of the full tag, which is how the
        // 12- to 15-byte tags arise.
        Bytes_t tag(tag_length);
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tag_length, tag.data()));
        out.insert(out.end(), tag.begin(), tag.end());
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// One key allows all four modes, so a single import serves every AES test here. The 96-bit minimum
// is the shortest tag used, 12 bytes, and the caller-nonce flag is there because the tests choose
// the nonce for encryption too, which the comparison with the oracle depends on.
AuthorizationSet AesKeyDescription() {
    AuthorizationSet d;
    for (uint32_t m : {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM})
        d.push_back_enum(KM_TAG_BLOCK_MODE, m);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_PKCS7);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 96);
    d.push_back_bool(KM_TAG_CALLER_NONCE);
    return d;
}

// A null nonce leaves the tag out, as ECB needs, while a pointer to an empty vector adds a tag
// with a zero-length value. Both cases are used, so the two must stay distinct. The MAC length is
// added for GCM only; its default of 128 bits matches the oracle's default tag of 16 bytes.
AuthorizationSet AesBegin(keymaster_block_mode_t mode, keymaster_padding_t padding,
                          const Bytes_t* nonce, uint32_t mac_bits = 128) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_BLOCK_MODE, mode);
    p.push_back_enum(KM_TAG_PADDING, padding);
    if (nonce != nullptr) p.push_back_blob(KM_TAG_NONCE, nonce->data(), nonce->size());
    if (mode == KM_MODE_GCM) p.push_back_int(KM_TAG_MAC_LENGTH, mac_bits);
    return p;
}

// Each test gets a new fixture object and so a new key. key_bytes_ stays in step with aes_key_
// because SetUp sets both; replacing one alone would make the oracle and the operation disagree.
class SymBoundaryInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_bytes_ = RandomBytes(16);
        ASSERT_EQ(KM_ERROR_OK,
                  sym_test::ImportAndLoad(aes_factory_, AesKeyDescription(), key_bytes_, &aes_key_));
    }

    // Returns the first error from creation or from Begin, so a test using it cannot tell which of
    // the two refused. The output parameters of Begin are dropped, since the callers that need a
    // nonce supply it themselves.
    keymaster_error_t BeginAes(keymaster_purpose_t purpose, const AuthorizationSet& params,
                               std::unique_ptr<Operation>* op) {
        const keymaster_error_t error =
            aes_factory_.GetOperationFactory(purpose)->CreateOperation(*aes_key_, params, op);
        if (error != KM_ERROR_OK) return error;
        AuthorizationSet out_params;
        return (*op)->Begin(params, &out_params);
    }

    // Feeds `input` in pieces of the given sizes (cycled; the last piece
    // takes the rest), associated data `aad` split by `aad_pieces` over the
    // first updates, then finishes. Output of every call is appended.
    static keymaster_error_t Run(Operation* op, const Bytes_t& input,
                                 const std::vector<size_t>& pieces, Bytes_t* output,
                                 const Bytes_t& aad = {},
                                 const std::vector<size_t>& aad_pieces = {}) {
        output->clear();
        size_t pos = 0, aad_pos = 0, i = 0;
        // The i == 0 term forces one Update even when there is neither data nor associated data,
        // so an empty input still goes through that call. If input is not empty, pieces must hold
        // at least one nonzero size, or pos would never reach the end.
        while (aad_pos < aad.size() || pos < input.size() || i == 0) {
            size_t n = pieces.empty() ? input.size() : pieces[i % pieces.size()];
            n = std::min(n, input.size() - pos);
            AuthorizationSet params;
            if (aad_pos < aad.size()) {
                // Once aad_pieces runs out, the remainder goes in one piece. With 33 bytes and {5,
                // 20, 7}, the updates carry 5, 20, 7 and then 1. With 3 bytes the first piece is
                // cut from 5 to 3 and the rest of the list goes unused.
                size_t a = i < aad_pieces.size() ? aad_pieces[i] : aad.size() - aad_pos;
                a = std::min(a, aad.size() - aad_pos);
                params.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data() + aad_pos, a);
                aad_pos += a;
                // Message data may start only with the last piece of aad.
                if (aad_pos < aad.size()) n = 0;
            }
            Buffer in(input.data() + pos, n), out;
            size_t consumed = 0;
            keymaster_error_t error = op->Update(params, in, nullptr, &out, &consumed);
            if (error != KM_ERROR_OK) return error;
            // An operation that took only part of the piece would lose the rest, because pos moves
            // on by n whatever was consumed.
            EXPECT_EQ(n, consumed);
            output->insert(output->end(), out.peek_read(), out.peek_read() + out.available_read());
            pos += n;
            // Counts updates, also those whose data was held at zero by pending associated data.
            // With 33 bytes split as {1, 1, 1}, the message therefore starts at update 3, and with
            // {7, 0, 30} its first piece is 7, taken from index 3 % 3.
            ++i;
        }
        Buffer signature, out;
        keymaster_error_t error = op->Finish(AuthorizationSet(), signature, nullptr, &out);
        // The output of Finish is appended before the error is returned, so on failure the vector
        // may hold data. Callers have to look at the code first.
        output->insert(output->end(), out.peek_read(), out.peek_read() + out.available_read());
        return error;
    }

    // Declaration order counts: the factory is given the address of context_, and since members
    // are destroyed in reverse, the key goes first, then the factory, then the context.
    Bytes_t key_bytes_;
    FakeContext context_;
    AesKeyFactory aes_factory_{&context_};
    std::unique_ptr<Key> aes_key_;
};

// Only a 16-byte IV (CBC, CTR) or a 12-byte nonce (GCM) begins; every other
// length, the empty one included, is refused with -52 in both directions.
TEST_F(SymBoundaryInputTest, EveryNonceLength) {
    for (keymaster_block_mode_t mode : {KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM}) {
        const size_t good = mode == KM_MODE_GCM ? 12 : 16;
        for (keymaster_purpose_t purpose : {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT}) {
            // The range covers 12 and 16, so the length that is right for GCM is also tried on CBC
            // and CTR, and the other way round. That makes 41 lengths for each pairing of mode and
            // purpose.
            for (size_t n = 0; n <= 40; ++n) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " purpose " << purpose
                                                << " length " << n);
                // For n = 0 the vector is empty but its address is not null, so the nonce tag is
                // present with no bytes in it.
                Bytes_t nonce = RandomBytes(n);
                std::unique_ptr<Operation> op;
                EXPECT_EQ(n == good ? KM_ERROR_OK : KM_ERROR_INVALID_NONCE,
                          BeginAes(purpose, AesBegin(mode, KM_PAD_NONE, &nonce), &op));
            }
        }
    }
}

// GCM decryption holds back exactly the tag however the ciphertext and the
// associated data are split, for every tag length: the plaintext and the
// verdict equal OpenSSL's one-pass result.
TEST_F(SymBoundaryInputTest, GcmAnySplitMatchesOpenSsl) {
    const Bytes_t iv = RandomBytes(12);
    // An empty list means a single update. The sizes from 12 to 17 sit around the tag lengths
    // under test and the 16-byte block, and {7, 0, 30} puts an empty update between two full ones.
    const std::vector<std::vector<size_t>> splits = {
        {}, {1}, {2}, {3}, {5, 11}, {12}, {13}, {16}, {17}, {7, 0, 30}};
    const std::vector<std::vector<size_t>> aad_splits = {{}, {1, 1, 1}, {5, 20, 7}, {16, 16}};
    for (size_t tag_length = 12; tag_length <= 16; ++tag_length) {
        for (size_t length : {0, 1, 15, 16, 17, 45}) {
            for (size_t aad_length : {0, 3, 16, 33}) {
                const Bytes_t plaintext = RandomBytes(length), aad = RandomBytes(aad_length);
                const Bytes_t expected = OracleEncrypt(KM_MODE_GCM, false, key_bytes_, iv,
                                                       plaintext, aad, tag_length);
                for (const auto& split : splits) {
                    for (const auto& aad_split : aad_splits) {
                        SCOPED_TRACE(testing::Message()
                                     << "tag " << tag_length << " length " << length << " aad "
                                     << aad_length << " split " << (split.empty() ? 0 : split[0])
                                     << " aad split " << aad_split.size());
                        // Tag lengths are bytes here and bits in the parameters: 12 becomes 96,
                        // exactly the key's minimum, and 16 becomes 128.
                        const AuthorizationSet params =
                            AesBegin(KM_MODE_GCM, KM_PAD_NONE, &iv, tag_length * 8);
                        std::unique_ptr<Operation> op;
                        Bytes_t out;
                        ASSERT_EQ(KM_ERROR_OK, BeginAes(KM_PURPOSE_ENCRYPT, params, &op));
                        ASSERT_EQ(KM_ERROR_OK, Run(op.get(), plaintext, split, &out, aad, aad_split));
                        EXPECT_EQ(expected, out);

                        ASSERT_EQ(KM_ERROR_OK, BeginAes(KM_PURPOSE_DECRYPT, params, &op));
                        // The input is ciphertext followed by tag, so the split runs across the
                        // border between them. With 1 byte of ciphertext, a 12-byte tag and pieces
                        // of 12, the first update holds the ciphertext byte and 11 tag bytes, and
                        // the second the last tag byte.
                        ASSERT_EQ(KM_ERROR_OK, Run(op.get(), expected, split, &out, aad, aad_split));
                        EXPECT_EQ(plaintext, out);

                        Bytes_t corrupted = expected;
                        // The index equals the plaintext length: for 17 bytes and a 12-byte tag
                        // the total is 29, and 29 - 12 is 17. Changing the first byte shows that
                        // the check starts there and not one byte later.
                        corrupted[corrupted.size() - tag_length] ^= 0x01;  // first tag byte
                        ASSERT_EQ(KM_ERROR_OK, BeginAes(KM_PURPOSE_DECRYPT, params, &op));
                        EXPECT_EQ(KM_ERROR_VERIFICATION_FAILED,
                                  Run(op.get(), corrupted, split, &out, aad, aad_split));
                    }
                }
            }
        }
    }
}

// Inputs larger than one library call takes, and empty inputs, give OpenSSL's
// bytes in every mode and both directions.
TEST_F(SymBoundaryInputTest, LargeAndEmptyInputsMatchOpenSsl) {
    const Bytes_t iv16 = RandomBytes(16), iv12 = RandomBytes(12);
    struct Case {
        keymaster_block_mode_t mode;
        keymaster_padding_t padding;
    };
    const Case cases[] = {{KM_MODE_ECB, KM_PAD_PKCS7}, {KM_MODE_ECB, KM_PAD_NONE},
                          {KM_MODE_CBC, KM_PAD_PKCS7}, {KM_MODE_CBC, KM_PAD_NONE},
                          {KM_MODE_CTR, KM_PAD_NONE},  {KM_MODE_GCM, KM_PAD_NONE}};
    // The large length is 3145776 bytes, a multiple of 16, so ECB and CBC accept it without
    // padding; with PKCS7 the output grows by a full block. At length 0, PKCS7 gives one block,
    // GCM the tag alone, and the other cases nothing.
    for (size_t length : {size_t(0), size_t((3u << 20) + 48)}) {
        const Bytes_t plaintext = RandomBytes(length);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " padding " << c.padding
                                            << " length " << length);
            const Bytes_t* iv = c.mode == KM_MODE_ECB ? nullptr
                                : c.mode == KM_MODE_GCM ? &iv12 : &iv16;
            const Bytes_t expected = OracleEncrypt(c.mode, c.padding == KM_PAD_PKCS7, key_bytes_,
                                                   iv ? *iv : Bytes_t(), plaintext);
            const AuthorizationSet params = AesBegin(c.mode, c.padding, iv);
            std::unique_ptr<Operation> op;
            Bytes_t out;
            ASSERT_EQ(KM_ERROR_OK, BeginAes(KM_PURPOSE_ENCRYPT, params, &op));
            // Empty updates around the data change nothing.
            ASSERT_EQ(KM_ERROR_OK, Run(op.get(), plaintext, {0, length, 0}, &out));
            EXPECT_TRUE(expected == out);
            ASSERT_EQ(KM_ERROR_OK, BeginAes(KM_PURPOSE_DECRYPT, params, &op));
            ASSERT_EQ(KM_ERROR_OK, Run(op.get(), expected, {}, &out));
            EXPECT_TRUE(plaintext == out);
        }
    }
}

// Absurd MAC lengths are refused, never truncated into range or overflowed.
TEST_F(SymBoundaryInputTest, AbsurdMacLengths) {
    const Bytes_t iv = RandomBytes(12);
    // 95 is one bit under the key's minimum and 129 one over the full tag; 129 / 8 is 16, so a
    // check made after rounding down would miss it. Adding 7 to 0xFFFFFFFF in 32 bits wraps to 6,
    // which a check made after rounding up would see as tiny.
    for (uint32_t bits : {0u, 8u, 95u, 129u, 0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bits);
        std::unique_ptr<Operation> op;
        EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH,
                  BeginAes(KM_PURPOSE_ENCRYPT, AesBegin(KM_MODE_GCM, KM_PAD_NONE, &iv, bits), &op));
    }

    HmacKeyFactory hmac_factory(&context_);
    AuthorizationSet desc;
    desc.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    desc.push_back_int(KM_TAG_MIN_MAC_LENGTH, 64);
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, sym_test::ImportAndLoad(hmac_factory, desc, RandomBytes(32), &key));
    // 63 bits make only 7 whole bytes, and 264 bits are 33 bytes, one more than a SHA-256 digest.
    // The zero is sent as a present tag, so it counts as a bad length and not as a missing one.
    // The refusal comes from CreateOperation itself, which leaves op null.
    for (uint32_t bits : {0u, 63u, 264u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bits);
        AuthorizationSet params;
        params.push_back_int(KM_TAG_MAC_LENGTH, bits);
        std::unique_ptr<Operation> op;
        EXPECT_EQ(KM_ERROR_UNSUPPORTED_MAC_LENGTH,
                  hmac_factory.GetOperationFactory(KM_PURPOSE_SIGN)->CreateOperation(*key, params,
                                                                                     &op));
        EXPECT_EQ(nullptr, op.get());
    }
}

// Verification takes every prefix of the HMAC from 8 bytes to the digest
// size; shorter or longer signatures are refused with -9 before comparing.
TEST_F(SymBoundaryInputTest, HmacEverySignatureLength) {
    HmacKeyFactory hmac_factory(&context_);
    AuthorizationSet desc;
    desc.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    // 64 bits equal the general floor of 8 bytes, so the key's own minimum adds no second limit to
    // the range checked below.
    desc.push_back_int(KM_TAG_MIN_MAC_LENGTH, 64);
    const Bytes_t key_bytes = RandomBytes(32), message = RandomBytes(40);
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, sym_test::ImportAndLoad(hmac_factory, desc, key_bytes, &key));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    ASSERT_NE(nullptr, HMAC(EVP_sha256(), key_bytes.data(), (int)key_bytes.size(), message.data(),
                            message.size(), mac, &mac_length));
    Bytes_t full(mac, mac + mac_length);
    // For s above 32 the signature is the correct MAC followed by zeros. Its leading bytes match,
    // so the length is the only ground for refusing it.
    full.resize(100, 0);
    for (size_t s = 0; s <= full.size(); ++s) {
        SCOPED_TRACE(s);
        std::unique_ptr<Operation> op;
        ASSERT_EQ(KM_ERROR_OK, hmac_factory.GetOperationFactory(KM_PURPOSE_VERIFY)
                                   ->CreateOperation(*key, AuthorizationSet(), &op));
        Buffer in(message.data(), message.size()), out, sig(full.data(), s);
        size_t consumed = 0;
        ASSERT_EQ(KM_ERROR_OK, op->Update(AuthorizationSet(), in, nullptr, &out, &consumed));
        EXPECT_EQ(s >= 8 && s <= 32 ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_MAC_LENGTH,
                  op->Finish(AuthorizationSet(), sig, nullptr, &out));
        EXPECT_EQ(0u, out.available_read());
    }
}

}  // namespace

namespace {

// Key material beyond the copy limit is refused with -41 at load (the key is
// still handed over, empty); material at the limit is copied whole.
TEST(SymKeyBoundaryTest, MaterialAtAndBeyondTheCopyLimit) {
    FakeContext context;
    HmacKeyFactory factory(&context);
    AuthorizationSet hw;
    hw.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    hw.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);

    KeyMaterialBlob at_limit(KeyMaterialBlob::kMaxCopySize);
    ASSERT_EQ(KeyMaterialBlob::kMaxCopySize, at_limit.size());
    // A nonzero fill lets the comparison tell copied bytes from a buffer that was merely zeroed.
    memset(at_limit.data(), 0xA5, at_limit.size());
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, factory.LoadKey(at_limit, AuthorizationSet(), hw, AuthorizationSet(), &key));
    const SymmetricKey& loaded = static_cast<const SymmetricKey&>(*key);
    ASSERT_EQ(at_limit.size(), loaded.key_data_size());
    EXPECT_EQ(0, memcmp(at_limit.data(), loaded.key_data(), at_limit.size()));
    // Clears the pointer so that the non-null check after the second load can only be met by a key
    // which that load handed over.
    key.reset();

    KeyMaterialBlob beyond(KeyMaterialBlob::kMaxCopySize + 1);
    // Confirms that the oversized blob itself was allocated; the error that follows then belongs
    // to the load and not to an empty input.
    ASSERT_EQ(KeyMaterialBlob::kMaxCopySize + 1, beyond.size());
    EXPECT_EQ(KM_ERROR_MEMORY_ALLOCATION_FAILED,
              factory.LoadKey(beyond, AuthorizationSet(), hw, AuthorizationSet(), &key));
    ASSERT_NE(nullptr, key.get());
    EXPECT_EQ(nullptr, static_cast<const SymmetricKey&>(*key).key_data());
    EXPECT_EQ(0u, static_cast<const SymmetricKey&>(*key).key_data_size());
}

}  // namespace
