#include "ec_key_factory.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <keymaster/keymaster_context.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include "ecdsa_operation.h"
#include "openssl_fetch.h"

namespace keymaster {

namespace {

struct CurveSize {
    int nid;
    uint32_t bits;
};
const CurveSize kCurves[] = {
    {NID_secp224r1, 224},
    {NID_X9_62_prime256v1, 256},
    {NID_secp384r1, 384},
    {NID_secp521r1, 521},
};

// The group of a curve of the table, made once per process: making one
// costs about as much as a point multiplication. Groups are only read
// after they are made, which the library allows from any thread. nullptr
// for another curve or when the group cannot be made (the error stays
// queued; a failure is not kept, so a later call tries again).
const EC_GROUP* SharedGroup(int nid) {
    static std::atomic<EC_GROUP*> groups[sizeof(kCurves) / sizeof(kCurves[0])];
    for (size_t i = 0; i < sizeof(kCurves) / sizeof(kCurves[0]); ++i) {
        if (kCurves[i].nid != nid) continue;
        EC_GROUP* group = groups[i].load(std::memory_order_acquire);
        if (group != nullptr) return group;
        return fetch_detail::Publish(&groups[i], EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    }
    return nullptr;
}

const EcdsaSignOperationFactory sign_factory;
const EcdsaVerifyOperationFactory verify_factory;

}  // namespace

bool EcKey::FromEvpKey(EVP_PKEY* pkey) {
    return TakeKey(pkey, EVP_PKEY_EC, EVP_R_EXPECTING_A_EC_KEY);
}

int EcKeyFactory::CurveForKeySize(uint32_t key_size_bits) {
    for (const CurveSize& curve : kCurves)
        if (curve.bits == key_size_bits) return curve.nid;
    return NID_undef;
}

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
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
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
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
        return TranslateLastOpenSslError();
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0) return TranslateLastOpenSslError();
    pkey->reset(generated);

    return CheckKeyPair(pkey->get(), nid);
}

keymaster_error_t EcKeyFactory::CheckKeyPair(const EVP_PKEY* pkey, int nid) {
    // A full key check: the public point is on the curve and not at
    // infinity, the private scalar lies in [1, order) and yields the public
    // point. The library's own full check also multiplies the public point
    // by the group order, which adds nothing on these curves (cofactor 1:
    // every point on the curve has the group's order) and makes the check
    // cost twice a key generation; so the pairwise part is done here, with
    // the same fixed-base multiplication that generation uses.
    EVP_PKEY_CTX_Ptr check_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey),
                                                          nullptr));
    if (check_ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (EVP_PKEY_public_check_quick(check_ctx.get()) != 1 ||
        EVP_PKEY_private_check(check_ctx.get()) != 1) {
        return TranslateLastOpenSslError();
    }

    BIGNUM* raw_private = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw_private) != 1)
        return TranslateLastOpenSslError();
    BIGNUM_Ptr private_scalar(raw_private);  // cleared when freed
    uint8_t public_point[1 + 2 * 66];  // uncompressed, up to P-521
    size_t public_length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, public_point,
                                        sizeof(public_point), &public_length) != 1)
        return TranslateLastOpenSslError();

    const EC_GROUP* group = SharedGroup(nid);
    BN_CTX_Ptr bn_ctx(BN_CTX_secure_new());
    if (group == nullptr || bn_ctx == nullptr) return TranslateLastOpenSslError();
    EC_POINT_Ptr expected(EC_POINT_new(group));
    EC_POINT_Ptr actual(EC_POINT_new(group));
    if (expected == nullptr || actual == nullptr ||
        EC_POINT_mul(group, expected.get(), private_scalar.get(), nullptr, nullptr,
                     bn_ctx.get()) != 1 ||
        EC_POINT_oct2point(group, actual.get(), public_point, public_length, bn_ctx.get()) != 1) {
        return TranslateLastOpenSslError();
    }
    const int cmp = EC_POINT_cmp(group, expected.get(), actual.get(), bn_ctx.get());
    if (cmp < 0) return TranslateLastOpenSslError();
    if (cmp != 0) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return TranslateLastOpenSslError();
    }
    return KM_ERROR_OK;
}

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
    default:
        return nullptr;
    }
}

}  // namespace keymaster
