// kmctl processes killed at random points while they delete all keys (which
// advances the monotonic counter): afterwards the counter file always parses,
// never goes backwards, and a key blob opens exactly when the counter is
// still the one it was made under.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>

#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"
#include "support/wire_writer.h"

namespace {

using testing_support::AddFrame;
using testing_support::WireWriter;
using testing_support::KmctlPath;
using testing_support::Outcome;
using testing_support::ReadFileBytes;
using testing_support::RunKmctl;
using testing_support::Serialize;
using testing_support::TempDir;
using testing_support::U32At;

constexpr int kRounds = 40;

// The one counter file in the state directory, decoded independently:
// "GFMC", id, 3 zero bytes, u32 LE value, SHA-256[0..8) of bytes 0..11.
bool ReadCounter(const std::string& dir, uint32_t* value) {
    std::string path;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("counter-", 0) == 0 && name.find('.') == std::string::npos) {
            path = dir + "/" + name;
        }
    }
    closedir(d);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    if (b.size() != 20 || b[0] != 'G' || b[1] != 'F' || b[2] != 'M' || b[3] != 'C') return false;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), 12, digest);
    if (!std::equal(digest, digest + 8, b.begin() + 12)) return false;
    *value = U32At(b, 8);
    return true;
}

std::vector<uint8_t> GenerateFrame() {
    keymaster::GenerateKeyRequest gen;
    gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
    gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    gen.key_description.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
    gen.key_description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    gen.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    WireWriter b;
    return AddFrame(b, 0x2008, 0, 1 << 16, Serialize(gen)).vec();
}

std::vector<uint8_t> QueryFrame(const std::vector<uint8_t>& blob) {
    keymaster::GetKeyCharacteristicsRequest req;
    req.key_blob.Set(blob.data(), blob.size());
    WireWriter b;
    return AddFrame(b, 0x2009, 0, 1 << 16, Serialize(req)).vec();
}

// The key blob of a GenerateKey response frame; empty on any failure.
std::vector<uint8_t> BlobOf(const testing_support::Frame& f) {
    keymaster::GenerateKeyResponse rsp;
    const uint8_t* p = f.bytes.data();
    if (f.result != 0 || !rsp.Deserialize(&p, p + f.bytes.size()) || rsp.error != KM_ERROR_OK) {
        return {};
    }
    return std::vector<uint8_t>(rsp.key_blob.data, rsp.key_blob.data + rsp.key_blob.size);
}

// Starts kmctl raw on pipes, feeds it delete-all frames and kills it after
// `delay_us`. With `wait_first` it instead waits for the first response and
// returns how long that took (the calibration of the random delays).
int64_t DeleteAllKilled(const std::string& state, int delay_us, bool wait_first) {
    int in_fds[2], out_fds[2];
    if (pipe(in_fds) != 0 || pipe(out_fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(in_fds[0], 0);
        dup2(out_fds[1], 1);
        close(in_fds[1]);
        close(out_fds[0]);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        std::string path = KmctlPath();
        execl(path.c_str(), path.c_str(), "raw", "--state", state.c_str(),
              static_cast<char*>(nullptr));
        _exit(121);
    }
    close(in_fds[0]);
    close(out_fds[1]);
    const auto start = std::chrono::steady_clock::now();
    WireWriter frames;
    for (int i = 0; i < 4; ++i) AddFrame(frames, 0x200D, 0, 4096);
    ssize_t w = write(in_fds[1], frames.vec().data(), frames.vec().size());
    EXPECT_EQ(static_cast<ssize_t>(frames.vec().size()), w);
    int64_t elapsed_us = 0;
    if (wait_first) {
        uint8_t first[12];
        EXPECT_EQ(static_cast<ssize_t>(sizeof(first)), read(out_fds[0], first, sizeof(first)));
        elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    } else {
        usleep(static_cast<useconds_t>(delay_us));
    }
    kill(pid, SIGKILL);
    close(in_fds[1]);
    close(out_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return elapsed_us;
}

TEST(KmctlDurability, KilledDeleteAllKeepsCounterAndBlobValidityConsistent) {
    TempDir state;
    const std::vector<std::string> args = {"--state", state.path()};
    Outcome made = RunKmctl(args, GenerateFrame());
    ASSERT_EQ(1u, made.frames.size()) << made.err;
    std::vector<uint8_t> blob = BlobOf(made.frames[0]);
    ASSERT_FALSE(blob.empty());
    uint32_t made_under = 0;
    ASSERT_TRUE(ReadCounter(state.path(), &made_under));

    // Kill points spread from before the first delete-all until after it,
    // whatever this machine's start-up time is.
    const int64_t first_response_us = DeleteAllKilled(state.path(), 0, true);
    ASSERT_GT(first_response_us, 0);
    uint32_t after_first = 0;
    ASSERT_TRUE(ReadCounter(state.path(), &after_first));
    // One delete-all was answered, so it is durable: the counter moved and
    // the first blob no longer opens.
    EXPECT_GT(after_first, made_under);
    made_under = after_first;
    {
        WireWriter in;
        in.append(QueryFrame(blob)).append(GenerateFrame());
        Outcome fresh = RunKmctl(args, in);
        ASSERT_EQ(2u, fresh.frames.size()) << fresh.err;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
                  static_cast<int32_t>(U32At(fresh.frames[0].bytes, 0)));
        blob = BlobOf(fresh.frames[1]);
        ASSERT_FALSE(blob.empty());
    }
    std::mt19937 rng(1222);
    std::uniform_int_distribution<int> delay_us(0, static_cast<int>(first_response_us * 3 / 2));
    uint32_t previous = made_under;
    int advanced = 0, kept = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        DeleteAllKilled(state.path(), delay_us(rng), false);
        uint32_t now = 0;
        ASSERT_TRUE(ReadCounter(state.path(), &now)) << "counter file corrupt";
        ASSERT_GE(now, previous);
        previous = now;

        // The old blob opens exactly when the counter has not moved; a new
        // one is made in the same process for the next round.
        WireWriter in;
        in.append(QueryFrame(blob)).append(GenerateFrame());
        Outcome check = RunKmctl(args, in);
        ASSERT_EQ(2u, check.frames.size()) << check.err;
        ASSERT_EQ(0, check.frames[0].result);
        const int32_t error = static_cast<int32_t>(U32At(check.frames[0].bytes, 0));
        if (now == made_under) {
            EXPECT_EQ(KM_ERROR_OK, error);
            ++kept;
        } else {
            EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, error);
            ++advanced;
        }
        blob = BlobOf(check.frames[1]);
        ASSERT_FALSE(blob.empty());
        made_under = now;
    }
    RecordProperty("rounds_advanced", advanced);
    RecordProperty("rounds_kept", kept);
}

}  // namespace
