// RSA encryption, decryption and the MGF1 control on a library key context.
//
// The context is one initialised for encryption or decryption of an RSA key,
// with its padding (and, for OAEP, its OAEP and MGF1 digests) already set.
// RSA-OAEP is RFC 8017 RSAES-OAEP with the context's OAEP digest for the
// label hash and its MGF1 digest for the mask; the label is always empty and
// OAEP decoding runs in constant time.
//
// Failures leave the library's reason as the newest error-queue entry, for
// TranslateLastOpenSslError. Reasons callers rely on: OAEP on a key shorter
// than 2*hLen + 2 bytes gives RSA 120 (checked here, before the message
// length); a message too long for the padding gives RSA 110; a value not
// below the modulus gives RSA 132; an invalid OAEP block gives RSA 121.
#ifndef KEYMASTER_RSA_EVP_BORING_H_
#define KEYMASTER_RSA_EVP_BORING_H_

#include <stddef.h>

#include <openssl/evp.h>

namespace keymaster {

// out == nullptr: sets *outlen to the modulus length k and returns 1 (size
// query). Otherwise *outlen must be at least k (else EVP 155 and 0); on
// success *outlen is the ciphertext length (k) and the result is 1. Returns 0
// or a negative value on failure.
int rsa_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen);
// As rsa_pkey_encrypt; on success *outlen is the recovered message length.
// Raw (no padding) decryption yields all k bytes, leading zeros included.
int rsa_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen);
// Sets the MGF1 digest. `type` must be EVP_PKEY_CTRL_RSA_MGF1_MD (else prints
// "Invalid type" and returns 0), and the padding must be PSS or OAEP (else
// raises RSA 156, prints "Invalid Pad Mode %d" and returns 0). 1 on success.
int rsa_pkey_set_mgf1_md(EVP_PKEY_CTX* ctx, int type, const EVP_MD* md);

}  // namespace keymaster

#endif  // KEYMASTER_RSA_EVP_BORING_H_
