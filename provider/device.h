// Device: the provider's one path to the TA that holds its keys, either a
// TA in this process on a state directory (embedded) or the daemon serving
// one over its socket.
//
// Contract:
//  - Calls on one Device are serialised inside; a Device may be shared by
//    every thread of the process.
//  - No call throws: running out of memory is KM_ERROR_MEMORY_ALLOCATION_FAILED.
//  - An operation on a key bound to user authentication (OperationParams
//    auth.required) carries a token minted by the device's simulated
//    Gatekeeper: at begin for a key with an auth timeout, else on each
//    update and finish, bound to the operation. A device that mints none
//    runs the operation without one (the TA then refuses it), and
//    auth_failure() says why.
//  - The calls go through the client library (orvik/km_client.h). A state
//    directory's device is the daemon serving it, else a TA embedded in this
//    process; the embedded TA runs on a thread of its own. Its crypto-library work then
//    never touches the calling thread's error queue (which the application
//    may have marked) and never sees this provider's algorithms: that
//    thread's default library context holds the default provider only.
//  - Each call returns the command's keymaster error. A failure that never
//    reached the TA returns KM_ERROR_UNKNOWN_ERROR and failure() says what
//    happened; failure() is empty otherwise.
#ifndef PROVIDER_DEVICE_H_
#define PROVIDER_DEVICE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <orvik/km_client.h>

#include "secret_bytes.h"

namespace orvik {

// Bytes that may be secret (plaintext, tokens, blobs): wiped when released.
using Bytes = gfhost::SecretBytes;

struct DeviceSettings {
    // State directory of an embedded TA; empty: the host's default.
    std::string state_dir;
    // Socket of a daemon; when set, no TA runs in this process.
    std::string socket;
    // A state directory's device runs its calls on a thread of its own
    // (below); false: on the caller's thread, for hosts that forbid a
    // library its own threads (PKCS#11's CKF_LIBRARY_CANT_CREATE_OS_THREADS)
    // and whose crypto library state the TA may share.
    bool ta_thread = true;
};

// How the TA is to learn that the user of a key bound to user
// authentication has authenticated: with a token from the device's
// simulated Gatekeeper (a daemon started with --simulate-gatekeeper).
struct UserAuth {
    bool required = false;
    uint64_t user_secure_id = 0;     // the key's first
    uint32_t authenticator_type = 0;  // one bit of the key's type mask
    bool at_begin = false;  // the key has an auth timeout: one token at begin
};

// A key's authorizations: the enumerated and integer values of its enforced
// and unenforced lists together (byte strings are not kept).
struct Authorizations {
    std::vector<keymaster_key_param_t> params;
    UserAuth user_auth;  // by the client library's rule (okm_plan_auth)
    bool empty() const { return params.empty(); }
    bool Contains(keymaster_tag_t tag, uint32_t value) const;
    bool GetEnum(keymaster_tag_t tag, uint32_t* value) const;
    const UserAuth& Auth() const { return user_auth; }
};

// Parameters of one operation; a negative value leaves the tag out.
struct OperationParams {
    int digest = -1;   // keymaster_digest_t
    int padding = -1;  // keymaster_padding_t
    UserAuth auth;
    // Further begin parameters (block mode, MAC length, nonce). A byte
    // string points into the caller's memory, which must outlive the call.
    std::vector<keymaster_key_param_t> extra;
};

class Device {
  public:
    virtual ~Device() = default;

    // The device of these settings; null with *error set when it cannot be
    // used. One embedded TA serves the whole process: asking for a second
    // state directory is an error.
    static std::shared_ptr<Device> Open(const DeviceSettings& settings, std::string* error);

    // The enforced and unenforced authorizations of a key, in one list.
    virtual keymaster_error_t Characteristics(const Bytes& blob, Authorizations* auths) = 0;
    // The key blob of the key labelled `label` in the device's key
    // directory, read without the TA; failure() says why not.
    virtual keymaster_error_t NamedKey(const std::string& label, Bytes* blob) = 0;
    // The public key as SubjectPublicKeyInfo DER.
    virtual keymaster_error_t ExportPublic(const Bytes& blob, Bytes* spki) = 0;
    // A new key of this description; *auths (when given) receives its
    // enforced and unenforced authorizations.
    virtual keymaster_error_t Generate(const std::vector<keymaster_key_param_t>& description,
                                       Bytes* blob, Authorizations* auths) = 0;
    // Mixes the bytes into the TA's random generator.
    virtual keymaster_error_t AddEntropy(const uint8_t* data, size_t size) = 0;
    // Names the blob `label` in the key directory `key_dir` (a new label
    // only): the TA describes the key, the record is written whole.
    virtual keymaster_error_t SaveKey(const std::string& key_dir, const std::string& label,
                                      const Bytes& blob) = 0;

    // One whole operation: begin, the input in updates, finish with the
    // signature to check (empty for other purposes). *output receives what
    // the TA produced. A failing step aborts the operation. Without user
    // authentication, input of up to 1 MiB costs one round trip.
    virtual keymaster_error_t Run(keymaster_purpose_t purpose, const Bytes& blob,
                                  const OperationParams& params, const Bytes& input,
                                  Bytes* output) = 0;

    // The same in steps, for input that arrives in pieces. A begin that
    // made a nonce (an AES key without a caller's nonce) hands it to *nonce
    // when that is given. An update appends what it produced to *output
    // when that is given (else drops it) and carries `params` (associated
    // data) on its first command. Finish checks `signature` (a verify
    // operation) and appends the rest of the output.
    virtual keymaster_error_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                                    const OperationParams& params, uint64_t* handle,
                                    Bytes* nonce) = 0;
    virtual keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size,
                                     Bytes* output,
                                     const std::vector<keymaster_key_param_t>* params) = 0;
    virtual keymaster_error_t Finish(uint64_t handle, Bytes* output,
                                     const Bytes* signature) = 0;
    virtual void Abort(uint64_t handle) = 0;

    // What went wrong on the way to the TA in the most recent call, or
    // empty when the TA answered.
    virtual std::string failure() = 0;
    // Why the most recent begin that needed an auth token went without one,
    // or empty.
    virtual std::string auth_failure() = 0;

    // "the device of state directory DIR" or "the daemon at SOCKET".
    virtual std::string Describe() = 0;
};

}  // namespace orvik

#endif  // PROVIDER_DEVICE_H_
