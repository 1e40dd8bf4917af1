#include <keymaster/openssl_utils.h>

#include <limits.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

namespace keymaster {

namespace {

const struct {
    keymaster_digest_t digest;
    DigestProperties properties;
} kDigests[] = {
    {KM_DIGEST_MD5, {EVP_md5, "MD5", 16}},
    {KM_DIGEST_SHA1, {EVP_sha1, "SHA1", 20}},
    {KM_DIGEST_SHA_2_224, {EVP_sha224, "SHA2-224", 28}},
    {KM_DIGEST_SHA_2_256, {EVP_sha256, "SHA2-256", 32}},
    {KM_DIGEST_SHA_2_384, {EVP_sha384, "SHA2-384", 48}},
    {KM_DIGEST_SHA_2_512, {EVP_sha512, "SHA2-512", 64}},
};

// One row per block mode, one column per key size of 16, 24 and 32 bytes.
const struct {
    keymaster_block_mode_t mode;
    const EVP_CIPHER* (*by_size[3])();
} kAesCiphers[] = {
    {KM_MODE_ECB, {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb}},
    {KM_MODE_CBC, {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc}},
    {KM_MODE_CTR, {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr}},
    {KM_MODE_GCM, {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm}},
};

}  // namespace

const DigestProperties* LookupDigest(keymaster_digest_t digest) {
    for (const auto& row : kDigests) {
        if (row.digest == digest) return &row.properties;
    }
    return nullptr;
}

const EVP_MD* KmDigestToEvpMd(keymaster_digest_t digest) {
    const DigestProperties* properties = LookupDigest(digest);
    return properties != nullptr ? properties->md() : nullptr;
}

const EVP_CIPHER* AesCipher(keymaster_block_mode_t block_mode, size_t key_size) {
    if (key_size != 16 && key_size != 24 && key_size != 32) return nullptr;
    for (const auto& row : kAesCiphers) {
        if (row.mode == block_mode) return row.by_size[(key_size - 16) / 8]();
    }
    return nullptr;
}

int KeymasterToEvpType(keymaster_algorithm_t algorithm) {
    switch (algorithm) {
    case KM_ALGORITHM_RSA:
        return EVP_PKEY_RSA;
    case KM_ALGORITHM_EC:
        return EVP_PKEY_EC;
    default:
        return -1;
    }
}

keymaster_error_t KeyMaterialToEvpKey(keymaster_key_format_t format,
                                      const KeyMaterialBlob& key_material,
                                      keymaster_algorithm_t expected_algorithm,
                                      EVP_PKEY_Ptr* pkey) {
    if (format != KM_KEY_FORMAT_PKCS8) return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    return Pkcs8ToEvpKey(key_material.data(), key_material.size(), expected_algorithm, pkey);
}

// *pkey holds the new key only on success; whatever it held before is
// released on every path that gets past the argument checks.
keymaster_error_t Pkcs8ToEvpKey(const uint8_t* data, size_t length,
                                keymaster_algorithm_t expected_algorithm, EVP_PKEY_Ptr* pkey) {
    if (data == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) {
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    const uint8_t* p = data;
    // The structure's own free wipes the private-key octets it holds.
    PKCS8_PRIV_KEY_INFO_Ptr pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(length)));
    if (!pkcs8) return TranslateLastOpenSslError();

    pkey->reset(EVP_PKCS82PKEY(pkcs8.get()));
    if (!*pkey) return TranslateLastOpenSslError();

    int type = EVP_PKEY_get_base_id(pkey->get());
    int expected = KeymasterToEvpType(expected_algorithm);
    if (type != expected) {
        LOG_E("EVP key algorithm was %d, not the expected %d", type, expected);
        pkey->reset();
        return KM_ERROR_INVALID_KEY_BLOB;
    }
    return KM_ERROR_OK;
}

// One encoding call into a buffer the library sizes itself: a length asked
// for first and a second encoding into a buffer of that length can disagree
// (the library picks another encoder when one of its allocations fails), and
// the second call would then write past the buffer.
keymaster_error_t EvpKeyToKeyMaterial(const EVP_PKEY* pkey, KeyMaterialBlob* key_material) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(pkey, &der);
    if (n <= 0 || der == nullptr) return TranslateLastOpenSslError();
    keymaster_error_t error = KM_ERROR_OK;
    if (key_material->Reset(static_cast<size_t>(n))) {
        memcpy(key_material->data(), der, static_cast<size_t>(n));
    } else {
        error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return error;
}

}  // namespace keymaster
