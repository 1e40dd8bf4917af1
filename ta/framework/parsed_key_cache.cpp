/*
 * Keeps parsed keys for reuse, matched by key type and a SHA-256 digest of their material. Callers
 * compute the digest first, then hand it to Find or Insert. Each occupied entry owns one reference
 * to its key, and the rising uses_ counter orders entries for eviction.
 */
#include <keymaster/parsed_key_cache.h>

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "openssl_fetch.h"

namespace keymaster {

bool ParsedKeyCache::Digest(const KeyMaterialBlob& material, uint8_t digest[kDigestSize]) {
    if (material.data() == nullptr || material.size() == 0) return false;
    unsigned int length = 0;
    // Drops errors queued by a failed digest, so they can't be taken for a later failure.
    ERR_set_mark();
    const bool ok = EVP_Digest(material.data(), material.size(), digest, &length,
                               Prefetched(EVP_sha256()), nullptr) == 1 &&
                    length == kDigestSize;
    ERR_pop_to_mark();
    if (!ok) OPENSSL_cleanse(digest, kDigestSize);
    return ok;
}

EVP_PKEY* ParsedKeyCache::Find(int evp_type, const uint8_t digest[kDigestSize]) {
    for (Entry& e : entries_) {
        if (e.pkey == nullptr || e.evp_type != evp_type ||
            CRYPTO_memcmp(e.digest, digest, kDigestSize) != 0) {
            continue;
        }
        // The caller gets its own reference and must free it; the key thus survives eviction.
        if (EVP_PKEY_up_ref(e.pkey) != 1) return nullptr;
        e.last_use = ++uses_;
        return e.pkey;
    }
    return nullptr;
}

void ParsedKeyCache::Insert(int evp_type, const uint8_t digest[kDigestSize], EVP_PKEY* pkey) {
    if (pkey == nullptr) return;
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
        if (e.pkey == nullptr) {
            slot = &e;
            break;
        }
        // With last uses 5, 2 and 9 and no empty entry, the one at 2 is replaced.
        if (e.last_use < slot->last_use) slot = &e;
    }
    Release(slot);
    if (EVP_PKEY_up_ref(pkey) != 1) return;
    slot->pkey = pkey;
    slot->evp_type = evp_type;
    slot->last_use = ++uses_;
    memcpy(slot->digest, digest, kDigestSize);
}

void ParsedKeyCache::Clear() {
    for (Entry& e : entries_) Release(&e);
}

size_t ParsedKeyCache::size() const {
    size_t n = 0;
    for (const Entry& e : entries_) n += e.pkey != nullptr ? 1 : 0;
    return n;
}

void ParsedKeyCache::Release(Entry* entry) {
    EVP_PKEY_free(entry->pkey);
    // Zeroing also nulls pkey, which marks the entry empty.
    OPENSSL_cleanse(entry, sizeof(*entry));
}

}  // namespace keymaster
