// The names of the keymaster error codes, one table for the C API
// (okm_error_name) and kmctl.
#ifndef CLIENT_ERROR_NAMES_H_
#define CLIENT_ERROR_NAMES_H_

#include <keymaster/keymaster_defs.h>

namespace okm {

// "KM_ERROR_INVALID_KEY_BLOB" for a code of the interface, nullptr for a
// value it does not define. The text is static.
const char* KnownErrorName(keymaster_error_t error);

}  // namespace okm

#endif  // CLIENT_ERROR_NAMES_H_
