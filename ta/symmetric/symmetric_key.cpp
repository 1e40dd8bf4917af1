/*
 * Creates symmetric keys from raw bytes and keeps a loaded key's bytes in a private copy.
 * GenerateKey and ImportKey check the description through the algorithm's own IsKeySizeSupported
 * and ValidateNewKeyParams, then pass the bytes to the context's CreateKeyBlob, which receives the
 * caller's output pointers. SymmetricKey is the loaded form: its constructor copies the bytes and
 * reports failure through an error pointer, so a caller must read that error before using the
 * object.
 */
#include "symmetric_key.h"

#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include <keymaster/keymaster_context.h>
#include <keymaster/logger.h>

namespace keymaster {

SymmetricKey::SymmetricKey(const KeyMaterialBlob& key_material,
                           const AuthorizationSet& hw_enforced,
                           const AuthorizationSet& sw_enforced, keymaster_error_t* error)
    : Key(hw_enforced, sw_enforced, error) {
    // The base constructor has already written *error, so its failure is passed on unchanged and
    // no key bytes are copied.
    if (*error != KM_ERROR_OK) return;
    // The copy refuses more than kMaxCopySize bytes as it refuses a failed
    // allocation: both leave it empty.
    key_data_ = KeyMaterialBlob(key_material.data(), key_material.size());
    *error = key_data_.size() == key_material.size() ? KM_ERROR_OK
                                                     : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

keymaster_error_t SymmetricKey::ExportKeyMaterial(keymaster_key_format_t /* format */,
                                                  uint8_t** /* material */,
                                                  size_t* /* size */) const {
    return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
}

// At least one byte is allocated, so an empty key still yields an array to delete[] and null can
// only mean a failed allocation. *size is set before that is known, so the return code decides
// whether the outputs can be used.
keymaster_error_t SymmetricKey::CopyKeyMaterial(uint8_t** material, size_t* size) const {
    *size = key_data_.size();
    *material = new (std::nothrow) uint8_t[*size > 0 ? *size : 1];
    if (*material == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (*size > 0) memcpy(*material, key_data_.data(), *size);
    return KM_ERROR_OK;
}

keymaster_error_t SymmetricKeyFactory::GenerateKey(const AuthorizationSet& key_description,
                                                   KeyMaterialBlob* key_blob,
                                                   AuthorizationSet* hw_enforced,
                                                   AuthorizationSet* sw_enforced) const {
    if (key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    uint32_t key_size_bits;
    // The order of the two tests matters: key_size_bits has no value until the tag has been found.
    // A missing size and an unsupported one give the same error.
    if (!key_description.GetTagValueInt(KM_TAG_KEY_SIZE, &key_size_bits) ||
        !IsKeySizeSupported(key_size_bits))
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;

    keymaster_error_t error = ValidateNewKeyParams(key_description);
    if (error != KM_ERROR_OK) return error;

    // Wiped when it goes out of scope, on every path.
    KeyMaterialBlob key_material(key_size_bits / 8);
    // A size of 256 bits asks for 256 / 8 = 32 bytes; an empty buffer is taken as a failed
    // allocation.
    if (key_material.empty()) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    error = context()->GenerateRandom(key_material.data(), key_material.size());
    if (error != KM_ERROR_OK) {
        LOG_E("Error generating %d bit symmetric key", static_cast<int>(key_size_bits));
        return error;
    }
    return context()->CreateKeyBlob(key_description, KM_ORIGIN_GENERATED, key_material, key_blob,
                                    hw_enforced, sw_enforced);
}

keymaster_error_t SymmetricKeyFactory::ImportKey(const AuthorizationSet& key_description,
                                                 keymaster_key_format_t input_key_material_format,
                                                 const KeyMaterialBlob& input_key_material,
                                                 KeyMaterialBlob* output_key_blob,
                                                 AuthorizationSet* hw_enforced,
                                                 AuthorizationSet* sw_enforced) const {
    if (output_key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    // A copy is needed because the size tag may have to be added and the description is const. A
    // constructor cannot return an error, so a failed copy shows only in state().
    AuthorizationSet authorizations(key_description);
    if (authorizations.state() != AuthorizationSet::Valid)
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    // 64-bit arithmetic: a long material must fail the size check, not wrap.
    const uint64_t material_bits = static_cast<uint64_t>(input_key_material.size()) * 8;
    uint64_t key_size_bits;
    uint32_t declared_bits;
    if (key_description.GetTagValueInt(KM_TAG_KEY_SIZE, &declared_bits)) {
        key_size_bits = declared_bits;
    } else {
        key_size_bits = material_bits;
        // Without a declared size the material defines it: 20 bytes give 160 bits. The tag is
        // added so that CreateKeyBlob also receives a size.
        if (!authorizations.push_back_int(KM_TAG_KEY_SIZE, static_cast<uint32_t>(key_size_bits)))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }

    keymaster_error_t error = ValidateNewKeyParams(key_description);
    if (error != KM_ERROR_OK) return error;

    if (!IsKeySizeSupported(key_size_bits)) return KM_ERROR_UNSUPPORTED_KEY_SIZE;

    if (input_key_material_format != KM_KEY_FORMAT_RAW) return KM_ERROR_UNSUPPORTED_KEY_FORMAT;

    // Only a declared size can differ here: 256 declared with 16 bytes of material compares 256
    // with 128 and is refused.
    if (key_size_bits != material_bits) {
        LOG_E("Expected %d-bit key data but got %d bits", static_cast<int>(key_size_bits),
              static_cast<int>(material_bits));
        return KM_ERROR_INVALID_KEY_BLOB;
    }

    return context()->CreateKeyBlob(authorizations, KM_ORIGIN_IMPORTED, input_key_material,
                                    output_key_blob, hw_enforced, sw_enforced);
}

// Static storage: SupportedImportFormats hands out this array itself, so callers must not free it.
static const keymaster_key_format_t kSupportedImportFormats[] = {KM_KEY_FORMAT_RAW};

const keymaster_key_format_t* SymmetricKeyFactory::SupportedImportFormats(size_t* count) const {
    *count = sizeof(kSupportedImportFormats) / sizeof(kSupportedImportFormats[0]);
    return kSupportedImportFormats;
}

const keymaster_key_format_t* SymmetricKeyFactory::SupportedExportFormats(size_t* count) const {
    *count = 0;
    return nullptr;
}

}  // namespace keymaster
