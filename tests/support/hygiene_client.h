// Command client for the hygiene tests: like ta_client.h, but every byte
// vector it makes (serialized requests, raw responses) is wiped before it is
// released, so a block the test itself frees never holds a key, and every
// call reports the runtime result and the keymaster error apart.
#ifndef TESTS_SUPPORT_HYGIENE_CLIENT_H_
#define TESTS_SUPPORT_HYGIENE_CLIENT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "host_platform.h"
#include "key_descriptions.h"
#include "ta_runtime.h"

namespace hygiene {

// Sends keymaster commands to the runtime and builds the authorization sets they take. A command
// method fills a request and hands it to Run, which serializes it, passes the bytes through Invoke
// and parses the response into the caller's message. Key blobs and operation handles come back
// through pointers, written only on success: a blob from Generate or Import goes into Begin, and
// the handle from Begin into Update, Finish or Abort. The free functions at the end give key
// descriptions for Generate and Import, and parameters for Begin.
typedef std::vector<uint8_t> Bytes;

// What one command gave: the runtime's result code and, when that is 0 and
// the response parsed, the keymaster error inside it.
struct Outcome {
    // The defaults describe a failure, so an Outcome that nothing has filled in does not pass
    // ok().
    int32_t result = -1;
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    bool parsed = false;
    // A result of 0 only says that a response came back; that response can still carry a keymaster
    // error, so all three are checked.
    bool ok() const { return result == 0 && parsed && error == KM_ERROR_OK; }
};

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be freed.
// It covers size() bytes, not spare capacity, so wipe before shrinking the vector.
inline void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
}

class Client {
  public:
    explicit Client(gfhost::TaRuntime* rt) : rt_(rt) {}

    Outcome Run(uint32_t cmd, const keymaster::Serializable& req,
                keymaster::KeymasterResponse* resp) {
        // Sized once up front: a vector that grew while being filled would free its earlier,
        // smaller blocks with request bytes still in them.
        Bytes bytes(req.SerializedSize());
        req.Serialize(bytes.data(), bytes.data() + bytes.size());
        gfhost::InvokeResult r = Invoke(cmd, gfhost::Caller::kNormalWorld, bytes);
        // An import request carries the key itself, so the copy is cleared as soon as the runtime
        // is done with it.
        Wipe(&bytes);
        Outcome o;
        o.result = r.result;
        // With a null `resp` nothing is parsed, so ok() is false even when the result is 0.
        if (r.result == 0 && resp != nullptr) {
            const uint8_t* p = r.response.data();
            o.parsed = resp->Deserialize(&p, p + r.response.size());
            // Copied even when parsing failed, so `error` means something only together with
            // `parsed`.
            o.error = resp->error;
        }
        return o;
    }

    Outcome Generate(const keymaster::AuthorizationSet& desc, Bytes* blob) {
        keymaster::GenerateKeyRequest req;
        req.key_description.Reinitialize(desc);
        keymaster::GenerateKeyResponse resp;
        Outcome o = Run(keymaster::GENERATE_KEY, req, &resp);
        // Replaces what `blob` held; on failure the old contents stay. Pass null when only the
        // outcome matters.
        if (o.ok() && blob != nullptr) blob->assign(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
        return o;
    }
    // `data` must hold `size` bytes encoded as `format` says, for instance the bare key bytes for
    // KM_KEY_FORMAT_RAW.
    Outcome Import(const keymaster::AuthorizationSet& desc, keymaster_key_format_t format,
                   const uint8_t* data, size_t size, Bytes* blob) {
        keymaster::ImportKeyRequest req;
        req.key_description.Reinitialize(desc);
        req.key_format = format;
        req.key_data.Set(data, size);
        keymaster::ImportKeyResponse resp;
        Outcome o = Run(keymaster::IMPORT_KEY, req, &resp);
        if (o.ok() && blob != nullptr) blob->assign(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
        return o;
    }
    // Tells only whether the TA accepts the blob; the characteristics are dropped with the
    // response.
    Outcome Characteristics(const Bytes& blob) {
        keymaster::GetKeyCharacteristicsRequest req;
        req.key_blob.Set(blob.data(), blob.size());
        keymaster::GetKeyCharacteristicsResponse resp;
        return Run(keymaster::GET_KEY_CHARACTERISTICS, req, &resp);
    }
    Outcome Export(const Bytes& blob) {
        keymaster::ExportKeyRequest req;
        // X.509 carries the public half of a key pair, so this is meant for RSA and EC blobs. The
        // exported data is not handed back.
        req.key_format = KM_KEY_FORMAT_X509;
        req.key_blob.Set(blob.data(), blob.size());
        keymaster::ExportKeyResponse resp;
        return Run(keymaster::EXPORT_KEY, req, &resp);
    }
    Outcome Begin(keymaster_purpose_t purpose, const Bytes& blob,
                  const keymaster::AuthorizationSet& params,
                  keymaster_operation_handle_t* handle) {
        keymaster::BeginOperationRequest req;
        req.purpose = purpose;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.Reinitialize(params);
        keymaster::BeginOperationResponse resp;
        Outcome o = Run(keymaster::BEGIN_OPERATION, req, &resp);
        // `handle` must not be null, and keeps its old value on failure. Other response contents,
        // such as a nonce the TA generated, are not passed on.
        if (o.ok()) *handle = resp.op_handle;
        return o;
    }
    Outcome Update(keymaster_operation_handle_t handle, const Bytes& input, Bytes* output) {
        keymaster::UpdateOperationRequest req;
        req.op_handle = handle;
        req.input.Reinitialize(input.data(), input.size());
        keymaster::UpdateOperationResponse resp;
        Outcome o = Run(keymaster::UPDATE_OPERATION, req, &resp);
        // Appends, unlike Generate and Import, so that the output of successive calls on one
        // operation joins up in a single vector.
        if (o.ok() && output != nullptr)
            output->insert(output->end(), resp.output.peek_read(),
                           resp.output.peek_read() + resp.output.available_read());
        return o;
    }
    Outcome Finish(keymaster_operation_handle_t handle, const Bytes& signature, Bytes* output) {
        keymaster::FinishOperationRequest req;
        req.op_handle = handle;
        // Needed when verifying; for other purposes it is left empty.
        req.signature.Reinitialize(signature.data(), signature.size());
        keymaster::FinishOperationResponse resp;
        Outcome o = Run(keymaster::FINISH_OPERATION, req, &resp);
        if (o.ok() && output != nullptr)
            output->insert(output->end(), resp.output.peek_read(),
                           resp.output.peek_read() + resp.output.available_read());
        return o;
    }
    Outcome Abort(keymaster_operation_handle_t handle) {
        keymaster::AbortOperationRequest req;
        req.op_handle = handle;
        keymaster::AbortOperationResponse resp;
        return Run(keymaster::ABORT_OPERATION, req, &resp);
    }
    Outcome DeleteAll() {
        keymaster::DeleteAllKeysRequest req;
        keymaster::DeleteAllKeysResponse resp;
        return Run(keymaster::DELETE_ALL_KEYS, req, &resp);
    }
    // Begin, one update with `input`, finish with `signature`; the first
    // failing step's outcome, or finish's.
    Outcome Op(keymaster_purpose_t purpose, const Bytes& blob,
               const keymaster::AuthorizationSet& params, const Bytes& input, Bytes* output,
               const Bytes& signature = Bytes()) {
        keymaster_operation_handle_t h = 0;
        Outcome o = Begin(purpose, blob, params, &h);
        if (!o.ok()) return o;
        // Update and Finish append to the same `output`. CBC encryption of 20 bytes with PKCS7
        // padding leaves 32 bytes there, however the two steps share them. If Finish fails, what
        // Update appended remains.
        o = Update(h, input, output);
        if (!o.ok()) return o;
        return Finish(h, signature, output);
    }

    // One frame through the runtime, between the two hooks (when set).
    gfhost::InvokeResult Invoke(uint32_t cmd, gfhost::Caller caller, const Bytes& request) {
        // Run has already serialized the request by now, so the client's own allocation for it
        // falls outside the hooks.
        if (before_invoke) before_invoke();
        // A modest capacity: every release is searched, and the runtime's
        // response buffer is released after each call.
        gfhost::InvokeResult r = rt_->Invoke(cmd, caller, request, 1u << 14);
        // Called before Run parses the response, which keeps that work out of the measurement too.
        if (after_invoke) after_invoke();
        return r;
    }

    // Run around each invocation, e.g. to arm and read an allocation counter
    // for the TA's work only.
    std::function<void()> before_invoke;
    std::function<void()> after_invoke;

  private:
    // Not owned: the runtime must outlive the client.
    gfhost::TaRuntime* rt_;
};

// Key descriptions.
inline keymaster::AuthorizationSet AesDescription(uint32_t bits) {
    using namespace keymaster;
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    d.push_back_int(KM_TAG_KEY_SIZE, bits);
    // A repeated tag adds one more permitted value, so a single key serves all four modes.
    for (uint32_t m : {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM})
        d.push_back_enum(KM_TAG_BLOCK_MODE, m);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_PKCS7);
    // In bits; equal to the MAC length that CipherParams requests for GCM, which must not be below
    // this minimum.
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    // Without this tag, keymaster refuses an encryption whose parameters bring their own nonce, as
    // CipherParams can.
    d.push_back_bool(KM_TAG_CALLER_NONCE);
    return d;
}

using testing_support::HmacKeyDescription;

inline keymaster::AuthorizationSet RsaDescription(uint32_t bits) {
    using namespace keymaster;
    AuthorizationSet d;
    for (keymaster_purpose_t p :
         {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT, KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY})
        d.push_back_enum(KM_TAG_PURPOSE, p);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    // Zero leaves out both size and exponent, for an import where the key data determines them.
    if (bits != 0) {
        d.push_back_int(KM_TAG_KEY_SIZE, bits);
        d.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    }
    for (keymaster_padding_t p : {KM_PAD_NONE, KM_PAD_RSA_OAEP, KM_PAD_RSA_PSS,
                                  KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_RSA_PKCS1_1_5_SIGN})
        d.push_back_enum(KM_TAG_PADDING, p);
    // Relies on the digest enumerators being consecutive: from NONE at 0 to SHA-512 at 6 gives
    // seven tags.
    for (uint32_t digest = KM_DIGEST_NONE; digest <= KM_DIGEST_SHA_2_512; ++digest)
        d.push_back_enum(KM_TAG_DIGEST, digest);
    return d;
}

inline keymaster::AuthorizationSet EcDescription(uint32_t bits) {
    using namespace keymaster;
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    // As in RsaDescription, zero leaves the size unstated.
    if (bits != 0) d.push_back_int(KM_TAG_KEY_SIZE, bits);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return d;
}

inline keymaster::AuthorizationSet CipherParams(keymaster_block_mode_t mode,
                                                keymaster_padding_t padding,
                                                const Bytes& nonce = Bytes()) {
    using namespace keymaster;
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_BLOCK_MODE, mode);
    p.push_back_enum(KM_TAG_PADDING, padding);
    // An empty nonce means no tag at all, not a tag of length zero. ECB takes none, and for other
    // modes the TA then picks one when encrypting.
    if (!nonce.empty()) p.push_back_blob(KM_TAG_NONCE, nonce.data(), nonce.size());
    // GCM needs a tag length in bits; 128 gives a 16-byte tag. Other modes get no such parameter.
    if (mode == KM_MODE_GCM) p.push_back_int(KM_TAG_MAC_LENGTH, 128);
    return p;
}

// Parameters for an RSA operation, where both the padding and the digest are chosen per operation.
inline keymaster::AuthorizationSet PadDigest(keymaster_padding_t padding,
                                             keymaster_digest_t digest) {
    using namespace keymaster;
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_PADDING, padding);
    p.push_back_enum(KM_TAG_DIGEST, digest);
    return p;
}

// For operations without a padding choice, such as EC signing.
inline keymaster::AuthorizationSet Digest(keymaster_digest_t digest) {
    using namespace keymaster;
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_DIGEST, digest);
    return p;
}

}  // namespace hygiene

#endif  // TESTS_SUPPORT_HYGIENE_CLIENT_H_
