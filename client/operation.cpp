// The operation driver.
#include "operation.h"

#include <algorithm>

namespace okm {
namespace {

using keymaster::AuthorizationSet;

// Bytes before an update's input in its request: u64 handle, u32 length.
constexpr size_t kUpdateHead = 12;

// Aborts the operation unless it ended.
class OperationGuard {
  public:
    OperationGuard(Client& client, uint64_t handle) : client_(client), handle_(handle) {}
    ~OperationGuard() {
        if (handle_ != 0) client_.Abort(handle_);
    }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    void Ended() { handle_ = 0; }

  private:
    Client& client_;
    uint64_t handle_;
};

// Reads until `max` bytes came or the reader has no more.
size_t ReadAll(const Reader& read, uint8_t* buf, size_t max) {
    size_t got = 0;
    for (size_t n; got < max && (n = read(buf + got, max - got)) > 0;) got += n;
    return got;
}

}  // namespace

uint32_t TokenAuthenticator(uint32_t key_types) {
    return key_types == HW_AUTH_ANY || key_types == 0 ? HW_AUTH_PASSWORD
                                                      : key_types & (~key_types + 1);
}

AuthPlan PlanAuth(const keymaster_key_param_t* params, size_t count) {
    AuthPlan plan;
    bool sid = false, none = false;
    uint32_t types = HW_AUTH_ANY;
    for (size_t i = 0; i < count; ++i) {
        const keymaster_key_param_t& p = params[i];
        if (p.tag == KM_TAG_USER_SECURE_ID && !sid) {
            sid = true;
            plan.user_secure_id = p.long_integer;
        } else if (p.tag == KM_TAG_NO_AUTH_REQUIRED) {
            none = true;
        } else if (p.tag == KM_TAG_AUTH_TIMEOUT) {
            plan.at_begin = true;
        } else if (p.tag == KM_TAG_USER_AUTH_TYPE) {
            types = p.enumerated;
        }
    }
    plan.required = sid && !none;
    plan.authenticator_type = TokenAuthenticator(types);
    return plan;
}

keymaster_error_t OperationDriver::Failed(const char* step, keymaster_error_t error) {
    step_ = step;
    if (failure_.empty()) failure_ = client_.failure();
    return error;
}

bool OperationDriver::Authenticate(const OperationSpec& spec, uint64_t challenge,
                                   AuthorizationSet* params) {
    Bytes token;
    bool ok;
    if (spec.mint) {
        ok = spec.mint(challenge, &token, &failure_);
    } else {
        ok = client_.MintAuthToken(challenge, spec.auth.user_secure_id,
                                   spec.auth.authenticator_type, &token);
        if (!ok) failure_ = client_.failure();
    }
    if (ok) params->push_back_blob(KM_TAG_AUTH_TOKEN, token.data(), token.size());
    return ok;
}

bool OperationDriver::OneFrame(const OperationSpec& spec, uint64_t size) const {
    const size_t most = client_.transport()->Pipelines() ? kPipelineOneFrame : kChunkBytes;
    return size <= most && (!spec.auth.required || spec.auth.at_begin);
}

keymaster_error_t OperationDriver::Begin(const OperationSpec& spec, uint64_t* handle,
                                         AuthorizationSet* step_params,
                                         AuthorizationSet* begin_out) {
    AuthorizationSet begin_params(spec.begin_params);
    if (spec.auth.required && spec.auth.at_begin && !Authenticate(spec, 0, &begin_params)) {
        return Failed("authenticate", KM_ERROR_UNKNOWN_ERROR);
    }
    AuthorizationSet out_params;
    const Bytes blob(spec.blob.data, spec.blob.data + spec.blob.size);
    keymaster_error_t error = client_.Begin(spec.purpose, blob, begin_params, handle, &out_params);
    if (error != KM_ERROR_OK) return Failed("begin", error);
    if (begin_out != nullptr) begin_out->Reinitialize(out_params);
    // Keys without a timeout need a token naming this operation on every
    // update and finish; one token serves them all.
    if (spec.auth.required && !spec.auth.at_begin && !Authenticate(spec, *handle, step_params)) {
        client_.Abort(*handle);
        return Failed("authenticate", KM_ERROR_UNKNOWN_ERROR);
    }
    return KM_ERROR_OK;
}

keymaster_error_t OperationDriver::Update(uint64_t handle, Span input,
                                          const AuthorizationSet& params, const Sink& sink,
                                          size_t* consumed) {
    *consumed = 0;
    // Associated data goes with the first frame only; the rest (a token)
    // with every frame.
    AuthorizationSet rest;
    for (const keymaster_key_param_t& p : params) {
        if (p.tag != KM_TAG_ASSOCIATED_DATA) rest.push_back(p);
    }
    if (client_.transport()->Pipelines() && input.size > kPipelineChunkBytes) {
        const keymaster_error_t error = client_.UpdatePipelined(
            handle, input, kPipelineChunkBytes, params, rest, sink, consumed);
        return error == KM_ERROR_OK ? error : Failed("update", error);
    }
    do {
        const Span piece{input.data + *consumed, std::min(input.size - *consumed, kChunkBytes)};
        size_t taken = 0;
        keymaster_error_t error =
            client_.Update(handle, piece, *consumed == 0 ? params : rest, sink, &taken);
        if (error != KM_ERROR_OK) return Failed("update", error);
        if (taken > piece.size || (taken == 0 && piece.size > 0)) {
            failure_ = "the TA took " + std::to_string(taken) + " of " +
                       std::to_string(piece.size) + " input bytes";
            return Failed("update", KM_ERROR_UNKNOWN_ERROR);
        }
        *consumed += taken;
    } while (*consumed < input.size);
    return KM_ERROR_OK;
}

keymaster_error_t OperationDriver::Finish(const OperationSpec& spec, uint64_t handle,
                                          const AuthorizationSet& step_params,
                                          const Sink& sink) {
    keymaster_error_t error = client_.Finish(handle, spec.signature, step_params, sink);
    return error == KM_ERROR_OK ? error : Failed("finish", error);
}

keymaster_error_t OperationDriver::Run(const OperationSpec& spec, Span input, const Sink& sink,
                                       AuthorizationSet* begin_out) {
    step_ = "";
    failure_.clear();
    if (OneFrame(spec, input.size)) {
        AuthorizationSet begin_params(spec.begin_params);
        if (spec.auth.required && !Authenticate(spec, 0, &begin_params)) {
            return Failed("authenticate", KM_ERROR_UNKNOWN_ERROR);
        }
        int failed = 0;
        keymaster_error_t error = client_.RunOnce(spec.purpose, spec.blob, begin_params,
                                                  AuthorizationSet(), spec.aad, input,
                                                  spec.signature, sink, begin_out, &failed);
        static const char* const kSteps[] = {"begin", "update", "finish"};
        return error == KM_ERROR_OK ? error : Failed(kSteps[failed], error);
    }
    uint64_t handle = 0;
    AuthorizationSet step_params;
    keymaster_error_t error = Begin(spec, &handle, &step_params, begin_out);
    if (error != KM_ERROR_OK) return error;
    OperationGuard guard(client_, handle);
    AuthorizationSet first(step_params);
    if (spec.aad.size > 0) first.push_back_blob(KM_TAG_ASSOCIATED_DATA, spec.aad.data, spec.aad.size);
    size_t consumed = 0;
    error = Update(handle, input, first, sink, &consumed);
    // A failed update ended the operation; one that got no answer may not have.
    if (error != KM_ERROR_OK) {
        if (failure_.empty()) guard.Ended();
        return error;
    }
    guard.Ended();  // finish ends the operation whatever its result
    return Finish(spec, handle, step_params, sink);
}

keymaster_error_t OperationDriver::Stream(const OperationSpec& spec, const Reader& read,
                                          long long total, const Sink& sink,
                                          AuthorizationSet* begin_out,
                                          const std::function<void(size_t)>& progress) {
    step_ = "";
    failure_.clear();
    // Input known to fit one frame is read whole first; one byte more shows
    // an input longer than announced, which then streams.
    Bytes first;
    size_t have = 0;
    if (total >= 0 && OneFrame(spec, static_cast<uint64_t>(total))) {
        first.resize(static_cast<size_t>(total) + 1);
        have = ReadAll(read, first.data(), first.size());
        if (have <= static_cast<size_t>(total)) {
            if (progress) progress(have);
            return Run(spec, Span{first.data(), have}, sink, begin_out);
        }
    }
    uint64_t handle = 0;
    AuthorizationSet step_params;
    keymaster_error_t error = Begin(spec, &handle, &step_params, begin_out);
    if (error != KM_ERROR_OK) return error;
    OperationGuard guard(client_, handle);
    AuthorizationSet with_aad(step_params);
    if (spec.aad.size > 0) {
        with_aad.push_back_blob(KM_TAG_ASSOCIATED_DATA, spec.aad.data, spec.aad.size);
    }
    bool aad_pending = spec.aad.size > 0;
    // Each piece is read where the update request carries it: after the
    // request's head, with room for the parameters behind it.
    const size_t room = kUpdateHead + kChunkBytes + SerializeMessage(with_aad).size();
    for (;;) {
        Span piece{first.data(), have};
        if (have == 0) {
            uint8_t* area = client_.transport()->RequestRoom(room);
            if (area == nullptr) throw std::bad_alloc();
            piece = Span{area + kUpdateHead, ReadAll(read, area + kUpdateHead, kChunkBytes)};
        }
        have = 0;
        if (piece.size == 0 && !aad_pending) break;
        size_t consumed = 0;
        error = Update(handle, piece, aad_pending ? with_aad : step_params, sink, &consumed);
        aad_pending = false;
        if (error != KM_ERROR_OK) {
            // A failed update ended the operation; one that got no answer may not have.
            if (failure_.empty()) guard.Ended();
            return error;
        }
        if (progress) progress(piece.size);
        if (piece.size == 0) break;
    }
    guard.Ended();  // finish ends the operation whatever its result
    return Finish(spec, handle, step_params, sink);
}

}  // namespace okm
