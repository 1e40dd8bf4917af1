// KeyFactory: one per algorithm, owned by the device context. Generates and
// imports keys (producing key blobs through the context), rebuilds a Key from
// decrypted key material, names its key formats and hands out the operation
// factories of its algorithm.
#ifndef KEYMASTER_KEY_FACTORY_H_
#define KEYMASTER_KEY_FACTORY_H_

#include <stddef.h>

#include <memory>

#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/operation.h>

namespace keymaster {

class KeymasterContext;

class KeyFactory {
  public:
    explicit KeyFactory(KeymasterContext* context) : context_(context) {}
    virtual ~KeyFactory() = default;
    KeyFactory(const KeyFactory&) = delete;
    KeyFactory& operator=(const KeyFactory&) = delete;

    virtual keymaster_error_t GenerateKey(const AuthorizationSet& key_description,
                                          KeyMaterialBlob* key_blob,
                                          AuthorizationSet* hw_enforced,
                                          AuthorizationSet* sw_enforced) const = 0;
    virtual keymaster_error_t ImportKey(const AuthorizationSet& key_description,
                                        keymaster_key_format_t input_key_material_format,
                                        const KeyMaterialBlob& input_key_material,
                                        KeyMaterialBlob* output_key_blob,
                                        AuthorizationSet* hw_enforced,
                                        AuthorizationSet* sw_enforced) const = 0;
    // No factory reads additional_params; they are part of the contract.
    virtual keymaster_error_t LoadKey(const KeyMaterialBlob& key_material,
                                      const AuthorizationSet& additional_params,
                                      const AuthorizationSet& hw_enforced,
                                      const AuthorizationSet& sw_enforced,
                                      std::unique_ptr<Key>* key) const = 0;
    // The singleton for (this algorithm, purpose), or nullptr.
    virtual const OperationFactory* GetOperationFactory(keymaster_purpose_t purpose) const = 0;
    virtual const keymaster_key_format_t* SupportedImportFormats(size_t* count) const = 0;
    // nullptr with count 0 when there are none.
    virtual const keymaster_key_format_t* SupportedExportFormats(size_t* count) const = 0;

  protected:
    // The context the factory seals and opens blobs through; not owned. The
    // factory's own state never changes, so its methods stay const.
    KeymasterContext* context() const { return context_; }

  private:
    KeymasterContext* context_;
};

}  // namespace keymaster

#endif  // KEYMASTER_KEY_FACTORY_H_
