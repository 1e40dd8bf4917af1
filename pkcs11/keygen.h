// Key generation: a PKCS#11 template becomes a key description for the TA,
// granting what the key's job needs, and the new key is written as a named
// key (token objects) or kept in memory (session objects).
//
// What the TA cannot do is refused before anything is made: CKA_DERIVE,
// CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE true or CKA_SENSITIVE false give
// CKR_ATTRIBUTE_VALUE_INVALID; a class or key type that contradicts the
// mechanism, CKR_TEMPLATE_INCONSISTENT. CKA_ID is the SHA-1 of the public
// key (of the blob for a secret key): a template's CKA_ID must be that.
#ifndef PKCS11_KEYGEN_H_
#define PKCS11_KEYGEN_H_

#include "cryptoki.h"
#include "token.h"

namespace orvik_pkcs11 {

struct Template {
    const CK_ATTRIBUTE* attrs = nullptr;
    CK_ULONG count = 0;
};

CK_RV GenerateKeyPair(Token* token, CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism,
                      Template pub, Template priv, CK_OBJECT_HANDLE* pub_handle,
                      CK_OBJECT_HANDLE* priv_handle);
CK_RV GenerateKey(Token* token, CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism,
                  Template secret, CK_OBJECT_HANDLE* handle);

}  // namespace orvik_pkcs11

#endif  // PKCS11_KEYGEN_H_
