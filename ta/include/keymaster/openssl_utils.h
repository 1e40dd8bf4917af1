// Conversions between keymaster key material and the crypto library's key
// object, and single-owner handles for library objects.
#ifndef KEYMASTER_OPENSSL_UTILS_H_
#define KEYMASTER_OPENSSL_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>

namespace keymaster {

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct Pkcs8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BignumDeleter {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct EvpPkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> EVP_PKEY_Ptr;
typedef std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> PKCS8_PRIV_KEY_INFO_Ptr;
typedef std::unique_ptr<BIGNUM, BignumDeleter> BIGNUM_Ptr;
typedef std::unique_ptr<BN_CTX, BnCtxDeleter> BN_CTX_Ptr;
typedef std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter> EVP_PKEY_CTX_Ptr;

// KM_ALGORITHM_RSA -> EVP_PKEY_RSA, KM_ALGORITHM_EC -> EVP_PKEY_EC, else -1.
int KeymasterToEvpType(keymaster_algorithm_t algorithm);

// Parses caller key material of `format` (only PKCS#8 is accepted) into a key
// of the expected algorithm.
keymaster_error_t KeyMaterialToEvpKey(keymaster_key_format_t format,
                                      const KeyMaterialBlob& key_material,
                                      keymaster_algorithm_t expected_algorithm,
                                      EVP_PKEY_Ptr* pkey);
keymaster_error_t Pkcs8ToEvpKey(const uint8_t* data, size_t length,
                                keymaster_algorithm_t expected_algorithm, EVP_PKEY_Ptr* pkey);
// Serializes a private key in the library's traditional DER form.
keymaster_error_t EvpKeyToKeyMaterial(const EVP_PKEY* pkey, KeyMaterialBlob* key_material);

}  // namespace keymaster

#endif  // KEYMASTER_OPENSSL_UTILS_H_
