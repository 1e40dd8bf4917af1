// The bounded byte reader under the wire primitives and the DER cursor: a
// read that does not fit reads nothing and leaves the reader where it was,
// sizes near the top of size_t never wrap, and views stay inside their
// parent's bytes.
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <keymaster/byte_reader.h>
#include <keymaster/serializable.h>

namespace {

using keymaster::ByteReader;

TEST(ByteReader, FailedReadsLeaveThePositionAndTheOutput) {
    // u32 length 5 with only 3 bytes behind it, then nothing.
    const uint8_t data[] = {0x05, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    struct {
        const char* name;
        bool (*read)(ByteReader*);
    } cases[] = {
        {"bytes past the end",
         [](ByteReader* r) {
             uint8_t out[8] = {};
             return r->ReadBytes(out, 8);
         }},
        {"u64 past the end",
         [](ByteReader* r) {
             uint64_t v = 7;
             const bool ok = r->ReadU64(&v);
             return ok || v != 7;
         }},
        {"skip of SIZE_MAX", [](ByteReader* r) { return r->Skip(SIZE_MAX); }},
        {"view of SIZE_MAX",
         [](ByteReader* r) {
             ByteReader v;
             return r->ReadView(SIZE_MAX, &v);
         }},
        {"length prefix longer than the rest",
         [](ByteReader* r) {
             ByteReader v;
             return r->ReadLengthPrefixed(&v);
         }},
        {"seek past the end", [](ByteReader* r) { return r->Seek(sizeof(data) + 1); }},
        {"big-endian of 9 bytes",
         [](ByteReader* r) {
             uint64_t v = 0;
             return r->ReadBE(9, &v);
         }},
    };
    for (const auto& c : cases) {
        ByteReader r(data, sizeof(data));
        EXPECT_FALSE(c.read(&r)) << c.name;
        EXPECT_EQ(0u, r.position()) << c.name;
        // Still usable: the whole input reads as it is.
        uint32_t length = 0;
        EXPECT_TRUE(r.ReadU32(&length)) << c.name;
        EXPECT_EQ(5u, length) << c.name;
        EXPECT_EQ(3u, r.remaining()) << c.name;
    }
}

TEST(ByteReader, ViewsAndIntegers) {
    const uint8_t data[] = {0x02, 0x00, 0x00, 0x00, 0x12, 0x34, 0x01, 0x02,
                            0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ByteReader r(data, sizeof(data));
    ByteReader blob;
    ASSERT_TRUE(r.ReadLengthPrefixed(&blob));
    EXPECT_EQ(2u, blob.length());
    uint64_t be = 0;
    EXPECT_TRUE(blob.ReadBE(2, &be));
    EXPECT_EQ(0x1234u, be);
    uint8_t past = 0;
    EXPECT_FALSE(blob.ReadU8(&past));  // the view ends where its bytes do
    uint64_t le = 0;
    ASSERT_TRUE(r.ReadU64(&le));
    EXPECT_EQ(0x0807060504030201u, le);
    EXPECT_EQ(0u, r.remaining());
    EXPECT_EQ(data + sizeof(data), r.current());

    // No bytes at all, even without a data pointer.
    ByteReader none(nullptr, 0);
    uint8_t b = 0;
    EXPECT_FALSE(none.Peek(0, &b));
    EXPECT_TRUE(none.Skip(0));
    EXPECT_EQ(0u, ByteReader::Between(data + 4, data + 2).length());
}

TEST(ByteReader, WirePrimitivesMoveOnlyOnSuccess) {
    // A blob whose length says 4 over 2 present bytes.
    const uint8_t data[] = {0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    const uint8_t* pos = data;
    size_t size = 99;
    uint8_t* copy = nullptr;
    EXPECT_FALSE(keymaster::copy_size_and_data_from_buf(&pos, data + sizeof(data), &size, &copy));
    EXPECT_EQ(data, pos);
    EXPECT_EQ(nullptr, copy);
    uint32_t* values = nullptr;
    size_t count = 0;
    EXPECT_FALSE(
        keymaster::copy_uint32_array_from_buf(&pos, data + sizeof(data), &values, &count));
    EXPECT_EQ(data, pos);
    keymaster::Buffer borrowed;
    EXPECT_FALSE(borrowed.DeserializeBorrowed(&pos, data + sizeof(data)));
    EXPECT_EQ(data, pos);
}

}  // namespace
