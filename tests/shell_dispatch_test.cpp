// The TA shell through its entry points: dispatch, the shared request and
// response handling, result codes and their log lines. Buffers are mapped by
// hand so that the response buffer and slot 1's size field can be inspected
// on every path.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gf_platform.h"
#include "host_platform.h"
#include "support/core_fixture.h"
#include "support/wire_writer.h"

namespace {

using testing_support::WireWriter;

// Sends commands to gf_ta_invoke and checks the returned code, the size field of slot 1 and the
// response bytes separately. The code is 0 once a command has been handled, even if the core
// reports an error, which then stands in the first word of the response; 1 means an unknown
// command, 2 a bad request and -1000 a response that does not fit. Call builds and maps the
// buffers for one invocation, and Run unmaps them afterwards. ShellTest configures the platform
// and creates the TA before each test.
constexpr uint8_t kFill = 0xA5;

// One invocation with caller-controlled buffers.
struct Call {
    std::vector<uint8_t> request;
    std::vector<uint8_t> out;  // the response buffer, pre-filled with kFill
    InvokeParams params;

    // The mapping covers the sizes asked for, not the spare byte in each vector. The one behind
    // the response shows a write past the end. The mapped addresses point into the vectors, so
    // neither may be resized before Run.
    Call(const std::vector<uint8_t>& req, size_t capacity)
        : request(req), out(capacity + 1, kFill) {
        memset(&params, 0, sizeof(params));
        // One spare byte keeps data() valid for empty buffers.
        request.push_back(0);
        gf_params_set_u32(&params, GF_PARAM_SLOT0_ADDR, gfhost::MapBuffer(request.data(), req.size()));
        gf_params_set_u64(&params, GF_PARAM_SLOT0_SIZE, req.size());
        gf_params_set_u32(&params, GF_PARAM_SLOT1_ADDR, gfhost::MapBuffer(out.data(), capacity));
        gf_params_set_u64(&params, GF_PARAM_SLOT1_SIZE, capacity);
    }
    // UnmapAll drops the mappings of every Call, so each one must be run before the next is built.
    // The parameters and the response stay readable afterwards.
    int32_t Run(uint32_t command) {
        int32_t r = gf_ta_invoke(command, &params);
        gfhost::UnmapAll();
        return r;
    }
    // Holds the capacity before the call and the length of the response after a successful one.
    uint64_t size_field() const { return gf_params_get_u64(&params, GF_PARAM_SLOT1_SIZE); }
    // Meaningful only after success. On a refusal that leaves the size field alone, this would
    // return the whole buffer of fill bytes.
    std::vector<uint8_t> written() const {
        return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(size_field()));
    }
    bool untouched() const {
        for (uint8_t b : out)
            if (b != kFill) return false;
        return true;
    }
};

// Serialized SupportedListResponse of the algorithm list: error, count, values.
const std::vector<uint8_t> kAlgorithmsResponse =
    WireWriter().u32(0).u32(4).u32(1).u32(3).u32(32).u32(128).vec();

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // State directory and settings have to be in place before gf_ta_create.
        ASSERT_FALSE(state_.path().empty());
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        ASSERT_EQ(0, gf_ta_create());
    }
    void TearDown() override { gf_ta_destroy(); }

    testing_support::TempDir state_;
    testing_support::LogCapture log_;
};

TEST_F(ShellTest, UnknownCommandsGiveOneBeforeAndAfterTheKeymasterExists) {
    for (uint32_t command : {0x1234u, 0x2000u, 0x2012u, 0xFFFF0001u}) {
        Call call({}, 64);
        EXPECT_EQ(1, call.Run(command)) << std::hex << command;
        EXPECT_TRUE(call.untouched());
        // The size still holds the capacity, so a caller has to look at the code before trusting
        // it as a length.
        EXPECT_EQ(64u, call.size_field());
    }
    // 4660 is 0x1234, the first command in the list, as the log prints it in decimal.
    EXPECT_TRUE(log_.Saw("Unknown command(4660) received!"));
    EXPECT_TRUE(log_.Saw("gf_keymaster_ta.cpp, Line "));

    Call ok({}, 64);
    EXPECT_EQ(0, ok.Run(0x2001));
    EXPECT_EQ(kAlgorithmsResponse, ok.written());
}

TEST_F(ShellTest, ResponseThatFitsExactlyIsWrittenOneByteLessIsRefused) {
    // Six words of 4 bytes make 24, the size in the log line below.
    const size_t n = kAlgorithmsResponse.size();
    Call exact({}, n);
    EXPECT_EQ(0, exact.Run(0x2001));
    EXPECT_EQ(n, exact.size_field());
    EXPECT_EQ(kAlgorithmsResponse, exact.written());
    EXPECT_EQ(kFill, exact.out[n]);  // nothing past the response

    Call short_by_one({}, n - 1);
    EXPECT_EQ(-1000, short_by_one.Run(0x2001));
    // Unlike a malformed request, an oversized response sets the size to zero. No part of it is
    // written.
    EXPECT_EQ(0u, short_by_one.size_field());
    EXPECT_TRUE(short_by_one.untouched());
    EXPECT_TRUE(log_.Saw("Response message too large. Size(24). Max supported(23)"));
}

TEST_F(ShellTest, MalformedRequestGivesTwoAndLeavesResponseAndSizeUntouched) {
    struct Case {
        uint32_t command;
        std::vector<uint8_t> request;
    };
    // Each request breaks off at a different kind of field. The blob, for example, claims 100
    // bytes where 5 follow, and the last case claims 0x3FFFFFFF elements with only 4 bytes left.
    const Case cases[] = {
        {0x2002, WireWriter().u32(32).u8(0).vec()},              // purpose truncated
        {0x2005, {}},                                        // algorithm missing
        {0x200C, WireWriter().u32(100).raw("short").vec()},       // blob past the end
        {0x200F, WireWriter().u32(1).vec()},                      // handle truncated
        {0x2008, WireWriter().u32(0).u32(0x3FFFFFFF).u32(4).vec()},  // absurd element count
    };
    for (const Case& c : cases) {
        // Without the reset, the message logged for an earlier case would satisfy the check for
        // this one.
        log_.Reset();
        Call call(c.request, 128);
        EXPECT_EQ(2, call.Run(c.command)) << std::hex << c.command;
        EXPECT_EQ(128u, call.size_field());
        EXPECT_TRUE(call.untouched());
        EXPECT_TRUE(log_.Saw("Failed to deserialize input command data"));
    }
}

TEST_F(ShellTest, TrailingBytesAfterRequestAreIgnored) {
    Call call(WireWriter().u32(32).raw("trailing garbage").vec(), 64);
    EXPECT_EQ(0, call.Run(0x2005));
    // Error 0, then a list of one value, 3. The request was read up to its single word and no
    // further.
    EXPECT_EQ(WireWriter().u32(0).u32(1).u32(3).vec(), call.written());
}

TEST_F(ShellTest, FieldlessRequestsAcceptAnyInputIncludingNone) {
    for (const std::vector<uint8_t>& request : {std::vector<uint8_t>{}, WireWriter().raw("xyz").vec()}) {
        Call algorithms(request, 64);
        EXPECT_EQ(0, algorithms.Run(0x2001));
        EXPECT_EQ(kAlgorithmsResponse, algorithms.written());
        Call delete_all(request, 64);
        EXPECT_EQ(0, delete_all.Run(0x200D));
        EXPECT_EQ(WireWriter().u32(0).vec(), delete_all.written());
    }
}

TEST_F(ShellTest, CoreErrorStillGivesZeroAndAFourByteResponse) {
    Call call(WireWriter().u32(2).u32(0).vec(), 64);  // algorithm 2 does not exist
    EXPECT_EQ(0, call.Run(0x2002));
    // An error is sent as its word alone, with no list count after it, and the call itself still
    // returns 0.
    EXPECT_EQ(WireWriter().u32(static_cast<uint32_t>(-4)).vec(), call.written());
}

TEST_F(ShellTest, OnlyTheLowHalfOfTheRequestSizeCounts) {
    Call call(WireWriter().u32(32).vec(), 64);
    // The low half is 4, the true length of the request. Taken as 64 bits, the size would run far
    // past the mapped buffer.
    gf_params_set_u64(&call.params, GF_PARAM_SLOT0_SIZE, (1ull << 32) | 4);
    EXPECT_EQ(0, call.Run(0x2005));
    EXPECT_EQ(WireWriter().u32(0).u32(1).u32(3).vec(), call.written());
}

TEST_F(ShellTest, MissingRecordOrUnmappedBuffersAreBadRequests) {
    EXPECT_EQ(2, gf_ta_invoke(0x2001, nullptr));
    // Command 0 takes a path of its own, as its log line shows, but answers a missing record with
    // the same code.
    EXPECT_EQ(2, gf_ta_invoke(0, nullptr));
    EXPECT_TRUE(log_.Saw("Invalid request to get Auth Token key"));

    // A request address that names no mapped buffer.
    Call bad_request(WireWriter().u32(32).vec(), 64);
    gf_params_set_u32(&bad_request.params, GF_PARAM_SLOT0_ADDR, 0);
    EXPECT_EQ(2, bad_request.Run(0x2005));
    EXPECT_TRUE(bad_request.untouched());

    // A response buffer smaller than the capacity it claims.
    Call bad_response({}, 64);
    // Replaces the mappings made by the constructor. The size field still claims 64 bytes, but
    // only 8 are mapped, and that alone makes the 24-byte response impossible.
    gfhost::UnmapAll();
    gf_params_set_u32(&bad_response.params, GF_PARAM_SLOT0_ADDR,
                      gfhost::MapBuffer(bad_response.request.data(), 0));
    gf_params_set_u32(&bad_response.params, GF_PARAM_SLOT1_ADDR,
                      gfhost::MapBuffer(bad_response.out.data(), 8));
    EXPECT_EQ(2, bad_response.Run(0x2001));
    EXPECT_TRUE(bad_response.untouched());
}

TEST_F(ShellTest, DestroyDiscardsTheKeymasterAndALaterCommandMakesANewOne) {
    gf_ta_destroy();
    gf_ta_destroy();  // twice is harmless
    Call call({}, 64);
    // No gf_ta_create comes between: the command itself brings the keymaster back.
    EXPECT_EQ(0, call.Run(0x2001));
    EXPECT_EQ(kAlgorithmsResponse, call.written());
}

}  // namespace
