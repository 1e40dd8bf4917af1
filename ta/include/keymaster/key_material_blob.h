// The TA's owners of secret bytes. Every secret (key material, key blobs,
// device keys, the auth-token key, IVs, tags and MACs of secrets, and their
// intermediates) lives in one of them, and its bytes are overwritten with
// zeros before the memory is released, on every path:
//  - KeyMaterialBlob: an owned byte string of any length on the heap (Clear,
//    Reset and destruction wipe);
//  - FixedKeyMaterial<N>: N bytes held in place, zero when made, wiped on
//    Wipe and on destruction.
// Bulk operation data (Buffer) has its own, faster wipe.
#ifndef KEYMASTER_KEY_MATERIAL_BLOB_H_
#define KEYMASTER_KEY_MATERIAL_BLOB_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>

namespace keymaster {

class KeyMaterialBlob {
  public:
    // Longest byte string a copy accepts.
    static constexpr size_t kMaxCopySize = 0xFFFFFF;

    KeyMaterialBlob() = default;
    // n fresh bytes; empty when the allocation fails.
    explicit KeyMaterialBlob(size_t n) { Reset(n); }
    // A copy of the bytes; stays empty for more than kMaxCopySize bytes or a
    // failed allocation.
    KeyMaterialBlob(const uint8_t* src, size_t n) {
        if (src == nullptr || n == 0 || n > kMaxCopySize) return;
        data_ = new (std::nothrow) uint8_t[n];
        if (data_ == nullptr) return;
        memcpy(data_, src, n);
        size_ = static_cast<uint32_t>(n);
    }
    ~KeyMaterialBlob() { Clear(); }
    KeyMaterialBlob(const KeyMaterialBlob&) = delete;
    KeyMaterialBlob& operator=(const KeyMaterialBlob&) = delete;
    KeyMaterialBlob(KeyMaterialBlob&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    KeyMaterialBlob& operator=(KeyMaterialBlob&& other) noexcept {
        if (this != &other) {
            Clear();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    void Clear() {
        if (data_ != nullptr) {
            OPENSSL_cleanse(data_, size_);
            delete[] data_;
        }
        data_ = nullptr;
        size_ = 0;
    }
    // Clear, then n fresh bytes; false (and empty) when the allocation fails.
    bool Reset(size_t n) {
        Clear();
        if (n == 0) return true;
        data_ = new (std::nothrow) uint8_t[n];
        if (data_ == nullptr) return false;
        size_ = static_cast<uint32_t>(n);
        return true;
    }
    // Hands data and size to the caller (who must wipe and delete[] it) and
    // leaves the blob empty.
    uint8_t* Release(size_t* size) {
        uint8_t* d = data_;
        *size = size_;
        data_ = nullptr;
        size_ = 0;
        return d;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

  private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

template <size_t N>
class FixedKeyMaterial {
  public:
    FixedKeyMaterial() { memset(bytes_, 0, N); }
    ~FixedKeyMaterial() { Wipe(); }
    FixedKeyMaterial(const FixedKeyMaterial&) = delete;
    FixedKeyMaterial& operator=(const FixedKeyMaterial&) = delete;

    void Wipe() { OPENSSL_cleanse(bytes_, N); }

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    static constexpr size_t size() { return N; }

  private:
    uint8_t bytes_[N];
};

}  // namespace keymaster

#endif  // KEYMASTER_KEY_MATERIAL_BLOB_H_
