/*
 * Runs AES encryption and decryption in ECB, CBC, CTR and GCM as a Begin, Update, Finish sequence
 * over one OpenSSL cipher context. CreateOperation checks the request against the key and builds
 * the encrypting or decrypting class; each Begin settles the IV before the shared base initializes
 * the cipher with it. In GCM, associated data passes through a block buffer ahead of the message,
 * encryption appends the tag to the ciphertext in Finish, and decryption holds back the latest
 * bytes, since they may turn out to be the tag. Output of a GCM decryption is unverified until
 * Finish succeeds.
 */
#include "aes_operation.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <keymaster/key.h>
#include <keymaster/km_assert.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>
#include <keymaster/openssl_utils.h>

#include "openssl_fetch.h"
#include "symmetric_key.h"

namespace keymaster {

const AesOperationFactory kAesEncryptionOperationFactory(KM_PURPOSE_ENCRYPT);
const AesOperationFactory kAesDecryptionOperationFactory(KM_PURPOSE_DECRYPT);

namespace {

constexpr size_t kBlockSize = AesOperation::kBlockSize;
constexpr size_t kCbcCtrIvLength = 16;
constexpr size_t kGcmNonceLength = 12;
// Cipher calls take an int length; longer inputs go in slices of this size.
constexpr size_t kMaxUpdateSlice = 1u << 20;

const keymaster_block_mode_t kSupportedBlockModes[] = {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR,
                                                        KM_MODE_GCM};
const keymaster_padding_t kSupportedPaddingModes[] = {KM_PAD_NONE, KM_PAD_PKCS7};

bool allows_padding(keymaster_block_mode_t block_mode) {
    switch (block_mode) {
    case KM_MODE_ECB:
    case KM_MODE_CBC:
        return true;
    case KM_MODE_CTR:
    case KM_MODE_GCM:
        return false;
    default:
        break;
    }
    KM_UNREACHABLE("a block mode the factory does not admit");
    return false;
}

// Takes the tag length from the request and the lower bound from the key, both in bits, and
// returns bytes. With a key minimum of 112, a request for 120 gives 15, 104 is well formed but too
// short for this key, and 100 is unsupported because it is not a whole number of bytes.
keymaster_error_t ResolveGcmTagLength(const AuthorizationSet& begin_params,
                                      const AuthorizationSet& key_params, size_t* tag_length) {
    uint32_t mac_length_bits;
    if (!begin_params.GetTagValueInt(KM_TAG_MAC_LENGTH, &mac_length_bits))
        return KM_ERROR_MISSING_MAC_LENGTH;
    uint32_t min_mac_length_bits;
    if (!key_params.GetTagValueInt(KM_TAG_MIN_MAC_LENGTH, &min_mac_length_bits)) {
        LOG_E("AES GCM key must have KM_TAG_MIN_MAC_LENGTH");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    if (mac_length_bits % 8 != 0 || mac_length_bits > 128 || mac_length_bits < 96)
        return KM_ERROR_UNSUPPORTED_MAC_LENGTH;
    if (mac_length_bits < min_mac_length_bits) return KM_ERROR_INVALID_MAC_LENGTH;
    *tag_length = mac_length_bits / 8;
    return KM_ERROR_OK;
}

}  // namespace

keymaster_error_t AesOperationFactory::CreateOperation(
    const Key& key, const AuthorizationSet& begin_params,
    std::unique_ptr<Operation>* operation) const {
    // The cast does no check: callers must pass a key that really is a SymmetricKey.
    const SymmetricKey& symmetric_key = static_cast<const SymmetricKey&>(key);
    const size_t key_size = symmetric_key.key_data_size();
    if (key_size != 16 && key_size != 24 && key_size != 32) return KM_ERROR_UNSUPPORTED_KEY_SIZE;

    const size_t block_mode_count = begin_params.GetTagCount(KM_TAG_BLOCK_MODE);
    // The request must settle on one mode, although a key may list several. Exactly one tag also
    // means that the read of mode_value below finds a value, so its result needs no test.
    if (block_mode_count != 1) {
        LOG_E("%d block modes specified in begin params", static_cast<int>(block_mode_count));
        return KM_ERROR_UNSUPPORTED_BLOCK_MODE;
    }
    uint32_t mode_value;
    begin_params.GetTagValueEnum(KM_TAG_BLOCK_MODE, &mode_value);
    const keymaster_block_mode_t block_mode = static_cast<keymaster_block_mode_t>(mode_value);
    if (!IsSupportedBlockMode(block_mode)) {
        LOG_E("Block mode %d not supported", static_cast<int>(mode_value));
        return KM_ERROR_UNSUPPORTED_BLOCK_MODE;
    }
    if (!key.authorizations().Contains(KM_TAG_BLOCK_MODE, block_mode)) {
        LOG_E("Block mode %d was specified, but not authorized by key",
              static_cast<int>(mode_value));
        return KM_ERROR_INCOMPATIBLE_BLOCK_MODE;
    }

    keymaster_error_t error = KM_ERROR_OK;
    // Stays 0 outside GCM; the operations later take a nonzero tag_length_ as the sign that there
    // is a tag to make or check.
    size_t tag_length = 0;
    if (block_mode == KM_MODE_GCM) {
        error = ResolveGcmTagLength(begin_params, key.authorizations(), &tag_length);
        if (error != KM_ERROR_OK) return error;
    }

    keymaster_padding_t padding;
    if (!ResolvePadding(begin_params, key, &padding, &error)) return error;
    if (!allows_padding(block_mode) && padding != KM_PAD_NONE) {
        LOG_E("Mode does not support padding");
        return KM_ERROR_INCOMPATIBLE_PADDING_MODE;
    }

    // Matters only for encryption, where it decides if the caller may choose the IV; decryption
    // cannot do without the caller's IV.
    const bool caller_nonce = key.authorizations().GetTagValueBool(KM_TAG_CALLER_NONCE);

    switch (purpose()) {
    case KM_PURPOSE_ENCRYPT:
        operation->reset(new (std::nothrow) AesEncryptOperation(
            block_mode, padding, caller_nonce, tag_length, symmetric_key.key_data(), key_size));
        break;
    case KM_PURPOSE_DECRYPT:
        operation->reset(new (std::nothrow) AesDecryptOperation(
            block_mode, padding, tag_length, symmetric_key.key_data(), key_size));
        break;
    default:
        return KM_ERROR_UNSUPPORTED_PURPOSE;
    }
    return *operation != nullptr ? KM_ERROR_OK : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

const keymaster_block_mode_t* AesOperationFactory::SupportedBlockModes(size_t* count) const {
    *count = sizeof(kSupportedBlockModes) / sizeof(kSupportedBlockModes[0]);
    return kSupportedBlockModes;
}

const keymaster_padding_t* AesOperationFactory::SupportedPaddingModes(size_t* count) const {
    *count = sizeof(kSupportedPaddingModes) / sizeof(kSupportedPaddingModes[0]);
    return kSupportedPaddingModes;
}

AesOperation::AesOperation(keymaster_purpose_t purpose, keymaster_block_mode_t block_mode,
                           keymaster_padding_t padding, bool caller_iv, size_t tag_length,
                           const uint8_t* key, size_t key_size)
    : Operation(purpose),
      block_mode_(block_mode),
      ctx_(EVP_CIPHER_CTX_new()),
      caller_iv_(caller_iv),
      tag_length_(tag_length),
      key_size_(key_size),
      padding_(padding) {
    // The key bytes are copied into the operation's own array, so it does not depend on the Key
    // object after construction. The assertion must come first, as it bounds the copy. A failed
    // context allocation is not noticed here but in InitializeCipher.
    KM_ASSERT(key_size <= kMaxKeySize);
    memcpy(key_.data(), key, key_size);
}

bool AesOperation::need_iv() const {
    switch (block_mode_) {
    case KM_MODE_ECB:
        return false;
    case KM_MODE_CBC:
    case KM_MODE_CTR:
    case KM_MODE_GCM:
        return true;
    default:
        break;
    }
    KM_UNREACHABLE("a block mode the factory does not admit");
    return false;
}

keymaster_error_t AesOperation::Begin(const AuthorizationSet& /* input_params */,
                                      AuthorizationSet* /* output_params */) {
    // The derived Begin must have filled iv_ by now for the modes that need one, because
    // InitializeCipher hands it to the cipher. Only GCM uses the associated-data buffer, which
    // starts out empty.
    if (block_mode_ == KM_MODE_GCM) {
        aad_block_buf_length_ = 0;
        if (!aad_block_buf_.Reset(kBlockSize)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        memset(aad_block_buf_.data(), 0, kBlockSize);
    }
    return InitializeCipher();
}

keymaster_error_t AesOperation::InitializeCipher() {
    if (ctx_ == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    const EVP_CIPHER* cipher = Prefetched(AesCipher(block_mode_, key_size_));
    // The key size decides which error a null cipher is reported as.
    if (cipher == nullptr) {
        if (key_size_ != 16 && key_size_ != 24 && key_size_ != 32)
            return KM_ERROR_UNSUPPORTED_KEY_SIZE;
        return KM_ERROR_UNSUPPORTED_BLOCK_MODE;
    }
    // ECB takes no IV. GCM needs no call to set the nonce length, since the 12 bytes enforced for
    // iv_ are the library's default.
    if (!EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key_.data(),
                           block_mode_ == KM_MODE_ECB ? nullptr : iv_.data(),
                           cipher_direction()))
        return TranslateLastOpenSslError();

    switch (padding_) {
    case KM_PAD_NONE:
        // This comes after the init call because the context must have its cipher first. With
        // padding off, an ECB or CBC message whose total length is not a multiple of 16 fails in
        // Finish.
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
        break;
    case KM_PAD_PKCS7:
        break;  // the library's PKCS#7 padding is on by default
    default:
        return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }
    return KM_ERROR_OK;
}

keymaster_error_t AesOperation::GetIvFromParams(const AuthorizationSet& input_params) {
    keymaster_blob_t iv_blob;
    if (!input_params.GetTagValueBlob(KM_TAG_NONCE, &iv_blob)) {
        LOG_E("No IV provided");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (block_mode_ != KM_MODE_GCM && iv_blob.data_length != kCbcCtrIvLength) {
        LOG_E("Expected %d-byte IV for AES operation, but got %d bytes",
              static_cast<int>(kCbcCtrIvLength), static_cast<int>(iv_blob.data_length));
        return KM_ERROR_INVALID_NONCE;
    }
    if (block_mode_ == KM_MODE_GCM && iv_blob.data_length != kGcmNonceLength) {
        LOG_E("Expected %d-byte nonce for AES-GCM operation, but got %d bytes",
              static_cast<int>(kGcmNonceLength), static_cast<int>(iv_blob.data_length));
        return KM_ERROR_INVALID_NONCE;
    }
    if (!iv_.Reset(iv_blob.data_length)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    memcpy(iv_.data(), iv_blob.data, iv_blob.data_length);
    return KM_ERROR_OK;
}

keymaster_error_t AesOperation::GenerateIv() {
    // A GCM nonce must not repeat under one key, so it comes from the random generator rather than
    // from a fixed value; a failure there stops the operation before any encryption.
    if (!iv_.Reset(block_mode_ == KM_MODE_GCM ? kGcmNonceLength : kCbcCtrIvLength))
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (RAND_bytes(iv_.data(), static_cast<int>(iv_.size())) != 1)
        return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

keymaster_error_t AesOperation::Update(const AuthorizationSet& input_params, const Buffer& input,
                                       AuthorizationSet* /* output_params */, Buffer* output,
                                       size_t* input_consumed) {
    if (output == nullptr || input_consumed == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    keymaster_error_t error = KM_ERROR_OK;
    // Associated data goes first, because one call may carry both it and message bytes. On success
    // the whole input counts as consumed, even if the cipher still holds part of a block; on
    // failure *input_consumed is not written.
    if (block_mode_ == KM_MODE_GCM && !HandleAad(input_params, input, &error)) return error;
    if (!InternalUpdate(input.peek_read(), input.available_read(), output, &error)) return error;
    *input_consumed = input.available_read();
    return KM_ERROR_OK;
}

bool AesOperation::HandleAad(const AuthorizationSet& input_params, const Buffer& input,
                             keymaster_error_t* error) {
    KM_ASSERT(tag_length_ > 0);
    KM_ASSERT(error != nullptr);

    keymaster_blob_t aad;
    // Feeds associated data in whole blocks and keeps the rest. With 20 bytes and then 30, the
    // first call processes 16 and keeps 4; the second adds 12 to complete that block, processes 16
    // of the remaining 18 and keeps 2.
    if (input_params.GetTagValueBlob(KM_TAG_ASSOCIATED_DATA, &aad)) {
        // GCM authenticates associated data ahead of the message, so once message bytes have
        // arrived no more is accepted.
        if (data_started_) {
            *error = KM_ERROR_INVALID_TAG;
            return false;
        }
        if (aad_block_buf_length_ > 0) {
            FillBufferedAadBlock(&aad);
            if (aad_block_buf_length_ == kBlockSize && !ProcessBufferedAadBlock(error))
                return false;
        }
        const size_t blocks = aad.data_length / kBlockSize;
        if (blocks > 0) {
            if (!ProcessAadBlocks(aad.data, blocks, error)) return false;
            aad.data += blocks * kBlockSize;
            aad.data_length -= blocks * kBlockSize;
        }
        // Fewer than 16 bytes are left, and if there are some, the buffer was emptied above, so
        // they fit.
        FillBufferedAadBlock(&aad);
        KM_ASSERT(aad.data_length == 0);
    }

    if (input.available_read() > 0) {
        // The first message bytes close the associated data, so a partial block has to go in now.
        // An empty input does not count as a start, which lets associated data arrive over several
        // calls.
        data_started_ = true;
        if (aad_block_buf_length_ > 0 && !ProcessBufferedAadBlock(error)) return false;
    }
    return true;
}

void AesOperation::FillBufferedAadBlock(keymaster_blob_t* aad) {
    const size_t to_copy = std::min(kBlockSize - aad_block_buf_length_, aad->data_length);
    if (to_copy == 0) return;
    memcpy(aad_block_buf_.data() + aad_block_buf_length_, aad->data, to_copy);
    aad->data += to_copy;
    aad->data_length -= to_copy;
    aad_block_buf_length_ += to_copy;
}

bool AesOperation::ProcessBufferedAadBlock(keymaster_error_t* error) {
    int output_written;
    // A null output pointer tells the library that these bytes are associated data; they affect
    // the tag and yield no output.
    if (!EVP_CipherUpdate(ctx_.get(), nullptr, &output_written, aad_block_buf_.data(),
                          static_cast<int>(aad_block_buf_length_))) {
        *error = TranslateLastOpenSslError();
        return false;
    }
    aad_block_buf_length_ = 0;
    return true;
}

bool AesOperation::ProcessAadBlocks(const uint8_t* data, size_t blocks,
                                    keymaster_error_t* error) {
    size_t remaining = blocks * kBlockSize;
    while (remaining > 0) {
        const size_t slice = std::min(remaining, kMaxUpdateSlice);
        int output_written;
        if (!EVP_CipherUpdate(ctx_.get(), nullptr, &output_written, data,
                              static_cast<int>(slice))) {
            *error = TranslateLastOpenSslError();
            return false;
        }
        data += slice;
        remaining -= slice;
    }
    return true;
}

bool AesOperation::InternalUpdate(const uint8_t* input, size_t length, Buffer* output,
                                  keymaster_error_t* error) {
    while (length > 0) {
        const size_t slice = std::min(length, kMaxUpdateSlice);
        // A call can write more than it reads: with 10 bytes held from before, 22 more complete
        // two blocks and give 32. The extra block of room covers that.
        if (!output->reserve(slice + kBlockSize)) {
            *error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
            return false;
        }
        int output_written = -1;
        if (!EVP_CipherUpdate(ctx_.get(), output->peek_write(), &output_written, input,
                              static_cast<int>(slice))) {
            *error = TranslateLastOpenSslError();
            return false;
        }
        if (output_written < 0 || !output->advance_write(static_cast<size_t>(output_written))) {
            *error = KM_ERROR_UNKNOWN_ERROR;
            return false;
        }
        input += slice;
        length -= slice;
    }
    return true;
}

keymaster_error_t AesOperation::Finish(const AuthorizationSet& /* input_params */,
                                       const Buffer& /* signature */,
                                       AuthorizationSet* /* output_params */, Buffer* output) {
    if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    if (!output->reserve(kBlockSize)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    keymaster_error_t error = KM_ERROR_OK;
    // This happens when no message bytes came, so HandleAad never flushed the partial block. Left
    // out, it would be missing from what the tag covers.
    if (block_mode_ == KM_MODE_GCM && aad_block_buf_length_ > 0 &&
        !ProcessBufferedAadBlock(&error))
        return error;

    int output_written = -1;
    if (!EVP_CipherFinal_ex(ctx_.get(), output->peek_write(), &output_written)) {
        // In GCM the final step fails when the tag does not match. In ECB and CBC it reports bad
        // padding or an incomplete last block.
        if (tag_length_ > 0) return KM_ERROR_VERIFICATION_FAILED;
        char text[256];
        // Peeking leaves the error in the queue for TranslateLastOpenSslError, which still has to
        // read it.
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
        LOG_E("Error encrypting final block: %s", text);
        return TranslateLastOpenSslError();
    }
    KM_ASSERT(output_written >= 0 && static_cast<size_t>(output_written) <= kBlockSize);
    if (!output->advance_write(static_cast<size_t>(output_written))) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t AesEncryptOperation::Begin(const AuthorizationSet& input_params,
                                             AuthorizationSet* output_params) {
    if (output_params == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    if (need_iv()) {
        keymaster_error_t error;
        // No nonce in the request means a random one, even if the key allows the caller to choose;
        // a supplied nonce is accepted only with that permission.
        if (!input_params.contains(KM_TAG_NONCE))
            error = GenerateIv();
        else if (caller_iv_)
            error = GetIvFromParams(input_params);
        else
            error = KM_ERROR_CALLER_NONCE_PROHIBITED;
        if (error != KM_ERROR_OK) return error;
        // The IV is returned whether generated or supplied, since decryption must be given the
        // same one.
        if (!output_params->push_back_blob(KM_TAG_NONCE, iv_.data(), iv_.size()))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    return AesOperation::Begin(input_params, output_params);
}

keymaster_error_t AesEncryptOperation::Finish(const AuthorizationSet& input_params,
                                              const Buffer& signature,
                                              AuthorizationSet* output_params, Buffer* output) {
    if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    if (!output->reserve(tag_length_ + kBlockSize)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    keymaster_error_t error =
        AesOperation::Finish(input_params, signature, output_params, output);
    if (error != KM_ERROR_OK || tag_length_ == 0) return error;

    if (!output->reserve(tag_length_)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // The tag exists only after the final step in the base Finish. It lands right behind the
    // ciphertext, where AesDecryptOperation looks for it.
    if (!EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length_),
                             output->peek_write()))
        return TranslateLastOpenSslError();
    if (!output->advance_write(tag_length_)) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t AesDecryptOperation::Begin(const AuthorizationSet& input_params,
                                             AuthorizationSet* output_params) {
    if (need_iv()) {
        keymaster_error_t error = GetIvFromParams(input_params);
        if (error != KM_ERROR_OK) return error;
    }
    if (tag_length_ > 0) {
        tag_buf_length_ = 0;
        // Room for exactly one tag: this buffer holds the latest bytes received, which count as
        // the tag unless more input follows.
        if (!tag_buf_.Reset(tag_length_)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    return AesOperation::Begin(input_params, output_params);
}

keymaster_error_t AesDecryptOperation::Update(const AuthorizationSet& input_params,
                                              const Buffer& input,
                                              AuthorizationSet* /* output_params */,
                                              Buffer* output, size_t* input_consumed) {
    if (output == nullptr || input_consumed == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    *input_consumed = input.available_read();

    keymaster_error_t error = KM_ERROR_OK;
    if (block_mode_ == KM_MODE_GCM) {
        if (!HandleAad(input_params, input, &error)) return error;
        return ProcessAllButTagLengthBytes(input, output);
    }
    if (!InternalUpdate(input.peek_read(), input.available_read(), output, &error)) return error;
    return KM_ERROR_OK;
}

keymaster_error_t AesDecryptOperation::ProcessAllButTagLengthBytes(const Buffer& input,
                                                                   Buffer* output) {
    const size_t input_length = input.available_read();
    if (input_length <= tag_buf_unused()) {
        BufferCandidateTagData(input.peek_read(), input_length);
        return KM_ERROR_OK;
    }

    // Bytes that can no longer be part of the tag: the oldest held-back bytes
    // first, then the front of this input.
    const size_t to_process = tag_buf_length_ + input_length - tag_length_;
    // With a 16-byte tag, 10 bytes held and 20 arriving, to_process is 14: all 10 held bytes and
    // the first 4 new ones are decrypted, and the last 16 are kept. The early return above ensures
    // that the subtraction does not wrap.
    const size_t tag_bytes = std::min(to_process, tag_buf_length_);
    const size_t input_bytes = to_process - tag_bytes;

    if (!output->reserve(to_process + kBlockSize)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    keymaster_error_t error = KM_ERROR_OK;
    if (!ProcessTagBufContentsAsData(tag_bytes, output, &error)) return error;
    if (!InternalUpdate(input.peek_read(), input_bytes, output, &error)) return error;
    BufferCandidateTagData(input.peek_read() + input_bytes, input_length - input_bytes);
    KM_ASSERT(tag_buf_unused() == 0);
    return KM_ERROR_OK;
}

bool AesDecryptOperation::ProcessTagBufContentsAsData(size_t to_process, Buffer* output,
                                                      keymaster_error_t* error) {
    KM_ASSERT(to_process <= tag_buf_length_);
    if (!InternalUpdate(tag_buf_.data(), to_process, output, error)) return false;
    // The kept bytes move to the front to stay in order; source and destination may overlap, hence
    // memmove. With 16 held and 5 processed, 11 remain and leave room for 5 more.
    memmove(tag_buf_.data(), tag_buf_.data() + to_process, tag_buf_length_ - to_process);
    tag_buf_length_ -= to_process;
    return true;
}

void AesDecryptOperation::BufferCandidateTagData(const uint8_t* data, size_t data_length) {
    KM_ASSERT(data_length <= tag_length_ - tag_buf_length_);
    if (data_length == 0) return;
    memcpy(tag_buf_.data() + tag_buf_length_, data, data_length);
    tag_buf_length_ += data_length;
}

keymaster_error_t AesDecryptOperation::Finish(const AuthorizationSet& input_params,
                                              const Buffer& signature,
                                              AuthorizationSet* output_params, Buffer* output) {
    // A GCM message shorter than its tag cannot be valid; one of exactly that length has an empty
    // plaintext. Outside GCM tag_length_ is 0 and the test never fires.
    if (tag_buf_length_ < tag_length_) return KM_ERROR_INVALID_INPUT_LENGTH;
    // The expected tag has to be set before the final step, which compares it with the computed
    // one.
    if (tag_length_ > 0 &&
        !EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length_),
                             tag_buf_.data()))
        return TranslateLastOpenSslError();
    return AesOperation::Finish(input_params, signature, output_params, output);
}

}  // namespace keymaster
