/*
 * Builds AES keys from key material and answers which key sizes, purposes and GCM settings AES
 * admits. ValidateNewKeyParams judges the description of a key about to be made, while LoadKey
 * repeats only the presence check on the lists of an existing one, leaving the exact range to the
 * former.
 */
#include "aes_key.h"

#include <new>

#include <keymaster/logger.h>

#include "aes_operation.h"

namespace keymaster {

namespace {

bool IsGcmKey(const AuthorizationSet& authorizations) {
    return authorizations.Contains(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
}

}  // namespace

keymaster_error_t AesKeyFactory::LoadKey(const KeyMaterialBlob& key_material,
                                         const AuthorizationSet& /* additional_params */,
                                         const AuthorizationSet& hw_enforced,
                                         const AuthorizationSet& sw_enforced,
                                         std::unique_ptr<Key>* key) const {
    if (key == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;

    // Either list may supply the tag, whichever of them names GCM.
    if ((IsGcmKey(hw_enforced) || IsGcmKey(sw_enforced)) &&
        !hw_enforced.contains(KM_TAG_MIN_MAC_LENGTH) &&
        !sw_enforced.contains(KM_TAG_MIN_MAC_LENGTH)) {
        LOG_E("AES-GCM key must have KM_TAG_MIN_MAC_LENGTH");
        return KM_ERROR_INVALID_KEY_BLOB;
    }

    keymaster_error_t error = KM_ERROR_OK;
    // The constructor reports through error, so *key may hold an object even when an error is
    // returned; callers must go by the result.
    key->reset(new (std::nothrow) AesKey(key_material, hw_enforced, sw_enforced, &error));
    if (!key->get()) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    return error;
}

const OperationFactory* AesKeyFactory::GetOperationFactory(keymaster_purpose_t purpose) const {
    switch (purpose) {
    case KM_PURPOSE_ENCRYPT:
        return &kAesEncryptionOperationFactory;
    case KM_PURPOSE_DECRYPT:
        return &kAesDecryptionOperationFactory;
    default:
        return nullptr;
    }
}

bool AesKeyFactory::IsKeySizeSupported(size_t key_size_bits) const {
    return key_size_bits == 128 || key_size_bits == 192 || key_size_bits == 256;
}

keymaster_error_t AesKeyFactory::ValidateNewKeyParams(
    const AuthorizationSet& key_description) const {
    uint32_t min_mac_length;
    if (IsGcmKey(key_description)) {
        if (!key_description.GetTagValueInt(KM_TAG_MIN_MAC_LENGTH, &min_mac_length))
            return KM_ERROR_MISSING_MIN_MAC_LENGTH;
        // The length is in bits and must make whole bytes, so 96, 104, 112, 120 and 128 pass,
        // while 100 fails the first test and 88 the second.
        if (min_mac_length % 8 != 0 || min_mac_length < 96 || min_mac_length > 128)
            return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
    } else if (key_description.contains(KM_TAG_MIN_MAC_LENGTH)) {
        LOG_W("KM_TAG_MIN_MAC_LENGTH found for non AES-GCM key");
        return KM_ERROR_INVALID_TAG;
    }
    return KM_ERROR_OK;
}

}  // namespace keymaster
