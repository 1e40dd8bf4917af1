/*
 * Loads HMAC keys and decides which new ones may be made. ValidateNewKeyParams and
 * IsKeySizeSupported judge a key description and size, while LoadKey turns key material and its
 * two authorization lists into an HmacKey. GetOperationFactory then leads from a purpose to the
 * sign or verify singleton that builds the operation.
 */
#include "hmac_key.h"

#include <new>

#include <keymaster/logger.h>
#include <keymaster/openssl_utils.h>

#include "hmac_operation.h"

namespace keymaster {

keymaster_error_t HmacKeyFactory::LoadKey(const KeyMaterialBlob& key_material,
                                          const AuthorizationSet& /* additional_params */,
                                          const AuthorizationSet& hw_enforced,
                                          const AuthorizationSet& sw_enforced,
                                          std::unique_ptr<Key>* key) const {
    if (key == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;

    // Either list may hold the tag; only its presence is checked here, not its value or the
    // digest.
    if (!hw_enforced.contains(KM_TAG_MIN_MAC_LENGTH) &&
        !sw_enforced.contains(KM_TAG_MIN_MAC_LENGTH)) {
        LOG_E("HMAC key must have KM_TAG_MIN_MAC_LENGTH");
        return KM_ERROR_INVALID_KEY_BLOB;
    }

    keymaster_error_t error = KM_ERROR_OK;
    // The constructor reports through error, so a non-null key alone does not mean success.
    key->reset(new (std::nothrow) HmacKey(key_material, hw_enforced, sw_enforced, &error));
    if (!key->get()) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    return error;
}

const OperationFactory* HmacKeyFactory::GetOperationFactory(keymaster_purpose_t purpose) const {
    switch (purpose) {
    case KM_PURPOSE_SIGN:
        return &kHmacSignOperationFactory;
    case KM_PURPOSE_VERIFY:
        return &kHmacVerifyOperationFactory;
    default:
        return nullptr;
    }
}

bool HmacKeyFactory::IsKeySizeSupported(size_t key_size_bits) const {
    return key_size_bits > 0 && key_size_bits % 8 == 0 && key_size_bits <= 2048;
}

keymaster_error_t HmacKeyFactory::ValidateNewKeyParams(
    const AuthorizationSet& key_description) const {
    uint32_t min_mac_length;
    if (!key_description.GetTagValueInt(KM_TAG_MIN_MAC_LENGTH, &min_mac_length))
        return KM_ERROR_MISSING_MIN_MAC_LENGTH;

    const size_t digest_count = key_description.GetTagCount(KM_TAG_DIGEST);
    if (digest_count != 1) {
        LOG_E("%d digests specified for HMAC key", static_cast<int>(digest_count));
        return KM_ERROR_UNSUPPORTED_DIGEST;
    }
    uint32_t digest;
    key_description.GetTagValueEnum(KM_TAG_DIGEST, &digest);
    const DigestProperties* properties = LookupDigest(static_cast<keymaster_digest_t>(digest));
    if (properties == nullptr) return KM_ERROR_UNSUPPORTED_DIGEST;
    // Digest sizes are in bytes but the tag is in bits: a 32-byte SHA-256 output gives 256, so 64,
    // 72 and 256 pass while 56, 100 and 264 are refused.
    const uint32_t digest_bits = static_cast<uint32_t>(properties->size * 8);

    if (min_mac_length % 8 != 0 || min_mac_length > digest_bits || min_mac_length < 64)
        return KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
    return KM_ERROR_OK;
}

}  // namespace keymaster
