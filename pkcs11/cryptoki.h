// Cryptoki 2.40 as p11-kit's header declares it, with the standard names.
// The header's compatibility names are macros for a few common words (value,
// type, ...) until its end; it is included here, before anything else of
// the module, so that they are undefined again everywhere else.
#ifndef PKCS11_CRYPTOKI_H_
#define PKCS11_CRYPTOKI_H_

#include <p11-kit/pkcs11.h>

#endif  // PKCS11_CRYPTOKI_H_
