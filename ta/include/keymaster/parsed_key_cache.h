// ParsedKeyCache: library key objects already parsed from key material, so
// that a key used again skips the parse (about 0.1 ms per key) and keeps the
// library's per-key set-up (RSA's Montgomery values, about 0.5 ms).
//
// Contract:
//  - An entry is found by the key type and the SHA-256 of the decrypted key
//    material. The caller only looks up and inserts material of a blob whose
//    tag checked out: the cache never decides that a blob is authentic, and
//    every use of a blob still unseals and checks it in full.
//  - Find hands out a new counted reference, so an entry may be evicted, or
//    the cache cleared, while keys and operations made from it still run.
//  - At most kCapacity entries; inserting into a full cache evicts the least
//    recently used one.
//  - Clear and the destructor release every reference and wipe the digests;
//    the library frees a key's private parts with its clearing free once the
//    last reference goes.
//  - Allocates nothing itself; not thread-safe (the TA runs one invocation
//    at a time).
#ifndef KEYMASTER_PARSED_KEY_CACHE_H_
#define KEYMASTER_PARSED_KEY_CACHE_H_

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include <keymaster/key_material_blob.h>

namespace keymaster {

class ParsedKeyCache {
  public:
    static constexpr size_t kCapacity = 8;
    static constexpr size_t kDigestSize = 32;

    ParsedKeyCache() = default;
    ~ParsedKeyCache() { Clear(); }
    ParsedKeyCache(const ParsedKeyCache&) = delete;
    ParsedKeyCache& operator=(const ParsedKeyCache&) = delete;

    // The lookup digest of `material`; false (and the error queue as it was)
    // when it cannot be computed, in which case the caller does without the
    // cache.
    static bool Digest(const KeyMaterialBlob& material, uint8_t digest[kDigestSize]);

    // A new reference to the key of `evp_type` parsed from material with
    // this digest, or nullptr.
    EVP_PKEY* Find(int evp_type, const uint8_t digest[kDigestSize]);
    // Keeps a reference to `pkey` under (evp_type, digest). Nothing is kept
    // when the reference cannot be taken.
    void Insert(int evp_type, const uint8_t digest[kDigestSize], EVP_PKEY* pkey);
    void Clear();
    size_t size() const;

  private:
    struct Entry {
        EVP_PKEY* pkey;
        int evp_type;
        uint64_t last_use;
        uint8_t digest[kDigestSize];
    };
    void Release(Entry* entry);

    Entry entries_[kCapacity] = {};
    uint64_t uses_ = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_PARSED_KEY_CACHE_H_
