// Cryptographic operations of a session: sign, verify, encrypt, decrypt.
//
// Private and secret key operations run in the TA: the data goes to it as
// it comes when the key allows the mechanism's digest (or cipher), else the
// hash is made here and the TA signs it with digest NONE, or, for PSS and
// PKCS#1 blocks the TA cannot make, the encoding is made here and the TA
// applies the raw private operation (padding NONE). Public key operations
// (verify, encrypt with RSA and EC public keys) run here in OpenSSL.
//
// The two-call convention: the entry points ask MaxOutput for a size query,
// and keep what Final produced in `result` when the caller's buffer was too
// small, so that the operation is not run twice.
#ifndef PKCS11_OPERATIONS_H_
#define PKCS11_OPERATIONS_H_

#include <memory>

#include "cryptoki.h"
#include "token.h"

namespace orvik_pkcs11 {

enum class OpKind { kSign, kVerify, kEncrypt, kDecrypt };

class Operation {
  public:
    virtual ~Operation() = default;
    // More input; what it produced (a cipher's output) is appended to *out.
    virtual CK_RV Update(const uint8_t* data, size_t size, Bytes* out) = 0;
    // The end: the signature (sign), the rest of the output (encrypt,
    // decrypt), or the check of `signature` (verify).
    virtual CK_RV Final(const Bytes* signature, Bytes* out) = 0;
    // A single-part call: all the input, then the end.
    virtual CK_RV OneShot(const uint8_t* data, size_t size, const Bytes* signature, Bytes* out) {
        CK_RV rv = Update(data, size, out);
        return rv != CKR_OK ? rv : Final(signature, out);
    }
    // The most Update (of `input` more bytes) or Final (input 0) can produce.
    virtual size_t MaxOutput(size_t input, bool final) const = 0;

    // Output made by a call whose buffer was too small, handed out by the
    // next call; `finished` once Final has run.
    Bytes result;
    bool finished = false;
    // Whether the single-part call was used (C_Sign after C_SignUpdate is
    // refused).
    bool multi_part = false;
};

// A new operation of `kind` with `mechanism` on `key`; CKR_OK or the reason
// it cannot run (the mechanism, its parameter or the key's permissions).
CK_RV NewOperation(Token* token, OpKind kind, const CK_MECHANISM* mechanism,
                   const std::shared_ptr<Object>& key, std::unique_ptr<Operation>* op);

// The CKR value for a keymaster error of an operation of `kind`.
CK_RV FromKeymaster(keymaster_error_t error, OpKind kind);

}  // namespace orvik_pkcs11

#endif  // PKCS11_OPERATIONS_H_
