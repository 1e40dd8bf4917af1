// KeymasterCore: carries out the keymaster commands 0x2001-0x2011.
//
// Contract: each command method takes the deserialized request (read-only)
// and an empty response, and fills the response, setting response->error. It
// never fails in any other way and never logs; given a null response it does
// nothing. Only the 4-byte error leaves the TA when the error is not OK, so
// partially filled response fields are harmless.
//
// Ownership: the core owns the context and the operation table. Destruction
// destroys the table (and every running operation, without Abort) before
// the context. Every key blob taken from a request is copied into a
// KeyMaterialBlob, and every KeyMaterialBlob holding key material is wiped
// before it is released, on every path.
#ifndef KEYMASTER_ANDROID_KEYMASTER_H_
#define KEYMASTER_ANDROID_KEYMASTER_H_

#include <stddef.h>

#include <memory>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/key_factory.h>
#include <keymaster/keymaster_context.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/operation.h>

namespace keymaster {

class OperationTable;

class KeymasterCore {
  public:
    // Takes ownership of context (must not be null). The operation table holds
    // at most operation_table_size running operations.
    KeymasterCore(KeymasterContext* context, size_t operation_table_size);
    virtual ~KeymasterCore();
    KeymasterCore(const KeymasterCore&) = delete;
    KeymasterCore& operator=(const KeymasterCore&) = delete;

    void GetSupportedAlgorithms(const SupportedAlgorithmsRequest& request,
                                SupportedListResponse* response);
    void GetSupportedBlockModes(const SupportedModesRequest& request,
                                SupportedListResponse* response);
    void GetSupportedPaddingModes(const SupportedModesRequest& request,
                                  SupportedListResponse* response);
    void GetSupportedDigests(const SupportedModesRequest& request,
                             SupportedListResponse* response);
    void GetSupportedImportFormats(const SupportedFormatsRequest& request,
                                   SupportedListResponse* response);
    void GetSupportedExportFormats(const SupportedFormatsRequest& request,
                                   SupportedListResponse* response);

    void AddRngEntropy(const AddEntropyRequest& request, AddEntropyResponse* response);
    void GenerateKey(const GenerateKeyRequest& request, GenerateKeyResponse* response);
    void GetKeyCharacteristics(const GetKeyCharacteristicsRequest& request,
                               GetKeyCharacteristicsResponse* response);
    void ImportKey(const ImportKeyRequest& request, ImportKeyResponse* response);
    void ExportKey(const ExportKeyRequest& request, ExportKeyResponse* response);
    void DeleteKey(const DeleteKeyRequest& request, DeleteKeyResponse* response);
    void DeleteAllKeys(const DeleteAllKeysRequest& request, DeleteAllKeysResponse* response);

    // Begin stores the operation in the table under a random handle; update
    // keeps it on success; finish and abort always remove it, and so does an
    // update or finish whose authorization fails or an update that fails.
    void BeginOperation(const BeginOperationRequest& request,
                        BeginOperationResponse* response);
    void UpdateOperation(const UpdateOperationRequest& request,
                         UpdateOperationResponse* response);
    void FinishOperation(const FinishOperationRequest& request,
                         FinishOperationResponse* response);
    void AbortOperation(const AbortOperationRequest& request,
                        AbortOperationResponse* response);

  protected:
    const KeymasterContext& context() const { return *context_; }

  private:
    // Opens key_blob with the caller's application binding from
    // additional_params and loads it through its algorithm's factory.
    keymaster_error_t LoadKeyFromBlob(const MessageBlob& key_blob,
                                      const AuthorizationSet& additional_params,
                                      AuthorizationSet* hw_enforced,
                                      AuthorizationSet* sw_enforced, KeyFactory** factory,
                                      std::unique_ptr<Key>* key);
    // The factory named by KM_TAG_ALGORITHM of `first`, else of `second`;
    // nullptr with KM_ERROR_UNSUPPORTED_ALGORITHM when neither names a
    // supported algorithm.
    KeyFactory* FactoryFromAuthorizations(const AuthorizationSet& first,
                                          const AuthorizationSet& second,
                                          keymaster_error_t* error) const;
    // The operation under handle, or nullptr.
    Operation* FindOperation(keymaster_operation_handle_t handle) const;
    // Drops the context's parsed keys after an operation step failed inside the
    // library (KM_ERROR_UNKNOWN_ERROR or KM_ERROR_MEMORY_ALLOCATION_FAILED):
    // the library updates some key state in place (RSA blinding values), and a
    // failure half-way would otherwise spoil every later operation on the
    // shared key object.
    void ForgetParsedKeysAfter(keymaster_error_t error);
    // Authorizes an update or finish of a running operation.
    keymaster_error_t AuthorizeStep(const Operation& operation, const AuthorizationSet& params,
                                    keymaster_operation_handle_t handle);

    std::unique_ptr<KeymasterContext> context_;
    const size_t operation_table_size_;
    std::unique_ptr<OperationTable> operation_table_;
};

}  // namespace keymaster

#endif  // KEYMASTER_ANDROID_KEYMASTER_H_
