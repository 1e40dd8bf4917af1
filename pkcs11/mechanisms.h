// The mechanisms the token offers, with what C_GetMechanismInfo says of
// each and how the module runs it.
#ifndef PKCS11_MECHANISMS_H_
#define PKCS11_MECHANISMS_H_

#include <stddef.h>

#include "cryptoki.h"

namespace orvik_pkcs11 {

enum class SignFamily {
    kEcdsa,      // ECDSA, the signature as r || s
    kPkcs1,      // RSA PKCS#1 v1.5 (signatures; CKM_RSA_PKCS also encrypts)
    kPss,        // RSA-PSS
    kRaw,        // RSA without padding (CKM_RSA_X_509)
    kRsaCipher,  // RSA-OAEP
    kHmac,
    kAes,
    kKeyGen,
};

struct MechanismInfo {
    CK_MECHANISM_TYPE type;
    SignFamily family;
    CK_MECHANISM_TYPE hash;  // the hash it applies, or CK_UNAVAILABLE_INFORMATION
    CK_FLAGS flags;
    CK_ULONG min_key, max_key;  // bits (AES, HMAC: bytes, as PKCS#11 counts them)
};

const MechanismInfo* FindMechanism(CK_MECHANISM_TYPE type);
const MechanismInfo* Mechanisms(size_t* count);

}  // namespace orvik_pkcs11

#endif  // PKCS11_MECHANISMS_H_
