#include <keymaster/serializable.h>

#include <string.h>

#include <new>

#include <gf_platform.h>

#include <keymaster/byte_reader.h>
#include <keymaster/km_assert.h>

namespace keymaster {

// The TA has no standard output of its own: the reason goes out through the
// platform's debug print, and the platform stops the TA.
void AssertionFailed(const char* expr, const char* file, int line, const char* function) {
    gf_print("%s:%d: %s: Assertion `%s' failed.", file, line, function, expr);
    gf_panic("assertion failed");
}

namespace {

// Bytes between pos and end; 0 when pos is at or past end. Comparing the
// length against this (rather than forming pos + len) cannot overflow.
size_t remaining(const uint8_t* pos, const uint8_t* end) {
    return pos < end ? static_cast<size_t>(end - pos) : 0;
}

// Zeroes a Buffer's bytes before they are released. A Buffer carries bulk
// operation data (up to megabytes per command), and the library's wipe runs
// a word-at-a-time loop about 2.5 times slower than memset. The empty
// assembly statement that takes the pointer and clobbers memory makes the
// compiler treat the bytes as read after the memset, so it cannot drop the
// memset as a dead store: the same guarantee as the library's wipe.
void WipeBytes(uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return;
    memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace

uint8_t* append_to_buf(uint8_t* buf, const uint8_t* end, const void* data, size_t len) {
    if (len > remaining(buf, end)) return buf;
    // memmove: a Buffer written straight into a response area may overlap
    // the place its serialized bytes go.
    if (len > 0) memmove(buf, data, len);
    return buf + len;
}

uint8_t* append_uint32_to_buf(uint8_t* buf, const uint8_t* end, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return append_to_buf(buf, end, bytes, sizeof(bytes));
}

uint8_t* append_uint64_to_buf(uint8_t* buf, const uint8_t* end, uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return append_to_buf(buf, end, bytes, sizeof(bytes));
}

uint8_t* append_size_and_data_to_buf(uint8_t* buf, const uint8_t* end, const void* data,
                                     size_t len) {
    // A length the u32 field cannot carry would desynchronize the reader.
    if (len > UINT32_MAX) return buf;
    buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(len));
    return append_to_buf(buf, end, data, len);
}

uint8_t* append_uint32_array_to_buf(uint8_t* buf, const uint8_t* end, const uint32_t* data,
                                    size_t count) {
    if (count >= 0x3FFFFFFF) return buf;
    if (4 * count > SIZE_MAX - reinterpret_cast<uintptr_t>(buf)) return buf;
    buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) buf = append_uint32_to_buf(buf, end, data[i]);
    return buf;
}

// The read primitives read through a ByteReader over [*buf, end) and move
// *buf only when the whole value was read.
bool copy_from_buf(const uint8_t** buf, const uint8_t* end, void* dest, size_t len) {
    ByteReader in = ByteReader::Between(*buf, end);
    if (!in.ReadBytes(dest, len)) return false;
    *buf = in.current();
    return true;
}

bool copy_uint32_from_buf(const uint8_t** buf, const uint8_t* end, uint32_t* value) {
    ByteReader in = ByteReader::Between(*buf, end);
    if (!in.ReadU32(value)) return false;
    *buf = in.current();
    return true;
}

bool copy_uint64_from_buf(const uint8_t** buf, const uint8_t* end, uint64_t* value) {
    ByteReader in = ByteReader::Between(*buf, end);
    if (!in.ReadU64(value)) return false;
    *buf = in.current();
    return true;
}

bool copy_size_and_data_from_buf(const uint8_t** buf, const uint8_t* end, size_t* size,
                                 uint8_t** data) {
    ByteReader in = ByteReader::Between(*buf, end);
    ByteReader blob;
    // The length is checked against the input before allocating, so a
    // forged length costs nothing.
    if (!in.ReadLengthPrefixed(&blob)) return false;
    uint8_t* copy = nullptr;
    if (blob.length() > 0) {
        copy = new (std::nothrow) uint8_t[blob.length()];
        if (copy == nullptr) return false;
        blob.ReadBytes(copy, blob.length());
    }
    *buf = in.current();
    *data = copy;
    *size = blob.length();
    return true;
}

bool copy_uint32_array_from_buf(const uint8_t** buf, const uint8_t* end, uint32_t** data,
                                size_t* count) {
    ByteReader in = ByteReader::Between(*buf, end);
    uint32_t n = 0;
    ByteReader array;
    if (!in.ReadU32(&n) || n >= 0x3FFFFFFF || !in.ReadView(size_t{n} * 4, &array)) return false;
    uint32_t* values = nullptr;
    if (n > 0) {
        values = new (std::nothrow) uint32_t[n];
        if (values == nullptr) return false;
    }
    // Cannot fail: the view holds exactly n values.
    for (uint32_t i = 0; i < n; ++i) array.ReadU32(&values[i]);
    *buf = in.current();
    *data = values;
    *count = n;
    return true;
}

// ---- Buffer ------------------------------------------------------------------

bool Buffer::Reinitialize(size_t size) {
    Clear();
    if (size == 0) return true;
    buffer_ = new (std::nothrow) uint8_t[size];
    if (buffer_ == nullptr) return false;
    buffer_size_ = size;
    return true;
}

bool Buffer::Reinitialize(const void* data, size_t len) {
    Clear();
    if (len > SIZE_MAX - reinterpret_cast<uintptr_t>(data)) return false;
    if (len == 0) return true;
    buffer_ = new (std::nothrow) uint8_t[len];
    if (buffer_ == nullptr) return false;
    memcpy(buffer_, data, len);
    buffer_size_ = len;
    write_position_ = len;
    return true;
}

bool Buffer::reserve(size_t size) {
    if (available_write() >= size) return true;
    if (size > SIZE_MAX - write_position_) return false;
    const size_t new_size = write_position_ + size;
    uint8_t* fresh = new (std::nothrow) uint8_t[new_size];
    if (fresh == nullptr) return false;
    const size_t unread = available_read();
    if (unread > 0) memcpy(fresh, buffer_ + read_position_, unread);
    Release();
    buffer_ = fresh;
    buffer_size_ = new_size;
    write_position_ = unread;
    read_position_ = 0;
    return true;
}

size_t Buffer::available_read() const {
    KM_ASSERT(buffer_size_ >= write_position_);
    KM_ASSERT(write_position_ >= read_position_);
    return write_position_ - read_position_;
}

size_t Buffer::available_write() const {
    KM_ASSERT(buffer_size_ >= write_position_);
    return buffer_size_ - write_position_;
}

bool Buffer::advance_write(size_t n) {
    // Compared as n > free space, so write_position_ + n is never formed.
    if (n > available_write()) return false;
    write_position_ += n;
    return true;
}

bool Buffer::write(const uint8_t* src, size_t n) {
    if (available_write() < n) return false;
    if (n > 0) memcpy(buffer_ + write_position_, src, n);
    write_position_ += n;
    return true;
}

bool Buffer::read(uint8_t* dest, size_t n) {
    if (available_read() < n) return false;
    if (n > 0) memcpy(dest, buffer_ + read_position_, n);
    read_position_ += n;
    return true;
}

void Buffer::Release() {
    if (buffer_ != nullptr && !borrowed_) {
        WipeBytes(buffer_, buffer_size_);
        delete[] buffer_;
    }
    buffer_ = nullptr;
    borrowed_ = false;
}

void Buffer::Clear() {
    Release();
    buffer_size_ = 0;
    read_position_ = 0;
    write_position_ = 0;
}

size_t Buffer::SerializedSize() const { return 4 + available_read(); }

uint8_t* Buffer::Serialize(uint8_t* buf, const uint8_t* end) const {
    const size_t n = available_read();
    // Bytes already where their serialized form puts them (operation output
    // written straight into the response area) only get their length.
    if (n > 0 && n <= UINT32_MAX && peek_read() == buf + 4 && 4 + n <= remaining(buf, end)) {
        append_uint32_to_buf(buf, end, static_cast<uint32_t>(n));
        return buf + 4 + n;
    }
    return append_size_and_data_to_buf(buf, end, peek_read(), n);
}

void Buffer::UseStorage(uint8_t* storage, size_t size) {
    Clear();
    if (storage == nullptr || size == 0) return;
    buffer_ = storage;
    buffer_size_ = size;
    borrowed_ = true;
}

bool Buffer::Deserialize(const uint8_t** buf, const uint8_t* end) {
    Clear();
    uint8_t* data = nullptr;
    size_t len = 0;
    if (!copy_size_and_data_from_buf(buf, end, &len, &data)) return false;
    buffer_ = data;
    buffer_size_ = len;
    write_position_ = len;
    return true;
}

bool Buffer::DeserializeBorrowed(const uint8_t** buf, const uint8_t* end) {
    Clear();
    ByteReader in = ByteReader::Between(*buf, end);
    ByteReader bytes;
    if (!in.ReadLengthPrefixed(&bytes)) return false;
    if (bytes.length() > 0) {
        buffer_ = const_cast<uint8_t*>(bytes.current());
        borrowed_ = true;
        buffer_size_ = bytes.length();
        write_position_ = bytes.length();
    }
    *buf = in.current();
    return true;
}

}  // namespace keymaster
