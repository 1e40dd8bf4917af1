// kmctl raw driven as a separate process through its framed stdin/stdout
// protocol, byte for byte.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>

#include "protocol.h"
#include "support/host_state_dir.h"
#include "support/kmctl_raw_process.h"
#include "support/kmctl_runner.h"
#include "support/wire_writer.h"

namespace {

using testing_support::AddFrame;
using testing_support::Outcome;
using testing_support::RunKmctl;
using testing_support::Serialize;
using testing_support::TempDir;
using testing_support::U32At;
using testing_support::WireWriter;
using testing_support::WriteFileBytes;

using okm::kCmdAdvanceClock;
using okm::kCmdReadClock;
using okm::kCmdRestart;
constexpr uint32_t k64MiB = okm::kMaxFrameBytes;

// Reads the first eight bytes as a little-endian number by starting at the highest byte and
// shifting down: {1, 2, 0, 0, 0, 0, 0, 0} ends with (2 << 8) | 1 = 513. It does not check the
// length, so callers must first assert that there are eight bytes.
uint64_t U64Of(const std::vector<uint8_t>& b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// GoogleTest builds a new fixture for each test, so calls within one test share a state directory
// while separate tests do not.
class KmctlRaw : public ::testing::Test {
  protected:
    // Every call starts a new process on the same state directory, so whatever a second call still
    // sees must have been kept on disk. The extra options follow --state.
    Outcome Raw(const std::vector<uint8_t>& input, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--state", state_.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunKmctl(args, input);
    }
    TempDir state_;
};

// Input that ends on a frame boundary, here before the first frame, is a normal exit; input that
// ends inside a frame is an error, as the bad-frame cases below show.
TEST_F(KmctlRaw, CleanEndOfInputExitsZero) {
    Outcome r = Raw({});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_FALSE(r.stdout_trailing);
}

TEST_F(KmctlRaw, AnswersEachFrameWithTheResultAndTheWrittenBytes) {
    // SupportedListResponse of the algorithms: error 0, count 4, RSA, EC,
    // AES, HMAC; 24 bytes.
    const std::vector<uint8_t> algorithms = WireWriter().u32(0).u32(4).u32(1).u32(3).u32(32).u32(128);
    WireWriter in;
    AddFrame(in, 0x2001, 0, 4096);
    AddFrame(in, 0x2001, 0, 24);
    AddFrame(in, 0x2001, 0, 23);                // one byte short
    AddFrame(in, 0x2001, 0, 4096, {1, 2, 3});   // trailing request bytes ignored
    AddFrame(in, 0x2002, 0, 4096);              // request missing its fields
    AddFrame(in, 0x1234, 0, 4096);              // unknown command
    AddFrame(in, 0xFFFF00F0, 0, 4096);          // not a host command: reaches the TA
    AddFrame(in, 0x2001, 7, 4096);              // no such caller
    Outcome r = Raw(in);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(r.stdout_trailing);
    ASSERT_EQ(8u, r.frames.size());
    EXPECT_EQ(0, r.frames[0].result);
    EXPECT_EQ(algorithms, r.frames[0].bytes);
    EXPECT_EQ(0, r.frames[1].result);
    EXPECT_EQ(algorithms, r.frames[1].bytes);
    EXPECT_EQ(-1000, r.frames[2].result);
    EXPECT_EQ(0, r.frames[3].result);
    EXPECT_EQ(algorithms, r.frames[3].bytes);
    EXPECT_EQ(2, r.frames[4].result);
    EXPECT_EQ(1, r.frames[5].result);
    EXPECT_EQ(1, r.frames[6].result);
    EXPECT_EQ(2, r.frames[7].result);
    // Only a written response carries bytes, never the stale capacity.
    for (size_t i : {2, 4, 5, 6, 7}) EXPECT_TRUE(r.frames[i].bytes.empty()) << i;
    // The TA's log lines go to standard error.
    EXPECT_NE(std::string::npos, r.err.find("Unknown command(4660) received!")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Failed to deserialize input command data"));
}

// Batch frames run as the daemon runs them: each step that ran answers (a
// begin of a bad blob is the last), and a body that breaks the layout (a
// step that takes a handle before any begin) is refused whole.
TEST_F(KmctlRaw, BatchFramesAnswerTheStepsThatRanAndRefuseABadBody) {
    keymaster::BeginOperationRequest begin;
    begin.purpose = KM_PURPOSE_SIGN;
    const std::vector<uint8_t> not_a_blob(40, 7);
    begin.key_blob.Set(not_a_blob.data(), not_a_blob.size());
    const std::vector<uint8_t> begin_bytes = Serialize(begin), handle(8, 0);
    auto step = [](WireWriter& b, uint32_t command, uint32_t flags, uint32_t capacity,
                   const std::vector<uint8_t>& request) {
        b.u32(command).u32(flags).u32(capacity).u32(static_cast<uint32_t>(request.size()));
        b.append(request);
    };
    WireWriter good, bad, in;
    good.u32(2);
    step(good, 0x200E, 0, 256, begin_bytes);
    step(good, 0x2011, 1, 64, handle);
    bad.u32(1);
    step(bad, 0x2011, 1, 64, handle);
    AddFrame(in, 0xFFFF0201, 0, 4 + 8 + 256 + 8 + 64, good);
    AddFrame(in, 0xFFFF0201, 0, 4096, bad);
    Outcome r = Raw(in);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(2u, r.frames.size());
    EXPECT_EQ(0, r.frames[0].result);
    ASSERT_EQ(16u, r.frames[0].bytes.size()) << "one answer: result, length, error";
    EXPECT_EQ(1u, U32At(r.frames[0].bytes, 0)) << "the begin alone ran";
    EXPECT_EQ(0u, U32At(r.frames[0].bytes, 4));
    EXPECT_EQ(4u, U32At(r.frames[0].bytes, 8));
    EXPECT_EQ(static_cast<uint32_t>(KM_ERROR_INVALID_KEY_BLOB), U32At(r.frames[0].bytes, 12));
    EXPECT_EQ(2, r.frames[1].result);
    EXPECT_TRUE(r.frames[1].bytes.empty());
}

TEST_F(KmctlRaw, AuthTokenKeyOnlyForTheGatekeeperAndNewAfterRestart) {
    WireWriter in;
    AddFrame(in, 0, 1, 0);
    AddFrame(in, 0, 1, 0);
    AddFrame(in, 0, 0, 0);
    AddFrame(in, 0, 2, 0);
    AddFrame(in, 0, 3, 0);
    AddFrame(in, kCmdRestart, 0, 0);
    AddFrame(in, 0, 1, 0);
    Outcome r = Raw(in);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(7u, r.frames.size());
    EXPECT_EQ(0, r.frames[0].result);
    EXPECT_EQ(32u, r.frames[0].bytes.size());
    EXPECT_EQ(0, r.frames[1].result);
    // Compared without printing: the bytes are a key.
    EXPECT_TRUE(r.frames[0].bytes == r.frames[1].bytes);
    for (size_t i : {2, 3, 4}) {
        EXPECT_EQ(2, r.frames[i].result) << i;
        EXPECT_TRUE(r.frames[i].bytes.empty()) << i;
    }
    EXPECT_EQ(0, r.frames[5].result);
    EXPECT_TRUE(r.frames[5].bytes.empty());
    EXPECT_EQ(0, r.frames[6].result);
    EXPECT_EQ(32u, r.frames[6].bytes.size());
    EXPECT_FALSE(r.frames[6].bytes == r.frames[0].bytes);
    EXPECT_NE(std::string::npos, r.err.find("Access denied: TA is not Gatekeeper"));
}

TEST_F(KmctlRaw, ClockControlCommands) {
    const uint64_t step = 90ull * 24 * 3600 * 1000;  // 90 days
    WireWriter in;
    AddFrame(in, kCmdReadClock, 0, 0);
    AddFrame(in, kCmdAdvanceClock, 0, 0, WireWriter().u64(step));
    AddFrame(in, kCmdReadClock, 0, 0);
    AddFrame(in, kCmdAdvanceClock, 0, 0, {1, 2, 3, 4});  // not a u64
    // Steps that would wrap the clock, moving it back (and reviving timed
    // out auth tokens), are refused and leave it where it was.
    AddFrame(in, kCmdAdvanceClock, 0, 0, WireWriter().u64(~uint64_t{0} - 19999));
    AddFrame(in, kCmdAdvanceClock, 0, 0, WireWriter().u64(~uint64_t{0}));
    AddFrame(in, kCmdReadClock, 0, 0);
    Outcome r = Raw(in);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(7u, r.frames.size());
    ASSERT_EQ(8u, r.frames[0].bytes.size());
    EXPECT_EQ(0, r.frames[1].result);
    EXPECT_TRUE(r.frames[1].bytes.empty());
    ASSERT_EQ(8u, r.frames[2].bytes.size());
    EXPECT_GE(U64Of(r.frames[2].bytes), U64Of(r.frames[0].bytes) + step);
    EXPECT_EQ(2, r.frames[3].result);
    EXPECT_EQ(2, r.frames[4].result);
    EXPECT_EQ(2, r.frames[5].result);
    ASSERT_EQ(8u, r.frames[6].bytes.size());
    EXPECT_GE(U64Of(r.frames[6].bytes), U64Of(r.frames[2].bytes));
    EXPECT_LT(U64Of(r.frames[6].bytes), U64Of(r.frames[2].bytes) + step);
}

TEST_F(KmctlRaw, BadFramesEndWithAMessageAndStatusOne) {
    WireWriter ok;
    AddFrame(ok, 0x2001, 0, 4096);
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
    };
    const Case cases[] = {
        {"truncated header", WireWriter().u32(0x2001).u32(0).raw("xyz")},
        {"truncated body", WireWriter().u32(0x2001).u32(0).u32(4096).u32(10).raw("abc")},
        {"request over 64 MiB", WireWriter().u32(0x2001).u32(0).u32(4096).u32(k64MiB + 1)},
        {"capacity over 64 MiB", WireWriter().u32(0x2001).u32(0).u32(k64MiB + 1).u32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = Raw(WireWriter(ok).append(c.tail));
        EXPECT_EQ(1, r.status);
        ASSERT_EQ(1u, r.frames.size()) << "the good frame before it is answered";
        EXPECT_EQ(0, r.frames[0].result);
        EXPECT_FALSE(r.stdout_trailing);
        EXPECT_NE(std::string::npos, r.err.find("kmctl raw: ")) << r.err;
    }
}

TEST_F(KmctlRaw, LargestAllowedCapacityIsAccepted) {
    WireWriter in;
    AddFrame(in, 0x2001, 0, k64MiB);
    Outcome r = Raw(in);
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(1u, r.frames.size());
    EXPECT_EQ(0, r.frames[0].result);
    EXPECT_EQ(24u, r.frames[0].bytes.size());
}

TEST_F(KmctlRaw, UnusableOptionsFailBeforeServing) {
    const std::string short_block = state_.path() + "/short.gvb";
    // One byte less than the 2052-byte block that the boot state test below loads successfully.
    WriteFileBytes(short_block, std::vector<uint8_t>(2051));
    for (const std::string& gvb : {state_.path() + "/no-such-file", short_block}) {
        // With empty input the tool would otherwise exit with 0, so status 1 here comes from the
        // option.
        Outcome r = Raw({}, {"--gvb", gvb});
        EXPECT_EQ(1, r.status) << gvb;
        EXPECT_FALSE(r.err.empty());
    }
}

// Describes a 128-bit AES key for ECB encryption without padding. It is tagged as needing no
// authentication, so the tests can use it without an auth token. The caller owns the request and
// serializes it into a frame.
std::unique_ptr<keymaster::GenerateKeyRequest> NewAesRequest() {
    auto gen = std::make_unique<keymaster::GenerateKeyRequest>();
    gen->key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    gen->key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
    gen->key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    gen->key_description.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
    gen->key_description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    gen->key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return gen;
}

// The --gvb block is the one the TA sees: a locked boot state is accepted
// without a certificate; an unknown state word needs one, so key generation
// fails with KM_ERROR_UNKNOWN_ERROR.
TEST_F(KmctlRaw, VerifiedBootBlockFromFile) {
    auto gen = NewAesRequest();
    WireWriter in;
    AddFrame(in, 0x2008, 0, 1 << 16, Serialize(*gen));
    struct Case {
        std::vector<uint8_t> word;
        int32_t error;
    };
    const Case cases[] = {{{0x53, 0x44, 0x45, 0x52}, KM_ERROR_OK},
                          {{0x78, 0x56, 0x34, 0x12}, KM_ERROR_UNKNOWN_ERROR}};
    for (const Case& c : cases) {
        std::vector<uint8_t> block(2052, 0);
        std::copy(c.word.begin(), c.word.end(), block.begin());
        const std::string path = state_.path() + "/boot.gvb";
        WriteFileBytes(path, block);
        Outcome r = Raw(in, {"--gvb", path});
        ASSERT_EQ(1u, r.frames.size()) << r.err;
        ASSERT_EQ(0, r.frames[0].result);
        EXPECT_EQ(c.error, static_cast<int32_t>(U32At(r.frames[0].bytes, 0)));
    }
}

// Key blobs depend on the device secret and the counter in the state
// directory: a blob made by one process opens in the next, not under another
// state directory, and not after delete-all, in this or a later process.
TEST_F(KmctlRaw, KeyBlobsFollowTheStateDirectoryAcrossProcesses) {
    auto gen = NewAesRequest();
    WireWriter in;
    AddFrame(in, 0x2008, 0, 1 << 16, Serialize(*gen));
    Outcome made = Raw(in);
    ASSERT_EQ(0, made.status) << made.err;
    ASSERT_EQ(1u, made.frames.size());
    ASSERT_EQ(0, made.frames[0].result);
    keymaster::GenerateKeyResponse gen_rsp;
    const uint8_t* p = made.frames[0].bytes.data();
    ASSERT_TRUE(gen_rsp.Deserialize(&p, p + made.frames[0].bytes.size()));
    ASSERT_EQ(KM_ERROR_OK, gen_rsp.error);

    keymaster::GetKeyCharacteristicsRequest chars;
    chars.key_blob.Set(gen_rsp.key_blob.data, gen_rsp.key_blob.size);
    WireWriter query;
    AddFrame(query, 0x2009, 0, 1 << 16, Serialize(chars));
    auto error_of = [](const Outcome& r) {
        EXPECT_EQ(1u, r.frames.size()) << r.err;
        if (r.frames.size() != 1 || r.frames[0].result != 0 || r.frames[0].bytes.size() < 4) {
            return int32_t{1};
        }
        return static_cast<int32_t>(U32At(r.frames[0].bytes, 0));
    };

    EXPECT_EQ(KM_ERROR_OK, error_of(Raw(query)));
    TempDir other_device;
    EXPECT_NE(KM_ERROR_OK,
              error_of(RunKmctl({"--state", other_device.path()}, query)));

    WireWriter delete_all;
    AddFrame(delete_all, 0x200D, 0, 4096);
    WireWriter then_query = WireWriter(delete_all).append(query);
    Outcome after = Raw(then_query);
    ASSERT_EQ(2u, after.frames.size()) << after.err;
    EXPECT_EQ(0, after.frames[0].result);
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
              static_cast<int32_t>(U32At(after.frames[1].bytes, 0)));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, error_of(Raw(query)));
}

// A begin or update whose response does not fit the caller's capacity ends
// its operation: the handle of a begun one never reached the caller, and an
// update's output is lost. Neither may stay in the 16-entry table.
TEST_F(KmctlRaw, AResponseThatDoesNotFitLeavesNoOperationBehind) {
    testing_support::RawProcess km(state_.path());
    ASSERT_TRUE(km.started());
    keymaster::GenerateKeyRequest gen;
    gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
    gen.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    gen.key_description.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    gen.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    testing_support::RawFrame made = km.Send(0x2008, 0, Serialize(gen));
    keymaster::GenerateKeyResponse key;
    const uint8_t* p = made.bytes.data();
    ASSERT_TRUE(key.Deserialize(&p, p + made.bytes.size()));
    ASSERT_EQ(KM_ERROR_OK, key.error);

    keymaster::BeginOperationRequest begin;
    begin.purpose = KM_PURPOSE_SIGN;
    begin.key_blob.Set(key.key_blob.data, key.key_blob.size);
    begin.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 256);
    const std::vector<uint8_t> begin_bytes = Serialize(begin);
    // One lost begin for each table entry: if any of them kept its slot, the begin after the loop
    // would find the table full.
    for (int i = 0; i < 16; ++i) {
        // A capacity of 8 bytes is too small for the begin response, so the handle is dropped
        // along with it.
        testing_support::RawFrame lost = km.Send(0x200E, 0, begin_bytes, 8);
        ASSERT_EQ(-1000, lost.result) << i;
        EXPECT_TRUE(lost.bytes.empty());
    }
    testing_support::RawFrame begun = km.Send(0x200E, 0, begin_bytes);
    ASSERT_EQ(0, begun.result);
    keymaster::BeginOperationResponse op;
    p = begun.bytes.data();
    ASSERT_TRUE(op.Deserialize(&p, p + begun.bytes.size()));
    ASSERT_EQ(KM_ERROR_OK, op.error) << "an undelivered begin kept its slot";

    keymaster::UpdateOperationRequest update;
    update.op_handle = op.op_handle;
    update.input.Reinitialize("data", 4);
    // Four bytes hold the error word but not the fields after it, so the update runs and its reply
    // is then refused.
    EXPECT_EQ(-1000, km.Send(0x200F, 0, Serialize(update), 4).result);
    keymaster::FinishOperationRequest finish;
    finish.op_handle = op.op_handle;
    // Both requests now have enough room, so a refusal can only come from the handle, which must
    // be gone for update and finish alike.
    for (const auto& [command, request] :
         {std::pair<uint32_t, std::vector<uint8_t>>{0x200F, Serialize(update)},
          {0x2010, Serialize(finish)}}) {
        testing_support::RawFrame after = km.Send(command, 0, request);
        ASSERT_EQ(0, after.result);
        ASSERT_GE(after.bytes.size(), 4u);
        EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, static_cast<int32_t>(U32At(after.bytes, 0)))
            << std::hex << command;
    }
    EXPECT_EQ(0, km.Finish());
}

}  // namespace
