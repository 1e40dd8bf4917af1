// KeymasterContext: the one object through which the keymaster core and the
// key factories reach what ties keys to this device (key factories,
// enforcement, key blobs, randomness). DeviceContext is the implementation.
//
// The methods that may change the context's state are not const: sealing and
// opening blobs derive and cache the device keys and parsed keys, deleting
// all keys forgets them, and the enforcement object and the parsed-key
// cache are handed out for changing.
#ifndef KEYMASTER_KEYMASTER_CONTEXT_H_
#define KEYMASTER_KEYMASTER_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_factory.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/operation.h>

namespace keymaster {

class KeymasterEnforcement;
class ParsedKeyCache;

class KeymasterContext {
  public:
    virtual ~KeymasterContext() = default;

    virtual KeyFactory* GetKeyFactory(keymaster_algorithm_t algorithm) const = 0;
    virtual const OperationFactory* GetOperationFactory(keymaster_algorithm_t algorithm,
                                                        keymaster_purpose_t purpose) const = 0;
    virtual const keymaster_algorithm_t* GetSupportedAlgorithms(size_t* count) const = 0;

    // Splits key_description into hw/sw lists (appending KM_TAG_ORIGIN), builds
    // the hidden list and seals key_material into *blob.
    virtual keymaster_error_t CreateKeyBlob(const AuthorizationSet& key_description,
                                            keymaster_key_origin_t origin,
                                            const KeyMaterialBlob& key_material,
                                            KeyMaterialBlob* blob, AuthorizationSet* hw_enforced,
                                            AuthorizationSet* sw_enforced) = 0;
    // Checks and opens a blob with the caller's application id and data from
    // additional_params.
    virtual keymaster_error_t ParseKeyBlob(const KeyMaterialBlob& blob,
                                           const AuthorizationSet& additional_params,
                                           KeyMaterialBlob* key_material,
                                           AuthorizationSet* hw_enforced,
                                           AuthorizationSet* sw_enforced) = 0;
    virtual keymaster_error_t DeleteKey(const KeyMaterialBlob& /* blob */) const {
        return KM_ERROR_OK;
    }
    virtual keymaster_error_t DeleteAllKeys() { return KM_ERROR_OK; }
    virtual keymaster_error_t AddRngEntropy(const uint8_t* buf, size_t length) const = 0;
    virtual keymaster_error_t GenerateRandom(uint8_t* buf, size_t length) const = 0;
    virtual KeymasterEnforcement* GetEnforcement() = 0;
    // The cache of parsed library keys the key factories may use, or nullptr
    // when this context keeps none. Its entries live no longer than the
    // device keys that opened their blobs.
    virtual ParsedKeyCache* GetParsedKeyCache() { return nullptr; }
};

}  // namespace keymaster

#endif  // KEYMASTER_KEYMASTER_CONTEXT_H_
