// Wire primitives and Buffer.
//
// Wire form: little-endian, unaligned, no tags or padding. u32 (4 bytes),
// u64 (8 bytes), blob (u32 length N then N bytes), u32 array (u32 count N then
// N u32 values).
//
// Write primitives take (pos, end, value) and return the position after what
// they wrote. A value that does not fit between pos and end (or whose length
// would overflow pos) is not written at all and pos is returned unchanged.
// Read primitives take (&pos, end, out) and return false, without reading
// past end and leaving *pos unchanged, when the value does not fit; on
// success *pos moves past it. They read through a ByteReader
// (byte_reader.h), which parsers use directly.
#ifndef KEYMASTER_SERIALIZABLE_H_
#define KEYMASTER_SERIALIZABLE_H_

#include <stddef.h>
#include <stdint.h>

namespace keymaster {

// The interface of every composite wire type.
class Serializable {
  public:
    virtual ~Serializable() = default;
    // Exact number of bytes Serialize writes.
    virtual size_t SerializedSize() const = 0;
    // Writes the wire form at buf, never past end; returns the position after
    // the last byte written.
    virtual uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const = 0;
    // Reads the wire form from *buf, never past end. On success advances *buf
    // and returns true; on failure returns false (*buf then unspecified).
    virtual bool Deserialize(const uint8_t** buf, const uint8_t* end) = 0;
};

uint8_t* append_to_buf(uint8_t* buf, const uint8_t* end, const void* data, size_t len);
uint8_t* append_uint32_to_buf(uint8_t* buf, const uint8_t* end, uint32_t value);
uint8_t* append_uint64_to_buf(uint8_t* buf, const uint8_t* end, uint64_t value);
// Length then bytes, each skipped on its own when it does not fit.
uint8_t* append_size_and_data_to_buf(uint8_t* buf, const uint8_t* end, const void* data,
                                     size_t len);
// Skipped whole when count >= 0x3FFFFFFF or 4 * count would wrap pos.
uint8_t* append_uint32_array_to_buf(uint8_t* buf, const uint8_t* end, const uint32_t* data,
                                    size_t count);

bool copy_from_buf(const uint8_t** buf, const uint8_t* end, void* dest, size_t len);
bool copy_uint32_from_buf(const uint8_t** buf, const uint8_t* end, uint32_t* value);
bool copy_uint64_from_buf(const uint8_t** buf, const uint8_t* end, uint64_t* value);
// A blob of length 0 yields *data == nullptr, *size == 0. Otherwise *data is
// a fresh new[] array of exactly *size bytes that the caller owns.
bool copy_size_and_data_from_buf(const uint8_t** buf, const uint8_t* end, size_t* size,
                                 uint8_t** data);
// Fails for count >= 0x3FFFFFFF. *data is a fresh new[] array (nullptr for 0).
bool copy_uint32_array_from_buf(const uint8_t** buf, const uint8_t* end, uint32_t** data,
                                size_t* count);

// Growable byte buffer carrying operation input and output.
// Invariant: read_position_ <= write_position_ <= buffer_size_. The unread
// bytes are [read_position_, write_position_). Storage is wiped with zeros
// whenever it is released (Clear, reserve, Reinitialize, destruction).
// A buffer filled by DeserializeBorrowed or given storage by UseStorage
// does not own its bytes: it never wipes or frees them (their owner does),
// and growth past them moves the unread bytes into storage of its own.
class Buffer : public Serializable {
  public:
    Buffer() = default;
    explicit Buffer(size_t size) { Reinitialize(size); }
    Buffer(const void* data, size_t len) { Reinitialize(data, len); }
    ~Buffer() override { Clear(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Clear, then allocate size bytes with both positions 0.
    bool Reinitialize(size_t size);
    // Clear, then hold a copy of data: read 0, write len.
    bool Reinitialize(const void* data, size_t len);
    // Ensures available_write() >= size. Growth is exact: the unread bytes move
    // to offset 0 and the new free space is size + the former read position.
    // False on allocation failure or overflow, buffer unchanged.
    bool reserve(size_t size);

    const uint8_t* peek_read() const { return buffer_ + read_position_; }
    size_t available_read() const;
    uint8_t* peek_write() { return buffer_ + write_position_; }
    size_t available_write() const;
    // For callers that wrote through peek_write(); false when the buffer
    // cannot hold n more bytes (including when the sum overflows).
    bool advance_write(size_t n);
    bool write(const uint8_t* src, size_t n);
    bool read(uint8_t* dest, size_t n);
    size_t buffer_size() const { return buffer_size_; }

    void Clear();

    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;
    // As Deserialize, but the bytes stay in the source, which must outlive
    // the buffer (or its next Clear). Used for bulk operation input, which is
    // read once in place rather than copied. available_write() is 0, so any
    // write goes through reserve and never reaches the source.
    bool DeserializeBorrowed(const uint8_t** buf, const uint8_t* end);

    // Clear, then write into `storage` (size bytes, both positions 0) until
    // it is outgrown. The caller owns the storage and wipes it.
    void UseStorage(uint8_t* storage, size_t size);

  private:
    // Wipes and frees owned storage; forgets borrowed storage.
    void Release();

    uint8_t* buffer_ = nullptr;
    bool borrowed_ = false;
    size_t buffer_size_ = 0;
    size_t read_position_ = 0;
    size_t write_position_ = 0;
};

}  // namespace keymaster

#endif  // KEYMASTER_SERIALIZABLE_H_
