// A small bounded DER cursor for walking the verified-boot signature block.
//
// The walk looks for expected tags in order instead of decoding the whole
// structure. Every read is bounded by the walked data: a header, length
// byte, element or copy that would run past the end fails and reads nothing
// beyond it.
//
// Results are BootParseResult values (kBootParseOk on success).
//
// The cursor reads through a ByteReader over the walked bytes, whose
// position is the cursor's offset: the bytes consumed by headers, copies and
// skips. `mark` is the offset at which the element under examination
// starts; mark <= length. A cursor is copied by value to come back to a
// position later.
#ifndef ORVIK_KEYMASTER_ASN1_H_
#define ORVIK_KEYMASTER_ASN1_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/byte_reader.h>

namespace keymaster {

// Parse results shared by the cursor and the boot-data parser. The values
// are the ones logged and returned by the boot-hash computation.
enum BootParseResult : int {
    kBootParseOk = 0,
    kBootParseBadSize = 1,      // a size too small or out of range
    kBootParseInvalid = 2,      // invalid argument, bound passed, mismatch
    kBootParseTagNotFound = 3,
    kBootParseBadVersion = 5,
    kBootParseHashFailure = 6,
};

constexpr int8_t kDerInteger = 0x02;
constexpr int8_t kDerBitString = 0x03;
constexpr int8_t kDerOctetString = 0x04;
constexpr int8_t kDerOid = 0x06;
constexpr int8_t kDerPrintableString = 0x13;
constexpr int8_t kDerSequence = 0x30;

struct DerCursor {
    ByteReader bytes;  // the walked bytes; the read position is the offset
    uint32_t mark;

    uint32_t offset() const { return static_cast<uint32_t>(bytes.position()); }
    uint32_t length() const { return static_cast<uint32_t>(bytes.length()); }
};

// A cursor at the start of [data, data + length).
DerCursor MakeDerCursor(const uint8_t* data, uint32_t length);

// Bytes from the position to the end of the data.
uint32_t RemainingBytes(const DerCursor& c);

// Reads a tag byte and a short- or long-form length at the position into
// *content_length; the position moves to the content. Needs two bytes, and
// each long-form byte present; a length reaching 2^32-1 fails
// (kBootParseBadSize).
BootParseResult ReadHeader(DerCursor* c, uint32_t* content_length);

// Scans from the mark for an element whose tag byte (read as signed) equals
// `tag` at or after the offset, entering SEQUENCEs and skipping other
// elements; a zero byte is a one-byte element. On success the position and
// the offset are at the found tag. kBootParseInvalid when a skipped element
// runs past the data, kBootParseTagNotFound when the tag is not found,
// kBootParseBadSize from a bad header.
BootParseResult FindTag(DerCursor* c, int8_t tag);

// Skips the element at the position (header and content; a zero byte is one
// byte), then sets the mark to the offset. kBootParseInvalid when its
// content runs past the data.
BootParseResult SkipElement(DerCursor* c);

// Copies count bytes from the position and advances past them. Copies
// nothing and returns false when count exceeds dst_size (logged) or the
// bytes that remain.
bool copy_to_buf(uint8_t* dst, size_t dst_size, DerCursor* c, uint32_t count);

// Reads an element whose content is exactly 9 bytes (an object identifier)
// into dst; kBootParseInvalid otherwise.
BootParseResult ReadOid9(DerCursor* c, uint8_t dst[9]);
// Reads an element whose content is exactly 256 bytes into dst;
// kBootParseInvalid otherwise.
BootParseResult ReadValue256(DerCursor* c, uint8_t dst[256]);

}  // namespace keymaster

#endif  // ORVIK_KEYMASTER_ASN1_H_
