// 64-bit values in and out of BIGNUMs. BN_set_word and BN_get_word carry an
// unsigned long, which holds only 32 bits on ILP32 targets, so tests that
// handle RSA exponents above 2^32 go through bytes instead.
#ifndef TESTS_SUPPORT_BN_U64_H_
#define TESTS_SUPPORT_BN_U64_H_

#include <stdint.h>

#include <openssl/bn.h>

// A new BIGNUM holding `value`, or null when allocation fails.
inline BIGNUM* BnFromU64(uint64_t value) {
    unsigned char bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
    return BN_bin2bn(bytes, sizeof(bytes), nullptr);
}

// The value of `bn`; false when it is null, negative or wider than 64 bits.
inline bool BnToU64(const BIGNUM* bn, uint64_t* value) {
    unsigned char bytes[8];
    if (bn == nullptr || BN_is_negative(bn) || BN_bn2binpad(bn, bytes, sizeof(bytes)) < 0)
        return false;
    *value = 0;
    for (unsigned char b : bytes) *value = (*value << 8) | b;
    return true;
}

#endif  // TESTS_SUPPORT_BN_U64_H_
