// Key blobs: the one definition of their format, encryption and tag.
//
// Layout (lengths LE32):
//   [0]        version 0x00
//   [1,5)      nonce length, 16
//   [5,21)     nonce: random, the initial counter block of the encryption
//   [21,25)    L, length of the encrypted key material
//   [25,25+L)  key material, AES-128-CTR (same length as the plain material)
//   ...        hardware-enforced list, then software-enforced list
//              (AuthorizationSet wire form)
//   [size-32,size) HMAC-SHA256 over bytes [0,size-32) followed by the
//              serialized hidden list (never stored)
//
// The key material is encrypted under a per-blob key: AES-128 under the
// master key of the first 16 bytes of SHA-256(hidden | hardware | software).
//
// Device keys: the caller (the keymaster context) owns the cached master
// key, HMAC key and the flag that says both are derived. While the flag is
// clear, SealKeyBlob and UnsealKeyBlob derive both keys; the flag is set only
// once both were derived in the same call, and any derivation failure stops
// the call with its error.
#ifndef ORVIK_KEYMASTER_UTILS_H_
#define ORVIK_KEYMASTER_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>

namespace keymaster {

constexpr size_t kBlobNonceSize = 16;
constexpr size_t kBlobTagSize = 32;
constexpr size_t kMasterKeySize = 16;
constexpr size_t kHmacKeySize = 32;
constexpr size_t kBlobKeySize = 16;
constexpr uint8_t kKeyBlobVersion = 0x00;

// Encrypts key_material and lays out *blob. nonce_length must be 16 (else
// KM_ERROR_INVALID_ARGUMENT).
keymaster_error_t SealKeyBlob(const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              const AuthorizationSet& hidden, const KeyMaterialBlob& key_material,
                              const uint8_t* nonce, size_t nonce_length, KeyMaterialBlob* blob,
                              KeyMaterialBlob* master_key, KeyMaterialBlob* hmac_key,
                              bool* keys_derived);

// Checks the tag (constant time), parses and decrypts blob. An empty, short,
// tampered or unparsable blob, or one sealed with another hidden list, gives
// KM_ERROR_INVALID_KEY_BLOB before anything is decrypted; *key_material is then
// left untouched.
keymaster_error_t UnsealKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                AuthorizationSet* hw_enforced, AuthorizationSet* sw_enforced,
                                KeyMaterialBlob* key_material, KeyMaterialBlob* master_key,
                                KeyMaterialBlob* hmac_key, bool* keys_derived);

// Resize the key to 16 / 32 bytes and fill it from the device derivations.
// On failure the key is cleared.
keymaster_error_t DeriveMasterKey(KeyMaterialBlob* master_key);
keymaster_error_t DeriveHmacKey(KeyMaterialBlob* hmac_key);

// The per-blob AES-128 key (16 bytes into out).
keymaster_error_t DeriveBlobKey(const AuthorizationSet& hw_enforced,
                                const AuthorizationSet& sw_enforced,
                                const AuthorizationSet& hidden, const KeyMaterialBlob& master_key,
                                uint8_t out[kBlobKeySize]);

keymaster_error_t EncryptKey(const AuthorizationSet& hw_enforced,
                             const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                             const KeyMaterialBlob& master_key, const KeyMaterialBlob& plain,
                             const uint8_t* nonce, size_t nonce_length,
                             KeyMaterialBlob* encrypted);
keymaster_error_t DecryptKey(const AuthorizationSet& hw_enforced,
                             const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                             const KeyMaterialBlob& master_key, const KeyMaterialBlob& encrypted,
                             const uint8_t* nonce, size_t nonce_length, KeyMaterialBlob* plain);

// Lays out and tags a blob. With a clear flag it derives the HMAC key and
// sets the flag, so a caller with a clear flag must have derived the master
// key in the same call.
keymaster_error_t SerializeKeyBlob(const KeyMaterialBlob& encrypted,
                                   const AuthorizationSet& hidden,
                                   const AuthorizationSet& hw_enforced,
                                   const AuthorizationSet& sw_enforced, const uint8_t* nonce,
                                   size_t nonce_length, KeyMaterialBlob* blob,
                                   KeyMaterialBlob* hmac_key, bool* keys_derived);
// Checks the tag and parses a blob; the same flag contract as above.
keymaster_error_t DeserializeKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                     KeyMaterialBlob* encrypted, AuthorizationSet* hw_enforced,
                                     AuthorizationSet* sw_enforced,
                                     uint8_t nonce[kBlobNonceSize], KeyMaterialBlob* hmac_key,
                                     bool* keys_derived);

// Whether a computed tag equals a stored one; constant time in the bytes of
// both.
bool BlobTagMatches(const uint8_t computed[kBlobTagSize], const uint8_t stored[kBlobTagSize]);

// HMAC-SHA256 under hmac_key of data followed by the serialized hidden list.
keymaster_error_t ComputeHmac(const uint8_t* data, size_t length, const AuthorizationSet& hidden,
                              const KeyMaterialBlob& hmac_key, uint8_t out[kBlobTagSize]);

}  // namespace keymaster

#endif  // ORVIK_KEYMASTER_UTILS_H_
