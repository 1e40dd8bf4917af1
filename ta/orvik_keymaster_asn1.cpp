/*
 * Walks DER-encoded data through a cursor over a buffer that the caller keeps alive. FindTag
 * searches forward from mark and stops on a matching element's tag byte; ReadOid9, ReadValue256 or
 * ReadHeader then consume it through position and offset, leaving mark behind for the next search.
 * SkipElement instead moves mark along. Lengths are checked against the bytes that remain before
 * content is copied or passed over.
 */
#include "orvik_keymaster_asn1.h"

#include <string.h>

#include <keymaster/logger.h>

namespace keymaster {

DerCursor MakeDerCursor(const uint8_t* data, uint32_t length) {
    DerCursor c;
    c.data = data;
    c.position = data;
    c.length = length;
    c.offset = 0;
    c.mark = 0;
    return c;
}

// A position at or past the end gives 0, so the subtraction cannot wrap.
uint32_t RemainingBytes(const DerCursor& c) {
    const size_t at = static_cast<size_t>(c.position - c.data);
    return at >= c.length ? 0 : static_cast<uint32_t>(c.length - at);
}

// Advances position and offset by n bytes; the caller has checked n against
// RemainingBytes.
static void Advance(DerCursor* c, uint32_t n) {
    c->position += n;
    c->offset += n;
}

BootParseResult ReadHeader(DerCursor* c, uint32_t* content_length) {
    if (RemainingBytes(*c) < 2) return kBootParseBadSize;
    const uint8_t length_byte = c->position[1];
    Advance(c, 2);
    if (length_byte < 0x80) {
        *content_length = length_byte;
        return kBootParseOk;
    }
    // Long form: the low seven bits count the length bytes that follow. For 82 01 00 count is 2
    // and value goes 1, then 256. The limit test runs after each byte, so the 64-bit shift cannot
    // overflow however many bytes are declared; the content length itself is left for the caller
    // to check.
    const uint32_t count = length_byte & 0x7F;
    if (count > RemainingBytes(*c)) return kBootParseBadSize;
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        value = (value << 8) | c->position[0];
        Advance(c, 1);
        if (value >= 0xFFFFFFFFu) return kBootParseBadSize;
    }
    *content_length = static_cast<uint32_t>(value);
    return kBootParseOk;
}

BootParseResult FindTag(DerCursor* c, int8_t tag) {
    if (c->mark > c->length) return kBootParseInvalid;
    c->position = c->data + c->mark;
    while (c->mark < c->length) {
        const uint8_t byte = c->data[c->mark];
        // An element whose header was already read has offset beyond mark, so it does not match
        // again: after a find at 10 and ReadOid9, mark is 10 and offset 21, and the next search
        // passes over it. If nothing was read, the same element is found again.
        if (static_cast<int8_t>(byte) == tag && c->mark >= c->offset) {
            c->offset = c->mark;
            return kBootParseOk;
        }
        if (byte == 0) {
            c->position += 1;
            c->mark += 1;
            continue;
        }
        c->offset = c->mark;
        uint32_t content = 0;
        const BootParseResult r = ReadHeader(c, &content);
        if (r != kBootParseOk) return r;
        c->mark = c->offset;
        // Only the header of a sequence is passed, so the search goes on among its children.
        if (byte == static_cast<uint8_t>(kDerSequence)) continue;  // entered
        if (content > c->length - c->mark) return kBootParseInvalid;
        c->position += content;
        c->mark += content;
    }
    return kBootParseTagNotFound;
}

BootParseResult SkipElement(DerCursor* c) {
    if (RemainingBytes(*c) == 0) return kBootParseBadSize;
    if (c->position[0] == 0) {
        Advance(c, 1);
    } else {
        uint32_t content = 0;
        const BootParseResult r = ReadHeader(c, &content);
        if (r != kBootParseOk) return r;
        if (content > RemainingBytes(*c)) return kBootParseInvalid;
        Advance(c, content);
    }
    c->mark = c->offset;
    return kBootParseOk;
}

bool copy_to_buf(uint8_t* dst, size_t dst_size, DerCursor* c, uint32_t count) {
    if (count > dst_size) {
        LOG_E("!!Warning!!Invalid to_buf_len(%d). len(%d)", static_cast<int>(dst_size),
              static_cast<int>(count));
        return false;
    }
    if (count > RemainingBytes(*c)) return false;
    if (count > 0) memcpy(dst, c->position, count);
    Advance(c, count);
    return true;
}

// Reads a header whose content must be exactly `size` bytes and copies it.
static BootParseResult ReadExact(DerCursor* c, uint8_t* dst, uint32_t size, bool log_failure) {
    uint32_t content = 0;
    const BootParseResult r = ReadHeader(c, &content);
    if (r != kBootParseOk || content != size || content > RemainingBytes(*c)) {
        if (log_failure) {
            const unsigned at_position = RemainingBytes(*c) > 0 ? c->position[0] : 0;
            LOG_E("<DA 0x%x, 0x%x, 0x%x, 0x%x, 0x%x", static_cast<unsigned>(r), content,
                  c->length, c->offset, at_position);
        }
        return kBootParseInvalid;
    }
    copy_to_buf(dst, size, c, size);
    return kBootParseOk;
}

BootParseResult ReadOid9(DerCursor* c, uint8_t dst[9]) { return ReadExact(c, dst, 9, true); }

BootParseResult ReadValue256(DerCursor* c, uint8_t dst[256]) { return ReadExact(c, dst, 256, false); }

}  // namespace keymaster
