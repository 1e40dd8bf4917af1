// The platform services' failures, injected through the host control that
// schedules them (kmctl raw here; the daemon with --test-controls), so that
// each failure path of the TA is driven through the binary: what a command
// answers when a service fails once, and from a point on.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/android_keymaster_messages.h>

#include "support/daemon_frames.h"
#include "support/host_state_dir.h"
#include "support/kmctl_cli.h"
#include "support/kmctl_raw_process.h"
#include "support/kmctl_runner.h"
#include "support/sanitizer.h"
#include "support/wire_writer.h"

namespace {

using testing_support::kSanitized;

using testing_support::AddFrame;
using testing_support::WireWriter;
using testing_support::Outcome;
using testing_support::Serialize;
using testing_support::U32At;

std::vector<uint8_t> AesRequest() {
    keymaster::GenerateKeyRequest gen;
    gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
    gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    gen.key_description.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
    gen.key_description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    gen.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    gen.key_description.push_back_int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, 1);
    return Serialize(gen);
}

constexpr uint32_t kSchedule = 0xFFFF0004;
constexpr uint32_t kForever = 0xFFFFFFFF;

// The services, by their number in the schedule control.
enum Service : uint32_t {
    kCounterCreate = 0,
    kCounterRead = 1,
    kCounterIncrement = 2,
    kDeriveKey = 3,
    kClock = 4,
    kBootData = 5,
    kCallerInfo = 7,
    kTaPublicKey = 8,
    kCallerPublicKey = 9,
    kEntropy = 10,
    kDirectorySync = 11,
};

std::vector<uint8_t> ScheduleBody(uint32_t service, uint32_t after, uint32_t times) {
    return WireWriter().u32(service).u32(after).u32(times).vec();
}

// What a frame came back as: "r<result>" when the invocation failed, "key"
// for the auth-token key, else the keymaster error in the response ("ok"
// for none).
std::string Verdict(uint32_t command, const testing_support::Frame& f) {
    if (f.result != 0) return "r" + std::to_string(f.result);
    if (command == 0) return "key";
    if (f.bytes.size() < 4) return "ok";
    const int32_t error = static_cast<int32_t>(U32At(f.bytes, 0));
    return error == 0 ? "ok" : std::to_string(error);
}

struct Step {
    uint32_t command, caller;
    std::vector<uint8_t> body;
};

const Step kAlgorithms{0x2001, 0, {}};
const Step kRestart{0xFFFF0001, 0, {}};
const Step kDeleteAll{0x200D, 0, {}};
const Step kAuthTokenKey{0, 1, {}};
Step Generate() { return Step{0x2008, 0, AesRequest()}; }
Step Schedule(uint32_t service, uint32_t after, uint32_t times) {
    return Step{kSchedule, 0, ScheduleBody(service, after, times)};
}

// Each service failing once fails the one command that needs it, the way
// the TA reports that service's failure, and the next command succeeds;
// scheduled from a point on, it fails every later call until cleared. A
// failing entropy source keeps the keymaster object from being made (result
// 3) until it works again.
TEST(KmctlFaults, EachServiceFailsOnceOrFromAPointOn) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> verdicts;  // of the steps after the first schedule
    } const cases[] = {
        {"counter create", {Schedule(kCounterCreate, 0, 1), Generate(), Generate()}, {"-1000", "ok"}},
        {"counter read", {Schedule(kCounterRead, 0, 1), Generate(), Generate()}, {"-1000", "ok"}},
        {"counter increment",
         {Schedule(kCounterIncrement, 0, 1), kDeleteAll, kDeleteAll}, {"-1000", "ok"}},
        {"counter increment from the second call on",
         {Schedule(kCounterIncrement, 1, kForever), kDeleteAll, kDeleteAll, kDeleteAll,
          Schedule(kCounterIncrement, 0, 0), kDeleteAll},
         {"ok", "-1000", "-1000", "ok", "ok"}},
        {"key derivation", {Schedule(kDeriveKey, 0, 1), Generate(), Generate()}, {"-1000", "ok"}},
        {"boot data", {Schedule(kBootData, 0, 1), Generate(), Generate()}, {"-1000", "ok"}},
        {"boot data from now on",
         {Schedule(kBootData, 0, kForever), Generate(), Generate(), kRestart, Generate()},
         {"-1000", "-1000", "ok", "-1000"}},
        {"caller identity", {Schedule(kCallerInfo, 0, 1), kAuthTokenKey, kAuthTokenKey},
         {"r16639", "key"}},
        {"own signer key", {Schedule(kTaPublicKey, 0, 1), kAuthTokenKey, kAuthTokenKey},
         {"r16639", "key"}},
        {"caller's signer key", {Schedule(kCallerPublicKey, 0, 1), kAuthTokenKey, kAuthTokenKey},
         {"r16639", "key"}},
        {"entropy", {Schedule(kEntropy, 0, 1), kRestart, kAlgorithms, kAlgorithms},
         {"ok", "r3", "ok"}},
        {"entropy from now on",
         {Schedule(kEntropy, 0, kForever), kRestart, kAlgorithms, kAlgorithms,
          Schedule(kEntropy, 0, 0), kAlgorithms},
         {"ok", "r3", "r3", "ok", "ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir state;
        WireWriter in;
        AddFrame(in, kAlgorithms.command, 0, 4096);  // the keymaster object is made
        for (const Step& s : c.steps) AddFrame(in, s.command, s.caller, 1 << 16, s.body);
        Outcome r = testing_support::RunKmctl({"--state", state.path()}, in);
        ASSERT_EQ(r.frames.size(), c.steps.size() + 1) << r.err;
        EXPECT_EQ(Verdict(0x2001, r.frames[0]), "ok");
        EXPECT_EQ(r.frames[1].result, 0) << "the schedule itself";
        std::vector<std::string> got;
        for (size_t i = 1; i < c.steps.size(); ++i) {
            got.push_back(Verdict(c.steps[i].command, r.frames[i + 1]));
        }
        EXPECT_EQ(got, c.verdicts);
    }
}

// A clock that fails never lets a rate-limited key through: its read
// counts as time 0, so the time since the key's last use is none, and the
// begin is refused; once the clock works (and has moved on) it is served.
TEST(KmctlFaults, AFailingClockKeepsARateLimitedKeyLimited) {
    testing_support::TempDir state;
    testing_support::RawProcess km(state.path());
    ASSERT_TRUE(km.started());
    testing_support::RawFrame made = km.Send(0x2008, 0, AesRequest());
    keymaster::GenerateKeyResponse key;
    const uint8_t* p = made.bytes.data();
    ASSERT_TRUE(key.Deserialize(&p, p + made.bytes.size()));
    ASSERT_EQ(KM_ERROR_OK, key.error);
    keymaster::BeginOperationRequest begin;
    begin.purpose = KM_PURPOSE_ENCRYPT;
    begin.key_blob.Set(key.key_blob.data, key.key_blob.size);
    begin.additional_params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
    begin.additional_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    auto begin_error = [&]() {
        testing_support::RawFrame f = km.Send(0x200E, 0, Serialize(begin));
        EXPECT_EQ(0, f.result);
        if (f.bytes.size() < 4) return KM_ERROR_UNKNOWN_ERROR;
        const auto error = static_cast<keymaster_error_t>(U32At(f.bytes, 0));
        if (error == KM_ERROR_OK) {
            keymaster::AbortOperationRequest abort;
            const uint8_t* q = f.bytes.data();
            keymaster::BeginOperationResponse op;
            EXPECT_TRUE(op.Deserialize(&q, q + f.bytes.size()));
            abort.op_handle = op.op_handle;
            km.Send(0x2011, 0, Serialize(abort));
        }
        return error;
    };
    EXPECT_EQ(KM_ERROR_OK, begin_error());
    ASSERT_EQ(0, km.Send(kSchedule, 0, ScheduleBody(kClock, 0, kForever)).result);
    ASSERT_EQ(0, km.Send(0xFFFF0002, 0, WireWriter().u64(5000).vec()).result);
    EXPECT_EQ(KM_ERROR_KEY_RATE_LIMIT_EXCEEDED, begin_error());
    ASSERT_EQ(0, km.Send(kSchedule, 0, ScheduleBody(kClock, 0, 0)).result);
    EXPECT_EQ(KM_ERROR_OK, begin_error());
    EXPECT_EQ(0, km.Finish());
}

// A delete-all whose counter was renamed into place but whose directory
// did not sync has taken effect (every older blob is revoked): it succeeds
// and says that it may not be durable. A schedule the host does not know
// is refused.
TEST(KmctlFaults, ADeleteAllThatMayNotBeDurableSaysSo) {
    testing_support::TempDir state;
    WireWriter in;
    AddFrame(in, 0x2008, 0, 1 << 16, AesRequest());
    AddFrame(in, kSchedule, 0, 0, ScheduleBody(kDirectorySync, 0, 1));
    AddFrame(in, 0x200D, 0, 4096);
    AddFrame(in, kSchedule, 0, 0, ScheduleBody(12, 0, 1));
    AddFrame(in, kSchedule, 0, 0, WireWriter().u32(kClock).u32(0).vec());
    Outcome r = testing_support::RunKmctl({"--state", state.path()}, in);
    ASSERT_EQ(r.frames.size(), 5u) << r.err;
    EXPECT_EQ(Verdict(0x200D, r.frames[2]), "ok");
    EXPECT_NE(r.err.find("counter-02 was replaced and is in effect, but may not be durable"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.frames[3].result, 2);
    EXPECT_EQ(r.frames[4].result, 2);
}

// Through a daemon the same is said by the client: the daemon keeps the
// host's word on the command (here the directory's sync failing once, as
// scheduled with the test controls) and kmctl asks for it after success.
TEST(KmctlFaults, DeleteAllThroughADaemonSaysItMayNotBeDurable) {
    testing_support::TempDir state, files;
    const std::string sock = files.path() + "/km.sock";
    const pid_t daemon = testing_support::SpawnKmctl(
        {"--state", state.path(), "serve", "--socket", sock, "--test-controls"}, "",
        files.path() + "/serve.out", files.path() + "/serve.err");
    std::unique_ptr<testing_support::FrameClient> control;
    for (int i = 0; i < 1000; ++i) {
        control = std::make_unique<testing_support::FrameClient>(sock);
        if (control->connected()) break;
        usleep(10000);
    }
    ASSERT_TRUE(control->connected()) << testing_support::ReadText(files.path() + "/serve.err");
    int32_t result = -1;
    std::vector<uint8_t> response;
    ASSERT_TRUE(control->Frame(kSchedule, 0, ScheduleBody(kDirectorySync, 0, 1), &result, &response));
    EXPECT_EQ(result, 0);
    testing_support::CliResult r =
        testing_support::RunCli({"--connect", sock, "delete-all", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kmctl delete-all: warning: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("may not be durable"), std::string::npos) << r.err;
    // Said once: the next delete-all synced.
    r = testing_support::RunCli({"--connect", sock, "delete-all", "--yes"});
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    kill(daemon, SIGTERM);
    EXPECT_EQ(testing_support::WaitStatus(daemon), 0);
}

// kmctl delete-all on a directory that does not sync: it succeeds, says it
// may not be durable, and has taken effect (the blob made before no longer
// opens).
TEST(KmctlFaults, KmctlDeleteAllSaysItMayNotBeDurable) {
    if (getenv("KM_TEST_EMULATOR") != nullptr || kSanitized) {
        GTEST_SKIP() << "a library is preloaded into kmctl only natively and without sanitizers";
    }
    testing_support::TempDir state, files;
    const std::string blob = files.path() + "/k.blob";
    ASSERT_EQ(testing_support::RunCli({"--state", state.path(), "generate", "-a", "ec", "-o", blob})
                  .status,
              0);
    setenv("LD_PRELOAD", NO_DIR_SYNC_PRELOAD, 1);
    testing_support::CliResult r =
        testing_support::RunCli({"--state", state.path(), "delete-all", "--yes"});
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kmctl delete-all: warning: " + state.path() +
                         "/counter-02 was replaced and is in effect, but may not be durable"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing_support::RunCli({"--state", state.path(), "show", "-k", blob}).status, 1);
}

}  // namespace
