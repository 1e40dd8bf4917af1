// Wire primitives and Buffer against hand-built byte strings.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <keymaster/serializable.h>

#include "support/wire_writer.h"

using keymaster::Buffer;
using testing_support::WireWriter;

namespace {

// Starting at out + 1 puts both the 4-byte and the 8-byte value on odd offsets, so an
// implementation that stored through a wider pointer type would not be portable here. The 13 bytes
// are 1 skipped, 4 and 8, leaving the writes no slack at the end.
TEST(WirePrimitives, IntegersAreLittleEndianAndUnaligned) {
    uint8_t out[13] = {};
    uint8_t* pos = out + 1;  // deliberately unaligned
    pos = keymaster::append_uint32_to_buf(pos, out + sizeof(out), 0x11223344u);
    pos = keymaster::append_uint64_to_buf(pos, out + sizeof(out), 0x0102030405060708ull);
    ASSERT_EQ(out + 13, pos);
    // The leading u8(0) stands for out[0], which no append touches and which keeps its zero
    // initialiser.
    const std::vector<uint8_t> want =
        WireWriter().u8(0).u32(0x11223344u).u64(0x0102030405060708ull).vec();
    EXPECT_EQ(want, std::vector<uint8_t>(out, out + 13));
    // These two literal checks do not go through WireWriter, so a byte-order mistake shared by the
    // writer and the library would still show: the low byte of each value comes first, at offsets
    // 1 and 1 + 4.
    EXPECT_EQ(0x44, out[1]);
    EXPECT_EQ(0x08, out[5]);

    const uint8_t* in = out + 1;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    ASSERT_TRUE(keymaster::copy_uint32_from_buf(&in, out + 13, &v32));
    ASSERT_TRUE(keymaster::copy_uint64_from_buf(&in, out + 13, &v64));
    EXPECT_EQ(0x11223344u, v32);
    EXPECT_EQ(0x0102030405060708ull, v64);
    EXPECT_EQ(out + 13, in);
}

// An append that does not fit reports it only by returning the position it was given, so each
// expectation compares the result with the start pointer.
TEST(WirePrimitives, WritesThatDoNotFitWriteNothing) {
    uint8_t out[8];
    memset(out, 0xAA, sizeof(out));
    // u32 with 3 bytes left, u64 with 7 left.
    EXPECT_EQ(out, keymaster::append_uint32_to_buf(out, out + 3, 1));
    EXPECT_EQ(out, keymaster::append_uint64_to_buf(out, out + 7, 1));
    // Blob: the length fits, the bytes do not; each part is skipped on its own.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(out + 4, keymaster::append_size_and_data_to_buf(out, out + 8, data, 5));
    // The second word still holds the 0xAA fill, which shows that no partial copy of the five data
    // bytes was made into the four that were left.
    EXPECT_EQ(WireWriter().u32(5).u32(0xAAAAAAAAu).vec(), std::vector<uint8_t>(out, out + 8));
    // A u32 array of 0x3FFFFFFF elements is skipped whole.
    memset(out, 0xAA, sizeof(out));
    // The byte count 4 * 0x3FFFFFFF is 0xFFFFFFFC, and adding the 4-byte length prefix wraps to 0
    // in 32 bits. The null source means that any attempt to copy elements would crash, and the
    // unchanged position shows that the count is not written either, although it would fit.
    EXPECT_EQ(out, keymaster::append_uint32_array_to_buf(out, out + 8, nullptr, 0x3FFFFFFF));
    EXPECT_EQ(0xAA, out[0]);
}

TEST(WirePrimitives, ReadsThatDoNotFitFail) {
    const std::vector<uint8_t> in = WireWriter().u8(1).u8(2).u8(3).vec();
    const uint8_t* pos = in.data();
    // Left uninitialised on purpose of the checks below: only the return value is tested, so
    // callers should not rely on the output after a failure.
    uint32_t v32;
    uint64_t v64;
    EXPECT_FALSE(keymaster::copy_uint32_from_buf(&pos, in.data() + 3, &v32));
    EXPECT_FALSE(keymaster::copy_uint64_from_buf(&pos, in.data() + 3, &v64));
}

TEST(WirePrimitives, BlobOfLengthZeroIsAbsentAndConsumesFourBytes) {
    const std::vector<uint8_t> in = WireWriter().u32(0).u32(7).vec();
    const uint8_t* pos = in.data();
    // Neither the pointer 1 nor the size 99 is a possible result, so the null and zero below must
    // have been stored by the call. The pointer is never dereferenced.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t size = 99;
    ASSERT_TRUE(keymaster::copy_size_and_data_from_buf(&pos, in.data() + in.size(), &size, &data));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, size);
    // The second word stays unread, so a field that follows an absent blob is still found in its
    // place.
    EXPECT_EQ(in.data() + 4, pos);
}

TEST(WirePrimitives, BlobLengthPastTheEndFails) {
    // Includes lengths that would wrap a 32-bit position.
    for (uint32_t len : {5u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // Four data bytes are present, so the length 5 misses by exactly one.
        const std::vector<uint8_t> in = WireWriter().u32(len).raw("abcd").vec();
        const uint8_t* pos = in.data();
        uint8_t* data = nullptr;
        size_t size = 0;
        EXPECT_FALSE(
            keymaster::copy_size_and_data_from_buf(&pos, in.data() + in.size(), &size, &data))
            << len;
        EXPECT_EQ(nullptr, data);
    }
    const std::vector<uint8_t> in = WireWriter().blob("abcd").vec();
    const uint8_t* pos = in.data();
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(keymaster::copy_size_and_data_from_buf(&pos, in.data() + in.size(), &size, &data));
    EXPECT_EQ(0, memcmp(data, "abcd", 4));
    // On success the bytes are a copy allocated with new[], which the caller has to release.
    delete[] data;
}

TEST(WirePrimitives, Uint32ArrayCounts) {
    // The count goes on the wire as given, while values_present says how many elements really
    // follow it, so the two can disagree.
    struct Case {
        uint32_t count;
        size_t values_present;
        bool ok;
    } cases[] = {
        {0, 0, true},
        {2, 2, true},
        {3, 2, false},           // values run out
        {0x3FFFFFFF, 4, false},  // refused outright
        {0x40000001, 4, false},  // 4 * count wraps to 4 in 32 bits
        {0xFFFFFFFF, 4, false},
    };
    for (const Case& c : cases) {
        WireWriter b;
        b.u32(c.count);
        for (size_t i = 0; i < c.values_present; ++i) b.u32(static_cast<uint32_t>(100 + i));
        const std::vector<uint8_t>& in = b.vec();
        const uint8_t* pos = in.data();
        uint32_t* values = nullptr;
        // Starts at a value no case uses, so the zero-count case passes only if the call stores
        // the count.
        size_t count = 77;
        EXPECT_EQ(c.ok, keymaster::copy_uint32_array_from_buf(&pos, in.data() + in.size(),
                                                              &values, &count))
            << c.count;
        if (c.ok) {
            EXPECT_EQ(c.count, count);
            EXPECT_EQ(in.data() + in.size(), pos);
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(100 + i, values[i]);
        }
        // Runs for failed cases too; delete[] on a null pointer does nothing.
        delete[] values;
    }
}

// Allocates exactly SerializedSize() bytes and checks that Serialize ends on the last one, so
// every caller also tests that the two agree. The check is an EXPECT because ASSERT macros cannot
// be used in a function that returns a value.
std::vector<uint8_t> SerializeToVector(const keymaster::Serializable& s) {
    std::vector<uint8_t> out(s.SerializedSize());
    uint8_t* end = s.Serialize(out.data(), out.data() + out.size());
    EXPECT_EQ(out.data() + out.size(), end);
    return out;
}

TEST(WireBuffer, SerializesOnlyUnreadBytes) {
    Buffer buf(reinterpret_cast<const uint8_t*>("0123456789"), 10);
    uint8_t skip[3];
    ASSERT_TRUE(buf.read(skip, 3));
    EXPECT_EQ(4u + 7u, buf.SerializedSize());
    EXPECT_EQ(WireWriter().blob("3456789").vec(), SerializeToVector(buf));
}

// The buffer is filled to 15 bytes and 10 are read, leaving 5 unread and no room at the write end.
TEST(WireBuffer, ReserveMovesUnreadBytesToTheStartAndGrowsExactly) {
    Buffer buf(15);
    ASSERT_TRUE(buf.write(reinterpret_cast<const uint8_t*>("aaaaaaaaaabcdef"), 15));
    uint8_t skip[10];
    ASSERT_TRUE(buf.read(skip, 10));
    ASSERT_EQ(0u, buf.available_write());

    ASSERT_TRUE(buf.reserve(4));
    // Exact growth to write position + n; the free space is then n plus the
    // former read position.
    EXPECT_EQ(15u + 4u, buf.buffer_size());
    // Moving the 5 unread bytes to the front of 19 leaves 14 free.
    EXPECT_EQ(4u + 10u, buf.available_write());
    EXPECT_EQ(5u, buf.available_read());
    EXPECT_EQ(0, memcmp(buf.peek_read(), "bcdef", 5));
    EXPECT_TRUE(buf.reserve(14));  // already enough: no change
    EXPECT_EQ(19u, buf.buffer_size());
}

TEST(WireBuffer, ReserveAndAdvanceWriteRefuseOverflow) {
    Buffer buf(reinterpret_cast<const uint8_t*>("xyz"), 3);
    // With 3 bytes already written, 3 + SIZE_MAX wraps to 2, which a plain comparison with the
    // buffer size would accept.
    EXPECT_FALSE(buf.reserve(SIZE_MAX));
    EXPECT_FALSE(buf.reserve(SIZE_MAX - 1));
    EXPECT_EQ(3u, buf.buffer_size());
    EXPECT_EQ(3u, buf.available_read());

    Buffer room(8);
    ASSERT_TRUE(room.advance_write(2));
    EXPECT_FALSE(room.advance_write(SIZE_MAX));      // 2 + n wraps
    EXPECT_FALSE(room.advance_write(SIZE_MAX - 1));  // wraps to 0
    // No wrapping here: 2 + 7 is 9, one more than the 8 available, while the 6 below fills the
    // buffer exactly.
    EXPECT_FALSE(room.advance_write(7));
    EXPECT_TRUE(room.advance_write(6));
    EXPECT_EQ(0u, room.available_write());
}

// Reads and writes are all or nothing. The refused write leaves nothing to read, and the refused
// read consumes nothing, so the read of 4 after it still succeeds.
TEST(WireBuffer, ReadAndWriteStayWithinBounds) {
    Buffer buf(4);
    EXPECT_FALSE(buf.write(reinterpret_cast<const uint8_t*>("12345"), 5));
    EXPECT_EQ(0u, buf.available_read());
    ASSERT_TRUE(buf.write(reinterpret_cast<const uint8_t*>("1234"), 4));
    uint8_t out[5];
    EXPECT_FALSE(buf.read(out, 5));
    EXPECT_TRUE(buf.read(out, 4));
    EXPECT_EQ(0u, buf.available_read());
}

TEST(WireBuffer, DeserializeReplacesContentAndEmptiesOnFailure) {
    Buffer buf(reinterpret_cast<const uint8_t*>("old content"), 11);
    const std::vector<uint8_t> good = WireWriter().blob("new").vec();
    const uint8_t* pos = good.data();
    ASSERT_TRUE(buf.Deserialize(&pos, good.data() + good.size()));
    EXPECT_EQ(good.data() + good.size(), pos);
    EXPECT_EQ(3u, buf.available_read());
    // The size drops from 11 to 3: the old storage is not kept for the shorter content.
    EXPECT_EQ(3u, buf.buffer_size());
    EXPECT_EQ(0, memcmp(buf.peek_read(), "new", 3));

    const std::vector<uint8_t> bad = WireWriter().u32(9).raw("abc").vec();
    pos = bad.data();
    // The length promises 9 bytes and 3 follow. The earlier "new" is gone afterwards, so a failed
    // call does not preserve the previous content.
    EXPECT_FALSE(buf.Deserialize(&pos, bad.data() + bad.size()));
    EXPECT_EQ(0u, buf.available_read());
    EXPECT_EQ(0u, buf.buffer_size());
}

// Storage a Buffer does not own: borrowed input is read in place and never
// written, lent storage is written in place and serialized without a copy;
// outgrowing either moves the bytes into storage of the Buffer's own, and
// neither is freed by the Buffer (the sanitizer run would report that).
TEST(WireBuffer, BorrowedAndLentStorageStaysWithItsOwner) {
    std::vector<uint8_t> source = WireWriter().blob("borrowed").raw("tail").vec();
    // Snapshot for the comparison made after the Buffer has been destroyed.
    const std::vector<uint8_t> original = source;
    {
        Buffer in;
        const uint8_t* pos = source.data();
        ASSERT_TRUE(in.DeserializeBorrowed(&pos, source.data() + source.size()));
        // The blob takes 4 + 8 bytes, so the position stops in front of "tail".
        EXPECT_EQ(source.data() + 12, pos);
        EXPECT_EQ(source.data() + 4, in.peek_read());
        // Reporting no free space is what keeps a write from running on into "tail" in the
        // caller's memory.
        EXPECT_EQ(0u, in.available_write());
        // Needs room the borrowed bytes cannot give, so this is where the content moves to the
        // Buffer's own storage.
        ASSERT_TRUE(in.reserve(1));
        ASSERT_TRUE(in.write(reinterpret_cast<const uint8_t*>("!"), 1));
        EXPECT_NE(source.data() + 4, in.peek_read());
        EXPECT_EQ(0, memcmp(in.peek_read(), "borrowed!", 9));

        const std::vector<uint8_t> short_blob = WireWriter().u32(9).raw("abc").vec();
        pos = short_blob.data();
        EXPECT_FALSE(in.DeserializeBorrowed(&pos, short_blob.data() + short_blob.size()));
        EXPECT_EQ(0u, in.available_read());
    }
    EXPECT_EQ(original, source);

    // Four bytes for the length prefix, then six for the payload.
    std::vector<uint8_t> area(4 + 6, 0xEE);
    {
        Buffer out;
        out.UseStorage(area.data() + 4, 6);
        ASSERT_TRUE(out.write(reinterpret_cast<const uint8_t*>("lent"), 4));
        EXPECT_EQ(area.data() + 4, out.peek_read());
        // The payload already lies where Serialize would put it, right behind the prefix, so only
        // the length has to be filled in. The end is 4 + 4 bytes into the area, not the end of the
        // lent storage.
        EXPECT_EQ(area.data() + 8, out.Serialize(area.data(), area.data() + area.size()));
        EXPECT_EQ(WireWriter().blob("lent").vec(),
                  std::vector<uint8_t>(area.begin(), area.begin() + 8));
        // Outgrowing the storage moves the bytes; the storage keeps its copy.
        ASSERT_TRUE(out.reserve(8));
        ASSERT_TRUE(out.write(reinterpret_cast<const uint8_t*>("+more"), 5));
        EXPECT_EQ(WireWriter().blob("lent+more").vec(), SerializeToVector(out));
    }
    // Checked after the Buffer is gone: neither the move, the later write nor the destructor
    // changed the lent bytes.
    EXPECT_EQ(0, memcmp(area.data() + 4, "lent", 4));
}

}  // namespace
