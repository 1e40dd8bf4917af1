// Client: the TA's command interface as typed calls. Every call serializes a
// request message, sends it as one frame through a Transport and
// deserializes the response message; nothing goes around the TA.
//
// Each call returns the command's keymaster error. When no response message
// came back (transport failure, or a non-zero TA result code) the call
// returns KM_ERROR_UNKNOWN_ERROR and failure() describes what happened.
//
// Each command asks for the response room its response can need, bounded
// from its request; commands without effects beyond their response retry
// with more room when the TA still finds it short. Operation output is
// bounded from what the operation took in through this client, so
// operations are best driven through the client that began them.
//
// Not thread-safe: one Client serves one caller at a time.
#ifndef CLIENT_CLIENT_H_
#define CLIENT_CLIENT_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "transport.h"

namespace okm {

// Operation output handed over where it lies, valid only during the call.
// It may throw; the client then stands as if the step failed in this
// process (the caller ends the operation).
using Sink = std::function<void(const uint8_t* data, size_t size)>;

class Client {
  public:
    explicit Client(Transport* transport) : transport_(transport) {}

    // One command: request in, response out.
    keymaster_error_t Call(uint32_t command, const keymaster::Serializable& request,
                           keymaster::KeymasterResponse* response, uint32_t capacity);

    keymaster_error_t SupportedList(uint32_t command, keymaster_algorithm_t algorithm,
                                    keymaster_purpose_t purpose, std::vector<uint32_t>* out);
    keymaster_error_t AddEntropy(const Bytes& data);
    keymaster_error_t Generate(const keymaster::AuthorizationSet& description,
                               keymaster::GenerateKeyResponse* response);
    keymaster_error_t Import(const keymaster::AuthorizationSet& description,
                             keymaster_key_format_t format, const Bytes& key_data,
                             keymaster::ImportKeyResponse* response);
    keymaster_error_t Characteristics(const Bytes& blob, const keymaster::AuthorizationSet& app,
                                      keymaster::GetKeyCharacteristicsResponse* response);
    keymaster_error_t Export(const Bytes& blob, const keymaster::AuthorizationSet& app,
                             keymaster_key_format_t format, Bytes* key_data);
    keymaster_error_t DeleteAll();

    keymaster_error_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                            const keymaster::AuthorizationSet& params, uint64_t* handle,
                            keymaster::AuthorizationSet* out_params);
    // Appends the output to *output; *consumed is the input taken, which is
    // at most 16 MiB in one call.
    keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size,
                             const keymaster::AuthorizationSet& params, Bytes* output,
                             size_t* consumed);
    keymaster_error_t Finish(uint64_t handle, const Bytes& signature,
                             const keymaster::AuthorizationSet& params, Bytes* output);
    keymaster_error_t Abort(uint64_t handle);

    // Update and finish with the output handed to `sink` in place, from
    // the transport's response area: the bulk path, one copy in (the
    // request gathered where the TA reads it, unless `input` already lies
    // in RequestRoom()) and none out.
    keymaster_error_t Update(uint64_t handle, Span input, const keymaster::AuthorizationSet& params,
                             const Sink& sink, size_t* consumed);
    keymaster_error_t Finish(uint64_t handle, Span signature,
                             const keymaster::AuthorizationSet& params, const Sink& sink);
    // Updates with all of `input` in frames of `chunk` bytes, `first` with
    // the first frame and `rest` with the others, each frame posted before
    // the answer of the frame before it is read (Transport::Pipelines), so
    // that the TA works on one while the next crosses the socket. The TA
    // takes an update's input whole or fails it; a frame taken in part
    // fails the call, as the frames after it carried the bytes after it.
    // The first error stops the call (*consumed: what was taken before);
    // answers of frames already posted are read and dropped.
    keymaster_error_t UpdatePipelined(uint64_t handle, Span input, size_t chunk,
                                      const keymaster::AuthorizationSet& first,
                                      const keymaster::AuthorizationSet& rest, const Sink& sink,
                                      size_t* consumed);

    // A whole operation in one frame: begin, one update with all of
    // `input` (at most kMaxUpdateInput; no update when neither input nor
    // `aad` is given), finish. `step_params` go with the update and finish,
    // `aad` as the update's associated data. Returns the first error, and
    // *failed_step the step it came from (0 begin, 1 update, 2 finish); an
    // update that took less than its input is KM_ERROR_UNKNOWN_ERROR with
    // failure() saying so (the finish's output is then dropped). The operation has ended in
    // the TA either way (this aborts it when an answer did not come).
    keymaster_error_t RunOnce(keymaster_purpose_t purpose, Span blob,
                              const keymaster::AuthorizationSet& begin_params,
                              const keymaster::AuthorizationSet& step_params, Span aad,
                              Span input, Span signature, const Sink& sink,
                              keymaster::AuthorizationSet* out_params, int* failed_step);

    // Asks the daemon's simulated Gatekeeper for a token; false with
    // failure() set when refused or not reachable.
    bool MintAuthToken(uint64_t challenge, uint64_t user_secure_id, uint32_t auth_type,
                       Bytes* token);

    Transport* transport() { return transport_; }
    const std::string& failure() const { return failure_; }

  private:
    // What a begun operation needs for sizing its last response: its
    // purpose, and the input it took but has not answered yet.
    struct Operation {
        keymaster_purpose_t purpose;
        uint64_t held;
    };
    static constexpr size_t kMaxTrackedOperations = 64;

    // Sends serialized request bytes (wiped afterwards) and parses the
    // response; `repeatable` allows a retry with more room.
    keymaster_error_t Exchange(uint32_t command, Bytes request,
                               keymaster::KeymasterResponse* response, uint32_t capacity,
                               bool repeatable);
    // Delivers a frame; false with failure_ set when no response message
    // came back (a daemon's refusal with its reason, in `answer`).
    bool Answered(int32_t result, const Span& answer = Span{});
    // Whether the step requests are laid out by hand as the TA's messages
    // are; false with failure_ naming the `step` ("update", "finish").
    bool LayoutsHold(const char* step);
    // Records what an update step took and gave.
    void Account(uint64_t handle, size_t consumed, size_t produced);
    void Track(uint64_t handle, keymaster_purpose_t purpose);
    void Forget(uint64_t handle);
    uint32_t FinishCapacity(uint64_t handle) const;

    Transport* transport_;
    std::string failure_;
    std::map<uint64_t, Operation> operations_;
};

// Builds the bytes of a message.
Bytes SerializeMessage(const keymaster::Serializable& message);

// Input of one update frame, well below the frame limit of the runtime and
// the daemon.
constexpr size_t kMaxUpdateInput = 16u << 20;

}  // namespace okm

#endif  // CLIENT_CLIENT_H_
