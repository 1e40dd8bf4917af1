// The attributes of the token's objects, made from a key's record: what
// C_GetAttributeValue answers and C_FindObjects matches.
#ifndef PKCS11_OBJECTS_H_
#define PKCS11_OBJECTS_H_

#include <vector>

#include "cryptoki.h"
#include "token.h"

namespace orvik_pkcs11 {

// CKR_OK and the value's bytes; CKR_ATTRIBUTE_SENSITIVE for private values;
// CKR_ATTRIBUTE_TYPE_INVALID for attributes the object does not have.
CK_RV AttributeValue(const Object& object, CK_ATTRIBUTE_TYPE type, Bytes* value);

// Whether every attribute of the template has that value on the object.
bool Matches(const Object& object, const CK_ATTRIBUTE* templ, CK_ULONG count);

// The public key of a record (SubjectPublicKeyInfo); null when it does not
// parse.
std::shared_ptr<EVP_PKEY> ParsePublicKey(const Bytes& spki);

// The mechanisms a key's authorizations let it run (CKA_ALLOWED_MECHANISMS).
std::vector<CK_MECHANISM_TYPE> AllowedMechanisms(const KeyInfo& info);

// The curve of CKA_EC_PARAMS (DER object identifier), as a key size; 0 for
// a curve the TA lacks.
uint32_t CurveBits(const uint8_t* der, size_t size);

}  // namespace orvik_pkcs11

#endif  // PKCS11_OBJECTS_H_
