// What the parts of the provider share: the provider context, the key
// object behind every EVP_PKEY this provider hands out, error raising and
// the dispatch tables.
#ifndef PROVIDER_ORVIK_H_
#define PROVIDER_ORVIK_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "device.h"

namespace orvik {

// Reason codes of this provider's errors (their texts: provider.cpp).
enum Reason : int {
    kReasonKeymaster = 1,    // the TA refused; the text names the keymaster error
    kReasonDevice = 2,       // the TA cannot be reached
    kReasonKeyFile = 3,      // the key file cannot be used
    kReasonUnsupported = 4,  // the request needs what the key does not allow
    kReasonInternal = 5,     // a library call failed
    kReasonRequest = 6,      // the request itself cannot be carried out
};

struct ProvCtx {
    const OSSL_CORE_HANDLE* handle = nullptr;
    // This provider's own library context, holding the default provider:
    // public keys and every public-key operation live there.
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    // The library context of the program that loaded this provider (null:
    // the default one).
    OSSL_LIB_CTX* app_libctx = nullptr;
    DeviceSettings settings;

    OSSL_FUNC_core_new_error_fn* new_error = nullptr;
    OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
    OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
    // The core's BIO calls, for the decoders and the encoder.
    OSSL_FUNC_BIO_gets_fn* bio_gets = nullptr;
    OSSL_FUNC_BIO_read_ex_fn* bio_read_ex = nullptr;
    OSSL_FUNC_BIO_write_ex_fn* bio_write_ex = nullptr;

    // The device, opened on first use; null with an error raised when it
    // cannot be. `key_file` is the device a key file names, used when the
    // settings name none. One process uses one device: a key file naming
    // another than the one open is refused.
    std::shared_ptr<Device> GetDevice(const DeviceSettings* key_file);

  private:
    std::mutex mutex_;
    std::shared_ptr<Device> device_;
    DeviceSettings device_settings_;  // what device_ was opened with
};

// Raises an error of this provider on the caller's error queue, with the
// source location of the raise.
#define RaiseError(prov, ...) RaiseErrorAt(__FILE__, __LINE__, __func__, prov, __VA_ARGS__)
void RaiseErrorAt(const char* file, int line, const char* func, ProvCtx* prov, int reason,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
// Runs the body of a dispatch function. OpenSSL is C: nothing thrown (a
// std::bad_alloc from a string or vector above all) may unwind into it, so
// whatever is thrown becomes an error of this provider on the caller's
// queue and the callback returns `failed`. Every dispatch function that runs
// more than C calls runs its body through this.
void RaiseCaught(ProvCtx* prov) noexcept;
template <typename R, typename Body>
R Guarded(ProvCtx* prov, R failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        RaiseCaught(prov);
        return failed;
    }
}

// Raises the keymaster error of a failed TA call for `what` (a verb phrase
// such as "sign with orvik:/k.blob"): kReasonKeymaster with the error's name
// and number, or kReasonDevice when the call never reached the TA. A
// refusal for want of user authentication says why no token was sent.
#define RaiseKeymaster(prov, ...) RaiseKeymasterAt(__FILE__, __LINE__, __func__, prov, __VA_ARGS__)
void RaiseKeymasterAt(const char* file, int line, const char* func, ProvCtx* prov, Device* device,
                      keymaster_error_t error, const std::string& what);

// A key of this provider. A key loaded from a blob can do everything; a key
// made by import (a public key another provider exported to us, to compare
// it with ours) holds only the public part.
struct Key {
    ProvCtx* prov = nullptr;
    int type = EVP_PKEY_NONE;        // EVP_PKEY_RSA or EVP_PKEY_EC
    std::string uri;                 // for messages; empty for an imported key
    Bytes blob;                      // empty for an imported key
    std::shared_ptr<Device> device;  // null for an imported key
    EVP_PKEY* pub = nullptr;         // the public part, in prov->libctx
    Authorizations auths;

    ~Key();
    bool has_private() const { return !blob.empty(); }
    // Whether the key's authorizations list `value` under `tag`.
    bool Allows(keymaster_tag_t tag, uint32_t value) const { return auths.Contains(tag, value); }
    // Modulus (RSA) or field size (EC) in bits.
    int bits() const { return EVP_PKEY_get_bits(pub); }
    // Parameters of an operation with this key: its user authentication.
    OperationParams Params(int digest, int padding) const {
        OperationParams params;
        params.digest = digest;
        params.padding = padding;
        params.auth = auths.Auth();
        return params;
    }
};

// Reads the blob at `path` (a blob file, a PEM key file, or a named key's
// label), asks the TA for its authorizations and public part; null with an
// error raised on failure.
Key* LoadKey(ProvCtx* prov, const std::string& path, const std::string& uri);
// The same for a blob in hand; `where` is the device a key file names.
Key* LoadKeyBlob(ProvCtx* prov, Bytes blob, const std::string& uri, const DeviceSettings* where);

// What an object callback gets for one of our keys: our key management's
// load takes the key out. Its size (and magic) differ from a bare pointer,
// so no other provider's load takes it for a key object of its own.
struct KeyReference {
    uint64_t magic = kMagic;
    Key* key = nullptr;
    static constexpr uint64_t kMagic = 0x6f72766b6b657931;  // "orvkkey1"
};
// Hands `key` to an object callback as OSSL_OBJECT_PKEY by reference, and
// frees it unless the callback took it; the callback's result.
int HandOverKey(Key* key, OSSL_CALLBACK* object_cb, void* object_cbarg);

// The keymaster digest of an OpenSSL digest, or -1 for one the TA lacks.
int KeymasterDigest(const EVP_MD* md);

extern const OSSL_DISPATCH kStoreFunctions[];
extern const OSSL_DISPATCH kRsaKeymgmtFunctions[];
extern const OSSL_DISPATCH kEcKeymgmtFunctions[];
extern const OSSL_DISPATCH kRsaSignatureFunctions[];
extern const OSSL_DISPATCH kEcdsaSignatureFunctions[];
extern const OSSL_DISPATCH kRsaCipherFunctions[];
extern const OSSL_DISPATCH kPemDecoderFunctions[];
extern const OSSL_DISPATCH kRsaDerDecoderFunctions[];
extern const OSSL_DISPATCH kEcDerDecoderFunctions[];
extern const OSSL_DISPATCH kTextEncoderFunctions[];

}  // namespace orvik

// A dispatch entry from an OSSL_FUNC_* id and a function of matching type.
#define ORVIK_FN(id, fn) \
    { id, reinterpret_cast<void (*)(void)>(fn) }

#endif  // PROVIDER_ORVIK_H_
