// A fake keymaster context for unit tests of key factories and operations:
// the key blob is the key material itself.
#ifndef TESTS_SUPPORT_FAKE_CONTEXT_H_
#define TESTS_SUPPORT_FAKE_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <openssl/rand.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_factory.h>
#include <keymaster/keymaster_context.h>

namespace testing_support {

using keymaster::AuthorizationSet;
using keymaster::KeyMaterialBlob;

// CreateKeyBlob hands back the key material as the blob and the description
// (plus the origin) as the hardware list; GenerateRandom uses RAND_bytes and
// can be told to fail.
class FakeContext : public keymaster::KeymasterContext {
  public:
    keymaster::KeyFactory* GetKeyFactory(keymaster_algorithm_t) const override { return nullptr; }
    const keymaster::OperationFactory* GetOperationFactory(keymaster_algorithm_t,
                                                           keymaster_purpose_t) const override {
        return nullptr;
    }
    const keymaster_algorithm_t* GetSupportedAlgorithms(size_t* count) const override {
        *count = 0;
        return nullptr;
    }
    keymaster_error_t CreateKeyBlob(const AuthorizationSet& key_description,
                                    keymaster_key_origin_t origin,
                                    const KeyMaterialBlob& key_material, KeyMaterialBlob* blob,
                                    AuthorizationSet* hw_enforced,
                                    AuthorizationSet* sw_enforced) override {
        *blob = KeyMaterialBlob(key_material.data(), key_material.size());
        hw_enforced->Reinitialize(key_description);
        hw_enforced->push_back_enum(KM_TAG_ORIGIN, origin);
        sw_enforced->Clear();
        last_origin = origin;
        return KM_ERROR_OK;
    }
    keymaster_error_t ParseKeyBlob(const KeyMaterialBlob&, const AuthorizationSet&,
                                   KeyMaterialBlob*, AuthorizationSet*,
                                   AuthorizationSet*) override {
        return KM_ERROR_UNKNOWN_ERROR;
    }
    keymaster_error_t AddRngEntropy(const uint8_t*, size_t) const override { return KM_ERROR_OK; }
    keymaster_error_t GenerateRandom(uint8_t* buf, size_t length) const override {
        if (random_error != KM_ERROR_OK) return random_error;
        return RAND_bytes(buf, static_cast<int>(length)) == 1 ? KM_ERROR_OK
                                                               : KM_ERROR_UNKNOWN_ERROR;
    }
    keymaster::KeymasterEnforcement* GetEnforcement() override { return nullptr; }

    keymaster_error_t random_error = KM_ERROR_OK;
    int last_origin = -1;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FAKE_CONTEXT_H_
