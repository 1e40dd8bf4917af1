// RSA sign, verify, encrypt and decrypt operations and their factories.
//
// Sign and verify take a digest (KM_DIGEST_NONE allowed except with PSS) and
// one of KM_PAD_NONE, KM_PAD_RSA_PKCS1_1_5_SIGN and KM_PAD_RSA_PSS. With a
// digest, input is fed to the library's digest-sign/verify; PSS uses MGF1
// over the same digest and the longest salt that fits, and verification
// accepts any salt length. KM_PAD_NONE with a real digest is refused by the
// library at begin (KM_ERROR_UNKNOWN_ERROR).
//
// Encrypt and decrypt take KM_PAD_NONE, KM_PAD_RSA_PKCS1_1_5_ENCRYPT or
// KM_PAD_RSA_OAEP; OAEP needs a real digest for the label hash and always
// uses SHA-1 for MGF1.
//
// Without a digest, update input is held until finish. Each update accepts
// at most k bytes (k = modulus length); at most k + 1 bytes are kept, since
// more than k always fail at finish, and the finish checks and their log
// lines use the count of bytes accepted.
#ifndef KEYMASTER_RSA_OPERATION_H_
#define KEYMASTER_RSA_OPERATION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

#include <openssl/evp.h>

#include <keymaster/openssl_utils.h>
#include <keymaster/operation.h>

namespace keymaster {


// Whether a recovered block is the message left-padded with zero bytes
// (message_length <= block_length). The lengths are public; the bytes are
// compared in constant time.
bool RawBlockMatches(const uint8_t* block, size_t block_length, const uint8_t* message,
                     size_t message_length);

class RsaOperation : public Operation {
  public:
    RsaOperation(keymaster_purpose_t purpose, keymaster_digest_t digest,
                 keymaster_padding_t padding, EVP_PKEY_Ptr key);

    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;
    keymaster_error_t Abort() override { return KM_ERROR_OK; }

    keymaster_padding_t padding() const { return padding_; }
    keymaster_digest_t digest() const { return digest_; }

  protected:
    // The library padding number; sets *error (KM_ERROR_OK on success).
    virtual int LibraryPaddingMode(keymaster_error_t* error) const = 0;
    virtual bool RequiresDigest() const = 0;

    // KM_DIGEST_NONE: KM_ERROR_INCOMPATIBLE_DIGEST when RequiresDigest(), else
    // no digest. 1..6: picks digest_algorithm_. Anything else:
    // KM_ERROR_UNSUPPORTED_DIGEST.
    keymaster_error_t SelectDigest();
    keymaster_error_t StoreData(const Buffer& input, size_t* input_consumed);
    // Sets LibraryPaddingMode() on a key context of this key.
    keymaster_error_t ApplyPadding(EVP_PKEY_CTX* ctx) const;
    // The held data; KM_PAD_NONE callers pass pad_to_k to have it left-padded
    // with zeros to k bytes when it is shorter.
    keymaster_error_t HeldData(bool pad_to_k, Buffer* data);

    size_t key_len() const;
    // Bytes accepted by updates without a digest, saturating at UINT32_MAX.
    uint32_t held_length() const { return held_length_; }

    EVP_PKEY_Ptr key_;
    const keymaster_padding_t padding_;
    Buffer input_buffer_;
    uint32_t held_length_ = 0;
    const keymaster_digest_t digest_;
    const EVP_MD* digest_algorithm_ = nullptr;
};

class RsaSignatureOperation : public RsaOperation {
  public:
    RsaSignatureOperation(keymaster_purpose_t purpose, keymaster_digest_t digest,
                          keymaster_padding_t padding, EVP_PKEY_Ptr key);

    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;

  protected:
    int LibraryPaddingMode(keymaster_error_t* error) const override;
    bool RequiresDigest() const override { return padding_ == KM_PAD_RSA_PSS; }

    EVP_MD_CTX_Ptr md_ctx_;
};

class RsaSignOperation : public RsaSignatureOperation {
  public:
    RsaSignOperation(keymaster_digest_t digest, keymaster_padding_t padding, EVP_PKEY_Ptr key)
        : RsaSignatureOperation(KM_PURPOSE_SIGN, digest, padding, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;

  private:
    keymaster_error_t SignRaw(Buffer* output);
    keymaster_error_t SignWithDigest(Buffer* output);
};

class RsaVerifyOperation : public RsaSignatureOperation {
  public:
    RsaVerifyOperation(keymaster_digest_t digest, keymaster_padding_t padding, EVP_PKEY_Ptr key)
        : RsaSignatureOperation(KM_PURPOSE_VERIFY, digest, padding, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;

  private:
    keymaster_error_t VerifyRaw(const Buffer& signature);
    keymaster_error_t VerifyWithDigest(const Buffer& signature);
};

class RsaCipherOperation : public RsaOperation {
  public:
    using RsaOperation::RsaOperation;

  protected:
    int LibraryPaddingMode(keymaster_error_t* error) const override;
    bool RequiresDigest() const override { return padding_ == KM_PAD_RSA_OAEP; }

    typedef int (*CipherFn)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*,
                            size_t);
    // The finish shared by encrypt and decrypt; `init` and `run` are the
    // direction's key-context initialiser and cipher call.
    keymaster_error_t CipherFinish(int (*init)(EVP_PKEY_CTX*), CipherFn run, Buffer* output);

  private:
    keymaster_error_t SetOaepDigestIfRequired(EVP_PKEY_CTX* ctx) const;
};

class RsaEncryptOperation : public RsaCipherOperation {
  public:
    RsaEncryptOperation(keymaster_digest_t digest, keymaster_padding_t padding, EVP_PKEY_Ptr key)
        : RsaCipherOperation(KM_PURPOSE_ENCRYPT, digest, padding, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
};

class RsaDecryptOperation : public RsaCipherOperation {
  public:
    RsaDecryptOperation(keymaster_digest_t digest, keymaster_padding_t padding, EVP_PKEY_Ptr key)
        : RsaCipherOperation(KM_PURPOSE_DECRYPT, digest, padding, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
};

// Operation factories: stateless singletons (see RsaKeyFactory). The
// signature and cipher families differ in their paddings; each named
// factory fixes its purpose.
class RsaOperationFactory : public AlgorithmOperationFactory<KM_ALGORITHM_RSA> {
  public:
    using AlgorithmOperationFactory::AlgorithmOperationFactory;

    // Padding, then digest (sign, verify and OAEP), then the key, then the
    // operation; the first failure decides the result. OAEP with
    // KM_DIGEST_NONE is refused last (KM_ERROR_INCOMPATIBLE_DIGEST).
    keymaster_error_t CreateOperation(const Key& key, const AuthorizationSet& begin_params,
                                      std::unique_ptr<Operation>* operation) const override;
    const keymaster_digest_t* SupportedDigests(size_t* count) const override;

  private:
    RsaOperation* NewRsaOperation(keymaster_digest_t digest, keymaster_padding_t padding,
                                  EVP_PKEY_Ptr key) const;
};

class RsaSignatureOperationFactory : public RsaOperationFactory {
  public:
    using RsaOperationFactory::RsaOperationFactory;
    const keymaster_padding_t* SupportedPaddingModes(size_t* count) const override;
};

class RsaCipherOperationFactory : public RsaOperationFactory {
  public:
    using RsaOperationFactory::RsaOperationFactory;
    const keymaster_padding_t* SupportedPaddingModes(size_t* count) const override;
};

typedef PurposeOperationFactory<RsaSignatureOperationFactory, KM_PURPOSE_SIGN>
    RsaSignOperationFactory;
typedef PurposeOperationFactory<RsaSignatureOperationFactory, KM_PURPOSE_VERIFY>
    RsaVerifyOperationFactory;
typedef PurposeOperationFactory<RsaCipherOperationFactory, KM_PURPOSE_ENCRYPT>
    RsaEncryptOperationFactory;
typedef PurposeOperationFactory<RsaCipherOperationFactory, KM_PURPOSE_DECRYPT>
    RsaDecryptOperationFactory;

}  // namespace keymaster

#endif  // KEYMASTER_RSA_OPERATION_H_
