// ECDSA sign and verify operations and their factories.
//
// With a digest, input goes to the library's digest-sign/verify. With
// KM_DIGEST_NONE the caller's data itself is the value signed: only its
// first n bytes (n = byte length of the group order: 28, 32, 48 or 66) are
// kept, and ECDSA uses their leftmost bits, as many as the order has.
// Signatures are DER ECDSA-Sig-Value; verification of bytes that are not
// strict DER gives KM_ERROR_INVALID_ARGUMENT, of a well-formed signature that
// does not match KM_ERROR_VERIFICATION_FAILED.
#ifndef KEYMASTER_ECDSA_OPERATION_H_
#define KEYMASTER_ECDSA_OPERATION_H_

#include <stddef.h>

#include <keymaster/openssl_utils.h>
#include <keymaster/operation.h>

namespace keymaster {

class EcdsaOperation : public Operation {
  public:
    EcdsaOperation(keymaster_purpose_t purpose, keymaster_digest_t digest, EVP_PKEY_Ptr key);

    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;
    keymaster_error_t Abort() override { return KM_ERROR_OK; }

  protected:
    // Keeps the first n bytes of everything passed in; consumes all of it.
    keymaster_error_t StoreData(const Buffer& input, size_t* input_consumed);

    const keymaster_digest_t digest_;
    const EVP_MD* digest_algorithm_ = nullptr;
    EVP_PKEY_Ptr key_;
    EVP_MD_CTX_Ptr md_ctx_;
    Buffer input_buffer_;
};

class EcdsaSignOperation : public EcdsaOperation {
  public:
    EcdsaSignOperation(keymaster_digest_t digest, EVP_PKEY_Ptr key)
        : EcdsaOperation(KM_PURPOSE_SIGN, digest, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
};

class EcdsaVerifyOperation : public EcdsaOperation {
  public:
    EcdsaVerifyOperation(keymaster_digest_t digest, EVP_PKEY_Ptr key)
        : EcdsaOperation(KM_PURPOSE_VERIFY, digest, std::move(key)) {}

    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
};

class EcdsaOperationFactory : public AlgorithmOperationFactory<KM_ALGORITHM_EC> {
  public:
    using AlgorithmOperationFactory::AlgorithmOperationFactory;

    // Key, then digest (one KM_TAG_DIGEST, KM_DIGEST_NONE counting), then the
    // operation; the first failure decides the result.
    keymaster_error_t CreateOperation(const Key& key, const AuthorizationSet& begin_params,
                                      std::unique_ptr<Operation>* operation) const override;
    const keymaster_digest_t* SupportedDigests(size_t* count) const override;
};

typedef PurposeOperationFactory<EcdsaOperationFactory, KM_PURPOSE_SIGN> EcdsaSignOperationFactory;
typedef PurposeOperationFactory<EcdsaOperationFactory, KM_PURPOSE_VERIFY>
    EcdsaVerifyOperationFactory;

}  // namespace keymaster

#endif  // KEYMASTER_ECDSA_OPERATION_H_
