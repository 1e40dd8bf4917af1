// The mechanism table.
#include "mechanisms.h"

namespace orvik_pkcs11 {
namespace {

// Keeps the fixed table of mechanisms and answers lookups in it. Each row ties a mechanism to the
// family that runs it, the hash applied, the flags and the key size range. FindMechanism searches
// it by type and Mechanisms exposes it whole, so the list and the per-mechanism details that the
// entry points report come from the same rows. The table is constant, so it needs no lock and its
// pointers stay good while the module is loaded.
constexpr CK_MECHANISM_TYPE kNoHash = CK_UNAVAILABLE_INFORMATION;
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
// What is said of EC support: prime-field curves, given by name, with uncompressed points.
constexpr CK_FLAGS kEc = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// In bits, and matched by the bounds GenerateKeyPair enforces on CKA_MODULUS_BITS; change both
// together.
constexpr CK_ULONG kRsaMin = 1024, kRsaMax = 8192;

// The rows are positional: type, family, hash, flags, smallest key, largest key. The size unit
// depends on the row: 224 to 521 is in bits for EC, whereas 16 to 32 for AES and 8 to 128 for HMAC
// are in bytes. C_GetMechanismList returns the types in this order.
const MechanismInfo kMechanisms[] = {
    {CKM_ECDSA, SignFamily::kEcdsa, kNoHash, kSignVerify | kEc, 224, 521},
    {CKM_ECDSA_SHA1, SignFamily::kEcdsa, CKM_SHA_1, kSignVerify | kEc, 224, 521},
    {CKM_ECDSA_SHA224, SignFamily::kEcdsa, CKM_SHA224, kSignVerify | kEc, 224, 521},
    {CKM_ECDSA_SHA256, SignFamily::kEcdsa, CKM_SHA256, kSignVerify | kEc, 224, 521},
    {CKM_ECDSA_SHA384, SignFamily::kEcdsa, CKM_SHA384, kSignVerify | kEc, 224, 521},
    {CKM_ECDSA_SHA512, SignFamily::kEcdsa, CKM_SHA512, kSignVerify | kEc, 224, 521},
    {CKM_RSA_PKCS, SignFamily::kPkcs1, kNoHash,
     kSignVerify | CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA1_RSA_PKCS, SignFamily::kPkcs1, CKM_SHA_1, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA224_RSA_PKCS, SignFamily::kPkcs1, CKM_SHA224, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA256_RSA_PKCS, SignFamily::kPkcs1, CKM_SHA256, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA384_RSA_PKCS, SignFamily::kPkcs1, CKM_SHA384, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA512_RSA_PKCS, SignFamily::kPkcs1, CKM_SHA512, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_RSA_PKCS_PSS, SignFamily::kPss, kNoHash, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA1_RSA_PKCS_PSS, SignFamily::kPss, CKM_SHA_1, kSignVerify | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA224_RSA_PKCS_PSS, SignFamily::kPss, CKM_SHA224, kSignVerify | CKF_HW, kRsaMin,
     kRsaMax},
    {CKM_SHA256_RSA_PKCS_PSS, SignFamily::kPss, CKM_SHA256, kSignVerify | CKF_HW, kRsaMin,
     kRsaMax},
    {CKM_SHA384_RSA_PKCS_PSS, SignFamily::kPss, CKM_SHA384, kSignVerify | CKF_HW, kRsaMin,
     kRsaMax},
    {CKM_SHA512_RSA_PKCS_PSS, SignFamily::kPss, CKM_SHA512, kSignVerify | CKF_HW, kRsaMin,
     kRsaMax},
    {CKM_RSA_PKCS_OAEP, SignFamily::kRsaCipher, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW,
     kRsaMin, kRsaMax},
    {CKM_RSA_X_509, SignFamily::kRaw, kNoHash,
     kSignVerify | CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, kRsaMin, kRsaMax},
    {CKM_SHA_1_HMAC, SignFamily::kHmac, CKM_SHA_1, kSignVerify | CKF_HW, 8, 128},
    {CKM_SHA224_HMAC, SignFamily::kHmac, CKM_SHA224, kSignVerify | CKF_HW, 8, 128},
    {CKM_SHA256_HMAC, SignFamily::kHmac, CKM_SHA256, kSignVerify | CKF_HW, 8, 128},
    {CKM_SHA384_HMAC, SignFamily::kHmac, CKM_SHA384, kSignVerify | CKF_HW, 8, 128},
    {CKM_SHA512_HMAC, SignFamily::kHmac, CKM_SHA512, kSignVerify | CKF_HW, 8, 128},
    {CKM_AES_ECB, SignFamily::kAes, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, 16, 32},
    {CKM_AES_CBC, SignFamily::kAes, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, 16, 32},
    {CKM_AES_CBC_PAD, SignFamily::kAes, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, 16, 32},
    {CKM_AES_CTR, SignFamily::kAes, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, 16, 32},
    {CKM_AES_GCM, SignFamily::kAes, kNoHash, CKF_ENCRYPT | CKF_DECRYPT | CKF_HW, 16, 32},
    {CKM_EC_KEY_PAIR_GEN, SignFamily::kKeyGen, kNoHash, CKF_GENERATE_KEY_PAIR | CKF_HW | kEc, 224,
     521},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, SignFamily::kKeyGen, kNoHash, CKF_GENERATE_KEY_PAIR | CKF_HW,
     kRsaMin, kRsaMax},
    {CKM_AES_KEY_GEN, SignFamily::kKeyGen, kNoHash, CKF_GENERATE | CKF_HW, 16, 32},
    {CKM_GENERIC_SECRET_KEY_GEN, SignFamily::kKeyGen, kNoHash, CKF_GENERATE | CKF_HW, 8, 128},
};

}  // namespace

// A linear search that returns a pointer into the static table, not to be freed, or null for a
// mechanism the token does not offer.
const MechanismInfo* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const MechanismInfo& m : kMechanisms) {
        if (m.type == type) return &m;
    }
    return nullptr;
}

// Gives the first row and the number of rows. The count is computed from the array, so a new row
// needs no other change here.
const MechanismInfo* Mechanisms(size_t* count) {
    *count = sizeof(kMechanisms) / sizeof(kMechanisms[0]);
    return kMechanisms;
}

}  // namespace orvik_pkcs11
