/*
 * Generates EC key pairs, works out the key size of imported ones and hands out the signing and
 * verifying operation factories. One table of four curves links sizes and curves in both
 * directions: generation goes from the requested size to a curve, import from the key's curve back
 * to a size. Keys outside that table are refused on both paths.
 */
#include "ec_key_factory.h"

#include <string.h>

#include <new>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <keymaster/keymaster_context.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include "ecdsa_operation.h"

namespace keymaster {

namespace {

struct CurveSize {
    int nid;
    uint32_t bits;
};
// A new row opens its curve to generation and import at once. Sizes must be unique, since the
// lookup by size returns the first match.
const CurveSize kCurves[] = {
    {NID_secp224r1, 224},
    {NID_X9_62_prime256v1, 256},
    {NID_secp384r1, 384},
    {NID_secp521r1, 521},
};

// GetOperationFactory returns pointers to these two objects, so they have static storage and
// callers must not delete them.
const EcdsaSignOperationFactory sign_factory;
const EcdsaVerifyOperationFactory verify_factory;

}  // namespace

bool EcKey::FromEvpKey(EVP_PKEY* pkey) {
    return TakeKey(pkey, EVP_PKEY_EC, EVP_R_EXPECTING_A_EC_KEY);
}

// Only exact sizes match: 521 gives secp521r1, while 512 or 528 gives NID_undef.
int EcKeyFactory::CurveForKeySize(uint32_t key_size_bits) {
    for (const CurveSize& curve : kCurves)
        if (curve.bits == key_size_bits) return curve.nid;
    return NID_undef;
}

// Writes *key_size_bits only on success.
keymaster_error_t EcKeyFactory::KeySizeForCurve(const EVP_PKEY* pkey, uint32_t* key_size_bits) {
    // A curve given by explicit parameters is reported under the number of
    // the named curve it equals; it is still not a named curve.
    char encoding[32] = {};
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_ENCODING, encoding,
                                       sizeof(encoding), nullptr) == 1 &&
        strcmp(encoding, OSSL_PKEY_EC_ENCODING_EXPLICIT) == 0)
        return KM_ERROR_UNSUPPORTED_EC_FIELD;
    char name[64] = {};
    if (EVP_PKEY_get_group_name(pkey, name, sizeof(name), nullptr) != 1)
        return KM_ERROR_UNSUPPORTED_EC_FIELD;
    // The group name may be an OpenSSL short name or a NIST name. "prime256v1" is found by the
    // first lookup; "P-256" is not and needs the second.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    // The curve decides, not its length: secp256k1 also has 256 bits but is refused because its
    // number is not in the table.
    for (const CurveSize& curve : kCurves) {
        if (nid != NID_undef && curve.nid == nid) {
            *key_size_bits = curve.bits;
            return KM_ERROR_OK;
        }
    }
    return KM_ERROR_UNSUPPORTED_EC_FIELD;
}

keymaster_error_t EcKeyFactory::GenerateEvpKey(const AuthorizationSet& authorizations,
                                               EVP_PKEY_Ptr* pkey) const {
    uint32_t key_size;
    // The size has no default; without the tag there is nothing to choose a curve by.
    if (!authorizations.GetTagValueInt(KM_TAG_KEY_SIZE, &key_size)) {
        LOG_E("No key size specified for EC key generation");
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }

    EVP_PKEY_CTX_Ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    int nid = CurveForKeySize(key_size);
    if (nid == NID_undef) {
        LOG_E("Unable to get EC group for key of size %d", static_cast<int>(key_size));
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;
    }

    // Named-curve parameters and uncompressed points, so the stored key and
    // the exported public key carry the curve's OID and a 0x04 point.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(OBJ_nid2sn(nid)), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING,
                                         const_cast<char*>(OSSL_PKEY_EC_ENCODING_GROUP), 0),
        OSSL_PARAM_construct_utf8_string(
            OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
            const_cast<char*>(OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED), 0),
        OSSL_PARAM_construct_end(),
    };
    // The context accepts the parameters only after keygen_init, and they must be set before the
    // key is generated.
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
        return TranslateLastOpenSslError();
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0) return TranslateLastOpenSslError();
    // From here the caller's pointer owns the key. It keeps it even if the check below fails, so
    // the return code decides whether the key may be used.
    pkey->reset(generated);

    EVP_PKEY_CTX_Ptr check_ctx(EVP_PKEY_CTX_new(pkey->get(), nullptr));
    if (check_ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (EVP_PKEY_check(check_ctx.get()) != 1) return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

// Takes the size from the key itself and treats a size in the authorizations as a claim to be
// checked. A secp384r1 key without a size tag gets 384; with a tag of 256 the import ends in a
// mismatch error.
keymaster_error_t EcKeyFactory::AddImportedKeyTags(const EVP_PKEY* pkey,
                                                   AuthorizationSet* authorizations) const {
    uint32_t key_size;
    keymaster_error_t error = KeySizeForCurve(pkey, &key_size);
    if (error != KM_ERROR_OK) return error;

    uint32_t specified_size;
    if (!authorizations->GetTagValueInt(KM_TAG_KEY_SIZE, &specified_size)) {
        if (!authorizations->push_back_int(KM_TAG_KEY_SIZE, key_size))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    } else if (specified_size != key_size) {
        return KM_ERROR_IMPORT_PARAMETER_MISMATCH;
    }
    return KM_ERROR_OK;
}

const OperationFactory* EcKeyFactory::GetOperationFactory(keymaster_purpose_t purpose) const {
    switch (purpose) {
    case KM_PURPOSE_SIGN:
        return &sign_factory;
    case KM_PURPOSE_VERIFY:
        return &verify_factory;
    // Purposes other than signing and verifying have no factory here, so callers must handle null.
    default:
        return nullptr;
    }
}

}  // namespace keymaster
