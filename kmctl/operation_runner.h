// Runs one begin / update... / finish operation, streaming the input through
// update calls in chunks and handing each piece of output to a sink. An
// operation that does not reach finish (an error, a failing sink) is
// aborted, so it never holds one of the TA's operation slots.
#ifndef HOST_KMCTL_OPERATION_RUNNER_H_
#define HOST_KMCTL_OPERATION_RUNNER_H_

#include <stdint.h>

#include <functional>

#include <keymaster/android_keymaster_messages.h>

#include "io.h"
#include "session.h"

namespace kmctl {

// Update input per call. Large, so that a bulk stream costs few calls; the
// two buffers of this size (input frame and response) bound the memory an
// operation takes whatever its input size.
constexpr size_t kChunkBytes = 1u << 20;

// How to authenticate the operation's user through the simulated Gatekeeper.
struct AuthPlan {
    bool enabled = false;
    uint64_t user_secure_id = 0;
    uint32_t auth_type = 1;
    bool timeout_key = false;  // the key has an auth timeout: token at begin
    // Mints a token; defaults to the daemon's Gatekeeper (Client::MintAuthToken).
    std::function<bool(uint64_t challenge, Bytes* token, std::string* error)> mint;
};

struct OperationSpec {
    keymaster_purpose_t purpose = KM_PURPOSE_SIGN;
    const Bytes* blob = nullptr;
    keymaster::AuthorizationSet begin_params;
    const Bytes* aad = nullptr;        // GCM associated data, sent before the input
    const Bytes* signature = nullptr;  // for verify: handed to finish
    AuthPlan auth;
};

// Input: a reader that puts up to `max` bytes at `buf` and returns how many
// (0 at the end), with the total size for the progress bar (-1 unknown).
// Output: a sink handed each piece in place; it must not keep the pointer.
using Reader = std::function<size_t(uint8_t* buf, size_t max)>;
using Sink = std::function<void(const uint8_t* data, size_t size)>;

// Throws KeymasterFailure or RuntimeFailure. *begin_out receives begin's
// output parameters (the IV or nonce of an encryption).
//
// With the TA in this process, the input is read straight into the update
// request and the output handed to the sink from the TA's response area:
// the cipher is the only pass over the data. Both buffers are reused for
// every update and wiped once, at the end.
void RunOperation(Session& session, const OperationSpec& spec, const Reader& read,
                  long long total, const Sink& sink, keymaster::AuthorizationSet* begin_out);

}  // namespace kmctl

#endif  // HOST_KMCTL_OPERATION_RUNNER_H_
