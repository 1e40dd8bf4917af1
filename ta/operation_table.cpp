/*
 * Keeps the operations in progress in a fixed-size array that the first Add allocates, each under
 * a random nonzero 64-bit handle. Find and Delete scan that array for the handle; the table owns
 * an operation once Add succeeds, and Find only lends a pointer to it.
 */
#include "operation_table.h"

#include <new>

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
    if (RAND_bytes(reinterpret_cast<uint8_t*>(handle), sizeof(*handle)) != 1)
        return TranslateLastOpenSslError();
    if (*handle == 0) return KM_ERROR_UNKNOWN_ERROR;

    for (size_t i = 0; i < capacity_; ++i) {
        if (!entries_[i].operation) {
            entries_[i].handle = *handle;
            entries_[i].operation = std::move(operation);
            return KM_ERROR_OK;
        }
    }
    // By now *handle already holds a new value, though it names no entry, and operation, passed by
    // value, is destroyed on return.
    return KM_ERROR_TOO_MANY_OPERATIONS;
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
        // Freed slots carry handle 0, so without the second test Delete(0) could match one and
        // report success.
        if (entries_[i].handle == handle && entries_[i].operation) {
            entries_[i].operation.reset();
            entries_[i].handle = 0;
            return true;
        }
    }
    return false;
}

}  // namespace keymaster
