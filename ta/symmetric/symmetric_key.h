// Symmetric keys: AES and HMAC keys are plain byte strings.
//
// SymmetricKey holds a private copy of the raw key bytes; the copy is wiped
// before it is released. No symmetric key ever leaves the system, so every
// export is refused.
//
// SymmetricKeyFactory implements generation and raw import for both
// algorithms. Each algorithm supplies the size rule (IsKeySizeSupported) and
// the parameter rule for new keys (ValidateNewKeyParams); turning the bytes
// into a key blob is the context's CreateKeyBlob.
#ifndef KEYMASTER_SYMMETRIC_KEY_H_
#define KEYMASTER_SYMMETRIC_KEY_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/key_factory.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>

namespace keymaster {

class SymmetricKey : public Key {
  public:
    // *error (mandatory): the Key error, else KM_ERROR_MEMORY_ALLOCATION_FAILED
    // when the bytes could not be copied (more than 0xFFFFFF bytes, or no
    // memory), else KM_ERROR_OK. On error key_data() is null.
    SymmetricKey(const KeyMaterialBlob& key_material, const AuthorizationSet& hw_enforced,
                 const AuthorizationSet& sw_enforced, keymaster_error_t* error);

    // Always KM_ERROR_UNSUPPORTED_KEY_FORMAT; the arguments are not touched.
    keymaster_error_t ExportKeyMaterial(keymaster_key_format_t format, uint8_t** material,
                                        size_t* size) const override;
    // A new[] copy of the key bytes that the caller owns (and must wipe).
    virtual keymaster_error_t CopyKeyMaterial(uint8_t** material, size_t* size) const;

    const uint8_t* key_data() const { return key_data_.data(); }
    size_t key_data_size() const { return key_data_.size(); }

  private:
    KeyMaterialBlob key_data_;
};

class SymmetricKeyFactory : public KeyFactory {
  public:
    explicit SymmetricKeyFactory(KeymasterContext* context) : KeyFactory(context) {}

    keymaster_error_t GenerateKey(const AuthorizationSet& key_description,
                                  KeyMaterialBlob* key_blob, AuthorizationSet* hw_enforced,
                                  AuthorizationSet* sw_enforced) const override;
    keymaster_error_t ImportKey(const AuthorizationSet& key_description,
                                keymaster_key_format_t input_key_material_format,
                                const KeyMaterialBlob& input_key_material,
                                KeyMaterialBlob* output_key_blob, AuthorizationSet* hw_enforced,
                                AuthorizationSet* sw_enforced) const override;
    // KM_KEY_FORMAT_RAW only.
    const keymaster_key_format_t* SupportedImportFormats(size_t* count) const override;
    // None: nullptr, count 0.
    const keymaster_key_format_t* SupportedExportFormats(size_t* count) const override;

    virtual bool IsKeySizeSupported(size_t key_size_bits) const = 0;
    virtual keymaster_error_t ValidateNewKeyParams(
        const AuthorizationSet& key_description) const = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_SYMMETRIC_KEY_H_
