/*
 * Converts Keymaster requests and responses to and from flat byte buffers. Each message has a
 * fixed field order, and its size, write and read methods must agree on that order and on which
 * fields are present. Writers pass the returned position from field to field; readers advance *buf
 * and stop at the first field that fails. Some fields depend on message_version(), which these
 * bodies do not carry, so both ends must build the object with the same version. A response starts
 * with its error code, and its body follows only on KM_ERROR_OK.
 */
#include <keymaster/android_keymaster_messages.h>

#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include <keymaster/km_assert.h>

namespace keymaster {

namespace {

// A u32 field holding an enumeration value.
template <typename E> bool copy_enum_from_buf(const uint8_t** buf, const uint8_t* end, E* out) {
    // The number is not checked against the enumeration: an unknown value is cast as it stands, so
    // the user of the field must cope with it. When the read fails, *out keeps its old value.
    uint32_t value;
    if (!copy_uint32_from_buf(buf, end, &value)) return false;
    *out = static_cast<E>(value);
    return true;
}

}  // namespace

// A negative version would behave like version 0 in tests such as message_version() >= 1, so it is
// refused at construction.
KeymasterMessage::KeymasterMessage(int32_t ver) : message_version_(ver) { KM_ASSERT(ver >= 0); }

// ---- KeymasterResponse ---------------------------------------------------------

size_t KeymasterResponse::SerializedSize() const {
    // The 4 bytes are the error code. A failed response is those 4 bytes alone, whatever its other
    // fields hold.
    return 4 + (error == KM_ERROR_OK ? NonErrorSerializedSize() : 0);
}

uint8_t* KeymasterResponse::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(error));
    if (error == KM_ERROR_OK) buf = NonErrorSerialize(buf, end);
    return buf;
}

// Returns true for a failure response too, since an error code without a body is a complete
// message. The caller must therefore look at error before using the other fields, which keep their
// earlier values in that case.
bool KeymasterResponse::Deserialize(const uint8_t** buf, const uint8_t* end) {
    uint32_t value;
    if (!copy_uint32_from_buf(buf, end, &value)) return false;
    // Error codes are signed but travel as u32. Going through int32_t restores the sign, so
    // 0xFFFFFFFF becomes -1 again.
    error = static_cast<keymaster_error_t>(static_cast<int32_t>(value));
    if (error != KM_ERROR_OK) return true;
    return NonErrorDeserialize(buf, end);
}

// ---- MessageBlob ---------------------------------------------------------------

void MessageBlob::Release() {
    // Key data may be private key material: wipe before release.
    if (data != nullptr) {
        // OPENSSL_cleanse is used because a plain memset just before delete[] may be optimized
        // away. The size field must match the block here, which is why data and size are changed
        // together.
        OPENSSL_cleanse(data, size);
        delete[] data;
    }
    data = nullptr;
    size = 0;
}

// Replaces the content with a copy of src. The old block is released before the copy is made, so
// src may not point into it, except for the exact whole block, which returns early. Every false
// return leaves the blob empty.
bool MessageBlob::Set(const uint8_t* src, size_t len) {
    if (src != nullptr && src == data && len == size) return true;
    Release();
    // A length of 0 succeeds even with a null src and leaves data null; a null src is an error
    // only when bytes were promised.
    if (len == 0) return true;
    if (src == nullptr) return false;
    data = new (std::nothrow) uint8_t[len];
    if (data == nullptr) return false;
    memcpy(data, src, len);
    // Set only after the allocation succeeded, so a failure cannot leave a length beside a null
    // pointer.
    size = len;
    return true;
}

// Takes over src without copying it. Release later frees it with delete[], so it must come from
// new[], and the caller must not free it. A null src is stored with size 0, whatever len says.
void MessageBlob::Adopt(uint8_t* src, size_t len) {
    Release();
    data = src;
    size = src == nullptr ? 0 : len;
}

uint8_t* MessageBlob::Serialize(uint8_t* buf, const uint8_t* end) const {
    return append_size_and_data_to_buf(buf, end, data, size);
}

bool MessageBlob::Deserialize(const uint8_t** buf, const uint8_t* end) {
    // Must come before the read, which is given the data pointer to fill in; the old block would
    // otherwise be lost without being wiped or freed.
    Release();
    return copy_size_and_data_from_buf(buf, end, &size, &data);
}

// ---- requests ------------------------------------------------------------------

size_t SupportedModesRequest::SerializedSize() const { return 8; }

// Two u32 fields, algorithm then purpose, make up the 8 bytes that SerializedSize reports.
uint8_t* SupportedModesRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint32_to_buf(buf, end, algorithm);
    return append_uint32_to_buf(buf, end, purpose);
}

bool SupportedModesRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    // The && keeps the reads in the order of Serialize. If the second read fails, algorithm has
    // already changed, so a message whose Deserialize returned false should not be used.
    return copy_enum_from_buf(buf, end, &algorithm) && copy_enum_from_buf(buf, end, &purpose);
}

size_t SupportedFormatsRequest::SerializedSize() const { return 4; }

uint8_t* SupportedFormatsRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    return append_uint32_to_buf(buf, end, algorithm);
}

bool SupportedFormatsRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return copy_enum_from_buf(buf, end, &algorithm);
}

size_t AddEntropyRequest::SerializedSize() const { return random_data.SerializedSize(); }

uint8_t* AddEntropyRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    return random_data.Serialize(buf, end);
}

bool AddEntropyRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return random_data.Deserialize(buf, end);
}

size_t GenerateKeyRequest::SerializedSize() const { return key_description.SerializedSize(); }

uint8_t* GenerateKeyRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    return key_description.Serialize(buf, end);
}

bool GenerateKeyRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return key_description.Deserialize(buf, end);
}

size_t GetKeyCharacteristicsRequest::SerializedSize() const {
    return key_blob.SerializedSize() + additional_params.SerializedSize();
}

// Nothing in this method labels the fields, so their order is the only thing that tells them
// apart. Swapping these two lines without the same swap in Deserialize would make the reader take
// parameter bytes for the key blob.
uint8_t* GetKeyCharacteristicsRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = key_blob.Serialize(buf, end);
    return additional_params.Serialize(buf, end);
}

bool GetKeyCharacteristicsRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return key_blob.Deserialize(buf, end) && additional_params.Deserialize(buf, end);
}

size_t ImportKeyRequest::SerializedSize() const {
    // The 4 is the key format, sent as a u32 between the description and the key data.
    return key_description.SerializedSize() + 4 + key_data.SerializedSize();
}

uint8_t* ImportKeyRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = key_description.Serialize(buf, end);
    buf = append_uint32_to_buf(buf, end, key_format);
    return key_data.Serialize(buf, end);
}

bool ImportKeyRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return key_description.Deserialize(buf, end) && copy_enum_from_buf(buf, end, &key_format) &&
           key_data.Deserialize(buf, end);
}

size_t ExportKeyRequest::SerializedSize() const {
    return additional_params.SerializedSize() + 4 + key_blob.SerializedSize();
}

// Here the parameters lead and the blob comes last, the reverse of GetKeyCharacteristicsRequest,
// with the u32 format between them.
uint8_t* ExportKeyRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = additional_params.Serialize(buf, end);
    buf = append_uint32_to_buf(buf, end, key_format);
    return key_blob.Serialize(buf, end);
}

bool ExportKeyRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return additional_params.Deserialize(buf, end) &&
           copy_enum_from_buf(buf, end, &key_format) && key_blob.Deserialize(buf, end);
}

size_t DeleteKeyRequest::SerializedSize() const { return key_blob.SerializedSize(); }

uint8_t* DeleteKeyRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    return key_blob.Serialize(buf, end);
}

bool DeleteKeyRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return key_blob.Deserialize(buf, end);
}

size_t BeginOperationRequest::SerializedSize() const {
    // The 4 is the purpose, which is written ahead of the blob.
    return 4 + key_blob.SerializedSize() + additional_params.SerializedSize();
}

uint8_t* BeginOperationRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint32_to_buf(buf, end, purpose);
    buf = key_blob.Serialize(buf, end);
    return additional_params.Serialize(buf, end);
}

bool BeginOperationRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return copy_enum_from_buf(buf, end, &purpose) && key_blob.Deserialize(buf, end) &&
           additional_params.Deserialize(buf, end);
}

// The 8 is the operation handle. Version 0 has no additional_params, so parameters set on such a
// message are neither counted here nor sent by Serialize.
size_t UpdateOperationRequest::SerializedSize() const {
    size_t size = 8 + input.SerializedSize();
    if (message_version() >= 1) size += additional_params.SerializedSize();
    return size;
}

uint8_t* UpdateOperationRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint64_to_buf(buf, end, op_handle);
    buf = input.Serialize(buf, end);
    if (message_version() >= 1) buf = additional_params.Serialize(buf, end);
    return buf;
}

bool UpdateOperationRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    if (!copy_uint64_from_buf(buf, end, &op_handle) || !input.DeserializeBorrowed(buf, end))
        return false;
    // At version 0 this succeeds without touching additional_params, so a reused object keeps what
    // it held before.
    return message_version() < 1 || additional_params.Deserialize(buf, end);
}

// Same layout as the update request, with the signature in the place of the input: handle,
// signature, then the parameters from version 1 on.
size_t FinishOperationRequest::SerializedSize() const {
    size_t size = 8 + signature.SerializedSize();
    if (message_version() >= 1) size += additional_params.SerializedSize();
    return size;
}

uint8_t* FinishOperationRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint64_to_buf(buf, end, op_handle);
    buf = signature.Serialize(buf, end);
    if (message_version() >= 1) buf = additional_params.Serialize(buf, end);
    return buf;
}

bool FinishOperationRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    if (!copy_uint64_from_buf(buf, end, &op_handle) || !signature.Deserialize(buf, end)) {
        return false;
    }
    return message_version() < 1 || additional_params.Deserialize(buf, end);
}

// The handle is the only field, whatever the message version.
uint8_t* AbortOperationRequest::Serialize(uint8_t* buf, const uint8_t* end) const {
    return append_uint64_to_buf(buf, end, op_handle);
}

bool AbortOperationRequest::Deserialize(const uint8_t** buf, const uint8_t* end) {
    return copy_uint64_from_buf(buf, end, &op_handle);
}

// ---- responses -----------------------------------------------------------------

void SupportedListResponse::SetResults(const uint32_t* values, size_t count) {
    // The object's own array would be freed before it could be copied, so handing it back whole
    // counts as done. Any other pointer into results would dangle after the delete[] below.
    if (values != nullptr && values == results && count == results_length) {
        error = KM_ERROR_OK;
        return;
    }
    delete[] results;
    results = nullptr;
    results_length = 0;
    if (count > 0 && values == nullptr) {
        // The failure is recorded in the response itself, so Serialize then sends just this error
        // code and no list.
        error = KM_ERROR_UNEXPECTED_NULL_POINTER;
        return;
    }
    if (count > 0) {
        results = new (std::nothrow) uint32_t[count];
        if (results == nullptr) {
            error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
            return;
        }
        memcpy(results, values, count * sizeof(*results));
    }
    // Set last, so the failure paths above leave a length of 0 beside null results. A count of 0
    // also ends with null results, but with KM_ERROR_OK.
    results_length = count;
    error = KM_ERROR_OK;
}

// A u32 count followed by the values: three results take 4 + 4 * 3 = 16 bytes.
size_t SupportedListResponse::NonErrorSerializedSize() const { return 4 + 4 * results_length; }

uint8_t* SupportedListResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    return append_uint32_array_to_buf(buf, end, results, results_length);
}

bool SupportedListResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    // The old array is freed first because the read below is given the pointer to fill in.
    delete[] results;
    results = nullptr;
    results_length = 0;
    return copy_uint32_array_from_buf(buf, end, &results, &results_length);
}

namespace {

// The body shared by generate and import responses.
size_t KeyResultSize(const MessageBlob& blob, const AuthorizationSet& enforced,
                     const AuthorizationSet& unenforced) {
    return blob.SerializedSize() + enforced.SerializedSize() + unenforced.SerializedSize();
}

uint8_t* SerializeKeyResult(uint8_t* buf, const uint8_t* end, const MessageBlob& blob,
                            const AuthorizationSet& enforced,
                            const AuthorizationSet& unenforced) {
    // Both sets share one encoding, so a reader cannot notice if they are swapped; it would just
    // take unenforced entries for enforced ones. Keep this order the same as in
    // DeserializeKeyResult.
    buf = blob.Serialize(buf, end);
    buf = enforced.Serialize(buf, end);
    return unenforced.Serialize(buf, end);
}

bool DeserializeKeyResult(const uint8_t** buf, const uint8_t* end, MessageBlob* blob,
                          AuthorizationSet* enforced, AuthorizationSet* unenforced) {
    // Stops at the first part that fails, leaving the earlier parts already replaced.
    return blob->Deserialize(buf, end) && enforced->Deserialize(buf, end) &&
           unenforced->Deserialize(buf, end);
}

}  // namespace

size_t GenerateKeyResponse::NonErrorSerializedSize() const {
    return KeyResultSize(key_blob, enforced, unenforced);
}

uint8_t* GenerateKeyResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    return SerializeKeyResult(buf, end, key_blob, enforced, unenforced);
}

bool GenerateKeyResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    return DeserializeKeyResult(buf, end, &key_blob, &enforced, &unenforced);
}

size_t ImportKeyResponse::NonErrorSerializedSize() const {
    return KeyResultSize(key_blob, enforced, unenforced);
}

uint8_t* ImportKeyResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    return SerializeKeyResult(buf, end, key_blob, enforced, unenforced);
}

bool ImportKeyResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    return DeserializeKeyResult(buf, end, &key_blob, &enforced, &unenforced);
}

// The two sets of a key result without the blob, again with the enforced one first.
size_t GetKeyCharacteristicsResponse::NonErrorSerializedSize() const {
    return enforced.SerializedSize() + unenforced.SerializedSize();
}

uint8_t* GetKeyCharacteristicsResponse::NonErrorSerialize(uint8_t* buf,
                                                          const uint8_t* end) const {
    buf = enforced.Serialize(buf, end);
    return unenforced.Serialize(buf, end);
}

bool GetKeyCharacteristicsResponse::NonErrorDeserialize(const uint8_t** buf,
                                                        const uint8_t* end) {
    return enforced.Deserialize(buf, end) && unenforced.Deserialize(buf, end);
}

size_t ExportKeyResponse::NonErrorSerializedSize() const { return key_data.SerializedSize(); }

uint8_t* ExportKeyResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    return key_data.Serialize(buf, end);
}

bool ExportKeyResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    return key_data.Deserialize(buf, end);
}

size_t BeginOperationResponse::NonErrorSerializedSize() const {
    // The 8 is the operation handle; output parameters join it from version 1 on.
    size_t size = 8;
    if (message_version() >= 1) size += output_params.SerializedSize();
    return size;
}

uint8_t* BeginOperationResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_uint64_to_buf(buf, end, op_handle);
    if (message_version() >= 1) buf = output_params.Serialize(buf, end);
    return buf;
}

bool BeginOperationResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    if (!copy_uint64_from_buf(buf, end, &op_handle)) return false;
    // A version 0 body ends after the handle, so output_params is left as it was.
    return message_version() < 1 || output_params.Deserialize(buf, end);
}

// NonErrorSerializedSize knows the layouts 0, 1 and 2 only, so a higher version is refused here. A
// new version needs a case there and matching changes in the write and read methods.
UpdateOperationResponse::UpdateOperationResponse(int32_t ver) : KeymasterResponse(ver) {
    KM_ASSERT(ver <= 2);
}

size_t UpdateOperationResponse::NonErrorSerializedSize() const {
    // Each version adds one field at the end: 0 has the output alone, 1 adds the u32
    // input_consumed, and 2 adds output_params. The write and read methods express the same steps
    // with >= tests.
    switch (message_version()) {
    case 0:
        return output.SerializedSize();
    case 1:
        return output.SerializedSize() + 4;
    case 2:
        return output.SerializedSize() + 4 + output_params.SerializedSize();
    }
    KM_ASSERT(message_version() <= 2);
    return 0;
}

uint8_t* UpdateOperationResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    buf = output.Serialize(buf, end);
    if (message_version() >= 1) buf = append_uint32_to_buf(buf, end, input_consumed);
    if (message_version() >= 2) buf = output_params.Serialize(buf, end);
    return buf;
}

// At version 0 input_consumed is not part of the message and keeps its old value, so it says
// nothing about what the other side consumed.
bool UpdateOperationResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    if (!output.Deserialize(buf, end)) return false;
    if (message_version() >= 1 && !copy_uint32_from_buf(buf, end, &input_consumed)) return false;
    return message_version() < 2 || output_params.Deserialize(buf, end);
}

// Output parameters start at version 2 here, but at version 1 in BeginOperationResponse, so the
// two thresholds cannot be shared.
size_t FinishOperationResponse::NonErrorSerializedSize() const {
    size_t size = output.SerializedSize();
    if (message_version() >= 2) size += output_params.SerializedSize();
    return size;
}

uint8_t* FinishOperationResponse::NonErrorSerialize(uint8_t* buf, const uint8_t* end) const {
    buf = output.Serialize(buf, end);
    if (message_version() >= 2) buf = output_params.Serialize(buf, end);
    return buf;
}

bool FinishOperationResponse::NonErrorDeserialize(const uint8_t** buf, const uint8_t* end) {
    if (!output.Deserialize(buf, end)) return false;
    // Versions 0 and 1 end after the output, and output_params is then left as it was.
    return message_version() < 2 || output_params.Deserialize(buf, end);
}

}  // namespace keymaster
