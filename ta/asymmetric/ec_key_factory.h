// EcKey and EcKeyFactory: EC keys for ECDSA on P-224, P-256, P-384 and P-521.
//
// Generated keys use the named-curve parameter form and uncompressed points.
// Import accepts PKCS#8 keys on those four named curves only: any other
// curve, and a curve given by explicit parameters (even one equal to a
// supported curve), is refused with KM_ERROR_UNSUPPORTED_EC_FIELD. Missing
// key-size and algorithm tags are appended, in that order, from the key.
#ifndef KEYMASTER_EC_KEY_FACTORY_H_
#define KEYMASTER_EC_KEY_FACTORY_H_

#include <stdint.h>

#include "asymmetric_key.h"

namespace keymaster {

class EcKey : public AsymmetricKey {
  public:
    EcKey(const AuthorizationSet& hw_enforced, const AuthorizationSet& sw_enforced,
          keymaster_error_t* error)
        : AsymmetricKey(hw_enforced, sw_enforced, error) {}

    bool FromEvpKey(EVP_PKEY* pkey) override;
    const EcKey* AsEcKey() const override { return this; }
};

class EcKeyFactory : public AsymmetricKeyFactory {
  public:
    explicit EcKeyFactory(KeymasterContext* context) : AsymmetricKeyFactory(context) {}

    // ECDSA sign and verify singletons; nullptr for any other purpose.
    const OperationFactory* GetOperationFactory(keymaster_purpose_t purpose) const override;

    keymaster_error_t NewEmptyKey(const AuthorizationSet& hw_enforced,
                                  const AuthorizationSet& sw_enforced,
                                  std::unique_ptr<AsymmetricKey>* key) const override {
        return MakeEmptyKey<EcKey>(hw_enforced, sw_enforced, key);
    }
    keymaster_algorithm_t algorithm() const override { return KM_ALGORITHM_EC; }
    int evp_type() const override { return EVP_PKEY_EC; }

    // The library curve number (NID) for a key size in bits: 224, 256, 384,
    // 521; NID_undef for any other size.
    static int CurveForKeySize(uint32_t key_size_bits);
    // The key size of an EC key's curve; KM_ERROR_UNSUPPORTED_EC_FIELD for a
    // curve outside the table or given by explicit parameters.
    static keymaster_error_t KeySizeForCurve(const EVP_PKEY* pkey, uint32_t* key_size_bits);
    // The full check of a key pair on curve `nid` (run on every generated
    // key): KM_ERROR_OK, or the translated library error.
    static keymaster_error_t CheckKeyPair(const EVP_PKEY* pkey, int nid);

  protected:
    keymaster_error_t GenerateEvpKey(const AuthorizationSet& authorizations,
                                     EVP_PKEY_Ptr* pkey) const override;
    keymaster_error_t AddImportedKeyTags(const EVP_PKEY* pkey,
                                         AuthorizationSet* authorizations) const override;
};

}  // namespace keymaster

#endif  // KEYMASTER_EC_KEY_FACTORY_H_
