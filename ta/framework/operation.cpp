/*
 * Checks the padding mode and digest named in a begin request before an operation is built on
 * them. Both resolvers take the same path: the request must carry exactly one value, the factory's
 * supported list must hold it, and, unless the operation is a public-key one, the key's own
 * authorizations must list it too. The lists and kind() come from the factory, so no algorithm
 * tables are kept here. The resolved value is written only on success, while *error is set on
 * success and failure alike.
 */
#include <keymaster/operation.h>

#include <keymaster/key.h>
#include <keymaster/km_assert.h>
#include <keymaster/logger.h>

namespace keymaster {

bool is_public_key_algorithm(keymaster_algorithm_t algorithm) {
    switch (algorithm) {
    case KM_ALGORITHM_RSA:
    case KM_ALGORITHM_EC:
        return true;
    case KM_ALGORITHM_AES:
    case KM_ALGORITHM_HMAC:
        return false;
    }
    // The value always comes from a factory's kind().
    KM_UNREACHABLE("unknown algorithm");
    return false;
}

// Encrypting and verifying need only the public half of an RSA or EC key, so the resolvers skip
// the key's authorization lists for them. AES and HMAC give false whatever the purpose: RSA verify
// is true, while RSA sign and HMAC verify are false.
bool OperationFactory::is_public_key_operation() const {
    AlgorithmPurpose k = kind();
    if (!is_public_key_algorithm(k.algorithm)) return false;
    switch (k.purpose) {
    case KM_PURPOSE_ENCRYPT:
    case KM_PURPOSE_VERIFY:
        return true;
    case KM_PURPOSE_DECRYPT:
    case KM_PURPOSE_SIGN:
        return false;
    }
    KM_UNREACHABLE("unknown purpose");
    return false;
}

namespace {

// A count of zero gives false without touching the pointer, so a factory with an empty list
// supports nothing.
template <typename T>
bool InList(const T* list, size_t count, T value) {
    for (size_t i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

}  // namespace

bool OperationFactory::IsSupportedPadding(keymaster_padding_t padding) const {
    size_t count = 0;
    const keymaster_padding_t* list = SupportedPaddingModes(&count);
    return InList(list, count, padding);
}

bool OperationFactory::IsSupportedBlockMode(keymaster_block_mode_t mode) const {
    size_t count = 0;
    const keymaster_block_mode_t* list = SupportedBlockModes(&count);
    return InList(list, count, mode);
}

bool OperationFactory::IsSupportedDigest(keymaster_digest_t digest) const {
    size_t count = 0;
    const keymaster_digest_t* list = SupportedDigests(&count);
    return InList(list, count, digest);
}

// Only the repeatable tag is read from the begin parameters; the key may carry
// either the repeatable or the old single-valued tag.
bool OperationFactory::ResolvePadding(const AuthorizationSet& begin_params, const Key& key,
                                      keymaster_padding_t* padding,
                                      keymaster_error_t* error) const {
    KM_ASSERT(padding != nullptr && error != nullptr);
    *error = KM_ERROR_UNSUPPORTED_PADDING_MODE;
    size_t count = begin_params.GetTagCount(KM_TAG_PADDING);
    // Missing and repeated tags are refused alike; with two entries, find() would silently settle
    // on one of them.
    if (count != 1) {
        LOG_E("%d padding modes specified in begin params", static_cast<int>(count));
        return false;
    }
    // The count of one ensures that find() yields a valid index.
    uint32_t value = begin_params[begin_params.find(KM_TAG_PADDING)].enumerated;
    keymaster_padding_t p = static_cast<keymaster_padding_t>(value);
    if (!IsSupportedPadding(p)) {
        LOG_E("Padding mode %d not supported", static_cast<int>(value));
        return false;
    }
    const AuthorizationSet& auths = key.authorizations();
    // Order decides the error: a mode the factory lacks has already ended as unsupported, so only
    // a supported mode that the key doesn't list is reported as incompatible.
    if (!is_public_key_operation() && !auths.Contains(KM_TAG_PADDING, value) &&
        !auths.Contains(KM_TAG_PADDING_OLD, value)) {
        LOG_E("Padding mode %d was specified, but not authorized by key",
              static_cast<int>(value));
        *error = KM_ERROR_INCOMPATIBLE_PADDING_MODE;
        return false;
    }
    *padding = p;
    *error = KM_ERROR_OK;
    return true;
}

// Like ResolvePadding, accepts either the repeatable or the old tag on the key. On failure *digest
// keeps its earlier value, so callers must test the result first.
bool OperationFactory::ResolveDigest(const AuthorizationSet& begin_params, const Key& key,
                                     keymaster_digest_t* digest, keymaster_error_t* error) const {
    KM_ASSERT(digest != nullptr && error != nullptr);
    *error = KM_ERROR_UNSUPPORTED_DIGEST;
    size_t count = begin_params.GetTagCount(KM_TAG_DIGEST);
    if (count != 1) {
        LOG_E("%d digests specified in begin params", static_cast<int>(count));
        return false;
    }
    uint32_t value = begin_params[begin_params.find(KM_TAG_DIGEST)].enumerated;
    keymaster_digest_t d = static_cast<keymaster_digest_t>(value);
    if (!IsSupportedDigest(d)) {
        LOG_E("Digest %d not supported", static_cast<int>(value));
        return false;
    }
    const AuthorizationSet& auths = key.authorizations();
    if (!is_public_key_operation() && !auths.Contains(KM_TAG_DIGEST, value) &&
        !auths.Contains(KM_TAG_DIGEST_OLD, value)) {
        LOG_E("Digest %d was specified, but not authorized by key", static_cast<int>(value));
        *error = KM_ERROR_INCOMPATIBLE_DIGEST;
        return false;
    }
    *digest = d;
    *error = KM_ERROR_OK;
    return true;
}

}  // namespace keymaster
