#include "asymmetric_key.h"

#include <string.h>

#include <new>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <keymaster/keymaster_context.h>
#include <keymaster/openssl_err.h>
#include <keymaster/parsed_key_cache.h>

namespace keymaster {

keymaster_error_t AsymmetricKey::ExportKeyMaterial(keymaster_key_format_t format,
                                                   uint8_t** material, size_t* size) const {
    if (format != KM_KEY_FORMAT_X509) return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    if (material == nullptr || size == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;

    EVP_PKEY_Ptr pkey;
    if (!ToEvpKey(&pkey)) return TranslateLastOpenSslError();

    // One encoding into a library-sized buffer: a length asked for first can
    // differ from a second encoding when a library allocation fails between
    // them, and the second call would write past a buffer of that length.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(pkey.get(), &der);
    if (length <= 0 || der == nullptr) return TranslateLastOpenSslError();
    uint8_t* bytes = new (std::nothrow) uint8_t[length];
    if (bytes != nullptr) memcpy(bytes, der, static_cast<size_t>(length));
    OPENSSL_free(der);
    if (bytes == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    *material = bytes;
    *size = static_cast<size_t>(length);
    return KM_ERROR_OK;
}

bool AsymmetricKey::ToEvpKey(EVP_PKEY_Ptr* pkey) const {
    if (key_ == nullptr || EVP_PKEY_up_ref(key_.get()) != 1) return false;
    pkey->reset(key_.get());
    return true;
}

bool AsymmetricKey::TakeKey(EVP_PKEY* pkey, int evp_type, int wrong_type_reason) {
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != evp_type) {
        ERR_raise(ERR_LIB_EVP, wrong_type_reason);
        return false;
    }
    if (EVP_PKEY_up_ref(pkey) != 1) return false;
    key_.reset(pkey);
    return true;
}

namespace {

const keymaster_key_format_t kImportFormats[] = {KM_KEY_FORMAT_PKCS8};
const keymaster_key_format_t kExportFormats[] = {KM_KEY_FORMAT_X509};

// The library's traditional decoder for one key type no longer converts a
// PKCS#8 key of another type (it fails inside the decoder), so that case is
// told apart here: material that is PKCS#8 is converted by itself and a key
// of the wrong type is handed to FromEvpKey, which refuses it as invalid.
// Material that is neither form keeps the traditional decoder's error.
keymaster_error_t ParsePrivateKey(int evp_type, const KeyMaterialBlob& material,
                                  EVP_PKEY_Ptr* pkey) {
    const uint8_t* p = material.data();
    long length = static_cast<long>(material.size());
    ERR_set_mark();
    pkey->reset(d2i_PrivateKey(evp_type, nullptr, &p, length));
    if (*pkey != nullptr) {
        ERR_clear_last_mark();
        return KM_ERROR_OK;
    }

    ERR_set_mark();
    p = material.data();
    PKCS8_PRIV_KEY_INFO_Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    if (pkcs8 == nullptr) {
        // Report the traditional decoder's failure, not this second attempt's.
        ERR_pop_to_mark();
        ERR_clear_last_mark();
        return TranslateLastOpenSslError();
    }
    // The bytes are PKCS#8: the traditional decoder's entries are obsolete.
    ERR_clear_last_mark();
    ERR_pop_to_mark();
    pkey->reset(EVP_PKCS82PKEY(pkcs8.get()));
    if (*pkey == nullptr) return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

}  // namespace

keymaster_error_t AsymmetricKeyFactory::GenerateKey(const AuthorizationSet& key_description,
                                                    KeyMaterialBlob* key_blob,
                                                    AuthorizationSet* hw_enforced,
                                                    AuthorizationSet* sw_enforced) const {
    if (key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    AuthorizationSet authorizations(key_description);
    if (authorizations.state() != AuthorizationSet::Valid)
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    EVP_PKEY_Ptr pkey;
    keymaster_error_t error = GenerateEvpKey(authorizations, &pkey);
    if (error != KM_ERROR_OK) return error;

    KeyMaterialBlob key_material;
    error = EvpKeyToKeyMaterial(pkey.get(), &key_material);
    if (error != KM_ERROR_OK) return error;

    return context()->CreateKeyBlob(authorizations, KM_ORIGIN_GENERATED, key_material, key_blob,
                                    hw_enforced, sw_enforced);
}

keymaster_error_t AsymmetricKeyFactory::ImportKey(const AuthorizationSet& key_description,
                                                  keymaster_key_format_t input_key_material_format,
                                                  const KeyMaterialBlob& input_key_material,
                                                  KeyMaterialBlob* output_key_blob,
                                                  AuthorizationSet* hw_enforced,
                                                  AuthorizationSet* sw_enforced) const {
    if (output_key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    EVP_PKEY_Ptr pkey;
    keymaster_error_t error =
        KeyMaterialToEvpKey(input_key_material_format, input_key_material, algorithm(), &pkey);
    if (error != KM_ERROR_OK) return error;

    AuthorizationSet authorizations;
    if (!authorizations.Reinitialize(key_description)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    error = AddImportedKeyTags(pkey.get(), &authorizations);
    if (error != KM_ERROR_OK) return error;

    uint32_t specified_algorithm;
    if (!authorizations.GetTagValueEnum(KM_TAG_ALGORITHM, &specified_algorithm)) {
        if (!authorizations.push_back_enum(KM_TAG_ALGORITHM, algorithm()))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_algorithm != static_cast<uint32_t>(algorithm())) {
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }

    return context()->CreateKeyBlob(authorizations, KM_ORIGIN_IMPORTED, input_key_material,
                                    output_key_blob, hw_enforced, sw_enforced);
}

keymaster_error_t AsymmetricKeyFactory::LoadKey(const KeyMaterialBlob& key_material,
                                                const AuthorizationSet& /* additional_params */,
                                                const AuthorizationSet& hw_enforced,
                                                const AuthorizationSet& sw_enforced,
                                                std::unique_ptr<Key>* key) const {
    std::unique_ptr<AsymmetricKey> new_key;
    keymaster_error_t error = NewEmptyKey(hw_enforced, sw_enforced, &new_key);
    if (error != KM_ERROR_OK) return error;

    // Authentic material already parsed once is taken from the cache; a new
    // parse is kept only once it is known to be a key of this type.
    ParsedKeyCache* cache = context() != nullptr ? context()->GetParsedKeyCache() : nullptr;
    FixedKeyMaterial<ParsedKeyCache::kDigestSize> digest;
    const bool cacheable = cache != nullptr && ParsedKeyCache::Digest(key_material, digest.data());
    EVP_PKEY_Ptr pkey(cacheable ? cache->Find(evp_type(), digest.data()) : nullptr);
    const bool parsed = pkey == nullptr;
    if (parsed) error = ParsePrivateKey(evp_type(), key_material, &pkey);
    if (error == KM_ERROR_OK && !new_key->FromEvpKey(pkey.get()))
        error = TranslateLastOpenSslError();
    if (error == KM_ERROR_OK && parsed && cacheable) cache->Insert(evp_type(), digest.data(), pkey.get());
    if (error != KM_ERROR_OK) return error;

    key->reset(new_key.release());
    return KM_ERROR_OK;
}

const keymaster_key_format_t* AsymmetricKeyFactory::SupportedImportFormats(size_t* count) const {
    *count = sizeof(kImportFormats) / sizeof(kImportFormats[0]);
    return kImportFormats;
}

const keymaster_key_format_t* AsymmetricKeyFactory::SupportedExportFormats(size_t* count) const {
    *count = sizeof(kExportFormats) / sizeof(kExportFormats[0]);
    return kExportFormats;
}

}  // namespace keymaster
