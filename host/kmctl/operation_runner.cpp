// Streaming operation driver.
#include "operation_runner.h"

namespace kmctl {
namespace {

using keymaster::AuthorizationSet;

// Aborts the operation unless it was ended.
class OperationGuard {
  public:
    OperationGuard(Client& client, uint64_t handle) : client_(client), handle_(handle) {}
    // Runs on every exit from RunOperation once begin has succeeded, including exceptions from the
    // reader, the sink or minting. A handle of 0 means there is nothing left to abort.
    ~OperationGuard() {
        if (handle_ != 0) client_.Abort(handle_);
    }
    void Ended() { handle_ = 0; }

  private:
    Client& client_;
    uint64_t handle_;
};

// The plan's own mint callback takes precedence over the client's MintAuthToken, and the error
// text comes from whichever was used. RunOperation passes challenge 0 before begin and the
// operation handle after it.
Bytes MintOrThrow(Session& session, const AuthPlan& auth, uint64_t challenge) {
    Bytes token;
    std::string error;
    bool ok = auth.mint ? auth.mint(challenge, &token, &error)
                        : session.client().MintAuthToken(challenge, auth.user_secure_id,
                                                         auth.auth_type, &token);
    if (!ok) throw RuntimeFailure("authenticate: " + (auth.mint ? error : session.client().failure()));
    return token;
}

}  // namespace

// Drives begin, an optional update for associated data, one or more updates per chunk, then
// finish. Output reaches sink as it is produced, before finish has given its verdict, so a caller
// must not treat it as final until this returns normally.
void RunOperation(Session& session, const OperationSpec& spec, const Reader& read,
                  long long total, const Sink& sink, AuthorizationSet* begin_out) {
    Client& client = session.client();
    AuthorizationSet begin_params(spec.begin_params);
    if (spec.auth.enabled && spec.auth.timeout_key) {
        Bytes token = MintOrThrow(session, spec.auth, 0);
        begin_params.push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    }
    uint64_t handle = 0;
    AuthorizationSet out_params;
    session.Check(client.Begin(spec.purpose, *spec.blob, begin_params, &handle, &out_params),
                  "begin");
    // Handed over before any input is read, so begin's output parameters are there even if a later
    // step throws.
    if (begin_out != nullptr) begin_out->Reinitialize(out_params);
    OperationGuard guard(client, handle);

    // Keys without a timeout need a token bound to this operation on every
    // update and finish; one token serves them all.
    AuthorizationSet step_params;
    if (spec.auth.enabled) {
        // The challenge is the handle, so this token cannot be minted until begin has returned.
        Bytes token = MintOrThrow(session, spec.auth, handle);
        step_params.push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    }
    Bytes output;
    size_t consumed = 0;
    if (spec.aad != nullptr) {
        // A copy, so that the associated data goes out once and not again with each chunk.
        AuthorizationSet params(step_params);
        params.push_back_blob(KM_TAG_ASSOCIATED_DATA, spec.aad->data(), spec.aad->size());
        keymaster_error_t error = client.Update(handle, nullptr, 0, params, &output, &consumed);
        if (error != KM_ERROR_OK) guard.Ended();  // a failed update ends the operation
        session.Check(error, "update");
    }
    Progress progress(total, !session.json());
    Bytes chunk;
    while (read(&chunk)) {
        size_t offset = 0;
        // The TA may take less than it is offered: if it takes 40000 of 65536 bytes, the next
        // update offers the remaining 25536 from offset 40000.
        while (offset < chunk.size()) {
            output.clear();
            keymaster_error_t error = client.Update(handle, chunk.data() + offset,
                                                    chunk.size() - offset, step_params,
                                                    &output, &consumed);
            if (error != KM_ERROR_OK) guard.Ended();
            session.Check(error, "update");
            // Taking nothing would loop forever, and taking more than offered would move offset
            // past the chunk. The guard is still armed here, so the throw aborts the operation.
            if (consumed == 0 || consumed > chunk.size() - offset) {
                throw RuntimeFailure("update: the TA took " + std::to_string(consumed) +
                                     " of " + std::to_string(chunk.size() - offset) +
                                     " input bytes");
            }
            offset += consumed;
            if (!output.empty()) sink(output);
            // Input and output may be plaintext, so both buffers are zeroed as soon as they have
            // been used.
            Wipe(&output);
        }
        progress.Advance(chunk.size());
        Wipe(&chunk);
    }
    output.clear();
    static const Bytes kNoSignature;
    keymaster_error_t error = client.Finish(
        handle, spec.signature != nullptr ? *spec.signature : kNoSignature, step_params, &output);
    // Must come before the check, which would otherwise leave the guard to abort a handle that is
    // already finished.
    guard.Ended();  // finish ends the operation whatever its result
    session.Check(error, "finish");
    if (!output.empty()) sink(output);
    Wipe(&output);
}

}  // namespace kmctl
