// The operation driver: one whole operation on a key blob (begin, the input
// in updates, finish) for every front end: the C API, kmctl and the
// provider drive operations through it, so that a key behaves the same in
// each of them.
//
// Contracts:
//  - Authentication has one rule (PlanAuth): a key bound to user
//    authentication gets a token from the device's simulated Gatekeeper
//    for its first user secure id and the lowest authenticator bit of its
//    type mask; at begin with challenge 0 when it has an auth timeout, else
//    one token naming the operation on every update and finish.
//  - Input streams in updates of kChunkBytes. Input that fits one update
//    goes with begin and finish in one frame, one round trip, unless its
//    token must name the operation (that token exists only after begin).
//  - Where the transport pipelines (a daemon's socket), input above
//    kPipelineOneFrame goes in updates of kPipelineChunkBytes, each sent
//    before the answer of the one before it is read.
//  - With the TA in this process, streamed input is read straight into the
//    area the TA reads the update request from, and output is handed to the
//    sink from the area the TA wrote it into.
//  - An operation that does not reach finish (a failed step, a sink or
//    reader that throws) is aborted, so it never holds one of the TA's
//    operation slots.
//  - Errors are values: the keymaster error of the step that failed, with
//    step() naming it and failure() saying why when no answer came.
#ifndef CLIENT_OPERATION_H_
#define CLIENT_OPERATION_H_

#include <stdint.h>

#include <functional>
#include <string>

#include <keymaster/authorization_set.h>

#include "client.h"

namespace okm {

// Update input per frame, for every front end. Large, so that a bulk
// stream costs few frames; the request and response areas of this size
// bound what an operation holds whatever its input size.
constexpr size_t kChunkBytes = 1u << 20;
// Where the transport pipelines: smaller updates, so that the TA works on
// one while the next crosses the socket, and the size up to which input
// still goes in one frame with begin and finish (the two round trips more
// of a pipelined operation cost what overlap saves there).
constexpr size_t kPipelineChunkBytes = 256u << 10;
constexpr size_t kPipelineOneFrame = 512u << 10;

struct AuthPlan {
    bool required = false;
    uint64_t user_secure_id = 0;
    uint32_t authenticator_type = HW_AUTH_PASSWORD;
    bool at_begin = false;  // the key has an auth timeout: one token at begin
};

// The plan of a key from its enforced and unenforced lists together:
// required when they name a user secure id and not KM_TAG_NO_AUTH_REQUIRED;
// the first user secure id; the lowest bit of KM_TAG_USER_AUTH_TYPE (a token
// names the one way its user authenticated), password for a key that
// accepts any or names none.
AuthPlan PlanAuth(const keymaster_key_param_t* params, size_t count);
// The authenticator a token names for a key's type mask, as above.
uint32_t TokenAuthenticator(uint32_t key_types);

// Mints a token for `challenge`; false with *error set.
using Mint = std::function<bool(uint64_t challenge, Bytes* token, std::string* error)>;
// Fills up to `max` bytes at `buf` and returns how many (0 at the end).
using Reader = std::function<size_t(uint8_t* buf, size_t max)>;

struct OperationSpec {
    keymaster_purpose_t purpose = KM_PURPOSE_SIGN;
    Span blob;
    keymaster::AuthorizationSet begin_params;
    Span aad;        // GCM associated data, sent with the first update
    Span signature;  // for verify: handed to finish
    AuthPlan auth;
    Mint mint;  // empty: the device's simulated Gatekeeper
};

class OperationDriver {
  public:
    explicit OperationDriver(Client& client) : client_(client) {}

    // The whole operation on `input`; output to `sink`, begin's output
    // parameters (an IV or nonce) to *begin_out when given.
    keymaster_error_t Run(const OperationSpec& spec, Span input, const Sink& sink,
                          keymaster::AuthorizationSet* begin_out);
    // The same on input from `read`, of `total` bytes (-1: unknown);
    // `progress` (when given) hears of every piece sent.
    keymaster_error_t Stream(const OperationSpec& spec, const Reader& read, long long total,
                             const Sink& sink, keymaster::AuthorizationSet* begin_out,
                             const std::function<void(size_t)>& progress = nullptr);

    // Updates of a begun operation with all of `input`, in kChunkBytes
    // frames, each with `params` (KM_TAG_ASSOCIATED_DATA with the first
    // only); *consumed is what the TA took (all of it, unless it stopped
    // taking). A failed update ends the operation in the TA.
    keymaster_error_t Update(uint64_t handle, Span input,
                             const keymaster::AuthorizationSet& params, const Sink& sink,
                             size_t* consumed);

    // The step that failed last: "begin", "update", "finish" or
    // "authenticate".
    const char* step() const { return step_; }
    // Why no answer came, or empty when the TA answered.
    const std::string& failure() const { return failure_; }

  private:
    // Fills the token a plan asks for into `params`; false with failure_.
    bool Authenticate(const OperationSpec& spec, uint64_t challenge,
                      keymaster::AuthorizationSet* params);
    keymaster_error_t Failed(const char* step, keymaster_error_t error);
    // Begin, with a token at begin when the plan asks for one; the step
    // parameters (the operation's token) into *step_params.
    keymaster_error_t Begin(const OperationSpec& spec, uint64_t* handle,
                            keymaster::AuthorizationSet* step_params,
                            keymaster::AuthorizationSet* begin_out);
    keymaster_error_t Finish(const OperationSpec& spec, uint64_t handle,
                             const keymaster::AuthorizationSet& step_params, const Sink& sink);
    // Whether input of `size` bytes goes in one frame with begin and finish.
    bool OneFrame(const OperationSpec& spec, uint64_t size) const;

    Client& client_;
    const char* step_ = "";
    std::string failure_;
};

}  // namespace okm

#endif  // CLIENT_OPERATION_H_
