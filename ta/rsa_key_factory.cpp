/*
 * Creates RSA key blobs, either from a freshly generated pair or from imported material, and hands
 * out the operation factories for RSA keys. Both paths reduce to a description, a key material
 * blob and an origin, which the context's CreateKeyBlob turns into the blob and the two
 * enforcement lists. Generation demands that the description name the exponent and size, whereas
 * import reads them from the key and either adds them to the description or checks them against
 * it.
 */
#include "rsa_key_factory.h"

#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <keymaster/keymaster_context.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include "rsa_operation.h"

namespace keymaster {

namespace {

const uint32_t kMaxGeneratedKeySize = 16384;
// The library's smallest RSA modulus.
const uint32_t kMinGeneratedKeySize = 512;

struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter> EVP_PKEY_CTX_Ptr;

// Shared among the callers of GetOperationFactory, which returns their addresses; they live as
// long as the program, so callers must not delete them.
const RsaSignOperationFactory sign_factory;
const RsaVerifyOperationFactory verify_factory;
const RsaEncryptOperationFactory encrypt_factory;
const RsaDecryptOperationFactory decrypt_factory;

}  // namespace

bool RsaKey::FromEvpKey(EVP_PKEY* pkey) {
    return TakeKey(pkey, EVP_PKEY_RSA, EVP_R_EXPECTING_AN_RSA_KEY);
}

keymaster_error_t RsaKeyFactory::NewEmptyKey(const AuthorizationSet& hw_enforced,
                                             const AuthorizationSet& sw_enforced,
                                             std::unique_ptr<AsymmetricKey>* key) const {
    keymaster_error_t error = KM_ERROR_OK;
    // The constructor reports failure through error, so the object is checked twice, for
    // allocation and for construction, and *key changes only when both succeeded.
    std::unique_ptr<AsymmetricKey> new_key(new (std::nothrow)
                                               RsaKey(hw_enforced, sw_enforced, &error));
    if (new_key == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (error != KM_ERROR_OK) return error;
    *key = std::move(new_key);
    return KM_ERROR_OK;
}

keymaster_error_t RsaKeyFactory::GenerateKey(const AuthorizationSet& key_description,
                                             KeyMaterialBlob* key_blob,
                                             AuthorizationSet* hw_enforced,
                                             AuthorizationSet* sw_enforced) const {
    if (key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    // The copy is what reaches CreateKeyBlob. Copying allocates, so an invalid set here is
    // reported as lack of memory.
    AuthorizationSet authorizations(key_description);
    if (authorizations.is_valid() != AuthorizationSet::Valid)
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    uint64_t public_exponent;
    if (!authorizations.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &public_exponent)) {
        LOG_E("No public exponent specified for RSA key generation");
        return KM_ERROR_INVALID_ARGUMENT;
    }
    uint32_t key_size;
    if (!authorizations.GetTagValueInt(KM_TAG_KEY_SIZE, &key_size)) {
        LOG_E("No key size specified for RSA key generation");
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }
    // Sizes must be whole bytes: 2047 leaves a remainder of 7 and is refused, 2048 passes. The
    // upper limit bounds the time spent searching for primes and keeps the later cast to int
    // exact.
    if (key_size % 8 != 0 || key_size > kMaxGeneratedKeySize) {
        LOG_E("Invalid key size of %u bits specified for RSA key generation", key_size);
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }

    // The generator refuses by itself, at once, sizes below 512 bits and
    // exponents that are even, 0 or 1, so such requests never start a search
    // for primes.
    BIGNUM_Ptr exponent(BN_new());
    EVP_PKEY_CTX_Ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (exponent == nullptr || ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (BN_set_word(exponent.get(), public_exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return TranslateLastOpenSslError();
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(key_size)) <= 0) {
        // The provider refuses a size below its minimum under its own reason;
        // the RSA generator's reason for it is "key size too small".
        if (key_size < kMinGeneratedKeySize) ERR_raise(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return TranslateLastOpenSslError();
    }
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0)
        return TranslateLastOpenSslError();
    // A null pointer makes the generator allocate the key; pkey takes ownership straight after
    // success, so later returns free it.
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0) return TranslateLastOpenSslError();
    EVP_PKEY_Ptr pkey(generated);

    KeyMaterialBlob key_material;
    keymaster_error_t error = EvpKeyToKeyMaterial(pkey.get(), &key_material);
    if (error != KM_ERROR_OK) return error;

    return context()->CreateKeyBlob(authorizations, KM_ORIGIN_GENERATED, key_material, key_blob,
                                    hw_enforced, sw_enforced);
}

keymaster_error_t RsaKeyFactory::ImportKey(const AuthorizationSet& key_description,
                                           keymaster_key_format_t input_key_material_format,
                                           const KeyMaterialBlob& input_key_material,
                                           KeyMaterialBlob* output_key_blob,
                                           AuthorizationSet* hw_enforced,
                                           AuthorizationSet* sw_enforced) const {
    if (output_key_blob == nullptr || hw_enforced == nullptr || sw_enforced == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    AuthorizationSet authorizations;
    uint64_t public_exponent;
    uint32_t key_size;
    // Only the completed description is used further on; the exponent and size come back as
    // by-products and are dropped. The imported material is passed on in the form the caller
    // supplied.
    keymaster_error_t error =
        UpdateImportKeyDescription(key_description, input_key_material_format,
                                   input_key_material, &authorizations, &public_exponent,
                                   &key_size);
    if (error != KM_ERROR_OK) return error;
    return context()->CreateKeyBlob(authorizations, KM_ORIGIN_IMPORTED, input_key_material,
                                    output_key_blob, hw_enforced, sw_enforced);
}

keymaster_error_t RsaKeyFactory::UpdateImportKeyDescription(
    const AuthorizationSet& key_description, keymaster_key_format_t key_format,
    const KeyMaterialBlob& key_material, AuthorizationSet* updated_description,
    uint64_t* public_exponent, uint32_t* key_size) const {
    if (updated_description == nullptr || public_exponent == nullptr || key_size == nullptr)
        return KM_ERROR_OUTPUT_PARAMETER_NULL;

    EVP_PKEY_Ptr pkey;
    // The key is parsed before updated_description is touched, so material that does not parse
    // leaves the description as it was. Later failures can leave it partly filled, and callers
    // should use it only on KM_ERROR_OK.
    keymaster_error_t error =
        KeyMaterialToEvpKey(key_format, key_material, KM_ALGORITHM_RSA, &pkey);
    if (error != KM_ERROR_OK) return error;

    if (!updated_description->Reinitialize(key_description))
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    // With e null the library allocates the number itself, and exponent then frees it.
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return TranslateLastOpenSslError();
    BIGNUM_Ptr exponent(e);
    // Exponents must be below 2^32 - 1.
    if (BN_num_bits(exponent.get()) > 32 || BN_get_word(exponent.get()) >= 0xFFFFFFFFu)
        return KM_ERROR_INVALID_KEY_BLOB;
    *public_exponent = BN_get_word(exponent.get());

    uint64_t specified_exponent;
    // A missing tag is filled in from the key and a present one must agree with it. A key with
    // exponent 65537 and no tag gains the tag 65537; a description that says 3 ends in a mismatch.
    // Size and algorithm follow the same pattern below.
    if (!updated_description->GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &specified_exponent)) {
        if (!updated_description->push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, *public_exponent))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_exponent != *public_exponent) {
        LOG_E("Imported public exponent (%u) does not match specified public exponent (%u)",
              static_cast<unsigned>(*public_exponent), static_cast<unsigned>(specified_exponent));
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }

    *key_size = static_cast<uint32_t>(EVP_PKEY_get_size(pkey.get())) * 8;
    uint32_t specified_size;
    // The size is the modulus length in whole bytes times 8, so a 2047-bit modulus takes 256 bytes
    // and counts as 2048 bits, which is the value the description must state.
    if (!updated_description->GetTagValueInt(KM_TAG_KEY_SIZE, &specified_size)) {
        if (!updated_description->push_back_int(KM_TAG_KEY_SIZE, *key_size))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_size != *key_size) {
        LOG_E("Imported key size (%u bits) does not match specified key size (%u bits)",
              *key_size, specified_size);
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }

    uint32_t algorithm;
    // KeyMaterialToEvpKey was asked for an RSA key, so here only the description's claim remains
    // to be settled.
    if (!updated_description->GetTagValueEnum(KM_TAG_ALGORITHM, &algorithm)) {
        if (!updated_description->push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (algorithm != KM_ALGORITHM_RSA) {
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }
    return KM_ERROR_OK;
}

const OperationFactory* RsaKeyFactory::GetOperationFactory(keymaster_purpose_t purpose) const {
    switch (purpose) {
    case KM_PURPOSE_SIGN:
        return &sign_factory;
    case KM_PURPOSE_VERIFY:
        return &verify_factory;
    case KM_PURPOSE_ENCRYPT:
        return &encrypt_factory;
    case KM_PURPOSE_DECRYPT:
        return &decrypt_factory;
    // Purposes with no RSA operation give nullptr, which the caller must test for.
    default:
        return nullptr;
    }
}

}  // namespace keymaster
