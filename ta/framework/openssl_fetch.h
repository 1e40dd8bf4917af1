// Algorithm implementations fetched once per process.
//
// A library object such as EVP_aes_128_ctr() or EVP_sha256() makes every
// init fetch its implementation again, and EVP_MAC_fetch on every operation
// does the same; on the short paths (opening a key blob, an operation's
// begin) those fetches are a large share of the time. These accessors fetch
// once and keep the result for the life of the process.
//
// Contract: a failed fetch is never kept and leaves the error queue as it
// was, so the caller's uncached path (the library object, or its own
// EVP_MAC_fetch) runs and fails or succeeds, with the same errors, exactly
// as without the cache. Fetched implementations are immutable and safe to
// share between threads.
#ifndef TA_OPENSSL_FETCH_H_
#define TA_OPENSSL_FETCH_H_

#include <string.h>

#include <atomic>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace keymaster {
namespace fetch_detail {

// Stores `made` in the empty `slot` and returns it; when another thread
// stored its own first, releases `made` and returns that one. nullptr
// `made` is returned as it is and never stored.
template <typename T>
T* Publish(std::atomic<T*>* slot, T* made, void (*release)(T*)) {
    if (made == nullptr) return nullptr;
    T* expected = nullptr;
    if (!slot->compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        release(made);
        return expected;
    }
    return made;
}

// Fetches `name` into `slot` unless it already holds it; nullptr when the
// fetch fails (the error it queued is dropped).
template <typename T>
T* FetchOnce(std::atomic<T*>* slot, T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*),
             void (*release)(T*), const char* name) {
    T* got = slot->load(std::memory_order_acquire);
    if (got != nullptr) return got;
    ERR_set_mark();
    got = fetch(nullptr, name, nullptr);
    ERR_pop_to_mark();
    return Publish(slot, got, release);
}

// One slot per built-in object, looked up by NID; the table covers every
// cipher and digest the TA names. Others are returned uncached.
constexpr int kCipherNids[] = {NID_aes_128_ecb, NID_aes_192_ecb, NID_aes_256_ecb,
                               NID_aes_128_cbc, NID_aes_192_cbc, NID_aes_256_cbc,
                               NID_aes_128_ctr, NID_aes_192_ctr, NID_aes_256_ctr,
                               NID_aes_128_gcm, NID_aes_192_gcm, NID_aes_256_gcm};
constexpr int kDigestNids[] = {NID_md5,    NID_sha1,   NID_sha224,
                               NID_sha256, NID_sha384, NID_sha512};

template <typename T, size_t N>
T* Slot(std::atomic<T*> (&slots)[N], const int (&nids)[N], int nid, std::atomic<T*>** out) {
    for (size_t i = 0; i < N; ++i) {
        if (nids[i] == nid) {
            *out = &slots[i];
            return slots[i].load(std::memory_order_acquire);
        }
    }
    *out = nullptr;
    return nullptr;
}

}  // namespace fetch_detail

// The fetched form of a built-in cipher object; `builtin` itself when it is
// not covered or cannot be fetched.
inline const EVP_CIPHER* Prefetched(const EVP_CIPHER* builtin) {
    static std::atomic<EVP_CIPHER*> slots[sizeof(fetch_detail::kCipherNids) / sizeof(int)];
    if (builtin == nullptr) return nullptr;
    std::atomic<EVP_CIPHER*>* slot = nullptr;
    EVP_CIPHER* got =
        fetch_detail::Slot(slots, fetch_detail::kCipherNids, EVP_CIPHER_get_nid(builtin), &slot);
    if (got == nullptr && slot != nullptr) {
        got = fetch_detail::FetchOnce(slot, EVP_CIPHER_fetch, EVP_CIPHER_free,
                                      EVP_CIPHER_get0_name(builtin));
    }
    return got != nullptr ? got : builtin;
}

// The fetched form of a built-in digest object; as above.
inline const EVP_MD* Prefetched(const EVP_MD* builtin) {
    static std::atomic<EVP_MD*> slots[sizeof(fetch_detail::kDigestNids) / sizeof(int)];
    if (builtin == nullptr) return nullptr;
    std::atomic<EVP_MD*>* slot = nullptr;
    EVP_MD* got =
        fetch_detail::Slot(slots, fetch_detail::kDigestNids, EVP_MD_get_type(builtin), &slot);
    if (got == nullptr && slot != nullptr) {
        got = fetch_detail::FetchOnce(slot, EVP_MD_fetch, EVP_MD_free, EVP_MD_get0_name(builtin));
    }
    return got != nullptr ? got : builtin;
}

// The HMAC implementation; nullptr when it cannot be fetched (the caller
// then fetches it itself, as it would without the cache). Never freed.
inline EVP_MAC* PrefetchedHmac() {
    static std::atomic<EVP_MAC*> slot{nullptr};
    return fetch_detail::FetchOnce(&slot, EVP_MAC_fetch, EVP_MAC_free, "HMAC");
}

// A new HMAC context with its digest already chosen, ready for
// EVP_MAC_init with the key and no parameters. Choosing the digest by name
// costs a fetch and a parameter walk on every context, so each digest's
// context is set up once as a template and copied; a digest name the table
// does not list, or a template that cannot be made, falls back to a fresh
// context set up the same way (its errors stay queued for the caller).
// nullptr on failure.
inline EVP_MAC_CTX* NewHmacContext(const char* digest_name) {
    static const char* const kNames[] = {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384",
                                         "SHA2-512"};
    static std::atomic<EVP_MAC_CTX*> templates[sizeof(kNames) / sizeof(kNames[0])];
    EVP_MAC* mac = PrefetchedHmac();
    if (mac == nullptr) return nullptr;
    auto make = [mac, digest_name]() -> EVP_MAC_CTX* {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest_name), 0),
            OSSL_PARAM_construct_end(),
        };
        if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    };
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (strcmp(kNames[i], digest_name) != 0) continue;
        EVP_MAC_CTX* tmpl = templates[i].load(std::memory_order_acquire);
        if (tmpl == nullptr) {
            ERR_set_mark();
            tmpl = fetch_detail::Publish(&templates[i], make(), EVP_MAC_CTX_free);
            ERR_pop_to_mark();
        }
        if (tmpl != nullptr) return EVP_MAC_CTX_dup(tmpl);
        break;
    }
    return make();
}

}  // namespace keymaster

#endif  // TA_OPENSSL_FETCH_H_
