// RsaKey and RsaKeyFactory: generation, PKCS#8 import, loading and the RSA
// operation factories.
//
// Generation takes KM_TAG_KEY_SIZE (a multiple of 8, at most
// KM_MAX_RSA_KEY_BITS of build_limits.h, 16384 by default; the library
// refuses sizes below 512 and exponents that are even, 0 or 1 at once) and
// the full 64-bit KM_TAG_RSA_PUBLIC_EXPONENT. Import accepts
// exponents below 2^32 - 1 and counts the size as 8 x the modulus length in
// whole bytes; missing exponent, size and algorithm tags are appended, in
// that order, from the key itself. The stored material of an imported key is
// the caller's PKCS#8 bytes unchanged.
#ifndef KEYMASTER_RSA_KEY_FACTORY_H_
#define KEYMASTER_RSA_KEY_FACTORY_H_

#include <stdint.h>

#include "asymmetric_key.h"

namespace keymaster {

class RsaKey : public AsymmetricKey {
  public:
    RsaKey(const AuthorizationSet& hw_enforced, const AuthorizationSet& sw_enforced,
           keymaster_error_t* error)
        : AsymmetricKey(hw_enforced, sw_enforced, error) {}

    bool FromEvpKey(EVP_PKEY* pkey) override;
    const RsaKey* AsRsaKey() const override { return this; }
};

class RsaKeyFactory : public AsymmetricKeyFactory {
  public:
    explicit RsaKeyFactory(KeymasterContext* context) : AsymmetricKeyFactory(context) {}

    // Sign, verify, encrypt and decrypt singletons; nullptr for any other
    // purpose.
    const OperationFactory* GetOperationFactory(keymaster_purpose_t purpose) const override;

    keymaster_error_t NewEmptyKey(const AuthorizationSet& hw_enforced,
                                  const AuthorizationSet& sw_enforced,
                                  std::unique_ptr<AsymmetricKey>* key) const override {
        return MakeEmptyKey<RsaKey>(hw_enforced, sw_enforced, key);
    }
    keymaster_algorithm_t algorithm() const override { return KM_ALGORITHM_RSA; }
    int evp_type() const override { return EVP_PKEY_RSA; }

  protected:
    keymaster_error_t GenerateEvpKey(const AuthorizationSet& authorizations,
                                     EVP_PKEY_Ptr* pkey) const override;
    keymaster_error_t AddImportedKeyTags(const EVP_PKEY* pkey,
                                         AuthorizationSet* authorizations) const override;
};

}  // namespace keymaster

#endif  // KEYMASTER_RSA_KEY_FACTORY_H_
