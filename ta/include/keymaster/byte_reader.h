// ByteReader: a bounded reader over the bytes [data, data + length).
//
// Contract:
//  - The position is an offset, position() <= length() always. Every read
//    checks its size against remaining() before it touches anything, so no
//    pointer outside [data, data + length] is ever formed, whatever the
//    sizes a caller or an input names.
//  - A read that does not fit reads nothing, returns false and leaves the
//    position where it was: the reader stays valid after a failed read.
//  - Integers are little-endian (the wire form) unless the name says BE.
//  - A view is a reader over a part of the same bytes; it lives no longer
//    than they do.
#ifndef KEYMASTER_BYTE_READER_H_
#define KEYMASTER_BYTE_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace keymaster {

class ByteReader {
  public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    // The bytes from pos up to end; none when pos is at or past end.
    static ByteReader Between(const uint8_t* pos, const uint8_t* end) {
        return ByteReader(pos, pos < end ? static_cast<size_t>(end - pos) : 0);
    }

    size_t length() const { return length_; }
    size_t position() const { return position_; }
    size_t remaining() const { return length_ - position_; }
    // Where the next read starts (data + length at the end).
    const uint8_t* current() const { return data_ + position_; }

    // Moves to an absolute position; false (and unmoved) past the end.
    bool Seek(size_t position) {
        if (position > length_) return false;
        position_ = position;
        return true;
    }
    bool Skip(size_t n) {
        if (n > remaining()) return false;
        position_ += n;
        return true;
    }
    // The byte `index` bytes after the position, without moving.
    bool Peek(size_t index, uint8_t* byte) const {
        if (index >= remaining()) return false;
        *byte = data_[position_ + index];
        return true;
    }

    bool ReadBytes(void* dest, size_t n) {
        if (n > remaining()) return false;
        if (n > 0) memcpy(dest, data_ + position_, n);
        position_ += n;
        return true;
    }
    bool ReadU8(uint8_t* value) { return ReadBytes(value, 1); }
    bool ReadU32(uint32_t* value) { return ReadLittleEndian(4, value); }
    bool ReadU64(uint64_t* value) { return ReadLittleEndian(8, value); }
    // An unsigned big-endian integer of n bytes (n <= 8).
    bool ReadBE(size_t n, uint64_t* value) {
        if (n > 8 || n > remaining()) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[position_ + i];
        position_ += n;
        *value = v;
        return true;
    }

    // The next n bytes as a view, consumed.
    bool ReadView(size_t n, ByteReader* view) {
        if (n > remaining()) return false;
        *view = ByteReader(data_ + position_, n);
        position_ += n;
        return true;
    }
    // A u32 length, then that many bytes as a view; both consumed, or
    // neither.
    bool ReadLengthPrefixed(ByteReader* view) {
        const size_t start = position_;
        uint32_t n = 0;
        if (ReadU32(&n) && ReadView(n, view)) return true;
        position_ = start;
        return false;
    }

  private:
    template <typename T>
    bool ReadLittleEndian(size_t n, T* value) {
        if (n > remaining()) return false;
        T v = 0;
        for (size_t i = n; i > 0; --i) v = static_cast<T>((v << 8) | data_[position_ + i - 1]);
        position_ += n;
        *value = v;
        return true;
    }

    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t position_ = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_BYTE_READER_H_
