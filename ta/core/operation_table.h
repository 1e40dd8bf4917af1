// OperationTable: the running operations of one keymaster instance, found
// again by the random 64-bit handle that begin returned.
//
// Invariants:
//  - The entries array is absent until the first Add and then holds exactly
//    `capacity` entries for the table's lifetime; it is never resized.
//  - An entry is free ({0, none}) or active ({non-zero handle, operation}).
//  - The table owns every operation it holds; destroying the table destroys
//    them without calling Abort.
// Lookups scan the entries linearly in index order; the first match wins.
#ifndef KEYMASTER_OPERATION_TABLE_H_
#define KEYMASTER_OPERATION_TABLE_H_

#include <stddef.h>

#include <memory>

#include <keymaster/keymaster_defs.h>
#include <keymaster/operation.h>

namespace keymaster {

class OperationTable {
  public:
    explicit OperationTable(size_t capacity) : capacity_(capacity) {}
    ~OperationTable();
    OperationTable(const OperationTable&) = delete;
    OperationTable& operator=(const OperationTable&) = delete;

    // Stores the operation under a fresh random non-zero handle in the first
    // free entry. The table takes the operation in every case: on any error
    // (KM_ERROR_MEMORY_ALLOCATION_FAILED no entries array, the random
    // generator's translated error, KM_ERROR_UNKNOWN_ERROR a zero handle,
    // KM_ERROR_TOO_MANY_OPERATIONS table full) it is destroyed and *handle is
    // not a valid handle.
    keymaster_error_t Add(std::unique_ptr<Operation> operation,
                          keymaster_operation_handle_t* handle);
    // The operation under this handle, or nullptr (handle 0 never matches).
    Operation* Find(keymaster_operation_handle_t handle) const;
    // Destroys the operation under this handle and frees its entry; false
    // when no entry holds the handle.
    bool Delete(keymaster_operation_handle_t handle);

    size_t capacity() const { return capacity_; }

  private:
    struct Entry {
        keymaster_operation_handle_t handle = 0;
        std::unique_ptr<Operation> operation;
    };

    // The next fresh handle. Handles are drawn from the random generator a
    // batch at a time: each draw has a fixed cost about as large as the
    // rest of a begin. Unused handles are wiped with the table.
    keymaster_error_t NextHandle(keymaster_operation_handle_t* handle);

    static constexpr size_t kHandleBatch = 16;
    const size_t capacity_;
    std::unique_ptr<Entry[]> entries_;
    keymaster_operation_handle_t handles_[kHandleBatch] = {};
    size_t handles_left_ = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_OPERATION_TABLE_H_
