// gf_derive_key: per-kind keys derived from the device secret.
//
// The device secret is 32 random bytes made on first use and kept in the
// state directory as the file "device_secret" (exactly 32 bytes, mode 0600),
// unless the settings supply one. It is never logged or printed, and every
// copy in memory is wiped before release.
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "gf_identities.h"
#include "gf_platform.h"
#include "host_internal.h"

namespace gfhost {
namespace {

constexpr size_t kSecretSize = 32;
constexpr char kSecretFile[] = "device_secret";
// Domain label of the derivation; changing it changes every derived key.
constexpr char kDeriveLabel[] = "orvik-keymaster derived key";

std::mutex g_mutex;
bool g_loaded = false;
uint8_t g_secret[kSecretSize];

struct WipeAtExit {
    ~WipeAtExit() { OPENSSL_cleanse(g_secret, sizeof(g_secret)); }
} g_wipe_at_exit;

int32_t LoadFromStateDir(uint8_t out[kSecretSize]) {
    internal::StateLock lock;
    if (!lock.ok()) return kStatusIo;
    std::vector<uint8_t> bytes;
    int32_t rc = internal::ReadStateFile(lock, kSecretFile, kSecretSize, &bytes);
    if (rc == 0) {
        rc = bytes.size() == kSecretSize ? 0 : kStatusCorrupt;
        if (rc == 0) memcpy(out, bytes.data(), kSecretSize);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (rc != 0) {
            internal::RecordStateError(lock.dir() + "/" + kSecretFile +
                                       " is not a 32-byte device secret; it is kept as it is");
        }
        return rc;
    }
    if (rc != kStatusNotFound) return rc;
    if (RAND_bytes(out, static_cast<int>(kSecretSize)) != 1) return kStatusIo;
    rc = internal::WriteStateFile(lock, kSecretFile, out, kSecretSize);
    if (rc != 0) OPENSSL_cleanse(out, kSecretSize);
    return rc;
}

int32_t LoadSecretLocked() {
    if (g_loaded) return 0;
    if (!internal::EnsureConfigured()) return kStatusIo;
    // From here on the process holds the secret: no core file may hold it.
    internal::KeepOutOfDumps();
    int32_t rc = internal::SettingsDeviceSecret(g_secret) ? 0 : LoadFromStateDir(g_secret);
    g_loaded = rc == 0;
    return rc;
}

}  // namespace

namespace internal {
void ResetDeviceSecretCache() {
    std::lock_guard<std::mutex> lock(g_mutex);
    OPENSSL_cleanse(g_secret, sizeof(g_secret));
    g_loaded = false;
}
}  // namespace internal
}  // namespace gfhost

extern "C" int32_t gf_derive_key(uint8_t key_kind, uint8_t out[GF_DERIVED_KEY_SIZE]) {
    using namespace gfhost;
    if (out == nullptr || key_kind < 1 || key_kind > 7) return kStatusBadArgument;
    if (internal::FaultActive(Fault::kDeriveKey)) return kStatusInjected;

    std::lock_guard<std::mutex> lock(g_mutex);
    int32_t rc = LoadSecretLocked();
    if (rc != 0) return rc;

    // Message: label, zero byte, this TA's identifier, kind.
    uint8_t msg[sizeof(kDeriveLabel) + GF_CALLER_ID_LENGTH + 1];
    memcpy(msg, kDeriveLabel, sizeof(kDeriveLabel));
    // The identifier is copied without its terminator on purpose: msg is a
    // binary HMAC message, not a string.
    memcpy(msg + sizeof(kDeriveLabel), GF_KEYMASTER_TA_UUID,  // NOLINT(bugprone-not-null-terminated-result)
           GF_CALLER_ID_LENGTH);
    msg[sizeof(msg) - 1] = key_kind;
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), g_secret, static_cast<int>(kSecretSize), msg, sizeof(msg), out,
             &out_len) == nullptr ||
        out_len != GF_DERIVED_KEY_SIZE) {
        OPENSSL_cleanse(out, GF_DERIVED_KEY_SIZE);
        return kStatusIo;
    }
    return 0;
}
