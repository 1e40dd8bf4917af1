/*
 * Serves key and operation requests by passing them to the context, its key and operation
 * factories and the operation table, and reports the outcome in the response's error field.
 * Exporting a key and beginning an operation share one path: the blob is copied, the context
 * parses it, and the factory for its algorithm builds the key. A begin then creates, authorizes
 * and starts an operation and stores it in the table under a handle. Update, finish and abort find
 * it by that handle, so they need a successful begin first. A finish, an abort or a failed update
 * removes it. A null response turns a request into a no-op.
 */
#include <keymaster/android_keymaster.h>

#include <new>

#include <keymaster/key_material_blob.h>
#include <keymaster/parsed_key_cache.h>

#include "keymaster_enforcement.h"
#include "operation_table.h"

namespace keymaster {

namespace {

// A KeyMaterialBlob copy of a request's blob into *copy; empty when the blob is
// empty or longer than KeyMaterialBlob::kMaxCopySize (the blob's reader then
// refuses it). A copy that cannot be allocated is
// KM_ERROR_MEMORY_ALLOCATION_FAILED, never passed on as an empty blob: that
// would call a good key blob invalid.
keymaster_error_t CopyBlob(const MessageBlob& blob, KeyMaterialBlob* copy) {
    *copy = KeyMaterialBlob(blob.data, blob.size);
    // Separates the two reasons for an empty copy. A blob of size 0 is not copyable, so the result
    // is KM_ERROR_OK with an empty copy. A 32-byte blob within the limit whose copy has null data
    // can only have failed to allocate. A size of exactly kMaxCopySize still counts as copyable.
    const bool copyable = blob.data != nullptr && blob.size > 0 &&
                          blob.size <= KeyMaterialBlob::kMaxCopySize;
    return copyable && copy->data() == nullptr ? KM_ERROR_MEMORY_ALLOCATION_FAILED : KM_ERROR_OK;
}

// Takes the bytes of a sealed key blob into a response blob. The bytes are
// not secret (the material inside is encrypted), but the KeyMaterialBlob
// wipes whatever it still holds when it goes.
void MoveBlobToResponse(KeyMaterialBlob* blob, MessageBlob* out) {
    size_t size = 0;
    // Release fills in size, so it has to be a statement of its own. Nested in the Adopt call,
    // size could be read before it was written.
    uint8_t* data = blob->Release(&size);
    out->Adopt(data, size);
}

// Returns false and leaves *algorithm untouched when the set has no algorithm tag. Callers pass
// uninitialised variables, so they must test the result before reading the value.
bool GetAlgorithm(const AuthorizationSet& set, keymaster_algorithm_t* algorithm) {
    uint32_t value = 0;
    if (!set.GetTagValueEnum(KM_TAG_ALGORITHM, &value)) return false;
    *algorithm = static_cast<keymaster_algorithm_t>(value);
    return true;
}

// The factory for the algorithm a key description names; nullptr when it
// names none or one without a factory.
KeyFactory* FactoryFor(const KeymasterContext& context, const AuthorizationSet& description) {
    keymaster_algorithm_t algorithm;
    return GetAlgorithm(description, &algorithm) ? context.GetKeyFactory(algorithm) : nullptr;
}

}  // namespace

// Takes ownership of the context, which the destructor releases. A table that cannot be allocated
// leaves a null pointer instead of failing the construction; the size is kept so that
// BeginOperation can try again.
KeymasterCore::KeymasterCore(KeymasterContext* context, size_t operation_table_size)
    : context_(context),
      operation_table_size_(operation_table_size),
      operation_table_(new (std::nothrow) OperationTable(operation_table_size)) {}

KeymasterCore::~KeymasterCore() {
    // Running operations go before the context whose factories made them.
    operation_table_.reset();
    // Both resets are written out so that this order does not depend on the order in which the
    // members are declared.
    context_.reset();
}

void KeymasterCore::GetSupportedAlgorithms(const SupportedAlgorithmsRequest& /* request */,
                                           SupportedListResponse* response) {
    if (response == nullptr) return;
    response->error = KM_ERROR_OK;
    size_t count = 0;
    const keymaster_algorithm_t* algorithms = context_->GetSupportedAlgorithms(&count);
    // An empty list is still a success: the error is already KM_ERROR_OK, and SetResults is not
    // called.
    if (count == 0) return;
    response->SetResults(algorithms, count);
}

namespace {

// The three mode queries differ only in which list of the operation factory
// they relay.
template <typename T>
void RelayModes(const KeymasterContext& context, const SupportedModesRequest& request,
                SupportedListResponse* response,
                const T* (OperationFactory::*list)(size_t*) const) {
    if (response == nullptr) return;
    // Testing the algorithm first lets the reply tell an unknown algorithm from an unsupported
    // purpose. A null operation factory alone could not say which of the two was at fault.
    if (context.GetKeyFactory(request.algorithm) == nullptr) {
        response->error = KM_ERROR_UNSUPPORTED_ALGORITHM;
        return;
    }
    const OperationFactory* factory =
        context.GetOperationFactory(request.algorithm, request.purpose);
    if (factory == nullptr) {
        response->error = KM_ERROR_UNSUPPORTED_PURPOSE;
        return;
    }
    size_t count = 0;
    // A call through a pointer to a virtual member still dispatches on the object, so an
    // RsaSignatureOperationFactory answers a padding query with its own override.
    const T* values = (factory->*list)(&count);
    response->SetResults(values, count);
}

// Formats belong to the key factory and do not vary by purpose, so one lookup and one error are
// enough here.
template <typename T>
void RelayFormats(const KeymasterContext& context, const SupportedFormatsRequest& request,
                  SupportedListResponse* response,
                  const T* (KeyFactory::*list)(size_t*) const) {
    if (response == nullptr) return;
    const KeyFactory* factory = context.GetKeyFactory(request.algorithm);
    if (factory == nullptr) {
        response->error = KM_ERROR_UNSUPPORTED_ALGORITHM;
        return;
    }
    size_t count = 0;
    const T* values = (factory->*list)(&count);
    response->SetResults(values, count);
}

}  // namespace

void KeymasterCore::GetSupportedBlockModes(const SupportedModesRequest& request,
                                           SupportedListResponse* response) {
    RelayModes(*context_, request, response, &OperationFactory::SupportedBlockModes);
}

void KeymasterCore::GetSupportedPaddingModes(const SupportedModesRequest& request,
                                             SupportedListResponse* response) {
    RelayModes(*context_, request, response, &OperationFactory::SupportedPaddingModes);
}

void KeymasterCore::GetSupportedDigests(const SupportedModesRequest& request,
                                        SupportedListResponse* response) {
    RelayModes(*context_, request, response, &OperationFactory::SupportedDigests);
}

void KeymasterCore::GetSupportedImportFormats(const SupportedFormatsRequest& request,
                                              SupportedListResponse* response) {
    RelayFormats(*context_, request, response, &KeyFactory::SupportedImportFormats);
}

void KeymasterCore::GetSupportedExportFormats(const SupportedFormatsRequest& request,
                                              SupportedListResponse* response) {
    RelayFormats(*context_, request, response, &KeyFactory::SupportedExportFormats);
}

void KeymasterCore::AddRngEntropy(const AddEntropyRequest& request,
                                  AddEntropyResponse* response) {
    if (response == nullptr) return;
    response->error = context_->AddRngEntropy(request.random_data.peek_read(),
                                              request.random_data.available_read());
}

void KeymasterCore::GenerateKey(const GenerateKeyRequest& request,
                                GenerateKeyResponse* response) {
    if (response == nullptr) return;
    KeyFactory* factory = FactoryFor(*context_, request.key_description);
    if (factory == nullptr) {
        response->error = KM_ERROR_UNSUPPORTED_ALGORITHM;
        return;
    }

    // Emptied only after the factory lookup, so a request with an unsupported algorithm leaves
    // both sets as they were.
    response->enforced.Clear();
    response->unenforced.Clear();
    KeyMaterialBlob key_blob;
    response->error = factory->GenerateKey(request.key_description, &key_blob,
                                           &response->enforced, &response->unenforced);
    // After a failure the blob stays in this function and is wiped on return, so the response
    // never receives a partly made key.
    if (response->error == KM_ERROR_OK) MoveBlobToResponse(&key_blob, &response->key_blob);
}

void KeymasterCore::GetKeyCharacteristics(const GetKeyCharacteristicsRequest& request,
                                          GetKeyCharacteristicsResponse* response) {
    if (response == nullptr) return;
    KeyMaterialBlob blob;
    response->error = CopyBlob(request.key_blob, &blob);
    if (response->error != KM_ERROR_OK) return;
    // Parsing yields the key material along with the two sets. The material stays in this local
    // and never reaches the response.
    KeyMaterialBlob key_material;
    response->error = context_->ParseKeyBlob(blob, request.additional_params, &key_material,
                                             &response->enforced, &response->unenforced);
}

void KeymasterCore::ImportKey(const ImportKeyRequest& request, ImportKeyResponse* response) {
    if (response == nullptr) return;
    KeyFactory* factory = FactoryFor(*context_, request.key_description);
    if (factory == nullptr) {
        response->error = KM_ERROR_UNSUPPORTED_ALGORITHM;
        return;
    }

    // Holds the caller's key bytes, so it is a type that wipes itself on every return. Empty or
    // oversized data reaches the factory as an empty blob with no error raised here.
    KeyMaterialBlob key_data;
    response->error = CopyBlob(request.key_data, &key_data);
    if (response->error != KM_ERROR_OK) return;
    KeyMaterialBlob key_blob;
    response->error =
        factory->ImportKey(request.key_description, request.key_format, key_data, &key_blob,
                           &response->enforced, &response->unenforced);
    if (response->error == KM_ERROR_OK) MoveBlobToResponse(&key_blob, &response->key_blob);
}

void KeymasterCore::ExportKey(const ExportKeyRequest& request, ExportKeyResponse* response) {
    if (response == nullptr) return;
    AuthorizationSet hw_enforced;
    AuthorizationSet sw_enforced;
    KeyFactory* factory = nullptr;
    std::unique_ptr<Key> key;
    // The two sets and the factory are required outputs of the shared loader; only the key is used
    // below.
    response->error = LoadKeyFromBlob(request.key_blob, request.additional_params, &hw_enforced,
                                      &sw_enforced, &factory, &key);
    if (response->error != KM_ERROR_OK) return;

    uint8_t* material = nullptr;
    size_t size = 0;
    response->error = key->ExportKeyMaterial(request.key_format, &material, &size);
    // The buffer passes to the response only on success. After an error the pointer is ignored, so
    // a failing ExportKeyMaterial must free whatever it allocated.
    if (response->error == KM_ERROR_OK) response->key_data.Adopt(material, size);
}

void KeymasterCore::DeleteKey(const DeleteKeyRequest& request, DeleteKeyResponse* response) {
    if (response == nullptr) return;
    KeyMaterialBlob blob;
    response->error = CopyBlob(request.key_blob, &blob);
    if (response->error != KM_ERROR_OK) return;
    // The blob goes to the context without a key being loaded here. Operations already begun with
    // this key stay in the table.
    response->error = context_->DeleteKey(blob);
}

void KeymasterCore::DeleteAllKeys(const DeleteAllKeysRequest& /* request */,
                                  DeleteAllKeysResponse* response) {
    if (response == nullptr) return;
    response->error = context_->DeleteAllKeys();
}

// Callers must judge success by the returned error and not by *factory: a copy or parse failure
// leaves *factory untouched, while a LoadKey failure leaves it set.
keymaster_error_t KeymasterCore::LoadKeyFromBlob(const MessageBlob& key_blob,
                                                 const AuthorizationSet& additional_params,
                                                 AuthorizationSet* hw_enforced,
                                                 AuthorizationSet* sw_enforced,
                                                 KeyFactory** factory,
                                                 std::unique_ptr<Key>* key) {
    KeyMaterialBlob blob;
    keymaster_error_t error = CopyBlob(key_blob, &blob);
    if (error != KM_ERROR_OK) return error;
    KeyMaterialBlob key_material;  // wiped on every return
    // Must come before the factory is chosen, because the algorithm is read from the two sets
    // filled here and not from the request.
    error = context_->ParseKeyBlob(blob, additional_params, &key_material,
                                                     hw_enforced, sw_enforced);
    if (error != KM_ERROR_OK) return error;

    *factory = FactoryFromAuthorizations(*hw_enforced, *sw_enforced, &error);
    if (*factory == nullptr) return error;
    return (*factory)->LoadKey(key_material, additional_params, *hw_enforced, *sw_enforced, key);
}

// Sets *error on every path: KM_ERROR_OK with a factory, KM_ERROR_UNSUPPORTED_ALGORITHM with
// nullptr. The factory remains the context's, so callers must not delete it.
KeyFactory* KeymasterCore::FactoryFromAuthorizations(const AuthorizationSet& first,
                                                     const AuthorizationSet& second,
                                                     keymaster_error_t* error) const {
    *error = KM_ERROR_UNSUPPORTED_ALGORITHM;
    keymaster_algorithm_t algorithm;
    // The second set is consulted only if the first has no algorithm. With RSA in the first, the
    // second is never read, so the first wins when both name one.
    if (!GetAlgorithm(first, &algorithm) && !GetAlgorithm(second, &algorithm)) return nullptr;
    KeyFactory* factory = context_->GetKeyFactory(algorithm);
    if (factory != nullptr) *error = KM_ERROR_OK;
    return factory;
}

// ---- operations -------------------------------------------------------------

void KeymasterCore::BeginOperation(const BeginOperationRequest& request,
                                   BeginOperationResponse* response) {
    if (response == nullptr) return;
    // Stays 0 until the table has accepted the operation, so every failure below returns a zero
    // handle.
    response->op_handle = 0;

    AuthorizationSet hw_enforced;
    AuthorizationSet sw_enforced;
    KeyFactory* key_factory = nullptr;
    std::unique_ptr<Key> key;
    response->error = LoadKeyFromBlob(request.key_blob, request.additional_params, &hw_enforced,
                                      &sw_enforced, &key_factory, &key);
    if (response->error != KM_ERROR_OK) return;

    // Set ahead of the test so that the bare return reports it. The purpose and key id checks
    // below work the same way.
    response->error = KM_ERROR_UNKNOWN_ERROR;
    keymaster_algorithm_t algorithm;
    // Only the presence of the tag matters here; the value is not needed, since the loader has
    // already chosen the key factory.
    if (!GetAlgorithm(key->authorizations(), &algorithm)) return;

    response->error = KM_ERROR_UNSUPPORTED_PURPOSE;
    // Asking the key's own factory ties the purpose to the algorithm found in the blob, whatever
    // the request claims.
    const OperationFactory* operation_factory = key_factory->GetOperationFactory(request.purpose);
    if (operation_factory == nullptr) return;

    std::unique_ptr<Operation> operation;
    // The key is destroyed when this function returns, while the operation lives on in the table.
    // An operation must therefore hold what it needs itself, as the RSA ones do with their own
    // EVP_PKEY_Ptr.
    response->error =
        operation_factory->CreateOperation(*key, request.additional_params, &operation);
    if (response->error != KM_ERROR_OK) {
        ForgetParsedKeysAfter(response->error);
        return;
    }

    KeymasterEnforcement* enforcement = context_->GetEnforcement();
    // A context without enforcement skips authorization altogether, and the operation then gets no
    // key id. AuthorizeStep makes the same test, so it never uses an id that was not set.
    if (enforcement != nullptr) {
        response->error = KM_ERROR_UNKNOWN_ERROR;
        km_id_t key_id;
        // Only points at the request's bytes, so it is valid no longer than the request. The id
        // comes from the blob as sent, not from the parsed material.
        const keymaster_key_blob_t blob = {request.key_blob.data, request.key_blob.size};
        if (!KeymasterEnforcement::CreateKeyId(blob, &key_id)) return;
        operation->SetKeyId(key_id);
        // Runs before Begin, so a refused request never starts the cryptographic work; the
        // unique_ptr destroys the operation on return.
        response->error = enforcement->AuthorizeOperation(
            request.purpose, key_id, key->authorizations(), request.additional_params,
            0 /* no handle before begin */, true /* is begin */);
        if (response->error != KM_ERROR_OK) return;
    }

    response->output_params.Clear();
    response->error = operation->Begin(request.additional_params, &response->output_params);
    if (response->error != KM_ERROR_OK) {
        ForgetParsedKeysAfter(response->error);
        return;
    }

    // Later steps no longer have the key, so AuthorizeStep reads this list from the operation. It
    // must be in place before the operation enters the table.
    if (!operation->SetAuthorizations(key->authorizations())) {
        response->error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
        return;
    }
    // A table that could not be allocated with the core is tried again here,
    // so one failed allocation does not refuse every later begin.
    if (!operation_table_)
        operation_table_.reset(new (std::nothrow) OperationTable(operation_table_size_));
    if (!operation_table_) {
        response->error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
        return;
    }
    keymaster_operation_handle_t handle = 0;
    // The operation is given away here and must not be touched afterwards. The handle is published
    // only if Add succeeds.
    response->error = operation_table_->Add(std::move(operation), &handle);
    if (response->error == KM_ERROR_OK) response->op_handle = handle;
}

// Checks an update or finish against the purpose, key id and authorizations stored at begin, so a
// caller cannot change them midway. Unlike begin, it passes the real handle.
keymaster_error_t KeymasterCore::AuthorizeStep(const Operation& operation,
                                               const AuthorizationSet& params,
                                               keymaster_operation_handle_t handle) {
    KeymasterEnforcement* enforcement = context_->GetEnforcement();
    if (enforcement == nullptr) return KM_ERROR_OK;
    return enforcement->AuthorizeOperation(operation.purpose(), operation.key_id(),
                                           operation.authorizations(), params, handle,
                                           false /* not begin */);
}

// Without a table every handle is unknown. A non-null result proves the table exists, which is why
// callers use operation_table_ unchecked afterwards. The table owns the operation, so the pointer
// is dead once Delete has run.
Operation* KeymasterCore::FindOperation(keymaster_operation_handle_t handle) const {
    return operation_table_ ? operation_table_->Find(handle) : nullptr;
}

void KeymasterCore::UpdateOperation(const UpdateOperationRequest& request,
                                    UpdateOperationResponse* response) {
    if (response == nullptr) return;
    response->error = KM_ERROR_INVALID_OPERATION_HANDLE;
    Operation* operation = FindOperation(request.op_handle);
    if (operation == nullptr) return;

    response->error = AuthorizeStep(*operation, request.additional_params, request.op_handle);
    if (response->error == KM_ERROR_OK) {
        // An operation may take less than it was offered. Under the limit described in the RSA
        // header, a 2048-bit key without a digest has k = 256, so 300 bytes offered give at most
        // 256 consumed, and the caller has to send the remaining 44 again.
        size_t consumed = 0;
        response->error =
            operation->Update(request.additional_params, request.input,
                              &response->output_params, &response->output, &consumed);
        // Reported even when Update fails, but left alone when authorization was refused, because
        // Update never ran.
        response->input_consumed = static_cast<uint32_t>(consumed);
    }
    // A failed step ends the operation: the caller cannot retry it.
    if (response->error != KM_ERROR_OK) {
        // Destroys the operation, so only the response and the request may be used from here on.
        operation_table_->Delete(request.op_handle);
        ForgetParsedKeysAfter(response->error);
    }
}

void KeymasterCore::FinishOperation(const FinishOperationRequest& request,
                                    FinishOperationResponse* response) {
    if (response == nullptr) return;
    response->error = KM_ERROR_INVALID_OPERATION_HANDLE;
    Operation* operation = FindOperation(request.op_handle);
    if (operation == nullptr) return;

    response->error = AuthorizeStep(*operation, request.additional_params, request.op_handle);
    if (response->error == KM_ERROR_OK) {
        response->error = operation->Finish(request.additional_params, request.signature,
                                            &response->output_params, &response->output);
    }
    // Runs whatever the outcome, even when authorization was refused and Finish never ran. A
    // handle is good for one finish attempt, and a failed verification cannot be repeated on it.
    operation_table_->Delete(request.op_handle);
    ForgetParsedKeysAfter(response->error);
}

// Callers may pass any result, including KM_ERROR_OK, because only the two errors tested here have
// an effect. They empty the whole cache, not just the entry of the key in use. An ordinary refusal
// such as KM_ERROR_INCOMPATIBLE_DIGEST leaves it alone.
void KeymasterCore::ForgetParsedKeysAfter(keymaster_error_t error) {
    if (error != KM_ERROR_UNKNOWN_ERROR && error != KM_ERROR_MEMORY_ALLOCATION_FAILED) return;
    ParsedKeyCache* cache = context_->GetParsedKeyCache();
    if (cache != nullptr) cache->Clear();
}

void KeymasterCore::AbortOperation(const AbortOperationRequest& request,
                                   AbortOperationResponse* response) {
    if (response == nullptr) return;
    Operation* operation = FindOperation(request.op_handle);
    if (operation == nullptr) {
        response->error = KM_ERROR_INVALID_OPERATION_HANDLE;
        return;
    }
    // Abort needs no authorization, so a caller can give up an operation whose next step would be
    // refused. The operation is deleted even if Abort reports an error, and that error still
    // reaches the caller.
    response->error = operation->Abort();
    operation_table_->Delete(request.op_handle);
}

}  // namespace keymaster
