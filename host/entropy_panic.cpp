// The host's entropy and panic services.
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

#include "gf_platform.h"
#include "host_internal.h"

using gfhost::Fault;
using gfhost::internal::FaultActive;

extern "C" void gf_panic(const char* reason) {
    (void)reason;  // already printed by the caller
    abort();
}

// The kernel's generator: getrandom blocks only until it is first seeded, and
// reads of up to 256 bytes are never cut short by a signal once it is. On a
// TPM device the TPM's generator is mixed in (the TA asks once per instance).
extern "C" int32_t gf_get_entropy(uint8_t* buf, uint32_t length) {
    if (FaultActive(Fault::kEntropy)) return gfhost::kStatusInjected;
    if (length > GF_ENTROPY_MAX || (buf == nullptr && length != 0))
        return gfhost::kStatusBadArgument;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(buf + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return gfhost::kStatusIo;
        done += static_cast<size_t>(n);
    }
    gfhost::internal::MixTpmRandom(buf, length);
    return 0;
}
