// The client's response room per command, through a transport that records
// each frame's capacity and answers "too large" below a set need: room
// follows the request instead of one figure for all, commands without side
// effects retry with more, and the ones that changed the TA's state never
// run twice. Then the real TA: a large RSA key fits at the first try.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "client.h"
#include "device.h"
#include "support/host_state_dir.h"

namespace {

using namespace keymaster;
using okm::Bytes;

struct Frame {
    uint32_t command;
    uint32_t capacity;
    size_t request_size;
};

// Answers every command with an OK response of its kind once the capacity
// reaches need[command]; below it, the TA's "response too large" result.
class Recorder : public okm::Transport {
  public:
    int32_t Deliver(uint32_t command, gfhost::Caller, const okm::Span* parts, size_t count,
                    uint32_t capacity, okm::Span* response) override {
        size_t size = 0;
        for (size_t i = 0; i < count; ++i) size += parts[i].size;
        frames.push_back({command, capacity, size});
        *response = okm::Span{};
        if (capacity < need[command]) return GF_INVOKE_TOO_LARGE;
        answer_ = Ok(command);
        *response = okm::Span{answer_.data(), answer_.size()};
        return GF_INVOKE_OK;
    }
    std::vector<Frame> frames;
    std::map<uint32_t, uint32_t> need;

  private:
    Bytes answer_;
    static Bytes Ok(uint32_t command) {
        switch (command) {
            case BEGIN_OPERATION: {
                BeginOperationResponse r;
                r.error = KM_ERROR_OK;
                r.op_handle = 7;
                return okm::SerializeMessage(r);
            }
            case UPDATE_OPERATION: {
                UpdateOperationResponse r;
                r.error = KM_ERROR_OK;
                r.input_consumed = 1u << 20;
                return okm::SerializeMessage(r);
            }
            case EXPORT_KEY: {
                ExportKeyResponse r;
                r.error = KM_ERROR_OK;
                return okm::SerializeMessage(r);
            }
            default: {
                FinishOperationResponse r;  // an error code and an empty output
                r.error = KM_ERROR_OK;
                return okm::SerializeMessage(r);
            }
        }
    }
};

TEST(ClientCapacity, RoomFollowsTheRequestAndOnlyRepeatableCommandsRetry) {
    Recorder t;
    okm::Client client(&t);
    const Bytes blob(300, 1), input(1u << 20, 2);
    AuthorizationSet none;

    // Export: a small first room, then retries with more until it fits.
    t.need[EXPORT_KEY] = 1u << 20;
    Bytes key;
    EXPECT_EQ(client.Export(blob, none, KM_KEY_FORMAT_X509, &key), KM_ERROR_OK);
    ASSERT_GE(t.frames.size(), 2u);
    EXPECT_LE(t.frames.front().capacity, 64u << 10);
    for (size_t i = 1; i < t.frames.size(); ++i) {
        EXPECT_GT(t.frames[i].capacity, t.frames[i - 1].capacity);
    }
    EXPECT_GE(t.frames.back().capacity, 1u << 20);

    // Begin, update and finish changed the TA's state: one frame each, and
    // a response that did not fit is a failure with a reason.
    struct Case {
        const char* name;
        uint32_t command;
        keymaster_error_t (*run)(okm::Client&, const Bytes&, const Bytes&);
    } steps[] = {
        {"begin", BEGIN_OPERATION,
         [](okm::Client& c, const Bytes& b, const Bytes&) {
             uint64_t handle;
             return c.Begin(KM_PURPOSE_SIGN, b, AuthorizationSet(), &handle, nullptr);
         }},
        {"update", UPDATE_OPERATION,
         [](okm::Client& c, const Bytes&, const Bytes& in) {
             Bytes out;
             size_t consumed;
             return c.Update(7, in.data(), in.size(), AuthorizationSet(), &out, &consumed);
         }},
        {"finish", FINISH_OPERATION,
         [](okm::Client& c, const Bytes&, const Bytes&) {
             Bytes out;
             return c.Finish(7, Bytes(), AuthorizationSet(), &out);
         }},
    };
    for (const Case& step : steps) {
        t.frames.clear();
        t.need[step.command] = 64u << 20;
        EXPECT_EQ(step.run(client, blob, input), KM_ERROR_UNKNOWN_ERROR) << step.name;
        EXPECT_EQ(t.frames.size(), 1u) << step.name;
        EXPECT_NE(client.failure().find("larger than the buffer"), std::string::npos)
            << step.name << ": " << client.failure();
        t.need[step.command] = 0;
    }

    // Sizes: an update's room covers its input without a large surplus; a
    // signature's finish is small however much went in; a cipher's finish
    // covers what its updates took in and did not give back.
    for (keymaster_purpose_t purpose : {KM_PURPOSE_SIGN, KM_PURPOSE_ENCRYPT}) {
        t.frames.clear();
        uint64_t handle = 0;
        ASSERT_EQ(client.Begin(purpose, blob, none, &handle, nullptr), KM_ERROR_OK);
        Bytes out;
        size_t consumed = 0;
        ASSERT_EQ(client.Update(handle, input.data(), input.size(), none, &out, &consumed),
                  KM_ERROR_OK);
        ASSERT_EQ(client.Finish(handle, Bytes(), none, &out), KM_ERROR_OK);
        ASSERT_EQ(t.frames.size(), 3u);
        EXPECT_LE(t.frames[0].capacity, 16u << 10) << "begin";
        EXPECT_GE(t.frames[1].capacity, input.size()) << "update";
        EXPECT_LE(t.frames[1].capacity, input.size() + (64u << 10)) << "update";
        if (purpose == KM_PURPOSE_SIGN) {
            EXPECT_LE(t.frames[2].capacity, 64u << 10) << "sign finish";
        } else {
            EXPECT_GE(t.frames[2].capacity, input.size()) << "cipher finish";
        }
    }

    // Input past what one frame may carry goes in pieces: the first update
    // takes a bounded part, and its room is bounded with it.
    t.frames.clear();
    const Bytes huge((80u << 20) + 5, 3);
    Bytes out;
    size_t consumed = 0;
    ASSERT_EQ(client.Update(7, huge.data(), huge.size(), none, &out, &consumed), KM_ERROR_OK);
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_LT(t.frames[0].request_size, 32u << 20);
    EXPECT_LT(t.frames[0].capacity, 32u << 20);
}

// Counts the frames that reach the TA in this process.
class Counting : public okm::Transport {
  public:
    explicit Counting(okm::Transport* inner) : inner_(inner) {}
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const okm::Span* parts,
                    size_t count, uint32_t capacity, okm::Span* response) override {
        ++frames;
        return inner_->Deliver(command, caller, parts, count, capacity, response);
    }
    int frames = 0;

  private:
    okm::Transport* inner_;
};

TEST(ClientCapacity, ALargeRsaKeyFitsAtTheFirstTry) {
    testing_support::TempDir state;
    okm::DeviceOptions options;
    options.state_dir = state.path();
    std::string error;
    std::shared_ptr<okm::Transport> device = okm::OpenDevice(options, &error);
    ASSERT_TRUE(device) << error;
    Counting counting(device.get());
    okm::Client client(&counting);

    AuthorizationSet description;
    description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    description.push_back_int(KM_TAG_KEY_SIZE, 4096);
    description.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    description.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
    description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    GenerateKeyResponse generated;
    ASSERT_EQ(client.Generate(description, &generated), KM_ERROR_OK) << client.failure();
    EXPECT_EQ(counting.frames, 1);

    const Bytes blob(generated.key_blob.data, generated.key_blob.data + generated.key_blob.size);
    GetKeyCharacteristicsResponse characteristics;
    EXPECT_EQ(client.Characteristics(blob, AuthorizationSet(), &characteristics), KM_ERROR_OK);
    Bytes spki;
    EXPECT_EQ(client.Export(blob, AuthorizationSet(), KM_KEY_FORMAT_X509, &spki), KM_ERROR_OK);
    EXPECT_EQ(counting.frames, 3);
}

}  // namespace
