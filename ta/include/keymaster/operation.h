// Operation and OperationFactory.
//
// An Operation is one running cryptographic operation: Begin once, then any
// number of Update calls, then Finish or Abort. It copies what it needs from
// the Key at creation and never refers to the Key afterwards; destroying it
// releases every library context it holds.
//
// An OperationFactory serves one (algorithm, purpose). Factories hold no
// state: each is a single statically initialized object that lives for the
// life of the TA and is shared by every caller. Every factory of the TA has
// one shape, AlgorithmOperationFactory: its algorithm fixed by its class,
// its purpose given when it is made, and CreateOperation handing out an
// owner the way a key factory's LoadKey does.
#ifndef KEYMASTER_OPERATION_H_
#define KEYMASTER_OPERATION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/serializable.h>

namespace keymaster {

class Key;

typedef uint64_t km_id_t;  // KeyId: first 8 bytes of SHA-256 over a key blob

class Operation {
  public:
    explicit Operation(keymaster_purpose_t purpose) : purpose_(purpose) {}
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    virtual keymaster_error_t Begin(const AuthorizationSet& input_params,
                                    AuthorizationSet* output_params) = 0;
    virtual keymaster_error_t Update(const AuthorizationSet& input_params, const Buffer& input,
                                     AuthorizationSet* output_params, Buffer* output,
                                     size_t* input_consumed) = 0;
    virtual keymaster_error_t Finish(const AuthorizationSet& input_params,
                                     const Buffer& signature, AuthorizationSet* output_params,
                                     Buffer* output) = 0;
    virtual keymaster_error_t Abort() = 0;

    keymaster_purpose_t purpose() const { return purpose_; }
    const AuthorizationSet& authorizations() const { return authorizations_; }
    bool SetAuthorizations(const AuthorizationSet& auths) {
        return authorizations_.Reinitialize(auths);
    }
    km_id_t key_id() const { return key_id_; }
    void SetKeyId(km_id_t key_id) { key_id_ = key_id; }

  private:
    const keymaster_purpose_t purpose_;
    AuthorizationSet authorizations_;
    km_id_t key_id_ = 0;
};

struct AlgorithmPurpose {
    keymaster_algorithm_t algorithm;
    keymaster_purpose_t purpose;
};

// True for RSA and EC, false for AES and HMAC; any other value is an internal
// invariant failure (the value always comes from a factory's kind()).
bool is_public_key_algorithm(keymaster_algorithm_t algorithm);

class OperationFactory {
  public:
    virtual ~OperationFactory() = default;

    virtual AlgorithmPurpose kind() const = 0;
    // A new operation for key and the begin parameters into *operation;
    // on any error *operation is left empty.
    virtual keymaster_error_t CreateOperation(const Key& key,
                                              const AuthorizationSet& begin_params,
                                              std::unique_ptr<Operation>* operation) const = 0;
    // Supported lists, in the order they are reported; empty by default.
    virtual const keymaster_padding_t* SupportedPaddingModes(size_t* count) const {
        *count = 0;
        return nullptr;
    }
    virtual const keymaster_block_mode_t* SupportedBlockModes(size_t* count) const {
        *count = 0;
        return nullptr;
    }
    virtual const keymaster_digest_t* SupportedDigests(size_t* count) const {
        *count = 0;
        return nullptr;
    }

    // Public-key operations (RSA/EC encrypt and verify) need only the public
    // half of the key.
    bool is_public_key_operation() const;
    bool IsSupportedPadding(keymaster_padding_t padding) const;
    bool IsSupportedBlockMode(keymaster_block_mode_t mode) const;
    bool IsSupportedDigest(keymaster_digest_t digest) const;

    // Pick the single KM_TAG_PADDING (KM_TAG_DIGEST) of the begin parameters,
    // check it is supported and, for private-key operations, authorized by the
    // key (KM_TAG_PADDING or KM_TAG_PADDING_OLD; KM_TAG_DIGEST or
    // KM_TAG_DIGEST_OLD). *error is always set.
    bool ResolvePadding(const AuthorizationSet& begin_params, const Key& key,
                        keymaster_padding_t* padding, keymaster_error_t* error) const;
    bool ResolveDigest(const AuthorizationSet& begin_params, const Key& key,
                       keymaster_digest_t* digest, keymaster_error_t* error) const;
};

template <keymaster_algorithm_t Algorithm>
class AlgorithmOperationFactory : public OperationFactory {
  public:
    constexpr explicit AlgorithmOperationFactory(keymaster_purpose_t purpose)
        : purpose_(purpose) {}

    AlgorithmPurpose kind() const final { return {Algorithm, purpose_}; }
    keymaster_purpose_t purpose() const { return purpose_; }

  private:
    const keymaster_purpose_t purpose_;
};

// A family's factory with its purpose fixed, for the families whose
// factories have a name per purpose.
template <typename Family, keymaster_purpose_t Purpose>
class PurposeOperationFactory : public Family {
  public:
    constexpr PurposeOperationFactory() : Family(Purpose) {}
};

}  // namespace keymaster

#endif  // KEYMASTER_OPERATION_H_
