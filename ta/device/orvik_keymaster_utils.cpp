/*
 * Seals key material into key blobs and opens them again, and caches the device keys both
 * directions need. Sealing serializes the hidden, hardware and software lists, hashes them, turns
 * the hash into a per-blob AES key under the master key, encrypts the material with it, and
 * appends an HMAC that also covers the hidden list. Opening checks that HMAC first, then reads the
 * lists back and rebuilds the same AES key from them. Both directions share one DeviceKeys, whose
 * master key must be derived before its HMAC key, because one flag marks both as ready.
 */
#include "orvik_keymaster_utils.h"

#include <string.h>

#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>
#include <keymaster/openssl_owners.h>
#include <keymaster/openssl_utils.h>
#include <keymaster/serializable.h>

#include "openssl_fetch.h"
#include "orvik_keymaster_hwkey.h"

namespace keymaster {

namespace {

// Logs the size and yields the error code, so a caller can report a failed buffer in one return
// statement.
keymaster_error_t AllocationFailed(size_t size) {
    LOG_D("ORVIK - Allocation Failed size %d ", static_cast<int>(size));
    return KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

// The fields before the key material: version, nonce and the material's
// length, which must fit before `end`. Every reader of a blob starts here.
bool ReadBlobHeader(const uint8_t** pos, const uint8_t* end, BlobNonce* nonce,
                    uint32_t* material_length) {
    // The initial 0xFF is a placeholder that copy_from_buf overwrites. The stored nonce length
    // must equal kBlobNonceSize before any nonce byte is copied, since the destination array is
    // fixed. The material length is compared last, when *pos is already past it: with 100 bytes
    // left before end, a length of 100 passes and 101 fails. Callers rely on this bound to skip
    // over or allocate for the material.
    uint8_t version = 0xFF;
    uint32_t nonce_length = 0;
    return copy_from_buf(pos, end, &version, 1) && version == kKeyBlobVersion &&
           copy_uint32_from_buf(pos, end, &nonce_length) && nonce_length == kBlobNonceSize &&
           copy_from_buf(pos, end, nonce->bytes, kBlobNonceSize) &&
           copy_uint32_from_buf(pos, end, material_length) &&
           *material_length <= static_cast<size_t>(end - *pos);
}

// AES-128-CTR under the blob key of the material; encrypt and decrypt are
// the same keystream, but each direction goes through its own EVP calls so
// that a failure names its step.
keymaster_error_t CtrCrypt(bool encrypt, const uint8_t key[kBlobKeySize],
                           const BlobNonce& nonce, const KeyMaterialBlob& in,
                           KeyMaterialBlob* out) {
    // The output has exactly the input's size because CTR adds no padding.
    if (!out->Reset(in.size())) return AllocationFailed(in.size());
    EVP_CIPHER_CTX_Ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return TranslateLastOpenSslError();
    int out_length = 0;
    int final_length = 0;
    FixedKeyMaterial<16> tail;  // CTR never writes it
    const int in_length = static_cast<int>(in.size());
    const EVP_CIPHER* ctr = Prefetched(EVP_aes_128_ctr());
    if (encrypt) {
        if (EVP_EncryptInit_ex(ctx.get(), ctr, nullptr, key, nonce.bytes) != 1) {
            LOG_E("EVP_EncryptInit_ex failed");
            return TranslateLastOpenSslError();
        }
        // An empty input skips the update, so out_length keeps its 0 and still equals in_length in
        // the final check.
        if (in_length > 0 &&
            EVP_EncryptUpdate(ctx.get(), out->data(), &out_length, in.data(), in_length) != 1) {
            LOG_E("EVP_EncryptUpdate failed");
            return TranslateLastOpenSslError();
        }
        if (EVP_EncryptFinal_ex(ctx.get(), tail.data(), &final_length) != 1) {
            LOG_E("EVP_EncryptFinal_ex failed");
            return TranslateLastOpenSslError();
        }
    } else {
        // Key and nonce must be the ones used for encryption. CTR cannot detect a wrong one: it
        // would return garbage with a success code, so detecting a bad blob is left to the HMAC
        // check made before decryption.
        if (EVP_DecryptInit_ex(ctx.get(), ctr, nullptr, key, nonce.bytes) != 1) {
            LOG_E("EVP_DecryptInit_ex failed");
            return TranslateLastOpenSslError();
        }
        if (in_length > 0 &&
            EVP_DecryptUpdate(ctx.get(), out->data(), &out_length, in.data(), in_length) != 1) {
            LOG_E("EVP_DecryptUpdate failed");
            return TranslateLastOpenSslError();
        }
        if (EVP_DecryptFinal_ex(ctx.get(), tail.data(), &final_length) != 1) {
            LOG_E("EVP_DecryptFinal_ex failed");
            return TranslateLastOpenSslError();
        }
    }
    // CTR is a stream mode: all output comes from the update, none from final.
    if (out_length != in_length || final_length != 0) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

// The shared path of EncryptKey and DecryptKey. The blob key is not stored anywhere; it is derived
// again on each call, so all three lists must serialize to the same bytes on opening as they did
// on sealing.
keymaster_error_t CryptKey(bool encrypt, const AuthorizationSet& hw_enforced,
                           const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                           const KeyMaterialBlob& master_key, const KeyMaterialBlob& in,
                           const BlobNonce& nonce, KeyMaterialBlob* out) {
    FixedKeyMaterial<kBlobKeySize> blob_key;
    keymaster_error_t error =
        DeriveBlobKey(hw_enforced, sw_enforced, hidden, master_key, blob_key.data());
    // Runs the cipher only with a complete blob key; if the derivation failed, out is left
    // untouched and the derivation's error is returned.
    if (error == KM_ERROR_OK) error = CtrCrypt(encrypt, blob_key.data(), nonce, in, out);
    return error;
}

}  // namespace

keymaster_error_t DeriveMasterKey(KeyMaterialBlob* master_key) {
    LOG_D("Deriving master key");
    if (!master_key->Reset(kMasterKeySize)) {
        LOG_S("Could not allocate memory for master key buffer");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    const keymaster_error_t error = DeriveEncryptionKey(master_key->data(), kMasterKeySize);
    // A failed derivation leaves an empty buffer rather than a partly filled key. DeriveHmacKey
    // does the same.
    if (error != KM_ERROR_OK) master_key->Clear();
    return error;
}

keymaster_error_t DeriveHmacKey(KeyMaterialBlob* hmac_key) {
    LOG_D("Deriving HMAC key");
    if (!hmac_key->Reset(kHmacKeySize)) {
        LOG_S("Could not allocate memory for HMAC key buffer");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    const keymaster_error_t error = DeriveIntegrityKey(hmac_key->data(), kHmacKeySize);
    if (error != KM_ERROR_OK) hmac_key->Clear();
    return error;
}

// Computes blob key = AES-ECB(master key, first kBlobKeySize bytes of SHA-256(hidden | hardware
// list | software list)). A change to any list, such as another application id in the hidden one,
// therefore gives a different key. The concatenation order is part of the blob format: swapping
// two lists would make existing blobs undecryptable.
keymaster_error_t DeriveBlobKey(const AuthorizationSet& hw_enforced,
                                const AuthorizationSet& sw_enforced,
                                const AuthorizationSet& hidden, const KeyMaterialBlob& master_key,
                                uint8_t out[kBlobKeySize]) {
    const size_t size =
        hidden.SerializedSize() + hw_enforced.SerializedSize() + sw_enforced.SerializedSize();
    KeyMaterialBlob lists(size);
    if (lists.empty()) return AllocationFailed(size);
    uint8_t* const lists_end = lists.data() + size;
    uint8_t* pos = hidden.Serialize(lists.data(), lists_end);
    pos = hw_enforced.Serialize(pos, lists_end);
    pos = sw_enforced.Serialize(pos, lists_end);
    // The lists must fill the buffer exactly. With serialized sizes of 10, 40 and 20 bytes, pos
    // has to end at offset 70; otherwise the hash would cover bytes no list wrote.
    if (pos != lists_end) return KM_ERROR_UNKNOWN_ERROR;

    // The ECB variant follows the length of the master key, and a null result means no cipher was
    // found for that length.
    const EVP_CIPHER* ecb = Prefetched(AesCipher(KM_MODE_ECB, master_key.size()));
    if (ecb == nullptr) return KM_ERROR_UNKNOWN_ERROR;

    FixedKeyMaterial<EVP_MAX_MD_SIZE> digest;
    unsigned int digest_length = 0;
    keymaster_error_t error = KM_ERROR_OK;
    EVP_CIPHER_CTX_Ptr ctx(EVP_CIPHER_CTX_new());
    int out_length = 0;
    const EVP_MD* sha256 = Prefetched(EVP_sha256());
    // The conditions run left to right, so the digest is ready before it is encrypted. Only its
    // leading kBlobKeySize bytes go in; the rest of the 32-byte hash is unused. With padding off,
    // whole blocks come out of the update at once, so no final call is needed and out_length must
    // equal the input length.
    if (EVP_Digest(lists.data(), size, digest.data(), &digest_length, sha256, nullptr) != 1 ||
        !ctx || EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, master_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &out_length, digest.data(), kBlobKeySize) != 1) {
        error = TranslateLastOpenSslError();
    } else if (out_length != static_cast<int>(kBlobKeySize)) {
        error = KM_ERROR_UNKNOWN_ERROR;
    }
    return error;
}

// The blob key depends only on the lists and the master key, so two materials sealed with
// identical lists share it. The nonce must differ between them, or both would be encrypted with
// the same keystream.
keymaster_error_t EncryptKey(const AuthorizationSet& hw_enforced,
                             const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                             const KeyMaterialBlob& master_key, const KeyMaterialBlob& plain,
                             const BlobNonce& nonce, KeyMaterialBlob* encrypted) {
    LOG_D("Encrypting key blob");
    const keymaster_error_t error = CryptKey(true, hw_enforced, sw_enforced, hidden, master_key,
                                             plain, nonce, encrypted);
    if (error == KM_ERROR_OK) LOG_D("Encrypting key blob done");
    return error;
}

keymaster_error_t DecryptKey(const AuthorizationSet& hw_enforced,
                             const AuthorizationSet& sw_enforced, const AuthorizationSet& hidden,
                             const KeyMaterialBlob& master_key, const KeyMaterialBlob& encrypted,
                             const BlobNonce& nonce, KeyMaterialBlob* plain) {
    LOG_D("Decrypting key blob");
    const keymaster_error_t error = CryptKey(false, hw_enforced, sw_enforced, hidden, master_key,
                                             encrypted, nonce, plain);
    if (error == KM_ERROR_OK) LOG_D("Decrypting key blob done");
    return error;
}

// Authenticates data followed by the serialized hidden list. The hidden list is not stored in the
// blob, so a caller who supplies a different application id or data gets a different tag and the
// blob is refused. out is written only on success.
keymaster_error_t ComputeHmac(const uint8_t* data, size_t length, const AuthorizationSet& hidden,
                              const KeyMaterialBlob& hmac_key, uint8_t out[kBlobTagSize]) {
    const size_t hidden_size = hidden.SerializedSize();
    KeyMaterialBlob hidden_bytes(hidden_size);
    if (hidden_bytes.empty()) return AllocationFailed(hidden_size);
    uint8_t* const hidden_end = hidden_bytes.data() + hidden_size;
    if (hidden.Serialize(hidden_bytes.data(), hidden_end) != hidden_end) {
        return KM_ERROR_UNKNOWN_ERROR;
    }

    EVP_MAC_CTX_Ptr ctx(NewHmacContext("SHA2-256"));
    if (!ctx) return TranslateLastOpenSslError();
    FixedKeyMaterial<EVP_MAX_MD_SIZE> tag;
    size_t tag_length = 0;
    keymaster_error_t error = KM_ERROR_OK;
    // The digest was already chosen when the context was created, so init passes just the key and
    // no parameters.
    if (EVP_MAC_init(ctx.get(), hmac_key.data(), hmac_key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), data, length) != 1 ||
        EVP_MAC_update(ctx.get(), hidden_bytes.data(), hidden_size) != 1 ||
        EVP_MAC_final(ctx.get(), tag.data(), &tag_length, tag.size()) != 1) {
        // The length is checked before the copy, so out can never receive a short tag padded with
        // leftover bytes.
        error = TranslateLastOpenSslError();
    } else if (tag_length != kBlobTagSize) {
        error = KM_ERROR_UNKNOWN_ERROR;
    } else {
        memcpy(out, tag.data(), kBlobTagSize);
    }
    return error;
}

// Lays the blob out as version byte, nonce length and nonce, material length and encrypted
// material, hardware list, software list, tag. ReadBlobHeader and DeserializeKeyBlob read in this
// same order, so a change here needs a matching change there.
keymaster_error_t SerializeKeyBlob(const KeyMaterialBlob& encrypted,
                                   const AuthorizationSet& hidden,
                                   const AuthorizationSet& hw_enforced,
                                   const AuthorizationSet& sw_enforced, const BlobNonce& nonce,
                                   KeyMaterialBlob* blob, DeviceKeys* keys) {
    // The two 4s are the length prefixes of the nonce and the encrypted material, and the 1 is the
    // version byte.
    const size_t size = (4 + kBlobNonceSize) + (4 + encrypted.size()) +
                        hw_enforced.SerializedSize() + sw_enforced.SerializedSize() +
                        1 + kBlobTagSize;
    if (size > UINT32_MAX) return KM_ERROR_UNKNOWN_ERROR;
    KeyMaterialBlob out(size);
    if (out.empty()) return AllocationFailed(size);

    uint8_t* const end = out.data() + size;
    uint8_t* pos = out.data();
    *pos++ = kKeyBlobVersion;
    pos = append_size_and_data_to_buf(pos, end, nonce.bytes, kBlobNonceSize);
    pos = append_size_and_data_to_buf(pos, end, encrypted.data(), encrypted.size());
    pos = hw_enforced.Serialize(pos, end);
    pos = sw_enforced.Serialize(pos, end);
    // Everything but the tag must now be written. A gap would be authenticated as part of the
    // blob, and an overrun would be overwritten by the tag.
    if (pos != end - kBlobTagSize) return KM_ERROR_UNKNOWN_ERROR;

    keymaster_error_t error = keys->DeriveHmacKeyOnce();
    if (error != KM_ERROR_OK) return error;
    // The tag goes straight into the last kBlobTagSize bytes, which lie outside the range being
    // authenticated. *blob is replaced only after this succeeds, so a failure leaves the caller's
    // blob as it was.
    error = ComputeHmac(out.data(), size - kBlobTagSize, hidden, keys->hmac_key(),
                        end - kBlobTagSize);
    if (error != KM_ERROR_OK) return error;
    *blob = std::move(out);
    return KM_ERROR_OK;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how many leading bytes of a tag were right.
bool BlobTagMatches(const uint8_t computed[kBlobTagSize], const uint8_t stored[kBlobTagSize]) {
    return CRYPTO_memcmp(computed, stored, kBlobTagSize) == 0;
}

// Reads the two lists without any key and without checking the tag, so the result is merely what
// the bytes claim. Use UnsealKeyBlob where the lists must be authentic. On false the lists may be
// partly filled.
bool ReadKeyBlobClearLists(const uint8_t* blob, size_t size, AuthorizationSet* hw_enforced,
                           AuthorizationSet* sw_enforced) {
    if (blob == nullptr || size < kBlobTagSize) return false;
    const uint8_t* pos = blob;
    const uint8_t* const end = blob + size - kBlobTagSize;
    BlobNonce nonce;
    uint32_t material_length = 0;
    if (!ReadBlobHeader(&pos, end, &nonce, &material_length)) return false;
    // Cannot pass end, because ReadBlobHeader has already bounded material_length by the bytes
    // that remain.
    pos += material_length;
    return hw_enforced->Deserialize(&pos, end) && sw_enforced->Deserialize(&pos, end);
}

// Verifies the tag before parsing a single field, so on a mismatch the output lists and nonce are
// untouched. The caller must have derived the master key already, since the HMAC derivation here
// marks both keys as ready.
keymaster_error_t DeserializeKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                     KeyMaterialBlob* encrypted, AuthorizationSet* hw_enforced,
                                     AuthorizationSet* sw_enforced, BlobNonce* nonce,
                                     DeviceKeys* keys) {
    if (blob.data() == nullptr || blob.size() == 0 || blob.size() < kBlobTagSize) {
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    keymaster_error_t error = keys->DeriveHmacKeyOnce();
    if (error != KM_ERROR_OK) return error;
    // The tag covers everything in front of it, including the version and lengths: in a 100 +
    // kBlobTagSize byte blob, the first 100 bytes.
    const size_t tagged = blob.size() - kBlobTagSize;
    FixedKeyMaterial<kBlobTagSize> tag;
    error = ComputeHmac(blob.data(), tagged, hidden, keys->hmac_key(), tag.data());
    if (error != KM_ERROR_OK) return error;
    if (!BlobTagMatches(tag.data(), blob.data() + tagged)) return KM_ERROR_INVALID_KEY_BLOB;

    // The reads stay inside the tagged bytes; whatever follows the software
    // list there is ignored.
    const uint8_t* pos = blob.data();
    const uint8_t* const end = blob.data() + tagged;
    uint32_t material_length = 0;
    bool ok = ReadBlobHeader(&pos, end, nonce, &material_length);
    if (ok) {
        // The header check keeps material_length within the blob, so this allocation cannot exceed
        // the blob's own size.
        if (!encrypted->Reset(material_length)) return AllocationFailed(material_length);
        ok = copy_from_buf(&pos, end, encrypted->data(), material_length) &&
             hw_enforced->Deserialize(&pos, end) && sw_enforced->Deserialize(&pos, end);
        // The tag matched, so the blob is authentic: a list that could not be
        // allocated is a memory failure, not a bad blob the client should drop.
        if (!ok && (hw_enforced->state() == AuthorizationSet::AllocationFailed ||
                    sw_enforced->state() == AuthorizationSet::AllocationFailed)) {
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
    }
    if (!ok) {
        LOG_I("Failed to deserialize encrypted key blob.");
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    return KM_ERROR_OK;
}

keymaster_error_t SealKeyBlob(const AuthorizationSet& hw_enforced,
                              const AuthorizationSet& sw_enforced,
                              const AuthorizationSet& hidden, const KeyMaterialBlob& key_material,
                              const BlobNonce& nonce, KeyMaterialBlob* blob, DeviceKeys* keys) {
    // Must come before SerializeKeyBlob, which derives the HMAC key and sets derived_. After that
    // DeriveMasterKeyOnce does nothing, and a master key not yet derived would stay empty.
    keymaster_error_t error = keys->DeriveMasterKeyOnce();
    if (error != KM_ERROR_OK) return error;
    KeyMaterialBlob encrypted;
    error = EncryptKey(hw_enforced, sw_enforced, hidden, keys->master_key(), key_material, nonce,
                       &encrypted);
    if (error != KM_ERROR_OK) return error;
    return SerializeKeyBlob(encrypted, hidden, hw_enforced, sw_enforced, nonce, blob, keys);
}

keymaster_error_t UnsealKeyBlob(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                                AuthorizationSet* hw_enforced, AuthorizationSet* sw_enforced,
                                KeyMaterialBlob* key_material, DeviceKeys* keys) {
    keymaster_error_t error = keys->DeriveMasterKeyOnce();
    if (error != KM_ERROR_OK) return error;
    BlobNonce nonce{};
    KeyMaterialBlob encrypted;
    error = DeserializeKeyBlob(blob, hidden, &encrypted, hw_enforced, sw_enforced, &nonce, keys);
    if (error != KM_ERROR_OK) return error;
    // The lists passed here are the ones just read from the blob, so this can run only after
    // DeserializeKeyBlob has filled them and matched the tag.
    return DecryptKey(*hw_enforced, *sw_enforced, hidden, keys->master_key(), encrypted, nonce,
                      key_material);
}

// Does not set derived_ itself; until the HMAC key is also derived, each call derives the master
// key again.
keymaster_error_t DeviceKeys::DeriveMasterKeyOnce() {
    return derived_ ? KM_ERROR_OK : DeriveMasterKey(&master_key_);
}

keymaster_error_t DeviceKeys::DeriveHmacKeyOnce() {
    if (derived_) return KM_ERROR_OK;
    const keymaster_error_t error = DeriveHmacKey(&hmac_key_);
    // Set only on success, so after a failure the next seal or open derives both keys again.
    if (error == KM_ERROR_OK) derived_ = true;
    return error;
}

// Drops both blob keys, so the next use derives them from the platform's current counter and boot
// state. Until this is called, the cached keys stay in use even if the counter has advanced. The
// auth-token key is deliberately not part of this and survives.
void DeviceKeys::Forget() {
    derived_ = false;
    master_key_.Clear();
    hmac_key_.Clear();
}

keymaster_error_t DeviceKeys::GetAuthTokenKey(keymaster_key_blob_t* key) {
    if (!auth_token_key_made_) {
        if (GenerateDeviceRandom(auth_token_key_.data(), auth_token_key_.size()) != KM_ERROR_OK)
            return KM_ERROR_UNKNOWN_ERROR;
        // Set only after the generator succeeded, so a failed attempt is repeated on the next call
        // and a partly filled key is not handed out.
        auth_token_key_made_ = true;
    }
    // The caller gets a pointer into this object, not a copy: it must not free it or use it after
    // the DeviceKeys is destroyed.
    key->key_material = auth_token_key_.data();
    key->key_material_size = auth_token_key_.size();
    return KM_ERROR_OK;
}

}  // namespace keymaster
