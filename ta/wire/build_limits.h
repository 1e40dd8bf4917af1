// Bounds fixed at build time, for a TA that runs in a heap of fixed size.
// Set them with the CMake cache variables of the same names (or -D on the
// compiler's command line); the defaults bound nothing beyond the wire form.
//
//   KM_MAX_REQUEST_BYTES  the largest request a command accepts, in bytes.
//                         A larger request is refused before it is read, as
//                         a malformed one (result 2). Default: 2^32 - 1, the
//                         largest a request can be.
//   KM_MAX_RSA_KEY_BITS   the largest RSA key generated, in bits. A larger
//                         size is refused with KM_ERROR_UNSUPPORTED_KEY_SIZE.
//                         Default 16384. Key generation's peak heap use grows
//                         with the square of the size, and its time faster.
#ifndef KEYMASTER_BUILD_LIMITS_H_
#define KEYMASTER_BUILD_LIMITS_H_

#include <stdint.h>

#ifndef KM_MAX_REQUEST_BYTES
#define KM_MAX_REQUEST_BYTES 0xFFFFFFFFu
#endif
#ifndef KM_MAX_RSA_KEY_BITS
#define KM_MAX_RSA_KEY_BITS 16384
#endif

namespace keymaster {

constexpr uint32_t kMaxRequestBytes = KM_MAX_REQUEST_BYTES;
constexpr uint32_t kMaxRsaKeyBits = KM_MAX_RSA_KEY_BITS;
static_assert(kMaxRsaKeyBits % 8 == 0, "RSA key sizes are whole bytes");

}  // namespace keymaster

#endif  // KEYMASTER_BUILD_LIMITS_H_
