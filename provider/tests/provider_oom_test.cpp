// Out of memory inside the provider's callbacks: the program gets an error,
// never a terminate.
//
//   provider_oom_test MODULE_DIR EC_URI RSA_URI
//
// This program replaces operator new. Run N makes the Nth allocation from
// the start of the run throw std::bad_alloc (or, for a nothrow new such as
// the TA's, return null), for N = 1, 2, ... until a run
// allocates fewer than N times. Each run loads both keys through the store,
// signs with the EC key and decrypts with the RSA key. A run that fails must
// leave an error on the queue; one that succeeds must give a signature the
// default provider verifies and the plaintext that went in. The last run,
// with no failure, shows the provider and the TA still work after all the
// failures. An exception escaping a callback aborts the program, which the
// test reports as a failure. Exit status 0 when every run holds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/store.h>

namespace {

std::atomic<unsigned long> g_count{0};
std::atomic<unsigned long> g_fail_at{0};  // 0: off
std::atomic<bool> g_failed{false};

void* Allocate(size_t size) {
    unsigned long n = ++g_count;
    if (g_fail_at != 0 && n == g_fail_at) {
        g_failed = true;
        throw std::bad_alloc();
    }
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every form, so that what one form allocates another never releases (a
// sanitizer's own operator new would otherwise serve the forms left out).
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

EVP_PKEY* LoadKey(const char* uri) {
    EVP_PKEY* key = nullptr;
    OSSL_STORE_CTX* store = OSSL_STORE_open(uri, nullptr, nullptr, nullptr, nullptr);
    if (store == nullptr) return nullptr;
    while (key == nullptr && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO* info = OSSL_STORE_load(store);
        if (info != nullptr && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) {
            key = OSSL_STORE_INFO_get1_PKEY(info);
        }
        OSSL_STORE_INFO_free(info);
        if (info == nullptr) break;
    }
    OSSL_STORE_close(store);
    return key;
}

// The public part in the default provider: an independent check.
EVP_PKEY* PublicPart(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    EVP_PKEY* pub = len > 0 ? d2i_PUBKEY_ex(nullptr, &p, len, nullptr, "provider=default") : nullptr;
    OPENSSL_free(der);
    return pub;
}

const unsigned char kMessage[] = "signed and encrypted while memory runs out";

// Signs and decrypts; true when both worked. The results are checked
// without the provider, once memory is plentiful again.
struct Results {
    unsigned char sig[128];
    size_t sig_len = 0;
    unsigned char plain[512];
    size_t plain_len = 0;
};

bool SignAndDecrypt(EVP_PKEY* ec, EVP_PKEY* rsa, const unsigned char* ct, size_t ct_len,
                    Results* r) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    r->sig_len = sizeof(r->sig);
    bool ok = md != nullptr &&
              EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, ec, nullptr) == 1 &&
              EVP_DigestSign(md, r->sig, &r->sig_len, kMessage, sizeof(kMessage)) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr);
    r->plain_len = sizeof(r->plain);
    ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_decrypt(ctx, r->plain, &r->plain_len, ct, ct_len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE_DIR EC_URI RSA_URI\n", argv[0]);
        return 2;
    }
    OSSL_PROVIDER_set_default_search_path(nullptr, argv[1]);
    OSSL_PROVIDER* orvik = OSSL_PROVIDER_load(nullptr, "orvik");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (orvik == nullptr || deflt == nullptr) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    // The references: public parts and a ciphertext, made before any failure.
    EVP_PKEY* ec = LoadKey(argv[2]);
    EVP_PKEY* rsa = LoadKey(argv[3]);
    EVP_PKEY* ec_pub = ec != nullptr ? PublicPart(ec) : nullptr;
    EVP_PKEY* rsa_pub = rsa != nullptr ? PublicPart(rsa) : nullptr;
    unsigned char ct[512];
    size_t ct_len = sizeof(ct);
    EVP_PKEY_CTX* enc = rsa_pub != nullptr ? EVP_PKEY_CTX_new(rsa_pub, nullptr) : nullptr;
    if (enc == nullptr || EVP_PKEY_encrypt_init(enc) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(enc, ct, &ct_len, kMessage, sizeof(kMessage)) != 1 ||
        ec_pub == nullptr) {
        fprintf(stderr, "FAILED: the keys do not load and work with memory to spare\n");
        ERR_print_errors_fp(stderr);
        return 1;
    }
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);

    int failures = 0;
    unsigned long runs = 0;
    for (unsigned long n = 1; n < 200000; ++n) {
        ERR_clear_error();
        g_failed = false;
        g_count = 0;
        g_fail_at = n;
        EVP_PKEY* ec_key = LoadKey(argv[2]);
        EVP_PKEY* rsa_key = ec_key != nullptr ? LoadKey(argv[3]) : nullptr;
        Results r;
        bool ok = rsa_key != nullptr && SignAndDecrypt(ec_key, rsa_key, ct, ct_len, &r);
        EVP_PKEY_free(ec_key);
        EVP_PKEY_free(rsa_key);
        g_fail_at = 0;
        const bool injected = g_failed;
        ++runs;
        if (!ok && ERR_peek_error() == 0) {
            fprintf(stderr, "FAILED: run %lu failed without an error on the queue\n", n);
            ++failures;
        }
        if (ok) {
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            bool good = EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, ec_pub,
                                                nullptr) == 1 &&
                        EVP_DigestVerify(md, r.sig, r.sig_len, kMessage, sizeof(kMessage)) == 1;
            EVP_MD_CTX_free(md);
            if (!good || r.plain_len != sizeof(kMessage) ||
                memcmp(r.plain, kMessage, sizeof(kMessage)) != 0) {
                fprintf(stderr, "FAILED: run %lu gave a wrong signature or plaintext\n", n);
                ++failures;
            }
        }
        if (!injected) {
            if (!ok) {
                fprintf(stderr, "FAILED: with memory to spare again, the keys no longer work\n");
                ERR_print_errors_fp(stderr);
                ++failures;
            }
            break;
        }
    }
    printf("%lu runs, each failing one more allocation\n", runs);
    EVP_PKEY_free(ec_pub);
    EVP_PKEY_free(rsa_pub);
    OSSL_PROVIDER_unload(orvik);
    OSSL_PROVIDER_unload(deflt);
    return failures == 0 ? 0 : 1;
}
