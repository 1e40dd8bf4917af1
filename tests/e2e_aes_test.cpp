// AES keys and operations through the command interface: raw-imported keys
// checked against OpenSSL with the same key and IV, generated keys round
// trip, and failures at finish end the operation.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::Call;

typedef std::vector<uint8_t> Bytes;

// A length of 0 gives an empty vector and skips the RAND_bytes call. The ECB cases rely on this,
// since their IV length is 0.
Bytes Random(size_t n) {
    Bytes b(n);
    if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// One-pass OpenSSL encryption; GCM output is ciphertext then a 16-byte tag.
Bytes OracleEncrypt(keymaster_block_mode_t mode, const Bytes& key, const Bytes& iv,
                    const Bytes& plaintext, bool pkcs7, const Bytes& aad = {}) {
    // The key length in bytes picks the cipher: 16 is AES-128, 24 is AES-192 and any other length
    // falls through to AES-256. Modes without a case of their own take the GCM branch.
    const EVP_CIPHER* c = nullptr;
    const size_t k = key.size();
    switch (mode) {
    case KM_MODE_ECB: c = k == 16 ? EVP_aes_128_ecb() : k == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb(); break;
    case KM_MODE_CBC: c = k == 16 ? EVP_aes_128_cbc() : k == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc(); break;
    case KM_MODE_CTR: c = k == 16 ? EVP_aes_128_ctr() : k == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr(); break;
    default: c = k == 16 ? EVP_aes_128_gcm() : k == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm(); break;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An empty IV is passed as null, which suits ECB. GCM needs no separate length setting,
    // because OpenSSL's default GCM IV length is 12 bytes and the callers use that length.
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // With padding off, OpenSSL refuses a partial final block in ECB and CBC, so callers that pass
    // pkcs7 as false in those modes must give whole blocks. CTR and GCM are not affected by this
    // setting.
    EVP_CIPHER_CTX_set_padding(ctx, pkcs7 ? 1 : 0);
    int len = 0;
    // A null output buffer tells OpenSSL that the input is associated data. It has to go in before
    // the plaintext, and the length it reports is overwritten by the next update.
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size());
    // Padding adds at most one 16-byte block, so 32 spare bytes are enough for what the update and
    // the final call write together.
    Bytes out(plaintext.size() + 32);
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), (int)plaintext.size());
    // The final call overwrites len, so the update's count is saved first. For 33 bytes of padded
    // ECB the update writes 32 and the final call 16, giving 48.
    int total = len;
    EVP_EncryptFinal_ex(ctx, out.data() + total, &len);
    out.resize(total + len);
    // The tag exists only after the final call. It is appended because the TA's GCM output has the
    // same layout, so 35 bytes of plaintext give 51 bytes to compare.
    if (mode == KM_MODE_GCM) {
        uint8_t tag[16];
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        out.insert(out.end(), tag, tag + 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Builds one description that covers both purposes and the four modes, so a single blob serves
// every case of a test. There is no key size here: imports go without it, and the generating test
// adds its own. The minimum MAC length of 96 bits lies below the 128 that CipherParams asks for.
AuthorizationSet AesKeyDescription(bool caller_nonce) {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    for (uint32_t m : {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM})
        d.push_back_enum(KM_TAG_BLOCK_MODE, m);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_PKCS7);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 96);
    if (caller_nonce) d.push_back_bool(KM_TAG_CALLER_NONCE);
    return d;
}

// An empty IV leaves the nonce tag out. That is right for ECB, and in the other modes it makes the
// TA choose the nonce and return it from begin. The GCM tag length is in bits, so 128 matches the
// oracle's 16-byte tag.
AuthorizationSet CipherParams(keymaster_block_mode_t mode, keymaster_padding_t padding,
                              const Bytes& iv) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_BLOCK_MODE, mode);
    p.push_back_enum(KM_TAG_PADDING, padding);
    if (!iv.empty()) p.push_back_blob(KM_TAG_NONCE, iv.data(), iv.size());
    if (mode == KM_MODE_GCM) p.push_back_int(KM_TAG_MAC_LENGTH, 128);
    return p;
}

// Each helper sends one request through Call and returns the error from the response, or
// kNoResponse when the call itself fails. A test can therefore tell a refused command from one
// that gave no answer.
class AesEndToEndTest : public testing_support::TaFixture {
  protected:
    // Begin through the wire, returning the output parameters too.
    keymaster_error_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                            const AuthorizationSet& params, keymaster_operation_handle_t* handle,
                            AuthorizationSet* out_params = nullptr) {
        BeginOperationRequest req;
        req.purpose = purpose;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.Reinitialize(params);
        BeginOperationResponse resp;
        if (Call(runtime(), BEGIN_OPERATION, req, &resp) != 0) return testing_support::kNoResponse;
        *handle = resp.op_handle;
        // The parameters are copied whatever the response's error is, so a caller should check the
        // returned error before using them.
        if (out_params != nullptr) out_params->Reinitialize(resp.output_params);
        return resp.error;
    }

    keymaster_error_t Update(keymaster_operation_handle_t handle, const Bytes& input,
                             const AuthorizationSet& params, Bytes* output) {
        UpdateOperationRequest req;
        req.op_handle = handle;
        req.input.Reinitialize(input.data(), input.size());
        req.additional_params.Reinitialize(params);
        UpdateOperationResponse resp;
        if (Call(runtime(), UPDATE_OPERATION, req, &resp) != 0) return testing_support::kNoResponse;
        // Crypt moves on by a whole chunk after each update and does not resend leftovers, so a
        // partly consumed input would corrupt its result. The check is limited to successful
        // updates.
        if (resp.error == KM_ERROR_OK) {
            EXPECT_EQ(input.size(), resp.input_consumed);
        }
        // Output is appended, not replaced, so the pieces from several updates and the finish
        // build up in one buffer.
        output->insert(output->end(), resp.output.peek_read(),
                       resp.output.peek_read() + resp.output.available_read());
        return resp.error;
    }

    // Sends only the handle, with no last piece of input. For GCM decryption the tag must
    // therefore have arrived already, as the end of the ciphertext given to Update.
    keymaster_error_t Finish(keymaster_operation_handle_t handle, Bytes* output) {
        FinishOperationRequest req;
        req.op_handle = handle;
        FinishOperationResponse resp;
        if (Call(runtime(), FINISH_OPERATION, req, &resp) != 0) return testing_support::kNoResponse;
        output->insert(output->end(), resp.output.peek_read(),
                       resp.output.peek_read() + resp.output.available_read());
        return resp.error;
    }

    // Begin, updates of `chunk` bytes (associated data on the first), finish.
    keymaster_error_t Crypt(keymaster_purpose_t purpose, const Bytes& blob,
                            const AuthorizationSet& params, const Bytes& input, size_t chunk,
                            Bytes* output, const Bytes& aad = {},
                            AuthorizationSet* out_params = nullptr) {
        // Update and Finish append, so output from an earlier run would otherwise stay in front of
        // this one.
        output->clear();
        keymaster_operation_handle_t h = 0;
        keymaster_error_t e = Begin(purpose, blob, params, &h, out_params);
        if (e != KM_ERROR_OK) return e;
        // The test for position 0 makes the loop run once even for empty input, so associated data
        // is still delivered. The chunk must be above zero for the position to advance. An input
        // of 33 bytes with a chunk of 10 goes in as 10, 10, 10 and 3.
        for (size_t pos = 0; pos < input.size() || pos == 0; pos += chunk) {
            AuthorizationSet p;
            if (pos == 0 && !aad.empty())
                p.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data(), aad.size());
            Bytes piece(input.begin() + pos,
                        input.begin() + std::min(input.size(), pos + chunk));
            e = Update(h, piece, p, output);
            if (e != KM_ERROR_OK) return e;
            if (input.empty()) break;
        }
        return Finish(h, output);
    }
};

TEST_F(AesEndToEndTest, ImportedKeysMatchOpenSslInEveryModeAndSize) {
    struct Mode {
        keymaster_block_mode_t mode;
        keymaster_padding_t padding;
        size_t iv_length, length;
    };
    // Each row gives mode, padding, IV length and plaintext length. The unpadded ECB and CBC rows
    // use whole blocks (32 and 48 bytes), while the others end in a partial block, so padding and
    // partial-block handling are exercised too.
    const Mode modes[] = {{KM_MODE_ECB, KM_PAD_PKCS7, 0, 33},
                          {KM_MODE_ECB, KM_PAD_NONE, 0, 32},
                          {KM_MODE_CBC, KM_PAD_PKCS7, 16, 40},
                          {KM_MODE_CBC, KM_PAD_NONE, 16, 48},
                          {KM_MODE_CTR, KM_PAD_NONE, 16, 29},
                          {KM_MODE_GCM, KM_PAD_NONE, 12, 35}};
    for (size_t key_size : {16, 24, 32}) {
        Bytes key = Random(key_size);
        Bytes blob;
        // The key must allow a caller nonce, because the oracle can match the TA's ciphertext only
        // if both encrypt under the same IV.
        ASSERT_EQ(KM_ERROR_OK, km().Import(AesKeyDescription(true), KM_KEY_FORMAT_RAW, key, &blob));
        for (const Mode& m : modes) {
            SCOPED_TRACE(testing::Message() << "key " << key_size << " mode " << m.mode
                                            << " padding " << m.padding);
            Bytes iv = Random(m.iv_length), plaintext = Random(m.length);
            // GCM is the one mode here that takes associated data. 23 bytes is not a multiple of
            // 16, so its last block is partial.
            Bytes aad = m.mode == KM_MODE_GCM ? Random(23) : Bytes();
            Bytes ciphertext, decrypted;
            // Pieces of 10 bytes do not line up with 16-byte blocks, so the TA has to carry
            // partial blocks from one update to the next.
            ASSERT_EQ(KM_ERROR_OK, Crypt(KM_PURPOSE_ENCRYPT, blob, CipherParams(m.mode, m.padding, iv),
                                         plaintext, 10, &ciphertext, aad));
            EXPECT_EQ(OracleEncrypt(m.mode, key, iv, plaintext, m.padding == KM_PAD_PKCS7, aad),
                      ciphertext);
            // Decryption uses 9-byte pieces. In the GCM row the input is 51 bytes with the tag at
            // offsets 35 to 50, so the tag is spread over three updates, the first of which also
            // holds ciphertext.
            ASSERT_EQ(KM_ERROR_OK, Crypt(KM_PURPOSE_DECRYPT, blob, CipherParams(m.mode, m.padding, iv),
                                         ciphertext, 9, &decrypted, aad));
            EXPECT_EQ(plaintext, decrypted);
        }
    }
}

TEST_F(AesEndToEndTest, GeneratedNonceComesBackInBeginOutput) {
    Bytes key = Random(32);
    Bytes blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(AesKeyDescription(false), KM_KEY_FORMAT_RAW, key, &blob));
    Bytes plaintext = Random(40), ciphertext;
    AuthorizationSet out;
    // The empty IV leaves the nonce out of the request, so the TA has to generate one. A chunk of
    // 64 exceeds the 40 bytes of plaintext, which makes this a single update.
    ASSERT_EQ(KM_ERROR_OK, Crypt(KM_PURPOSE_ENCRYPT, blob, CipherParams(KM_MODE_GCM, KM_PAD_NONE, {}),
                                 plaintext, 64, &ciphertext, {}, &out));
    keymaster_blob_t nonce;
    ASSERT_TRUE(out.GetTagValueBlob(KM_TAG_NONCE, &nonce));
    // Stops the test on any other length, since the oracle would read 12 bytes from the IV
    // whatever its size.
    ASSERT_EQ(12u, nonce.data_length);
    Bytes iv(nonce.data, nonce.data + nonce.data_length);
    EXPECT_EQ(OracleEncrypt(KM_MODE_GCM, key, iv, plaintext, false), ciphertext);

    // Without KM_TAG_CALLER_NONCE the caller may not choose it.
    keymaster_operation_handle_t h;
    EXPECT_EQ(KM_ERROR_CALLER_NONCE_PROHIBITED,
              Begin(KM_PURPOSE_ENCRYPT, blob, CipherParams(KM_MODE_GCM, KM_PAD_NONE, iv), &h));
    Bytes decrypted;
    // The ban on caller nonces applies to encryption; decryption under the same key must accept
    // the nonce, or the data could not be read back. One-byte pieces turn the 40 bytes and the
    // 16-byte tag into 56 updates.
    ASSERT_EQ(KM_ERROR_OK, Crypt(KM_PURPOSE_DECRYPT, blob, CipherParams(KM_MODE_GCM, KM_PAD_NONE, iv),
                                 ciphertext, 1, &decrypted));
    EXPECT_EQ(plaintext, decrypted);
}

TEST_F(AesEndToEndTest, GeneratedKeyRoundTripsAndCannotBeExported) {
    AuthorizationSet d = AesKeyDescription(false);
    // Generation has no key material to take a size from, so the description states it, in bits.
    d.push_back_int(KM_TAG_KEY_SIZE, 192);
    Bytes blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(d, &blob));
    Bytes plaintext = Random(100), ciphertext, decrypted;
    AuthorizationSet out;
    ASSERT_EQ(KM_ERROR_OK, Crypt(KM_PURPOSE_ENCRYPT, blob, CipherParams(KM_MODE_CBC, KM_PAD_PKCS7, {}),
                                 plaintext, 33, &ciphertext, {}, &out));
    // PKCS7 padding takes 100 bytes up to the next multiple of 16, which is 112.
    EXPECT_EQ(112u, ciphertext.size());
    keymaster_blob_t iv;
    ASSERT_TRUE(out.GetTagValueBlob(KM_TAG_NONCE, &iv));
    ASSERT_EQ(KM_ERROR_OK,
              Crypt(KM_PURPOSE_DECRYPT, blob,
                    CipherParams(KM_MODE_CBC, KM_PAD_PKCS7, Bytes(iv.data, iv.data + iv.data_length)),
                    ciphertext, 7, &decrypted));
    EXPECT_EQ(plaintext, decrypted);

    ExportKeyRequest req;
    req.key_format = KM_KEY_FORMAT_RAW;
    req.key_blob.Set(blob.data(), blob.size());
    ExportKeyResponse resp;
    // A zero result means only that a response came back. The refusal itself is in the response's
    // error field.
    ASSERT_EQ(0, Call(runtime(), EXPORT_KEY, req, &resp));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT, resp.error);
}

TEST_F(AesEndToEndTest, FinishFailuresGiveTheirCodesAndEndTheOperation) {
    Bytes key = Random(16);
    Bytes blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(AesKeyDescription(true), KM_KEY_FORMAT_RAW, key, &blob));
    Bytes iv16 = Random(16), iv12 = Random(12);

    // The ciphertext comes from OpenSSL under the same key. Its 36 bytes are 20 of data and 16 of
    // tag, so flipping a bit in the last byte damages the tag and leaves the data alone.
    Bytes gcm = OracleEncrypt(KM_MODE_GCM, key, iv12, Random(20), false);
    gcm.back() ^= 1;
    // A block of zeros is encrypted without padding. Decrypted as PKCS7 it ends in 0, which is not
    // a valid padding length, as those run from 1 to 16.
    Bytes bad_padding = OracleEncrypt(KM_MODE_CBC, key, iv16, Bytes(16, 0), false);
    struct Case {
        const char* name;
        keymaster_purpose_t purpose;
        AuthorizationSet params;
        Bytes input;
        keymaster_error_t expected;
    };
    // The two 15-byte inputs are one byte short of a boundary: the 16-byte GCM tag in one case, a
    // whole AES block in the other.
    const Case cases[] = {
        {"gcm tag mismatch", KM_PURPOSE_DECRYPT, CipherParams(KM_MODE_GCM, KM_PAD_NONE, iv12), gcm,
         KM_ERROR_VERIFICATION_FAILED},
        {"gcm input shorter than the tag", KM_PURPOSE_DECRYPT,
         CipherParams(KM_MODE_GCM, KM_PAD_NONE, iv12), Random(15), KM_ERROR_INVALID_INPUT_LENGTH},
        {"bad pkcs7 padding", KM_PURPOSE_DECRYPT, CipherParams(KM_MODE_CBC, KM_PAD_PKCS7, iv16),
         bad_padding, KM_ERROR_INVALID_ARGUMENT},
        {"unpadded partial block", KM_PURPOSE_ENCRYPT, CipherParams(KM_MODE_CBC, KM_PAD_NONE, iv16),
         Random(15), KM_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keymaster_operation_handle_t h = 0;
        ASSERT_EQ(KM_ERROR_OK, Begin(c.purpose, blob, c.params, &h));
        Bytes out;
        // The bad input must be accepted here, because its fault can be judged only once the TA
        // knows that no more data follows. The error is expected from the finish.
        ASSERT_EQ(KM_ERROR_OK, Update(h, c.input, {}, &out));
        EXPECT_EQ(c.expected, Finish(h, &out));
        // A failed finish still uses up the handle, so a further update has to be refused as an
        // unknown operation.
        EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, Update(h, Random(1), {}, &out));
    }
}

TEST_F(AesEndToEndTest, LateAssociatedDataFailsTheUpdateAndEndsTheOperation) {
    Bytes blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(AesKeyDescription(true), KM_KEY_FORMAT_RAW, Random(16), &blob));
    keymaster_operation_handle_t h = 0;
    ASSERT_EQ(KM_ERROR_OK,
              Begin(KM_PURPOSE_ENCRYPT, blob, CipherParams(KM_MODE_GCM, KM_PAD_NONE, {}), &h));
    Bytes out, aad = Random(4);
    AuthorizationSet p;
    p.push_back_blob(KM_TAG_ASSOCIATED_DATA, aad.data(), aad.size());
    ASSERT_EQ(KM_ERROR_OK, Update(h, Random(8), p, &out));
    // The same parameters were accepted on the first update. By now 8 bytes of plaintext have been
    // processed, and GCM takes its associated data before the message, so sending it again is an
    // error.
    EXPECT_EQ(KM_ERROR_INVALID_TAG, Update(h, Random(8), p, &out));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, Finish(h, &out));
}

// Update output goes straight into the caller's response area. What is
// returned must equal OpenSSL's output, and a response that is refused
// (too large, or an error) must leave no output bytes behind in the area.
TEST_F(AesEndToEndTest, UpdateOutputInTheResponseAreaLeavesNothingBehindOnFailure) {
    // CTR returns as many bytes as it is given, so this update yields its full 64 bytes of output
    // at once and the response size is known beforehand.
    const Bytes key = Random(16), iv = Random(16), input = Random(64);
    Bytes blob;
    ASSERT_EQ(KM_ERROR_OK, km().Import(AesKeyDescription(true), KM_KEY_FORMAT_RAW, key, &blob));
    const Bytes expected = OracleEncrypt(KM_MODE_CTR, key, iv, input, false);

    // Used only to measure a successful response. The input stands in for the output because just
    // its length matters.
    UpdateOperationResponse shape;
    shape.error = KM_ERROR_OK;
    shape.output.Reinitialize(input.data(), input.size());
    const uint32_t fits = static_cast<uint32_t>(shape.SerializedSize());
    // A nonzero fill makes the later checks for zero meaningful: a byte that nobody cleared would
    // still show it.
    constexpr uint8_t kFill = 0xA5;
    struct Case {
        const char* name;
        uint32_t capacity;
        bool end_first;  // the operation has ended before this update
        int32_t result;
        size_t response_size;
    } cases[] = {
        {"fits exactly", fits, false, 0, fits},
        {"fits with room", fits + 100, false, 0, fits},
        {"one byte short", fits - 1, false, -1000, 0},
        {"ended operation", fits, true, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keymaster_operation_handle_t h = 0;
        ASSERT_EQ(KM_ERROR_OK,
                  Begin(KM_PURPOSE_ENCRYPT, blob, CipherParams(KM_MODE_CTR, KM_PAD_NONE, iv), &h));
        // Finishing first leaves a handle that is no longer valid, so the update gets an error
        // response of 4 bytes even though the area could hold the full output.
        if (c.end_first) {
            Bytes ignored;
            ASSERT_EQ(KM_ERROR_OK, Finish(h, &ignored));
        }
        // The request is serialized by hand because InvokeInPlace takes raw bytes and writes into
        // the area the test supplies, which lets the test inspect what lies past the response.
        UpdateOperationRequest req;
        req.op_handle = h;
        req.input.Reinitialize(input.data(), input.size());
        const Bytes request = testing_support::SerializeMessage(req);
        Bytes area(c.capacity, kFill);
        uint32_t size = 0;
        EXPECT_EQ(c.result, runtime().InvokeInPlace(UPDATE_OPERATION, gfhost::Caller::kNormalWorld,
                                                    request.data(), request.size(), area.data(),
                                                    c.capacity, &size));
        // Fatal on mismatch, since the code below uses this size to choose a branch and as the
        // start of the bytes that must be zero.
        ASSERT_EQ(c.response_size, size);
        if (c.response_size == fits) {
            UpdateOperationResponse resp;
            const uint8_t* p = area.data();
            ASSERT_TRUE(resp.Deserialize(&p, p + size));
            EXPECT_EQ(KM_ERROR_OK, resp.error);
            EXPECT_EQ(expected, Bytes(resp.output.peek_read(),
                                      resp.output.peek_read() + resp.output.available_read()));
            // The update was lent the whole area, which the runtime zeroes as
            // the TA reaches it; nothing of the TA's is left past the response.
            for (size_t i = size; i < area.size(); ++i) ASSERT_EQ(0, area[i]) << i;
            // The successful update left the operation open, so it is finished before the next
            // case begins its own.
            Bytes ignored;
            EXPECT_EQ(KM_ERROR_OK, Finish(h, &ignored));
            continue;
        }
        // Refused or failed: only the error (if any) remains, the rest is zero.
        for (size_t i = size; i < area.size(); ++i) ASSERT_EQ(0, area[i]) << i;
        // The error is stored with its lowest byte first. The top byte is made unsigned before the
        // shift so that a value of 0x80 or more does not overflow a signed int, which matters
        // because these error codes are negative.
        if (size == 4) {
            const int32_t error = static_cast<int32_t>(area[0] | area[1] << 8 | area[2] << 16 |
                                                       static_cast<uint32_t>(area[3]) << 24);
            EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, error);
        }
    }
}

}  // namespace
