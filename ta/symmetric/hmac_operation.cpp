/*
 * Computes and checks HMACs with OpenSSL's EVP_MAC interface. The factory reads lengths and the
 * digest from the key's authorizations and begin parameters, and the HmacOperation constructor
 * keys a MAC context from them. Update feeds message bytes into that context; Finish closes it and
 * either writes a truncated MAC or compares one with the caller's signature. Constructor failures
 * are kept in error_, which the factory checks before handing the operation out.
 */
#include "hmac_operation.h"

#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <keymaster/key.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>
#include <keymaster/openssl_utils.h>

#include "openssl_fetch.h"
#include "symmetric_key.h"

namespace keymaster {

const HmacOperationFactory kHmacSignOperationFactory(KM_PURPOSE_SIGN);
const HmacOperationFactory kHmacVerifyOperationFactory(KM_PURPOSE_VERIFY);

namespace {

// Floor for MACs made or accepted, whatever minimum the key names; equals the 64 bits that key
// validation demands.
constexpr size_t kMinMacBytes = 8;
// Size of the SHA-512 output, the longest among the supported digests.
constexpr size_t kMaxDigestBytes = 64;

const keymaster_digest_t kSupportedDigests[] = {KM_DIGEST_SHA1, KM_DIGEST_SHA_2_224,
                                                KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384,
                                                KM_DIGEST_SHA_2_512};

}  // namespace

keymaster_error_t HmacOperationFactory::CreateOperation(
    const Key& key, const AuthorizationSet& begin_params,
    std::unique_ptr<Operation>* operation) const {
    const AuthorizationSet& key_params = key.authorizations();

    uint32_t min_mac_length_bits;
    if (!key_params.GetTagValueInt(KM_TAG_MIN_MAC_LENGTH, &min_mac_length_bits)) {
        LOG_E("HMAC key must have KM_TAG_MIN_MAC_LENGTH");
        return KM_ERROR_INVALID_KEY_BLOB;
    }

    uint32_t mac_length_bits = 0;
    const bool has_mac_length = begin_params.GetTagValueInt(KM_TAG_MAC_LENGTH, &mac_length_bits);
    // A verifier takes the length from the signature itself in Finish, so naming one here is an
    // error, whereas signing cannot go on without it.
    if (has_mac_length && purpose() == KM_PURPOSE_VERIFY) {
        LOG_E("MAC length may not be specified for verify");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    if (!has_mac_length && purpose() == KM_PURPOSE_SIGN) {
        return KM_ERROR_MISSING_MAC_LENGTH;
    }

    // Loading a key does not check its digest count, so it is checked here; the single-value read
    // below relies on exactly one entry.
    const size_t digest_count = key_params.GetTagCount(KM_TAG_DIGEST);
    if (digest_count != 1) {
        LOG_E("%d digests found in HMAC key authorizations; must be exactly 1",
              static_cast<int>(digest_count));
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    uint32_t digest;
    key_params.GetTagValueEnum(KM_TAG_DIGEST, &digest);

    // The cast is unchecked: this factory must only be given keys derived from SymmetricKey, as
    // HmacKey is.
    const SymmetricKey& symmetric_key = static_cast<const SymmetricKey&>(key);
    // Lengths are taken in whole bytes; a remainder is dropped.
    std::unique_ptr<HmacOperation> op(new (std::nothrow) HmacOperation(
        purpose(), symmetric_key.key_data(), symmetric_key.key_data_size(),
        static_cast<keymaster_digest_t>(digest), mac_length_bits / 8, min_mac_length_bits / 8));
    if (op == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // A constructor cannot return a status, so its result is fetched here. On failure op frees the
    // object and *operation is left untouched.
    const keymaster_error_t error = op->error();
    if (error == KM_ERROR_OK) *operation = std::move(op);
    return error;
}

const keymaster_digest_t* HmacOperationFactory::SupportedDigests(size_t* count) const {
    *count = sizeof(kSupportedDigests) / sizeof(kSupportedDigests[0]);
    return kSupportedDigests;
}

HmacOperation::HmacOperation(keymaster_purpose_t purpose, const uint8_t* key_data,
                             size_t key_data_size, keymaster_digest_t digest, size_t mac_length,
                             size_t min_mac_length)
    : Operation(purpose), mac_length_(mac_length), min_mac_length_(min_mac_length) {
    // MD5 keys can be made but not used.
    const DigestProperties* properties =
        digest == KM_DIGEST_MD5 ? nullptr : LookupDigest(digest);
    if (properties == nullptr) {
        error_ = KM_ERROR_UNSUPPORTED_DIGEST;
        return;
    }
    const char* const digest_name = properties->name;
    const size_t digest_size = properties->size;

    // Only signing has a requested length to check; for verify mac_length is 0 and would fail
    // these tests. With SHA-256 and a 16-byte minimum, 33 or 7 bytes is unsupported, 12 is invalid
    // for this key, and 16 to 32 pass.
    if (purpose == KM_PURPOSE_SIGN) {
        if (mac_length > digest_size || mac_length < kMinMacBytes) {
            error_ = KM_ERROR_UNSUPPORTED_MAC_LENGTH;
            return;
        }
        if (mac_length < min_mac_length) {
            error_ = KM_ERROR_INVALID_MAC_LENGTH;
            return;
        }
    }

    ctx_.reset(NewHmacContext(digest_name));
    if (ctx_ == nullptr) {
        error_ = KM_ERROR_MEMORY_ALLOCATION_FAILED;
        return;
    }
    // No parameters are passed, so the digest must already be set in the context by
    // NewHmacContext.
    if (!EVP_MAC_init(ctx_.get(), key_data, key_data_size, nullptr))
        error_ = TranslateLastOpenSslError();
}

HmacOperation::~HmacOperation() = default;  // the MAC context wipes its key when freed

keymaster_error_t HmacOperation::Begin(const AuthorizationSet& /* input_params */,
                                       AuthorizationSet* /* output_params */) {
    return error_;
}

keymaster_error_t HmacOperation::Update(const AuthorizationSet& /* input_params */,
                                        const Buffer& input,
                                        AuthorizationSet* /* output_params */,
                                        Buffer* /* output */, size_t* input_consumed) {
    if (input_consumed == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    if (!EVP_MAC_update(ctx_.get(), input.peek_read(), input.available_read()))
        return TranslateLastOpenSslError();
    *input_consumed = input.available_read();
    return KM_ERROR_OK;
}

// CRYPTO_memcmp takes time that depends on length but not on where the bytes differ. An ordinary
// memcmp could reveal how many leading bytes of a guessed MAC were right.
bool MacMatches(const uint8_t* computed, const uint8_t* received, size_t length) {
    return CRYPTO_memcmp(computed, received, length) == 0;
}

keymaster_error_t HmacOperation::Finish(const AuthorizationSet& /* input_params */,
                                        const Buffer& signature,
                                        AuthorizationSet* /* output_params */, Buffer* output) {
    FixedKeyMaterial<kMaxDigestBytes> digest;
    size_t digest_len = 0;
    // Yields the full-length MAC for both purposes; truncation happens below by using only its
    // leading bytes.
    if (!EVP_MAC_final(ctx_.get(), digest.data(), &digest_len, digest.size()))
        return TranslateLastOpenSslError();

    keymaster_error_t error;
    switch (purpose()) {
    case KM_PURPOSE_SIGN:
        // The constructor compared the length with the digest table; this compares it with what
        // was really produced, so the write below cannot read past the computed bytes.
        if (mac_length_ > digest_len)
            error = KM_ERROR_UNSUPPORTED_MAC_LENGTH;
        else if (output == nullptr)
            error = KM_ERROR_OUTPUT_PARAMETER_NULL;
        else if (!output->reserve(mac_length_) || !output->write(digest.data(), mac_length_))
            error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
        else
            error = KM_ERROR_OK;
        break;
    case KM_PURPOSE_VERIFY: {
        const size_t siglen = signature.available_read();
        // The length checks come first, since siglen decides how many bytes are compared: a very
        // short signature would be easy to guess, and one longer than digest_len would be compared
        // with bytes that are not part of the MAC. With SHA-256 and a 16-byte minimum, 4 or 33
        // bytes is unsupported, 12 is invalid, and 20 is compared with the first 20 computed
        // bytes.
        if (siglen > digest_len || siglen < kMinMacBytes)
            error = KM_ERROR_UNSUPPORTED_MAC_LENGTH;
        else if (siglen < min_mac_length_)
            error = KM_ERROR_INVALID_MAC_LENGTH;
        else if (!MacMatches(digest.data(), signature.peek_read(), siglen))
            error = KM_ERROR_VERIFICATION_FAILED;
        else
            error = KM_ERROR_OK;
        break;
    }
    default:
        error = KM_ERROR_UNSUPPORTED_PURPOSE;
        break;
    }
    return error;
}

}  // namespace keymaster
