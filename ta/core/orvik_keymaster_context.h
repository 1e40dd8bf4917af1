// DeviceContext: the device's KeymasterContext. It owns the four key
// factories and the enforcement object, caches the device keys that seal
// key blobs, and holds the auth-token key.
//
// Contract:
//  - CreateKeyBlob sorts a key description into the hardware-enforced list
//    (the tags this TA enforces itself, then KM_TAG_ORIGIN) and the
//    software-enforced list, binds the blob to the hidden list (the caller's
//    application id and data and the root of trust) and seals it.
//  - ParseKeyBlob opens a blob only with the same application id and data.
//  - DeleteAllKeys advances the monotonic counter and forgets the cached
//    device keys and parsed keys, so every blob issued before stops opening.
//  - The auth-token key is made on first request and lives in memory only;
//    a new context has a new one.
// Secrets (device keys, the auth-token key) are wiped before release.
#ifndef KEYMASTER_ORVIK_KEYMASTER_CONTEXT_H_
#define KEYMASTER_ORVIK_KEYMASTER_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <keymaster/authorization_set.h>
#include <keymaster/key_factory.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_context.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/parsed_key_cache.h>

#include "orvik_keymaster_enforcement.h"
#include "orvik_keymaster_utils.h"

namespace keymaster {

// The root of trust bound into every key blob's hidden list: a fixed 2-byte
// ASCII value of this build. Changing it makes every existing blob unusable.
#ifndef ORVIK_ROOT_OF_TRUST
#define ORVIK_ROOT_OF_TRUST "OK"
#endif
constexpr char kRootOfTrust[] = ORVIK_ROOT_OF_TRUST;
static_assert(sizeof(kRootOfTrust) == 3, "the root of trust is two ASCII bytes");

// Capacities of the enforcement tables.
constexpr uint32_t kMaxAccessTimeEntries = 32;
constexpr uint32_t kMaxAccessCountEntries = 32;

class DeviceContext : public KeymasterContext {
  public:
    DeviceContext();
    ~DeviceContext() override;
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    KeyFactory* GetKeyFactory(keymaster_algorithm_t algorithm) const override;
    const OperationFactory* GetOperationFactory(keymaster_algorithm_t algorithm,
                                                keymaster_purpose_t purpose) const override;
    const keymaster_algorithm_t* GetSupportedAlgorithms(size_t* count) const override;
    keymaster_error_t CreateKeyBlob(const AuthorizationSet& key_description,
                                    keymaster_key_origin_t origin,
                                    const KeyMaterialBlob& key_material, KeyMaterialBlob* blob,
                                    AuthorizationSet* hw_enforced,
                                    AuthorizationSet* sw_enforced) override;
    keymaster_error_t ParseKeyBlob(const KeyMaterialBlob& blob,
                                   const AuthorizationSet& additional_params,
                                   KeyMaterialBlob* key_material, AuthorizationSet* hw_enforced,
                                   AuthorizationSet* sw_enforced) override;
    keymaster_error_t DeleteKey(const KeyMaterialBlob& blob) const override;
    keymaster_error_t DeleteAllKeys() override;
    // Seeds the library's random generator from the platform's entropy
    // service (gf_get_entropy), credited in full: on a platform whose library
    // has no seed source of its own this is the generator's only seed. Called
    // once when the keymaster object is created; -1000 when the platform
    // fails.
    keymaster_error_t SeedRandomFromPlatform() const;
    keymaster_error_t AddRngEntropy(const uint8_t* buf, size_t length) const override;
    keymaster_error_t GenerateRandom(uint8_t* buf, size_t length) const override;
    KeymasterEnforcement* GetEnforcement() override { return &enforcement_; }
    ParsedKeyCache* GetParsedKeyCache() override { return &parsed_keys_; }

    // A view of the 32-byte auth-token key (DeviceKeys::GetAuthTokenKey).
    keymaster_error_t GetAuthTokenKey(keymaster_key_blob_t* key) {
        return device_keys_.GetAuthTokenKey(key);
    }

    // Sorts key_description into hw_enforced and sw_enforced (both emptied
    // first) and appends KM_TAG_ORIGIN to hw_enforced.
    // KM_ERROR_INVALID_KEY_BLOB on a tag that no key may carry.
    static keymaster_error_t SplitAuthorizations(const AuthorizationSet& key_description,
                                                 keymaster_key_origin_t origin,
                                                 AuthorizationSet* hw_enforced,
                                                 AuthorizationSet* sw_enforced);
    // Appends the application id and data of `source` and the root of trust.
    static keymaster_error_t BuildHiddenAuthorizations(const AuthorizationSet& source,
                                                       AuthorizationSet* hidden);

  private:
    std::unique_ptr<KeyFactory> rsa_factory_;
    std::unique_ptr<KeyFactory> ec_factory_;
    std::unique_ptr<KeyFactory> aes_factory_;
    std::unique_ptr<KeyFactory> hmac_factory_;

    // The blob keys and the auth-token key. Declared before the enforcement
    // object, which borrows it for the auth-token key.
    DeviceKeys device_keys_;

    // Rate-limit and use-count tables of 32 entries each.
    DeviceEnforcement enforcement_;

    // Keys parsed from opened blobs; cleared whenever the device keys are
    // forgotten, so no entry outlives the keys that opened it.
    ParsedKeyCache parsed_keys_;
};

}  // namespace keymaster

#endif  // KEYMASTER_ORVIK_KEYMASTER_CONTEXT_H_
