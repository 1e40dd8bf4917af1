// HMAC keys: any whole number of bytes from 1 to 256. Every HMAC key names
// exactly one digest and carries KM_TAG_MIN_MAC_LENGTH (a multiple of 8, at
// least 64 and at most the digest's output length).
#ifndef KEYMASTER_HMAC_KEY_H_
#define KEYMASTER_HMAC_KEY_H_

#include <memory>

#include "symmetric_key.h"

namespace keymaster {

class HmacKey : public SymmetricKey {
  public:
    using SymmetricKey::SymmetricKey;
};

class HmacKeyFactory : public SymmetricKeyFactory {
  public:
    explicit HmacKeyFactory(KeymasterContext* context) : SymmetricKeyFactory(context) {}

    // Refuses (KM_ERROR_INVALID_KEY_BLOB) a key whose lists hold no
    // KM_TAG_MIN_MAC_LENGTH.
    keymaster_error_t LoadKey(const KeyMaterialBlob& key_material,
                              const AuthorizationSet& additional_params,
                              const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              std::unique_ptr<Key>* key) const override;
    // Sign and verify factories; nullptr for any other purpose.
    const OperationFactory* GetOperationFactory(keymaster_purpose_t purpose) const override;
    bool IsKeySizeSupported(size_t key_size_bits) const override;
    keymaster_error_t ValidateNewKeyParams(const AuthorizationSet& key_description) const override;
};

}  // namespace keymaster

#endif  // KEYMASTER_HMAC_KEY_H_
