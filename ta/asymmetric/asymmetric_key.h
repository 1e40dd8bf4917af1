// AsymmetricKey and AsymmetricKeyFactory: what RSA and EC keys share.
//
// Key material in a key blob is one of two DER forms, and both load:
//  - generated keys: the library's traditional private-key encoding
//    (RSAPrivateKey for RSA, ECPrivateKey with named-curve parameters and
//    the public point for EC);
//  - imported keys: the caller's PKCS#8 PrivateKeyInfo, byte for byte.
// Export yields only an X.509 SubjectPublicKeyInfo, so no private key can
// leave the system through export.
//
// An AsymmetricKey holds one counted reference to the library key object
// (an EVP_PKEY); operations take their own reference, so a key may be
// destroyed while operations made from it run.
#ifndef KEYMASTER_ASYMMETRIC_KEY_H_
#define KEYMASTER_ASYMMETRIC_KEY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <new>

#include <keymaster/key.h>
#include <keymaster/key_factory.h>
#include <keymaster/openssl_utils.h>

namespace keymaster {

class AsymmetricKey : public Key {
  public:
    // KM_KEY_FORMAT_X509 only (KM_ERROR_UNSUPPORTED_KEY_FORMAT otherwise,
    // checked before the output pointers, which are then mandatory:
    // KM_ERROR_OUTPUT_PARAMETER_NULL). *material is new[] storage the caller
    // owns.
    keymaster_error_t ExportKeyMaterial(keymaster_key_format_t format, uint8_t** material,
                                        size_t* size) const override;

    // Sets *pkey to a new counted reference to this key's library key; false
    // (and *pkey untouched) when the key holds none.
    virtual bool ToEvpKey(EVP_PKEY_Ptr* pkey) const;
    // Takes a counted reference to `pkey`, releasing the one held before,
    // when it holds a key of this class's algorithm. Otherwise raises the
    // library's "expecting a <type> key" reason (which translates to
    // KM_ERROR_INVALID_KEY_BLOB) and returns false.
    virtual bool FromEvpKey(EVP_PKEY* pkey) = 0;

  protected:
    AsymmetricKey(const AuthorizationSet& hw_enforced, const AuthorizationSet& sw_enforced,
                  keymaster_error_t* error)
        : Key(hw_enforced, sw_enforced, error) {}

    // Shared body of FromEvpKey: `evp_type` is the class's EVP_PKEY type and
    // `wrong_type_reason` the EVP reason raised for a key of another type.
    bool TakeKey(EVP_PKEY* pkey, int evp_type, int wrong_type_reason);

  private:
    EVP_PKEY_Ptr key_;
};

class AsymmetricKeyFactory : public KeyFactory {
  public:
    explicit AsymmetricKeyFactory(KeymasterContext* context) : KeyFactory(context) {}

    // Checks the outputs (KM_ERROR_OUTPUT_PARAMETER_NULL), copies the
    // description (KM_ERROR_MEMORY_ALLOCATION_FAILED), generates the library
    // key with GenerateEvpKey and stores it in its traditional form under the
    // description, origin generated.
    keymaster_error_t GenerateKey(const AuthorizationSet& key_description,
                                  KeyMaterialBlob* key_blob, AuthorizationSet* hw_enforced,
                                  AuthorizationSet* sw_enforced) const override;
    // Checks the outputs (KM_ERROR_OUTPUT_PARAMETER_NULL), parses the material
    // as a key of algorithm(), copies the description
    // (KM_ERROR_MEMORY_ALLOCATION_FAILED), lets AddImportedKeyTags check and
    // append the key's own tags, then KM_TAG_ALGORITHM (appended when missing,
    // KM_ERROR_IMPORT_PARAMETER_MISMATCH when it names another algorithm). The
    // first failing check decides the result; the blob stores the caller's
    // material unchanged.
    keymaster_error_t ImportKey(const AuthorizationSet& key_description,
                                keymaster_key_format_t input_key_material_format,
                                const KeyMaterialBlob& input_key_material,
                                KeyMaterialBlob* output_key_blob, AuthorizationSet* hw_enforced,
                                AuthorizationSet* sw_enforced) const override;
    // Parses either key-material form for evp_type(); errors are translated
    // library errors (KM_ERROR_INVALID_KEY_BLOB for a key of another
    // algorithm). *key is left untouched on failure.
    keymaster_error_t LoadKey(const KeyMaterialBlob& key_material,
                              const AuthorizationSet& additional_params,
                              const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              std::unique_ptr<Key>* key) const override;
    // {KM_KEY_FORMAT_PKCS8}
    const keymaster_key_format_t* SupportedImportFormats(size_t* count) const override;
    // {KM_KEY_FORMAT_X509}
    const keymaster_key_format_t* SupportedExportFormats(size_t* count) const override;

    // An empty key of the algorithm over the two lists;
    // KM_ERROR_MEMORY_ALLOCATION_FAILED when the lists cannot be copied or the
    // object cannot be allocated.
    virtual keymaster_error_t NewEmptyKey(const AuthorizationSet& hw_enforced,
                                          const AuthorizationSet& sw_enforced,
                                          std::unique_ptr<AsymmetricKey>* key) const = 0;
    virtual keymaster_algorithm_t algorithm() const = 0;
    virtual int evp_type() const = 0;

  protected:
    // A new key generated as `authorizations` asks, in *pkey.
    virtual keymaster_error_t GenerateEvpKey(const AuthorizationSet& authorizations,
                                             EVP_PKEY_Ptr* pkey) const = 0;
    // Checks an imported key against the description copy in
    // *authorizations and appends the tags it lacks, taken from the key.
    virtual keymaster_error_t AddImportedKeyTags(const EVP_PKEY* pkey,
                                                 AuthorizationSet* authorizations) const = 0;

    // The body of NewEmptyKey for a key class KeyType.
    template <typename KeyType>
    static keymaster_error_t MakeEmptyKey(const AuthorizationSet& hw_enforced,
                                          const AuthorizationSet& sw_enforced,
                                          std::unique_ptr<AsymmetricKey>* key) {
        keymaster_error_t error = KM_ERROR_OK;
        std::unique_ptr<AsymmetricKey> new_key(new (std::nothrow)
                                                   KeyType(hw_enforced, sw_enforced, &error));
        if (new_key == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        if (error != KM_ERROR_OK) return error;
        *key = std::move(new_key);
        return KM_ERROR_OK;
    }
};

}  // namespace keymaster

#endif  // KEYMASTER_ASYMMETRIC_KEY_H_
