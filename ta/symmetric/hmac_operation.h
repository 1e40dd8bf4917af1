// HMAC signing and verification over SHA-1 and SHA-2.
//
// The digest is the one the key was made with; the MAC length (whole bytes)
// is chosen per signing operation between 8 bytes, the key's minimum and the
// digest size. Verification accepts any truncation of the MAC that is at
// least 8 bytes and at least the key's minimum, compared in constant time.
#ifndef KEYMASTER_HMAC_OPERATION_H_
#define KEYMASTER_HMAC_OPERATION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <openssl/evp.h>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/openssl_owners.h>
#include <keymaster/operation.h>
#include <keymaster/serializable.h>

namespace keymaster {

class HmacOperationFactory : public AlgorithmOperationFactory<KM_ALGORITHM_HMAC> {
  public:
    using AlgorithmOperationFactory::AlgorithmOperationFactory;

    // The digest comes from the key, not from the begin parameters.
    keymaster_error_t CreateOperation(const Key& key, const AuthorizationSet& begin_params,
                                      std::unique_ptr<Operation>* operation) const override;
    // SHA-1 and SHA-2 (reported only).
    const keymaster_digest_t* SupportedDigests(size_t* count) const override;
};

// The two singletons, alive for the life of the TA.
extern const HmacOperationFactory kHmacSignOperationFactory;
extern const HmacOperationFactory kHmacVerifyOperationFactory;

// Whether the first length bytes of a computed MAC equal a received one;
// constant time in the bytes of both.
bool MacMatches(const uint8_t* computed, const uint8_t* received, size_t length);

class HmacOperation : public Operation {
  public:
    // Keys the MAC context with a copy of the key bytes. error() reports a
    // refused digest (KM_ERROR_UNSUPPORTED_DIGEST) or signing MAC length
    // (KM_ERROR_UNSUPPORTED_MAC_LENGTH, KM_ERROR_INVALID_MAC_LENGTH), or a
    // library failure.
    HmacOperation(keymaster_purpose_t purpose, const uint8_t* key_data, size_t key_data_size,
                  keymaster_digest_t digest, size_t mac_length, size_t min_mac_length);
    ~HmacOperation() override;

    keymaster_error_t error() const { return error_; }

    // Returns the construction error; no other work.
    keymaster_error_t Begin(const AuthorizationSet& input_params,
                            AuthorizationSet* output_params) override;
    // Feeds all unread input to the MAC; no output.
    keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                             AuthorizationSet* output_params, Buffer* output,
                             size_t* input_consumed) override;
    // Signing writes the first mac_length bytes of the MAC to output;
    // verification checks the signature's unread bytes against the MAC.
    keymaster_error_t Finish(const AuthorizationSet& input_params, const Buffer& signature,
                             AuthorizationSet* output_params, Buffer* output) override;
    keymaster_error_t Abort() override { return KM_ERROR_OK; }

  private:
    EVP_MAC_CTX_Ptr ctx_;
    keymaster_error_t error_ = KM_ERROR_OK;
    const size_t mac_length_;
    const size_t min_mac_length_;
};

}  // namespace keymaster

#endif  // KEYMASTER_HMAC_OPERATION_H_
