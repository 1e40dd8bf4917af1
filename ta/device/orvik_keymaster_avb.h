// Verified-boot data: the hash of the key that signed the boot image.
//
// The block after the boot state word holds the DER signature block of the
// boot image (format version, signing certificate, algorithm identifier,
// authenticated attributes with target and length, signature). The parse
// checks its shape, takes the RSA-2048 public key out of the certificate and
// hashes a fixed 264-byte record of it:
//   [0,4)   exponent content bytes as in DER, zero-padded when there are 3
//   [4,8)   exponent length (3 or 4), 32-bit little-endian
//   [8,264) modulus, 256 bytes big-endian without a leading sign byte
// No signature is verified; the parse only extracts the key.
#ifndef ORVIK_KEYMASTER_AVB_H_
#define ORVIK_KEYMASTER_AVB_H_

#include <stddef.h>
#include <stdint.h>

#include "orvik_keymaster_asn1.h"

namespace keymaster {

constexpr uint32_t kBootKeyHashSize = 32;
constexpr uint32_t kBootKeyRecordSize = 264;
constexpr uint32_t kBootKeySize = 256;
constexpr uint32_t kBootSignatureSize = 256;

// SHA-256 of the boot-signing key record into hash (capacity >= 32);
// kBootParseOk on success. Never reads outside [data, data + length).
BootParseResult ComputeBootKeyHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                                   uint32_t capacity);

}  // namespace keymaster

#endif  // ORVIK_KEYMASTER_AVB_H_
