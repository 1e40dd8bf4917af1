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
// The keys that seal and open blobs come from DeviceKeys, which the caller
// (the keymaster context) owns and which derives them once.
#ifndef ORVIK_KEYMASTER_UTILS_H_
#define ORVIK_KEYMASTER_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_blob_lists.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>

namespace keymaster {

constexpr size_t kBlobNonceSize = 16;
constexpr size_t kBlobTagSize = 32;
constexpr size_t kMasterKeySize = 16;
constexpr size_t kHmacKeySize = 32;
constexpr size_t kBlobKeySize = 16;
constexpr uint8_t kKeyBlobVersion = 0x00;
// Size of the auth-token HMAC key.
constexpr size_t kAuthTokenKeySize = 32;

// The nonce of a key blob: random bytes, the initial counter block of the
// material's encryption. The type carries the length.
struct BlobNonce {
    uint8_t bytes[kBlobNonceSize];
};

// DeviceKeys: the keys this TA keeps in memory only, each made once.
//
// The blob keys (master key, HMAC key) are derived from the platform by the
// first blob operation and kept until Forget. A blob operation derives them
// in two steps: DeriveMasterKeyOnce at its start, DeriveHmacKeyOnce once the
// blob is laid out (sealing) or before its tag is checked (opening). Both do
// nothing once the keys are derived; the keys count as derived only when
// the second step succeeds after the first in the same operation, and any
// failed step leaves them underived, so the next operation derives again.
//
// The auth-token key is 32 random bytes made on first request and kept for
// the object's life; Forget leaves it alone.
//
// All keys are wiped before their memory is released.
class DeviceKeys {
  public:
    DeviceKeys() = default;
    DeviceKeys(const DeviceKeys&) = delete;
    DeviceKeys& operator=(const DeviceKeys&) = delete;

    keymaster_error_t DeriveMasterKeyOnce();
    keymaster_error_t DeriveHmacKeyOnce();
    // Wipes the blob keys; the next blob operation derives them again.
    void Forget();

    bool derived() const { return derived_; }
    const KeyMaterialBlob& master_key() const { return master_key_; }
    const KeyMaterialBlob& hmac_key() const { return hmac_key_; }

    // A view of the auth-token key, made on first use.
    // KM_ERROR_UNKNOWN_ERROR when the random generator fails (the key then
    // stays unmade).
    keymaster_error_t GetAuthTokenKey(keymaster_key_blob_t* key);

  private:
    KeyMaterialBlob master_key_;
    KeyMaterialBlob hmac_key_;
    bool derived_ = false;
    FixedKeyMaterial<kAuthTokenKeySize> auth_token_key_;
    bool auth_token_key_made_ = false;
};

// Encrypts key_material and lays out *blob.
keymaster_error_t SealKeyBlob(const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              const AuthorizationSet& hidden, const KeyMaterialBlob& key_material,
                              const BlobNonce& nonce, KeyMaterialBlob* blob, DeviceKeys* keys);

// Checks the tag (constant time), parses and decrypts blob. An empty, short,
// tampered or unparsable blob, or one sealed with another hidden list, gives
// KM_ERROR_INVALID_KEY_BLOB before anything is decrypted; *key_material is then
// left untouched.
keymaster_error_t UnsealKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                AuthorizationSet* hw_enforced, AuthorizationSet* sw_enforced,
                                KeyMaterialBlob* key_material, DeviceKeys* keys);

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
                             const BlobNonce& nonce, KeyMaterialBlob* encrypted);
keymaster_error_t DecryptKey(const AuthorizationSet& hw_enforced,
                             const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                             const KeyMaterialBlob& master_key, const KeyMaterialBlob& encrypted,
                             const BlobNonce& nonce, KeyMaterialBlob* plain);

// Lays out and tags a blob. Takes the second derivation step of keys, so
// the caller has taken the first in the same operation.
keymaster_error_t SerializeKeyBlob(const KeyMaterialBlob& encrypted,
                                   const AuthorizationSet& hidden,
                                   const AuthorizationSet& hw_enforced,
                                   const AuthorizationSet& sw_enforced, const BlobNonce& nonce,
                                   KeyMaterialBlob* blob, DeviceKeys* keys);
// Checks the tag and parses a blob; the same derivation contract as above.
keymaster_error_t DeserializeKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                     KeyMaterialBlob* encrypted, AuthorizationSet* hw_enforced,
                                     AuthorizationSet* sw_enforced, BlobNonce* nonce,
                                     DeviceKeys* keys);

// Whether a computed tag equals a stored one; constant time in the bytes of
// both.
bool BlobTagMatches(const uint8_t computed[kBlobTagSize], const uint8_t stored[kBlobTagSize]);

// HMAC-SHA256 under hmac_key of data followed by the serialized hidden list.
keymaster_error_t ComputeHmac(const uint8_t* data, size_t length, const AuthorizationSet& hidden,
                              const KeyMaterialBlob& hmac_key, uint8_t out[kBlobTagSize]);

}  // namespace keymaster

#endif  // ORVIK_KEYMASTER_UTILS_H_
