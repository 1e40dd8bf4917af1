// AuthorizationSet: exact wire form, every malformed-input refusal, lookups
// and growth, checked against hand-built byte strings.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/authorization_set.h>

#include "host_platform.h"
#include "support/wire_writer.h"

using keymaster::AuthorizationSet;
using testing_support::WireWriter;

namespace {

// The logged line carries a source location in front of this text, so the tests search for it as a
// substring. If the library's wording changes, MalformedLines() counts nothing and the refusal
// tests fail.
const char kMalformedLine[] = "Malformed data found in AuthorizationSet deserialization";

// Sizes the buffer from SerializedSize() and expects the returned end pointer to land exactly on
// the buffer's end, so each comparison of bytes also checks that the announced size and the
// written size agree.
std::vector<uint8_t> Serialize(const AuthorizationSet& set) {
    std::vector<uint8_t> out(set.SerializedSize());
    uint8_t* end = set.Serialize(out.data(), out.data() + out.size());
    EXPECT_EQ(out.data() + out.size(), end);
    return out;
}

// Captures the platform's debug print for the duration of a test.
class AuthSetWire : public ::testing::Test {
  protected:
    void SetUp() override {
        gfhost::SetPrintSink([this](const std::string& line) { lines_.push_back(line); });
    }
    // The sink captures `this`. gtest calls TearDown before it destroys the fixture, so dropping
    // the sink here keeps a later print from appending to a dead lines_.
    void TearDown() override { gfhost::SetPrintSink(nullptr); }

    // Deserializes `in` into a fresh set; returns the result, and the cursor
    // offset through *consumed.
    bool Parse(const std::vector<uint8_t>& in, AuthorizationSet* set, size_t* consumed = nullptr) {
        const uint8_t* pos = in.data();
        bool ok = set->Deserialize(&pos, in.data() + in.size());
        // Deserialize moves pos through the pointer it is given, so the distance from the start is
        // what it consumed. The offset is reported after a refusal too.
        if (consumed != nullptr) *consumed = static_cast<size_t>(pos - in.data());
        return ok;
    }
    size_t MalformedLines() const {
        size_t n = 0;
        for (const std::string& l : lines_) {
            // Only lines holding the refusal text count, so an unrelated debug print does not
            // disturb the totals.
            if (l.find(kMalformedLine) != std::string::npos) ++n;
        }
        return n;
    }

    // Filled by the sink, one entry per printed line. A test that parses several inputs has to
    // clear it between them to get a count for each input.
    std::vector<std::string> lines_;
};

TEST_F(AuthSetWire, EmptySetIsTwelveZeroBytes) {
    AuthorizationSet set;
    // The three u32 fields are the indirect data length, the element count and the elements size.
    // They are present even when there is nothing to describe, so 12 bytes is the smallest
    // serialized set.
    EXPECT_EQ(WireWriter().u32(0).u32(0).u32(0).vec(), Serialize(set));
}

TEST_F(AuthSetWire, BlobAndUintElementsHaveTheExactLayout) {
    AuthorizationSet set;
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_ID, "abc", 3));
    ASSERT_TRUE(set.push_back_int(KM_TAG_KEY_SIZE, 256));
    // Blob bytes go first, behind their u32 length, and the element keeps only tag, length and
    // offset (12 bytes). An integer element is tag and value (8 bytes). The total is 4 + 3 + 4 + 4
    // + 20 = 35.
    const std::vector<uint8_t> want = WireWriter()
                                          .blob("abc")
                                          .u32(2)
                                          .u32(12 + 8)
                                          .u32(KM_TAG_APPLICATION_ID).u32(3).u32(0)
                                          .u32(KM_TAG_KEY_SIZE).u32(256)
                                          .vec();
    ASSERT_EQ(35u, set.SerializedSize());
    EXPECT_EQ(want, Serialize(set));
}

TEST_F(AuthSetWire, BlobOffsetsFollowElementOrder) {
    AuthorizationSet set;
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_ID, "first", 5));
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_DATA, "xy", 2));
    // Offsets count from the start of the indirect data, not from the start of the message:
    // "first" takes bytes 0 to 4, so "xy" starts at 5.
    const std::vector<uint8_t> want = WireWriter()
                                          .blob("firstxy")
                                          .u32(2)
                                          .u32(24)
                                          .u32(KM_TAG_APPLICATION_ID).u32(5).u32(0)
                                          .u32(KM_TAG_APPLICATION_DATA).u32(2).u32(5)
                                          .vec();
    EXPECT_EQ(want, Serialize(set));
}

TEST_F(AuthSetWire, EveryValueTypeRoundTrips) {
    // The nine element sizes add up to 89: 8 for a 32-bit value, 12 for a 64-bit value or a blob
    // reference, 5 for a boolean. The seven indirect bytes are split into five for the nonce and
    // two for the bignum at offset 5, which uses up the block exactly, as the reader demands.
    const std::vector<uint8_t> in = WireWriter()
                                        .blob("nonce\x01\x02")
                                        .u32(9)
                                        .u32(8 + 8 + 8 + 12 + 12 + 12 + 5 + 12 + 12)
                                        .u32(KM_TAG_ALGORITHM).u32(KM_ALGORITHM_AES)
                                        .u32(KM_TAG_PURPOSE).u32(KM_PURPOSE_DECRYPT)
                                        .u32(KM_TAG_KEY_SIZE).u32(128)
                                        .u32(KM_TAG_RSA_PUBLIC_EXPONENT).u64(65537)
                                        .u32(KM_TAG_ACTIVE_DATETIME).u64(0x0123456789ABCDEFull)
                                        .u32(KM_TAG_USER_SECURE_ID).u64(0xFFFFFFFFFFFFFFFFull)
                                        .u32(KM_TAG_CALLER_NONCE).u8(1)
                                        .u32(KM_TAG_NONCE).u32(5).u32(0)
                                        .u32(0x80000001).u32(2).u32(5)  // a bignum
                                        .vec();
    AuthorizationSet set;
    size_t consumed = 0;
    ASSERT_TRUE(Parse(in, &set, &consumed));
    EXPECT_EQ(in.size(), consumed);
    // The output can equal the input only because the blobs lie in element order without overlap
    // and the boolean byte is already 1. Other accepted inputs are rewritten, as the overlap and
    // boolean tests show.
    EXPECT_EQ(in, Serialize(set));

    uint32_t u32 = 0;
    uint64_t u64 = 0;
    keymaster_blob_t blob{};
    EXPECT_TRUE(set.GetTagValueEnum(KM_TAG_ALGORITHM, &u32));
    EXPECT_EQ(KM_ALGORITHM_AES, u32);
    EXPECT_TRUE(set.Contains(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT));
    EXPECT_FALSE(set.Contains(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT));
    EXPECT_TRUE(set.GetTagValueInt(KM_TAG_KEY_SIZE, &u32));
    EXPECT_EQ(128u, u32);
    EXPECT_TRUE(set.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &u64));
    EXPECT_EQ(65537u, u64);
    EXPECT_TRUE(set.GetTagValueDate(KM_TAG_ACTIVE_DATETIME, &u64));
    EXPECT_EQ(0x0123456789ABCDEFull, u64);
    EXPECT_TRUE(set.GetTagValueLongRep(KM_TAG_USER_SECURE_ID, 0, &u64));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, u64);
    EXPECT_TRUE(set.GetTagValueBool(KM_TAG_CALLER_NONCE));
    ASSERT_TRUE(set.GetTagValueBlob(KM_TAG_NONCE, &blob));
    // The blob is not terminated: the bignum's two bytes follow it in the same block, so the
    // string is built with an explicit length.
    EXPECT_EQ(std::string("nonce"), std::string(reinterpret_cast<const char*>(blob.data), 5));
    EXPECT_EQ(0u, MalformedLines());
}

TEST_F(AuthSetWire, CopiesOwnTheirBlobBytes) {
    std::string id = "app-id";
    AuthorizationSet original;
    ASSERT_TRUE(original.push_back_blob(KM_TAG_APPLICATION_ID, id.data(), id.size()));
    id[0] = 'X';  // the set holds its own copy
    AuthorizationSet copy(original);
    // Releasing the original's storage before the lookup means the copy has to answer from bytes
    // of its own.
    original.FreeData();
    keymaster_blob_t blob{};
    ASSERT_TRUE(copy.GetTagValueBlob(KM_TAG_APPLICATION_ID, &blob));
    EXPECT_EQ("app-id", std::string(reinterpret_cast<const char*>(blob.data), blob.data_length));

    // Appending a set to itself duplicates every element and blob.
    ASSERT_TRUE(copy.push_back(copy));
    // The second blob is stored again rather than shared, so its offset is 6, right behind the
    // first "app-id".
    EXPECT_EQ(WireWriter()
                  .blob("app-idapp-id")
                  .u32(2).u32(24)
                  .u32(KM_TAG_APPLICATION_ID).u32(6).u32(0)
                  .u32(KM_TAG_APPLICATION_ID).u32(6).u32(6)
                  .vec(),
              Serialize(copy));
}

// Each input is refused as malformed, logged once, and leaves the set empty.
TEST_F(AuthSetWire, MalformedInputsAreRefused) {
    const uint32_t kBool = KM_TAG_CALLER_NONCE;
    // The blob rows show why each check is needed. Offset 2 plus length 2 is 4, one past a 3-byte
    // block. Offset 0xFFFFFFFF plus length 2 wraps to 1 in 32 bits, which a plain comparison with
    // 3 would let through. Offset 4 is refused even with length 0. Two blobs of 4 bytes each fit a
    // 4-byte block on their own, but their lengths sum to 8, and the sum has to equal the block's
    // length.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"indirect blob truncated", WireWriter().u32(5).raw("ab")},
        {"count and size missing", WireWriter().u32(0).u32(1).u8(0)},
        {"elements size past the end", WireWriter().u32(0).u32(1).u32(9).u32(KM_TAG_KEY_SIZE).u32(1)},
        {"elements size below 4 per element",
         WireWriter().u32(0).u32(2).u32(7).u32(kBool).u8(1).u32(kBool).u8(1)},
        // 4 * count wraps to 4 and pos + 12 * count wraps in 32 bits.
        {"count near 2^30 with a tiny size", WireWriter().u32(0).u32(0x40000001).u32(4).u32(kBool)},
        {"count 2^30 with size 0", WireWriter().u32(0).u32(0x40000000).u32(0)},
        {"KM_INVALID element", WireWriter().u32(0).u32(1).u32(4).u32(0)},
        {"undefined type 11", WireWriter().u32(0).u32(1).u32(4).u32(0xB0000001)},
        {"undefined type 15", WireWriter().u32(0).u32(1).u32(4).u32(0xF0000001)},
        // The value would be present after S, but S bounds the decoding.
        {"element runs past the elements size",
         WireWriter().u32(0).u32(1).u32(6).u32(KM_TAG_KEY_SIZE).u32(16)},
        {"second element missing", WireWriter().u32(0).u32(2).u32(8).u32(KM_TAG_KEY_SIZE).u32(16)},
        {"blob offset + length past the indirect data",
         WireWriter().blob("abc").u32(1).u32(12).u32(KM_TAG_NONCE).u32(2).u32(2)},
        {"blob offset past the indirect data",
         WireWriter().blob("abc").u32(1).u32(12).u32(KM_TAG_NONCE).u32(0).u32(4)},
        {"blob offset + length wraps 32 bits",
         WireWriter().blob("abc").u32(1).u32(12).u32(KM_TAG_NONCE).u32(2).u32(0xFFFFFFFF)},
        {"indirect data longer than the blobs",
         WireWriter().blob("abcd").u32(1).u32(12).u32(KM_TAG_NONCE).u32(3).u32(0)},
        {"indirect data without any blob", WireWriter().blob("a").u32(0).u32(0)},
        {"blob lengths add up past the indirect data",
         WireWriter().blob("abcd").u32(2).u32(24)
             .u32(KM_TAG_NONCE).u32(4).u32(0).u32(KM_TAG_NONCE).u32(4).u32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the single line expected below would be counted together with those of
        // earlier cases.
        lines_.clear();
        AuthorizationSet set;
        ASSERT_TRUE(set.push_back_int(KM_TAG_KEY_SIZE, 1));  // replaced by Deserialize
        EXPECT_FALSE(Parse(c.bytes, &set));
        EXPECT_EQ(AuthorizationSet::Malformed, set.state());
        // The element pushed before parsing has to be gone as well: a refusal leaves neither old
        // nor partly read content.
        EXPECT_EQ(0u, set.size());
        EXPECT_EQ(1u, MalformedLines());
        EXPECT_EQ(12u, set.SerializedSize());
        // The malformed state outlasts the call: a later push reports false, so a caller that
        // missed the refusal cannot build on the set. A lookup simply finds nothing and gives -1.
        EXPECT_FALSE(set.push_back_int(KM_TAG_KEY_SIZE, 1));
        EXPECT_EQ(-1, set.find(KM_TAG_KEY_SIZE));
    }
}

TEST_F(AuthSetWire, MalformedLogLineCarriesItsSourceLocation) {
    AuthorizationSet set;
    EXPECT_FALSE(Parse(WireWriter().u32(0).u32(1).u32(4).u32(0), &set));
    ASSERT_EQ(1u, lines_.size());
    const std::string& line = lines_[0];
    // Position 0 pins the path to the start of the line. The line number after it is not compared,
    // so the check may move within its source file, but renaming that file breaks this test.
    EXPECT_EQ(0u, line.find("ta/wire/authorization_set.cpp, Line ")) << line;
    EXPECT_NE(std::string::npos, line.find(std::string(": ") + kMalformedLine)) << line;
}

TEST_F(AuthSetWire, OverlappingBlobsWhoseLengthsMatchAreAccepted) {
    // Only the total is checked, so two blobs may share bytes; a copy of such
    // a set must still fit its indirect block exactly.
    const std::vector<uint8_t> in = WireWriter()
                                        .blob("abcd")
                                        .u32(2).u32(24)
                                        .u32(KM_TAG_NONCE).u32(2).u32(0)
                                        .u32(KM_TAG_APPLICATION_ID).u32(2).u32(0)
                                        .vec();
    AuthorizationSet set;
    // The lengths 2 + 2 match the 4 indirect bytes although both offsets are 0, so "cd" belongs to
    // no element.
    ASSERT_TRUE(Parse(in, &set));
    AuthorizationSet copy(set);
    EXPECT_EQ(AuthorizationSet::Valid, copy.state());
    // Copying lays the blobs out one after another, so the shared "ab" appears twice and the
    // second offset becomes 2. The block is still 4 bytes, since the lengths, not the distinct
    // bytes, decide its size.
    EXPECT_EQ(WireWriter()
                  .blob("abab")
                  .u32(2).u32(24)
                  .u32(KM_TAG_NONCE).u32(2).u32(0)
                  .u32(KM_TAG_APPLICATION_ID).u32(2).u32(2)
                  .vec(),
              Serialize(copy));
}

TEST_F(AuthSetWire, InvalidTagIsWrittenButNotRead) {
    AuthorizationSet set;
    // Zero initialization gives the tag KM_TAG_INVALID, which is written as its 4 tag bytes with
    // no value behind them.
    keymaster_key_param_t invalid{};
    ASSERT_TRUE(set.push_back(invalid));
    const std::vector<uint8_t> out = Serialize(set);
    EXPECT_EQ(WireWriter().u32(0).u32(1).u32(4).u32(0).vec(), out);
    AuthorizationSet back;
    // Reading is stricter than pushing, so a set that serializes without complaint may still be
    // refused when it is read back.
    EXPECT_FALSE(Parse(out, &back));
    EXPECT_EQ(1u, MalformedLines());
}

TEST_F(AuthSetWire, BooleanBytes) {
    // Any non-zero byte is true; a zero byte is an element that reads as
    // false and is written back as 0.
    for (uint8_t byte : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0xFF}}) {
        const std::vector<uint8_t> in =
            WireWriter().u32(0).u32(1).u32(5).u32(KM_TAG_NO_AUTH_REQUIRED).u8(byte).vec();
        AuthorizationSet set;
        ASSERT_TRUE(Parse(in, &set)) << int(byte);
        // A zero byte still adds an element, so size() tells it from an absent tag while
        // GetTagValueBool does not.
        EXPECT_EQ(1u, set.size());
        EXPECT_EQ(byte != 0, set.GetTagValueBool(KM_TAG_NO_AUTH_REQUIRED)) << int(byte);
        // Output is normalized: 2 and 0xFF are written back as 1, so these inputs do not
        // round-trip byte for byte.
        EXPECT_EQ(WireWriter().u32(0).u32(1).u32(5).u32(KM_TAG_NO_AUTH_REQUIRED).u8(byte ? 1 : 0).vec(),
                  Serialize(set));
    }
}

TEST_F(AuthSetWire, CursorStopsAfterTheLastElementNotAtTheElementsSize) {
    // The elements size says 16, but the single integer element needs only 8 of those bytes.
    const std::vector<uint8_t> in =
        WireWriter().u32(0).u32(1).u32(16).u32(KM_TAG_KEY_SIZE).u32(8).u64(0xDEADBEEF).vec();
    AuthorizationSet set;
    size_t consumed = 0;
    ASSERT_TRUE(Parse(in, &set, &consumed));
    // The cursor stops at 20 of the 28 input bytes. The elements size is only an upper bound for
    // decoding, so a caller reading further fields would continue at the 8 unused bytes.
    EXPECT_EQ(12u + 8u, consumed);
    EXPECT_EQ(1u, set.size());
}

TEST_F(AuthSetWire, PushingBlobsOntoADeserializedSetGrowsItsBlock) {
    const std::vector<uint8_t> in =
        WireWriter().blob("abc").u32(1).u32(12).u32(KM_TAG_NONCE).u32(3).u32(0).vec();
    AuthorizationSet set;
    ASSERT_TRUE(Parse(in, &set));
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_ID, "0123456789", 10));
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_DATA, "zz", 2));
    // New blobs go behind the parsed "abc": the first lands at offset 3, the next at 3 + 10 = 13.
    // The parsed element keeps offset 0 although the block had to grow.
    EXPECT_EQ(WireWriter()
                  .blob("abc0123456789zz")
                  .u32(3).u32(36)
                  .u32(KM_TAG_NONCE).u32(3).u32(0)
                  .u32(KM_TAG_APPLICATION_ID).u32(10).u32(3)
                  .u32(KM_TAG_APPLICATION_DATA).u32(2).u32(13)
                  .vec(),
              Serialize(set));
}

TEST_F(AuthSetWire, LookupsPastTheEnd) {
    AuthorizationSet set;
    ASSERT_TRUE(set.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN));
    ASSERT_TRUE(set.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY));
    ASSERT_TRUE(set.push_back_int(KM_TAG_MAC_LENGTH, 128));

    // Indexes 0 to 2 are in use. An index outside them, negative ones included, yields an element
    // with the invalid tag instead of a read outside the array.
    const keymaster_key_param_t past = set[3];
    EXPECT_EQ(KM_TAG_INVALID, past.tag);
    EXPECT_EQ(0u, past.long_integer);
    EXPECT_EQ(KM_TAG_INVALID, set[-1].tag);

    uint32_t v = 0;
    // The instance number counts from zero among the elements with the same tag, so 1 is the
    // second purpose and 2 is already past the last.
    EXPECT_TRUE(set.GetTagValueEnumRep(KM_TAG_PURPOSE, 1, &v));
    EXPECT_EQ(KM_PURPOSE_VERIFY, v);
    EXPECT_FALSE(set.GetTagValueEnumRep(KM_TAG_PURPOSE, 2, &v));
    EXPECT_EQ(2u, set.GetTagCount(KM_TAG_PURPOSE));
    EXPECT_FALSE(set.GetTagValueInt(KM_TAG_KEY_SIZE, &v));
    // For a boolean, false covers the missing tag too; the other getters report absence through
    // their return value.
    EXPECT_FALSE(set.GetTagValueBool(KM_TAG_CALLER_NONCE));
}

TEST_F(AuthSetWire, ClearKeepsStorageAndEmptiesTheSet) {
    AuthorizationSet set;
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_ID, "secret", 6));
    set.Clear();
    EXPECT_EQ(0u, set.size());
    EXPECT_EQ(12u, set.SerializedSize());
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_DATA, "ok", 2));
    // The new blob sits at offset 0 and "secret" does not reappear, so Clear resets the used
    // length of the indirect data along with the element count.
    EXPECT_EQ(WireWriter().blob("ok").u32(1).u32(12).u32(KM_TAG_APPLICATION_DATA).u32(2).u32(0).vec(),
              Serialize(set));
}

}  // namespace
