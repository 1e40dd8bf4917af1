// AES keys of 128, 192 or 256 bits. A key that lists GCM among its block
// modes must carry KM_TAG_MIN_MAC_LENGTH (96 to 128, a multiple of 8); any
// other AES key must not carry it.
#ifndef KEYMASTER_AES_KEY_H_
#define KEYMASTER_AES_KEY_H_

#include <memory>

#include "symmetric_key.h"

namespace keymaster {

class AesKey : public SymmetricKey {
  public:
    using SymmetricKey::SymmetricKey;
};

class AesKeyFactory : public SymmetricKeyFactory {
  public:
    explicit AesKeyFactory(KeymasterContext* context) : SymmetricKeyFactory(context) {}

    // Refuses (KM_ERROR_INVALID_KEY_BLOB) a GCM key whose lists hold no
    // KM_TAG_MIN_MAC_LENGTH.
    keymaster_error_t LoadKey(const KeyMaterialBlob& key_material,
                              const AuthorizationSet& additional_params,
                              const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              std::unique_ptr<Key>* key) const override;
    // Encryption and decryption factories; nullptr for any other purpose.
    const OperationFactory* GetOperationFactory(keymaster_purpose_t purpose) const override;
    bool IsKeySizeSupported(size_t key_size_bits) const override;
    keymaster_error_t ValidateNewKeyParams(const AuthorizationSet& key_description) const override;
};

}  // namespace keymaster

#endif  // KEYMASTER_AES_KEY_H_
