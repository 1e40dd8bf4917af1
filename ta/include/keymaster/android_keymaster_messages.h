// Request and response messages of commands 0x2001-0x2011.
//
// Every message is built with a version (the TA always uses MESSAGE_VERSION);
// the version is not transmitted, it selects which fields exist. Responses
// encode as the u32 error followed by the body only when the error is
// KM_ERROR_OK. Messages own every blob, Buffer and AuthorizationSet they hold.
#ifndef KEYMASTER_ANDROID_KEYMASTER_MESSAGES_H_
#define KEYMASTER_ANDROID_KEYMASTER_MESSAGES_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/serializable.h>

namespace keymaster {

// Because the version never travels, both ends must build the same message with the same number. A
// reader built with 1 for bytes written with 2 would look for a different set of fields and could
// take one for another. Adding a field means raising this and testing message_version() in the
// size, write and read methods alike.
constexpr int32_t MESSAGE_VERSION = 2;

// Command numbers.
enum AndroidKeymasterCommand : uint32_t {
    // Lies outside the 0x2001-0x2011 range, and no request or response class below belongs to it.
    GET_AUTH_TOKEN_KEY = 0x0000,
    GET_SUPPORTED_ALGORITHMS = 0x2001,
    // This command and the next two share SupportedModesRequest. The request does not say which
    // list is wanted, so the command number alone decides it.
    GET_SUPPORTED_BLOCK_MODES = 0x2002,
    GET_SUPPORTED_PADDING_MODES = 0x2003,
    GET_SUPPORTED_DIGESTS = 0x2004,
    // Shares SupportedFormatsRequest with the export query below, again told apart only by the
    // command number.
    GET_SUPPORTED_IMPORT_FORMATS = 0x2005,
    GET_SUPPORTED_EXPORT_FORMATS = 0x2006,
    ADD_RNG_ENTROPY = 0x2007,
    GENERATE_KEY = 0x2008,
    GET_KEY_CHARACTERISTICS = 0x2009,
    IMPORT_KEY = 0x200A,
    EXPORT_KEY = 0x200B,
    DELETE_KEY = 0x200C,
    DELETE_ALL_KEYS = 0x200D,
    BEGIN_OPERATION = 0x200E,
    UPDATE_OPERATION = 0x200F,
    FINISH_OPERATION = 0x2010,
    ABORT_OPERATION = 0x2011,
};

// Fixes the version at construction. There is no setter, so the right version has to be chosen
// before Deserialize is called; it cannot be learned from the bytes.
class KeymasterMessage : public Serializable {
  public:
    explicit KeymasterMessage(int32_t ver);  // ver >= 0, asserted
    int32_t message_version() const { return message_version_; }

  private:
    int32_t message_version_;
};

// Splits a reply into a common frame and a command-specific body. This class handles the error
// code in its three overrides, and each subclass supplies only the NonError methods for what
// follows, so a subclass must not write or count the error itself.
class KeymasterResponse : public KeymasterMessage {
  public:
    explicit KeymasterResponse(int32_t ver) : KeymasterMessage(ver) {}

    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    // A true result says that the bytes parsed, not that the command succeeded. Check error before
    // reading body fields, since a failed command sends no body to fill them.
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    // This and the two methods below must agree on the same fields in the same order for a given
    // version. A size that is too small leaves the writer without room, and a different order
    // makes the reader misread the body.
    virtual size_t NonErrorSerializedSize() const = 0;
    virtual uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const = 0;
    virtual bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) = 0;

    // Starts as a failure, so a handler that returns early without setting it reports an error
    // with no body. Every success path has to set KM_ERROR_OK explicitly.
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
};

// An owned copy of a byte string carried in a message (key blob, key data).
// Deserializing releases what it held first.
struct MessageBlob {
    MessageBlob() = default;
    ~MessageBlob() { Release(); }
    // The destructor frees data, so a member-wise copy would free the same array twice. Deleting
    // the copies also makes each message that holds a MessageBlob non-copyable.
    MessageBlob(const MessageBlob&) = delete;
    MessageBlob& operator=(const MessageBlob&) = delete;

    // The destructor calls this as well, so an explicit call has to leave data null, or the array
    // would be freed again.
    void Release();
    // Replaces the content with a copy; false on allocation failure (empty).
    bool Set(const uint8_t* src, size_t len);
    // Takes ownership of a new[] array.
    void Adopt(uint8_t* src, size_t len);
    // Four bytes of length prefix plus the content: a 32-byte blob takes 36 bytes, and an empty
    // one still takes 4.
    size_t SerializedSize() const { return 4 + size; }
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const;
    // buf is passed by address so that the position can move past this blob, letting the enclosing
    // message read its next field from there.
    bool Deserialize(const uint8_t** buf, const uint8_t* end);

    // Public for reading. Assigning it directly would leak the array already held and could leave
    // size out of step, so change it through Set or Adopt.
    uint8_t* data = nullptr;
    size_t size = 0;
};

// ---- requests --------------------------------------------------------------

class SupportedAlgorithmsRequest : public KeymasterMessage {
  public:
    explicit SupportedAlgorithmsRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override { return 0; }
    // Returns the next write position, which for an empty message is buf itself.
    uint8_t* Serialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    // Succeeds without looking at the input or moving the position, so any bytes present stay
    // unread.
    bool Deserialize(const uint8_t**, const uint8_t*) override { return true; }
};

// Block modes, padding modes and digests.
class SupportedModesRequest : public KeymasterMessage {
  public:
    explicit SupportedModesRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    // Zero is not a Keymaster algorithm number, so a request that was never filled in names no
    // real algorithm. The default purpose below is a real one and cannot be told apart from a
    // deliberate choice.
    keymaster_algorithm_t algorithm = static_cast<keymaster_algorithm_t>(0);
    keymaster_purpose_t purpose = KM_PURPOSE_ENCRYPT;
};

// Import and export formats.
class SupportedFormatsRequest : public KeymasterMessage {
  public:
    explicit SupportedFormatsRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    keymaster_algorithm_t algorithm = static_cast<keymaster_algorithm_t>(0);
};

class AddEntropyRequest : public KeymasterMessage {
  public:
    explicit AddEntropyRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    Buffer random_data;
};

class GenerateKeyRequest : public KeymasterMessage {
  public:
    explicit GenerateKeyRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    // AuthorizationSet deletes its assignment operators, so this is filled through Reinitialize,
    // push_back or Deserialize. A failed allocation leaves the set empty, so check state() rather
    // than empty() to tell failure from no parameters.
    AuthorizationSet key_description;
};

class GetKeyCharacteristicsRequest : public KeymasterMessage {
  public:
    explicit GetKeyCharacteristicsRequest(int32_t ver = MESSAGE_VERSION)
        : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    MessageBlob key_blob;
    // Travels beside the blob because Keymaster can bind a key to client-supplied tags, such as an
    // application id, which must be presented again to open it.
    AuthorizationSet additional_params;
};

class ImportKeyRequest : public KeymasterMessage {
  public:
    explicit ImportKeyRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    AuthorizationSet key_description;
    // Tells how key_data is encoded. The default is a real format, so a forgotten assignment goes
    // unnoticed here.
    keymaster_key_format_t key_format = KM_KEY_FORMAT_X509;
    MessageBlob key_data;
};

class ExportKeyRequest : public KeymasterMessage {
  public:
    explicit ExportKeyRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    AuthorizationSet additional_params;
    // The format wanted for the result, not that of key_blob, which is the sealed key to be
    // exported.
    keymaster_key_format_t key_format = KM_KEY_FORMAT_X509;
    MessageBlob key_blob;
};

class DeleteKeyRequest : public KeymasterMessage {
  public:
    explicit DeleteKeyRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    MessageBlob key_blob;
};

class DeleteAllKeysRequest : public KeymasterMessage {
  public:
    explicit DeleteAllKeysRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override { return 0; }
    uint8_t* Serialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    bool Deserialize(const uint8_t**, const uint8_t*) override { return true; }
};

// Opens an operation. The op_handle in BeginOperationResponse is what the update, finish and abort
// requests must carry afterwards; the key blob is sent only here.
class BeginOperationRequest : public KeymasterMessage {
  public:
    explicit BeginOperationRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    keymaster_purpose_t purpose = KM_PURPOSE_ENCRYPT;
    MessageBlob key_blob;
    AuthorizationSet additional_params;
};

class UpdateOperationRequest : public KeymasterMessage {
  public:
    explicit UpdateOperationRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    keymaster_operation_handle_t op_handle = 0;
    // After Deserialize, borrows the input bytes from the source, which must
    // outlive the request: the command handler reads bulk input in place.
    Buffer input;
    AuthorizationSet additional_params;  // versions >= 1
};

// Has no input field, so all the data to be processed must go through UpdateOperationRequest
// first. The signature matters when the operation verifies one.
class FinishOperationRequest : public KeymasterMessage {
  public:
    explicit FinishOperationRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    keymaster_operation_handle_t op_handle = 0;
    Buffer signature;
    AuthorizationSet additional_params;  // versions >= 1
};

class AbortOperationRequest : public KeymasterMessage {
  public:
    explicit AbortOperationRequest(int32_t ver = MESSAGE_VERSION) : KeymasterMessage(ver) {}
    // Just the 64-bit handle, with no length prefix and no version-dependent field.
    size_t SerializedSize() const override { return 8; }
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

    keymaster_operation_handle_t op_handle = 0;
};

// ---- responses
// ---------------------------------------------------------------

// Results of 0x2001-0x2006: algorithms, block modes, padding modes, digests or
// key formats, as u32 values.
class SupportedListResponse : public KeymasterResponse {
  public:
    explicit SupportedListResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    ~SupportedListResponse() override { delete[] results; }
    // results is an owning raw pointer released with delete[], so a copied response would release
    // it twice.
    SupportedListResponse(const SupportedListResponse&) = delete;
    SupportedListResponse& operator=(const SupportedListResponse&) = delete;

    // Replaces the list with a copy; error OK on success,
    // KM_ERROR_MEMORY_ALLOCATION_FAILED when the copy cannot be allocated.
    void SetResults(const uint32_t* values, size_t count);
    // Lets callers pass arrays of enumerations directly. The inner call has an exact uint32_t
    // pointer, for which overload resolution prefers the non-template function, so this does not
    // call itself.
    template <typename T> void SetResults(const T* values, size_t count) {
        // count is in elements and the cast reads them as 4 bytes each. With an 8-byte T, three
        // values would be read as 12 of their 24 bytes, giving wrong entries.
        static_assert(sizeof(T) == sizeof(uint32_t), "enumerations are 32-bit");
        SetResults(reinterpret_cast<const uint32_t*>(values), count);
    }

    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    uint32_t* results = nullptr;
    size_t results_length = 0;
};

class AddEntropyResponse : public KeymasterResponse {
  public:
    explicit AddEntropyResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    // The body is empty, so the whole reply is the 4-byte error code even on success.
    size_t NonErrorSerializedSize() const override { return 0; }
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    bool NonErrorDeserialize(const uint8_t**, const uint8_t*) override { return true; }
};

class GenerateKeyResponse : public KeymasterResponse {
  public:
    explicit GenerateKeyResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    MessageBlob key_blob;
    AuthorizationSet enforced;
    AuthorizationSet unenforced;
};

// Carries the same two lists as the generate and import replies but no key blob, since the caller
// supplied it in the request.
class GetKeyCharacteristicsResponse : public KeymasterResponse {
  public:
    explicit GetKeyCharacteristicsResponse(int32_t ver = MESSAGE_VERSION)
        : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    AuthorizationSet enforced;
    AuthorizationSet unenforced;
};

class ImportKeyResponse : public KeymasterResponse {
  public:
    explicit ImportKeyResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    MessageBlob key_blob;
    AuthorizationSet enforced;
    AuthorizationSet unenforced;
};

class ExportKeyResponse : public KeymasterResponse {
  public:
    explicit ExportKeyResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    // Key::ExportKeyMaterial returns a new[] array that its caller owns, which is the form Adopt
    // takes, so exported bytes can be handed over without a copy.
    MessageBlob key_data;
};

class DeleteKeyResponse : public KeymasterResponse {
  public:
    explicit DeleteKeyResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override { return 0; }
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    bool NonErrorDeserialize(const uint8_t**, const uint8_t*) override { return true; }
};

class DeleteAllKeysResponse : public KeymasterResponse {
  public:
    explicit DeleteAllKeysResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override { return 0; }
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    bool NonErrorDeserialize(const uint8_t**, const uint8_t*) override { return true; }
};

class BeginOperationResponse : public KeymasterResponse {
  public:
    explicit BeginOperationResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    // Meaningful only when error is KM_ERROR_OK; otherwise it is not sent and the zero default is
    // no evidence of an open operation.
    keymaster_operation_handle_t op_handle = 0;
    AuthorizationSet output_params;  // versions >= 1
};

class UpdateOperationResponse : public KeymasterResponse {
  public:
    // Knows versions 0, 1 and 2 only; any other is asserted.
    explicit UpdateOperationResponse(int32_t ver = MESSAGE_VERSION);
    // The body has three layouts: version 0 has output alone, version 1 adds input_consumed, and
    // version 2 adds output_params as well. All three methods must branch on the version in the
    // same way.
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    Buffer output;
    uint32_t input_consumed = 0;     // versions >= 1
    AuthorizationSet output_params;  // version 2
};

// Here output_params starts at version 2, while in BeginOperationResponse it starts at version 1,
// so the version test cannot be carried over from one to the other.
class FinishOperationResponse : public KeymasterResponse {
  public:
    explicit FinishOperationResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override;
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t* end) const override;
    bool NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) override;

    Buffer output;
    AuthorizationSet output_params;  // version 2
};

// Success or failure is the entire answer, so error is the only thing to examine.
class AbortOperationResponse : public KeymasterResponse {
  public:
    explicit AbortOperationResponse(int32_t ver = MESSAGE_VERSION) : KeymasterResponse(ver) {}
    size_t NonErrorSerializedSize() const override { return 0; }
    uint8_t* NonErrorSerialize(uint8_t* buf, const uint8_t*) const override { return buf; }
    bool NonErrorDeserialize(const uint8_t**, const uint8_t*) override { return true; }
};

}  // namespace keymaster

#endif  // KEYMASTER_ANDROID_KEYMASTER_MESSAGES_H_
