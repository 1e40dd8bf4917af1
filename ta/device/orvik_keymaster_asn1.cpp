/*
 * Walks DER by moving from tag to tag. A caller makes a cursor over a block, lands on an element
 * with FindTag, then consumes it with ReadHeader or a fixed-size reader; the next FindTag steps
 * over what was consumed. The read position tells how far bytes have been used, the mark where the
 * scan resumes. A failed call can leave the position moved, so copy the cursor first if it must be
 * restored.
 */
#include "orvik_keymaster_asn1.h"

#include <keymaster/logger.h>

namespace keymaster {

DerCursor MakeDerCursor(const uint8_t* data, uint32_t length) {
    DerCursor c;
    c.bytes = ByteReader(data, length);
    c.mark = 0;
    return c;
}

uint32_t RemainingBytes(const DerCursor& c) { return static_cast<uint32_t>(c.bytes.remaining()); }

BootParseResult ReadHeader(DerCursor* c, uint32_t* content_length) {
    uint8_t tag_byte = 0;
    uint8_t length_byte = 0;
    // Peeking at the second byte proves that both header bytes exist, so the two reads below need
    // no check.
    if (!c->bytes.Peek(1, &length_byte)) return kBootParseBadSize;
    c->bytes.ReadU8(&tag_byte);
    c->bytes.ReadU8(&length_byte);
    if (length_byte < 0x80) {
        *content_length = length_byte;
        return kBootParseOk;
    }
    // Long form: 82 01 00 has count 2 and gives (1 << 8) | 0 = 256. A bare 80 has count 0 and
    // gives length 0.
    const uint32_t count = length_byte & 0x7F;
    if (count > RemainingBytes(*c)) return kBootParseBadSize;
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t byte = 0;
        c->bytes.ReadU8(&byte);
        value = (value << 8) | byte;
        // Tested after each byte, so value is below 2^32 before the next shift and cannot overflow
        // 64 bits.
        if (value >= 0xFFFFFFFFu) return kBootParseBadSize;
    }
    *content_length = static_cast<uint32_t>(value);
    return kBootParseOk;
}

BootParseResult FindTag(DerCursor* c, int8_t tag) {
    if (c->mark > c->length()) return kBootParseInvalid;
    while (c->mark < c->length()) {
        // The scan moves the mark; the offset follows it only into headers
        // and onto the found tag.
        ByteReader at = c->bytes;
        uint8_t byte = 0;
        at.Seek(c->mark);
        at.Peek(0, &byte);
        // After an element is read its mark lies behind the offset, so it is not found a second
        // time but stepped over.
        if (static_cast<int8_t>(byte) == tag && c->mark >= c->offset()) {
            c->bytes.Seek(c->mark);
            return kBootParseOk;
        }
        if (byte == 0) {
            c->mark += 1;
            continue;
        }
        c->bytes.Seek(c->mark);
        uint32_t content = 0;
        const BootParseResult r = ReadHeader(c, &content);
        if (r != kBootParseOk) return r;
        c->mark = c->offset();
        if (byte == static_cast<uint8_t>(kDerSequence)) continue;  // entered
        // The mark equals the offset here and so is at most length; the subtraction cannot wrap.
        if (content > c->length() - c->mark) return kBootParseInvalid;
        c->mark += content;
    }
    return kBootParseTagNotFound;
}

// Unlike FindTag, this passes over a SEQUENCE as a whole instead of entering it.
BootParseResult SkipElement(DerCursor* c) {
    uint8_t first = 0;
    if (!c->bytes.Peek(0, &first)) return kBootParseBadSize;
    if (first == 0) {
        c->bytes.Skip(1);
    } else {
        uint32_t content = 0;
        const BootParseResult r = ReadHeader(c, &content);
        if (r != kBootParseOk) return r;
        if (!c->bytes.Skip(content)) return kBootParseInvalid;
    }
    c->mark = c->offset();
    return kBootParseOk;
}

bool copy_to_buf(uint8_t* dst, size_t dst_size, DerCursor* c, uint32_t count) {
    if (count > dst_size) {
        LOG_E("!!Warning!!Invalid to_buf_len(%d). len(%d)", static_cast<int>(dst_size),
              static_cast<int>(count));
        return false;
    }
    return c->bytes.ReadBytes(dst, count);
}

// Reads a header whose content must be exactly `size` bytes and copies it.
static BootParseResult ReadExact(DerCursor* c, uint8_t* dst, uint32_t size, bool log_failure) {
    uint32_t content = 0;
    const BootParseResult r = ReadHeader(c, &content);
    if (r != kBootParseOk || content != size || content > RemainingBytes(*c)) {
        if (log_failure) {
            uint8_t at_position = 0;
            c->bytes.Peek(0, &at_position);
            LOG_E("<DA 0x%x, 0x%x, 0x%x, 0x%x, 0x%x", static_cast<unsigned>(r), content,
                  c->length(), c->offset(), static_cast<unsigned>(at_position));
        }
        return kBootParseInvalid;
    }
    // Size and remaining bytes were both checked above, so this copy cannot fail.
    copy_to_buf(dst, size, c, size);
    return kBootParseOk;
}

BootParseResult ReadOid9(DerCursor* c, uint8_t dst[9]) { return ReadExact(c, dst, 9, true); }

BootParseResult ReadValue256(DerCursor* c, uint8_t dst[256]) {
    return ReadExact(c, dst, 256, false);
}

}  // namespace keymaster
