// AES encryption and decryption in ECB, CBC, CTR and GCM, with PKCS#7
// padding or none, for 16-, 24- and 32-byte keys.
//
// The two factories check the begin parameters against the key (block mode,
// padding, GCM tag length) and build an AesEncryptOperation or an
// AesDecryptOperation, which copy the key bytes and never refer to the Key
// again.
//
// Invariants:
//  - Before any library call writes into the output Buffer, the Buffer has
//    room for that call's worst case (input + 16 for an update, 16 for the
//    final block, plus the tag length for the GCM tag).
//  - GCM associated data reaches the cipher in whole 16-byte blocks; a
//    trailing partial block waits in the AAD block buffer until message data
//    starts or Finish. Once message data has started no more associated data
//    is accepted.
//  - GCM decryption: after every Update, tag_buf_length_ equals
//    min(tag_length_, ciphertext bytes received so far) and every earlier
//    byte has gone to the cipher. The held-back bytes are the candidate tag.
//    Plaintext from updates is returned before the tag is checked at Finish.
#ifndef KEYMASTER_AES_OPERATION_H_
#define KEYMASTER_AES_OPERATION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <openssl/evp.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/openssl_owners.h>
#include <keymaster/operation.h>
#include <keymaster/serializable.h>

namespace keymaster {

class AesOperationFactory : public AlgorithmOperationFactory<KM_ALGORITHM_AES> {
  public:
    using AlgorithmOperationFactory::AlgorithmOperationFactory;

    keymaster_error_t CreateOperation(const Key& key, const AuthorizationSet& begin_params,
                                      std::unique_ptr<Operation>* operation) const override;
    // ECB, CBC, CTR, GCM.
    const keymaster_block_mode_t* SupportedBlockModes(size_t* count) const override;
    // NONE, PKCS7.
    const keymaster_padding_t* SupportedPaddingModes(size_t* count) const override;
};

// The two singletons, alive for the life of the TA.
extern const AesOperationFactory kAesEncryptionOperationFactory;
extern const AesOperationFactory kAesDecryptionOperationFactory;

class AesOperation : public Operation {
  public:
    static constexpr size_t kBlockSize = 16;
    static constexpr size_t kMaxKeySize = 32;

    ~AesOperation() override = default;

    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    // Encryption: feeds associated data (GCM) and all unread input to the
    // cipher; the whole input is reported consumed.
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;
    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
    keymaster_error_t Abort() override { return KM_ERROR_OK; }

  protected:
    // key_size is 16, 24 or 32 (checked by the factory); tag_length is 0 for
    // the non-GCM modes and 12 to 16 for GCM.
    AesOperation(keymaster_purpose_t purpose, keymaster_block_mode_t block_mode,
                 keymaster_padding_t padding, bool caller_iv, size_t tag_length,
                 const uint8_t* key, size_t key_size);

    // Direction flag for the cipher: 1 encrypt, 0 decrypt.
    virtual int cipher_direction() const = 0;

    bool need_iv() const;
    keymaster_error_t GetIvFromParams(const AuthorizationSet& input_params);
    keymaster_error_t GenerateIv();
    // Hands associated data of the input parameters to the cipher; marks the
    // start of message data when the input is not empty.
    bool HandleAad(const AuthorizationSet& input_params, const Buffer& input,
                   keymaster_error_t* error);
    // Runs the cipher over length bytes, appending its output.
    bool InternalUpdate(const uint8_t* input, size_t length, Buffer* output,
                        keymaster_error_t* error);

    const keymaster_block_mode_t block_mode_;
    EVP_CIPHER_CTX_Ptr ctx_;
    KeyMaterialBlob iv_;  // empty for ECB
    const bool caller_iv_;
    const size_t tag_length_;

  private:
    keymaster_error_t InitializeCipher();
    void FillBufferedAadBlock(keymaster_blob_t* aad);
    bool ProcessBufferedAadBlock(keymaster_error_t* error);
    bool ProcessAadBlocks(const uint8_t* data, size_t blocks, keymaster_error_t* error);

    KeyMaterialBlob aad_block_buf_;  // one block, GCM only
    size_t aad_block_buf_length_ = 0;
    bool data_started_ = false;
    const size_t key_size_;
    const keymaster_padding_t padding_;
    FixedKeyMaterial<kMaxKeySize> key_;
};

class AesEncryptOperation : public AesOperation {
  public:
    AesEncryptOperation(keymaster_block_mode_t block_mode, keymaster_padding_t padding,
                        bool caller_iv, size_t tag_length, const uint8_t* key, size_t key_size)
        : AesOperation(KM_PURPOSE_ENCRYPT, block_mode, padding, caller_iv, tag_length, key,
                       key_size) {}

    // Uses the caller's KM_TAG_NONCE when the key allows it
    // (KM_ERROR_CALLER_NONCE_PROHIBITED otherwise), else a random one, and
    // reports it in KM_TAG_NONCE of output_params.
    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    // GCM: the tag follows the last ciphertext bytes.
    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;

  protected:
    int cipher_direction() const override { return 1; }
};

class AesDecryptOperation : public AesOperation {
  public:
    AesDecryptOperation(keymaster_block_mode_t block_mode, keymaster_padding_t padding,
                        size_t tag_length, const uint8_t* key, size_t key_size)
        : AesOperation(KM_PURPOSE_DECRYPT, block_mode, padding, false, tag_length, key,
                       key_size) {}

    // The caller must supply the IV or nonce (KM_TAG_NONCE).
    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    // GCM: holds back the last tag_length_ bytes seen as the candidate tag.
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;
    // GCM: checks the held-back tag (KM_ERROR_VERIFICATION_FAILED on mismatch,
    // KM_ERROR_INVALID_INPUT_LENGTH when the whole input was shorter than the
    // tag).
    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;

  protected:
    int cipher_direction() const override { return 0; }

  private:
    size_t tag_buf_unused() const { return tag_length_ - tag_buf_length_; }
    keymaster_error_t ProcessAllButTagLengthBytes(const Buffer& input, Buffer* output);
    bool ProcessTagBufContentsAsData(size_t to_process, Buffer* output, keymaster_error_t* error);
    void BufferCandidateTagData(const uint8_t* data, size_t data_length);

    KeyMaterialBlob tag_buf_;  // tag_length_ bytes, GCM only
    size_t tag_buf_length_ = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_AES_OPERATION_H_
