// The parsed-key cache: lookup by key type and material digest, the bound
// on its size with least-recently-used eviction, and references that stay
// valid after an entry leaves the cache.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <keymaster/openssl_utils.h>
#include <keymaster/parsed_key_cache.h>

namespace {

using keymaster::EVP_PKEY_Ptr;
using keymaster::KeyMaterialBlob;
using keymaster::ParsedKeyCache;

struct Digest {
    uint8_t bytes[ParsedKeyCache::kDigestSize];
};

Digest DigestOf(uint8_t seed) {
    const uint8_t material[4] = {seed, 1, 2, 3};
    KeyMaterialBlob blob(material, sizeof(material));
    Digest d;
    EXPECT_TRUE(ParsedKeyCache::Digest(blob, d.bytes));
    return d;
}

EVP_PKEY_Ptr NewKey() { return EVP_PKEY_Ptr(EVP_EC_gen("P-256")); }

TEST(ParsedKeyCache, FindsOnlyTheSameTypeAndDigest) {
    ParsedKeyCache cache;
    EVP_PKEY_Ptr key = NewKey();
    const Digest d = DigestOf(1);
    cache.Insert(EVP_PKEY_EC, d.bytes, key.get());

    EVP_PKEY_Ptr found(cache.Find(EVP_PKEY_EC, d.bytes));
    EXPECT_EQ(key.get(), found.get());
    EXPECT_EQ(nullptr, cache.Find(EVP_PKEY_RSA, d.bytes));
    EXPECT_EQ(nullptr, cache.Find(EVP_PKEY_EC, DigestOf(2).bytes));

    // Digests differ in every byte position that matters.
    Digest near = d;
    near.bytes[ParsedKeyCache::kDigestSize - 1] ^= 1;
    EXPECT_EQ(nullptr, cache.Find(EVP_PKEY_EC, near.bytes));

    KeyMaterialBlob empty;
    Digest unused;
    EXPECT_FALSE(ParsedKeyCache::Digest(empty, unused.bytes));
}

TEST(ParsedKeyCache, EvictsTheLeastRecentlyUsedWhenFull) {
    ParsedKeyCache cache;
    std::vector<EVP_PKEY_Ptr> keys;
    for (size_t i = 0; i < ParsedKeyCache::kCapacity; ++i) {
        keys.push_back(NewKey());
        cache.Insert(EVP_PKEY_EC, DigestOf(static_cast<uint8_t>(i)).bytes, keys.back().get());
    }
    EXPECT_EQ(ParsedKeyCache::kCapacity, cache.size());
    // Touch entry 0, so entry 1 is now the least recently used.
    EVP_PKEY_Ptr touched(cache.Find(EVP_PKEY_EC, DigestOf(0).bytes));
    ASSERT_NE(nullptr, touched);

    EVP_PKEY_Ptr extra = NewKey();
    cache.Insert(EVP_PKEY_EC, DigestOf(200).bytes, extra.get());
    EXPECT_EQ(ParsedKeyCache::kCapacity, cache.size());
    EXPECT_EQ(nullptr, cache.Find(EVP_PKEY_EC, DigestOf(1).bytes));
    EVP_PKEY_Ptr kept(cache.Find(EVP_PKEY_EC, DigestOf(0).bytes));
    EXPECT_EQ(keys[0].get(), kept.get());
    EVP_PKEY_Ptr newest(cache.Find(EVP_PKEY_EC, DigestOf(200).bytes));
    EXPECT_EQ(extra.get(), newest.get());
}

TEST(ParsedKeyCache, ReferencesOutliveClearing) {
    EVP_PKEY_Ptr found;
    {
        ParsedKeyCache cache;
        EVP_PKEY_Ptr key = NewKey();
        cache.Insert(EVP_PKEY_EC, DigestOf(7).bytes, key.get());
        key.reset();  // the cache now holds the only reference
        found.reset(cache.Find(EVP_PKEY_EC, DigestOf(7).bytes));
        ASSERT_NE(nullptr, found);
        cache.Clear();
        EXPECT_EQ(0u, cache.size());
        EXPECT_EQ(nullptr, cache.Find(EVP_PKEY_EC, DigestOf(7).bytes));
    }
    // Still a whole key: it signs.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[80];
    size_t len = sizeof(sig);
    const uint8_t msg[3] = {1, 2, 3};
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, found.get()));
    EXPECT_EQ(1, EVP_DigestSign(ctx, sig, &len, msg, sizeof(msg)));
    EVP_MD_CTX_free(ctx);
}

}  // namespace
