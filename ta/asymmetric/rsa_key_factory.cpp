/*
 * Makes RSA keys and checks the tags that describe them. Generation reads the size and exponent
 * from the authorizations, runs libcrypto's generator and confirms the exponent of the result.
 * Import works the other way round: it reads both values from the key, then adds each as a tag if
 * missing or compares it with the one given, so the tags and the key agree on success. The factory
 * also maps each RSA purpose to a shared operation factory.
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

#include "build_limits.h"
#include "rsa_operation.h"

namespace keymaster {

namespace {

const uint32_t kMaxGeneratedKeySize = kMaxRsaKeyBits;
// The library's smallest RSA modulus.
const uint32_t kMinGeneratedKeySize = 512;

// One set serves every RsaKeyFactory: GetOperationFactory returns their addresses, so callers
// borrow them and must not delete them.
const RsaSignOperationFactory sign_factory;
const RsaVerifyOperationFactory verify_factory;
const RsaEncryptOperationFactory encrypt_factory;
const RsaDecryptOperationFactory decrypt_factory;

// Sets bn to the full 64-bit value. BN_set_word takes an unsigned long,
// which holds only 32 bits on ILP32 targets.
bool SetBignumU64(BIGNUM* bn, uint64_t value) {
    // BN_bin2bn reads big-endian, so the lowest byte goes last: 65537 becomes 00 00 00 00 00 01 00
    // 01, and the leading zeros do not change the value.
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
    return BN_bin2bn(bytes, sizeof(bytes), bn) != nullptr;
}

}  // namespace

bool RsaKey::FromEvpKey(EVP_PKEY* pkey) {
    return TakeKey(pkey, EVP_PKEY_RSA, EVP_R_EXPECTING_AN_RSA_KEY);
}

keymaster_error_t RsaKeyFactory::GenerateEvpKey(const AuthorizationSet& authorizations,
                                                EVP_PKEY_Ptr* pkey) const {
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
    // The upper bound limits the cost of the prime search and keeps the later cast to int in
    // range. A size of 2048 passes and 2047 does not; 0 is a multiple of 8, so it passes here and
    // is left to the library.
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
    if (!SetBignumU64(exponent.get(), public_exponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return TranslateLastOpenSslError();
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(key_size)) <= 0) {
        // The provider refuses a size below its minimum under its own reason;
        // the RSA generator's reason for it is "key size too small".
        if (key_size < kMinGeneratedKeySize) ERR_raise(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return TranslateLastOpenSslError();
    }
    // The set1 call copies the exponent, so this function still owns its own and can compare it
    // with the finished key's below.
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0)
        return TranslateLastOpenSslError();
    // Must start as null: EVP_PKEY_keygen allocates a key for a null pointer and otherwise fills
    // the one it is given.
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0) return TranslateLastOpenSslError();
    EVP_PKEY_Ptr key(generated);
    // The characteristics record the requested exponent; a key made with
    // any other would carry a false record.
    BIGNUM* e = nullptr;
    // With e null the library allocates the number, which the caller must free; key_exponent takes
    // it over at once.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return TranslateLastOpenSslError();
    BIGNUM_Ptr key_exponent(e);
    if (BN_cmp(key_exponent.get(), exponent.get()) != 0) {
        LOG_E("Generated RSA key does not have the requested public exponent");
        return KM_ERROR_UNKNOWN_ERROR;
    }
    *pkey = std::move(key);
    return KM_ERROR_OK;
}

keymaster_error_t RsaKeyFactory::AddImportedKeyTags(const EVP_PKEY* pkey,
                                                    AuthorizationSet* authorizations) const {
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return TranslateLastOpenSslError();
    BIGNUM_Ptr exponent(e);
    // Exponents must be below 2^32 - 1.
    if (BN_num_bits(exponent.get()) > 32 || BN_get_word(exponent.get()) >= 0xFFFFFFFFu)
        return KM_ERROR_INVALID_KEY_BLOB;
    // The check above keeps the value within an unsigned long even where that has 32 bits. It also
    // shuts out 0xFFFFFFFF, which BN_get_word returns there for a number that does not fit.
    const uint64_t public_exponent = BN_get_word(exponent.get());

    uint64_t specified_exponent;
    if (!authorizations->GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &specified_exponent)) {
        if (!authorizations->push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, public_exponent))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_exponent != public_exponent) {
        LOG_E("Imported public exponent (%u) does not match specified public exponent (%u)",
              static_cast<unsigned>(public_exponent), static_cast<unsigned>(specified_exponent));
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }

    // Counting whole bytes rounds the size up: a 2047-bit modulus fills 256 bytes and is recorded
    // as 2048, so a size tag of 2047 would not match it.
    const uint32_t key_size = static_cast<uint32_t>(EVP_PKEY_get_size(pkey)) * 8;
    uint32_t specified_size;
    if (!authorizations->GetTagValueInt(KM_TAG_KEY_SIZE, &specified_size)) {
        if (!authorizations->push_back_int(KM_TAG_KEY_SIZE, key_size))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_size != key_size) {
        // By now the exponent tag may already have been appended, so the set can be changed even
        // though the import is refused.
        LOG_E("Imported key size (%u bits) does not match specified key size (%u bits)",
              key_size, specified_size);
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
    default:
        return nullptr;
    }
}

}  // namespace keymaster
