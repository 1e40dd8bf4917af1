#include "orvik_keymaster_enforcement.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include <string.h>

#include "gf_platform.h"
#include "orvik_keymaster_utils.h"

namespace keymaster {

namespace {

constexpr uint64_t kMsPerSecond = 1000;

}  // namespace

bool DeviceEnforcement::ActivationDateValid(uint64_t /* activation_date */) const {
    return true;  // activation dates are not enforced on this device
}

bool DeviceEnforcement::ExpirationDatePassed(uint64_t /* expiration_date */) const {
    return false;  // expiration dates are not enforced on this device
}

bool DeviceEnforcement::ReadUptimeMs(uint64_t* ms) {
    uint64_t now = 0;
    const int32_t ret = gf_psta_get_timestamp(&now);
    if (ret != 0) {
        LOG_E("Uptime failed with ret = %d\n", ret);
        *ms = 0;
        return false;
    }
    *ms = now;
    return true;
}

uint32_t DeviceEnforcement::GetCurrentTime() const {
    uint64_t now_ms = 0;
    ReadUptimeMs(&now_ms);  // a failed read reports 0
    return static_cast<uint32_t>(now_ms / kMsPerSecond);
}

bool DeviceEnforcement::AuthTokenTimedOut(const AuthToken& token,
                                          uint32_t timeout_seconds) const {
    const uint64_t token_time_ms = token.timestamp();
    uint64_t now_ms = 0;
    // Without a clock the token's age is unknown; refuse rather than accept.
    if (!ReadUptimeMs(&now_ms)) return true;
    // A token from the future never times out.
    if (now_ms < token_time_ms) return false;
    return now_ms - token_time_ms > static_cast<uint64_t>(timeout_seconds) * kMsPerSecond;
}

bool TokenMacMatches(const uint8_t* computed, size_t computed_length, const uint8_t* token_mac) {
    // Both tests are evaluated and combined without a branch, so no build
    // type turns the comparison result into a jump.
    const int diff = CRYPTO_memcmp(computed, token_mac, AuthToken::kHmacSize);
    return (computed_length == AuthToken::kHmacSize) & (diff == 0);
}

bool DeviceEnforcement::ValidateTokenSignature(const AuthToken& token) const {
    if (keys_ == nullptr) return false;
    keymaster_key_blob_t key{};
    if (keys_->GetAuthTokenKey(&key) != KM_ERROR_OK) return false;

    FixedKeyMaterial<EVP_MAX_MD_SIZE> mac;
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.key_material, static_cast<int>(key.key_material_size),
             token.bytes, AuthToken::kSignedSize, mac.data(), &mac_len) == nullptr) {
        LOG_S("Error %d computing token signature", TranslateLastOpenSslError());
        return false;
    }

    // SHA-256 always gives 32 bytes; anything shorter can never match.
    return TokenMacMatches(mac.data(), mac_len, token.hmac());
}

uint32_t DeviceEnforcement::CallerKey() const {
    gf_caller_info_t info;
    memset(&info, 0, sizeof(info));
    if (gf_get_caller_info(&info) != 0) return 0;
    // FNV-1a over the identifier: callers the hash confuses share a share.
    uint32_t key = 2166136261u;
    for (size_t i = 0; i < GF_CALLER_ID_LENGTH; ++i) {
        key = (key ^ static_cast<uint8_t>(info.caller_id[i])) * 16777619u;
    }
    return key ^ info.is_ta;
}

}  // namespace keymaster
