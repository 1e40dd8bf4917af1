// Conversions between keymaster values and the crypto library's: key
// material and the library's key object, digests, AES ciphers.
#ifndef KEYMASTER_OPENSSL_UTILS_H_
#define KEYMASTER_OPENSSL_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/openssl_owners.h>

namespace keymaster {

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

// A digest as the library knows it: its object, its name for parameter
// lists, and its output size in bytes.
struct DigestProperties {
    const EVP_MD* (*md)();
    const char* name;
    size_t size;
};
// KM_DIGEST_MD5 .. KM_DIGEST_SHA_2_512; nullptr for any other value
// (KM_DIGEST_NONE included).
const DigestProperties* LookupDigest(keymaster_digest_t digest);
// The library digest of LookupDigest, or nullptr.
const EVP_MD* KmDigestToEvpMd(keymaster_digest_t digest);

// The library's AES cipher of a block mode (ECB, CBC, CTR, GCM) and a key
// size in bytes (16, 24, 32); nullptr for any other pair.
const EVP_CIPHER* AesCipher(keymaster_block_mode_t block_mode, size_t key_size);

}  // namespace keymaster

#endif  // KEYMASTER_OPENSSL_UTILS_H_
