// The one way a crypto-library failure becomes a keymaster error.
#ifndef KEYMASTER_OPENSSL_ERR_H_
#define KEYMASTER_OPENSSL_ERR_H_

#include <keymaster/keymaster_defs.h>

namespace keymaster {

// Translates the most recent crypto-library error of the calling thread into
// a keymaster error. Call it right after a library call has failed. A failure
// that raised nothing translates to the thread's earlier error (or, on a
// thread that never saw one, to the all-ones code's translation).
keymaster_error_t TranslateLastOpenSslError();

}  // namespace keymaster

#endif  // KEYMASTER_OPENSSL_ERR_H_
