// The host frames' encoding against byte strings typed in from the layout:
// little-endian fields in their order, signed results, the mint body, and a
// response frame written whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "protocol.h"

namespace {

using ByteVec = std::vector<uint8_t>;

TEST(ClientProtocol, RequestFramesHaveTheirFieldsLittleEndianInOrder) {
    const ByteVec frame = okm::EncodeRequest(0x2001, 3, 0x01020304, ByteVec{0xAA, 0xBB});
    const ByteVec expected = {0x01, 0x20, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x03,
                              0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(expected, frame);
    const okm::RequestHeader h = okm::DecodeRequestHeader(frame.data());
    EXPECT_EQ(0x2001u, h.command);
    EXPECT_EQ(3u, h.caller);
    EXPECT_EQ(0x01020304u, h.capacity);
    EXPECT_EQ(2u, h.size);
}

TEST(ClientProtocol, ResponseResultsAreSigned) {
    const struct {
        int32_t result;
        uint32_t size;
        ByteVec bytes;
    } cases[] = {
        {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {okm::kResultTooLarge, 5, {0x18, 0xFC, 0xFF, 0xFF, 5, 0, 0, 0}},
        {2, 0x10000, {2, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[okm::kResponseHeaderSize];
        okm::EncodeResponseHeader({c.result, c.size}, out);
        EXPECT_EQ(c.bytes, ByteVec(out, out + sizeof(out)));
        const okm::ResponseHeader h = okm::DecodeResponseHeader(c.bytes.data());
        EXPECT_EQ(c.result, h.result);
        EXPECT_EQ(c.size, h.size);
    }
}

TEST(ClientProtocol, LimitsBoundBothTheRequestAndTheCapacity) {
    const uint32_t max = okm::kMaxFrameBytes;
    EXPECT_EQ(64u << 20, max);
    EXPECT_TRUE(okm::WithinLimits({0, 0, max, max}));
    EXPECT_FALSE(okm::WithinLimits({0, 0, max + 1, 0}));
    EXPECT_FALSE(okm::WithinLimits({0, 0, 0, max + 1}));
}

TEST(ClientProtocol, MintRequestRoundTrips) {
    const gfhost::SecretBytes body = okm::EncodeMintRequest(0x1122334455667788ull, 42, 2);
    const ByteVec expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 42, 0, 0,
                              0,    0,    0,    0,    0,    2,    0,    0,    0};
    ASSERT_EQ(okm::kMintRequestSize, body.size());
    EXPECT_EQ(expected, ByteVec(body.begin(), body.end()));
    const okm::MintRequest m = okm::DecodeMintRequest(body.data());
    EXPECT_EQ(0x1122334455667788ull, m.challenge);
    EXPECT_EQ(42u, m.user_secure_id);
    EXPECT_EQ(2u, m.authenticator_type);
}

TEST(ClientProtocol, AResponseFrameIsWrittenWhole) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_TRUE(okm::WriteResponseFrame(p[1], 0, gfhost::SecretBytes{1, 2, 3}));
    close(p[1]);
    uint8_t got[32];
    const ssize_t n = read(p[0], got, sizeof(got));
    close(p[0]);
    EXPECT_EQ(ByteVec({0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}), ByteVec(got, got + (n > 0 ? n : 0)));
}

}  // namespace
