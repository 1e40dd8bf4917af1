// Signature encodings done on this side of the TA: the RSA ones of RFC 8017
// sections 9.1 and 9.2, for signatures the TA's own padding modes cannot
// make (the TA then applies the raw private operation to the result), and
// the two forms of an ECDSA signature.
#ifndef PROVIDER_ENCODING_H_
#define PROVIDER_ENCODING_H_

#include <openssl/evp.h>

#include "device.h"

namespace orvik {

// DigestInfo of `digest` (the hash value) under `md`; false for a digest
// without a DigestInfo prefix here.
bool DigestInfo(const EVP_MD* md, const Bytes& digest, Bytes* out);

// EMSA-PKCS1-v1_5: 00 01 FF.. 00 T for a k-byte modulus; false when T does
// not fit.
bool EncodePkcs1(const Bytes& digest_info, size_t k, Bytes* out);

// EMSA-PSS with a salt of salt_len random bytes and MGF1 over mgf1, as a
// k-byte block for a modulus of mod_bits bits; false when it does not fit
// or a library call fails.
bool EncodePss(const EVP_MD* md, const EVP_MD* mgf1, const Bytes& digest, size_t salt_len,
               int mod_bits, Bytes* out);

// An ECDSA signature as DER (the SEQUENCE of r and s that the TA and
// OpenSSL write) to r || s, each big-endian in `half` bytes (PKCS#11's
// form); false when it does not parse or an integer does not fit.
bool EcdsaDerToRaw(const Bytes& der, size_t half, Bytes* raw);
// r || s (two halves of equal size) to DER; false for an odd or empty size.
bool EcdsaRawToDer(const uint8_t* raw, size_t size, Bytes* der);

}  // namespace orvik

#endif  // PROVIDER_ENCODING_H_
