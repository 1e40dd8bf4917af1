/*
 * Adds, finds and removes running operations in an array that is allocated on the first Add. A
 * null operation pointer marks an entry as free, so Add fills the first such entry and Delete
 * resets both fields to make it reusable. Handles come from a batch of 16 random values that
 * NextHandle refills when it runs out.
 */
#include "operation_table.h"

#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <keymaster/openssl_err.h>

namespace keymaster {

keymaster_error_t OperationTable::Add(std::unique_ptr<Operation> operation,
                                      keymaster_operation_handle_t* handle) {
    if (!entries_) {
        entries_.reset(new (std::nothrow) Entry[capacity_]);
        if (!entries_) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }

    // Handles are not compared with those in use: 64 random bits make a
    // collision among at most `capacity_` live handles negligible.
    const keymaster_error_t error = NextHandle(handle);
    if (error != KM_ERROR_OK) return error;
    if (*handle == 0) return KM_ERROR_UNKNOWN_ERROR;

    // The handle is drawn before this search, so an Add that finds the table full still uses one
    // up.
    for (size_t i = 0; i < capacity_; ++i) {
        if (!entries_[i].operation) {
            entries_[i].handle = *handle;
            entries_[i].operation = std::move(operation);
            return KM_ERROR_OK;
        }
    }
    return KM_ERROR_TOO_MANY_OPERATIONS;
}

OperationTable::~OperationTable() { OPENSSL_cleanse(handles_, sizeof(handles_)); }

keymaster_error_t OperationTable::NextHandle(keymaster_operation_handle_t* handle) {
    if (handles_left_ == 0) {
        // On failure handles_left_ stays 0, so the next call draws again instead of handing out
        // stale values.
        if (RAND_bytes(reinterpret_cast<uint8_t*>(handles_), sizeof(handles_)) != 1)
            return TranslateLastOpenSslError();
        handles_left_ = kHandleBatch;
    }
    // The batch is used from the end: after a refill the first handle comes from index 15, the
    // last from index 0.
    --handles_left_;
    *handle = handles_[handles_left_];
    handles_[handles_left_] = 0;  // a handle is handed out once
    return KM_ERROR_OK;
}

Operation* OperationTable::Find(keymaster_operation_handle_t handle) const {
    if (handle == 0 || !entries_) return nullptr;
    for (size_t i = 0; i < capacity_; ++i) {
        if (entries_[i].handle == handle) return entries_[i].operation.get();
    }
    return nullptr;
}

bool OperationTable::Delete(keymaster_operation_handle_t handle) {
    if (!entries_) return false;
    for (size_t i = 0; i < capacity_; ++i) {
        // Free entries also hold handle 0, so the operation test keeps Delete(0) from reporting
        // success.
        if (entries_[i].handle == handle && entries_[i].operation) {
            entries_[i].operation.reset();
            entries_[i].handle = 0;
            return true;
        }
    }
    return false;
}

}  // namespace keymaster
