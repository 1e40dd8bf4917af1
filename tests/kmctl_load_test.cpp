// `kmctl serve` under load: many clients at once speak raw frames over the
// Unix socket, doing real AES, HMAC and EC work checked against OpenSSL,
// while they also abort at random, hang up mid-frame, hang up with
// operations still open and send garbage frames. Afterwards the daemon's
// resident memory has not grown, every operation slot is free again, it
// still answers correctly and it stops cleanly on SIGTERM.
//
// Settings (environment):
//   KM_LOAD_SECONDS  how long the load runs (default 12)
//   KM_LOAD_CLIENTS  clients in parallel (default 8; up to 32: the daemon
//                    takes 64 connections, and a client that reconnects may
//                    briefly count twice until its old one is reaped)
// The figures of the run are printed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>

#include "support/sanitizer.h"
#include "support/daemon_frames.h"
#include "support/host_state_dir.h"
#include "support/kmctl_cli.h"
#include "support/kmctl_runner.h"

namespace {

using namespace keymaster;
using testing_support::FrameHeaderBytes;
using okm::EncodeRequest;
using okm::kMaxFrameBytes;
using testing_support::Serialize;
using testing_support::TempDir;
using ByteVec = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCapacity = 1u << 16;
constexpr int kTableSize = 16;

unsigned EnvOr(const char* name, unsigned fallback) {
    const char* v = getenv(name);
    if (v == nullptr || v[0] == '\0') return fallback;
    unsigned long n = strtoul(v, nullptr, 10);
    return n == 0 ? fallback : static_cast<unsigned>(n);
}

using testing_support::kSanitized;

// A raw connection with keymaster requests on top; the frames and their
// time limits are the shared client's.
class Conn : public testing_support::FrameClient {
  public:
    using FrameClient::FrameClient;

    // A keymaster command; the keymaster error, or -9999 when the frame was
    // not answered with a well-formed response message.
    keymaster_error_t Call(uint32_t command, const Serializable& request,
                           KeymasterResponse* response) {
        int32_t result = 0;
        ByteVec body = Serialize(request), bytes;
        const bool answered = Frame(command, 0, body, &result, &bytes, kCapacity);
        OPENSSL_cleanse(body.data(), body.size());
        if (!answered || result != 0) return static_cast<keymaster_error_t>(-9999);
        const uint8_t* p = bytes.data();
        if (!response->Deserialize(&p, p + bytes.size())) return static_cast<keymaster_error_t>(-9999);
        return response->error;
    }

    keymaster_error_t Begin(keymaster_purpose_t purpose, const ByteVec& blob,
                            const AuthorizationSet& params, uint64_t* handle) {
        BeginOperationRequest req;
        req.purpose = purpose;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.Reinitialize(params);
        BeginOperationResponse resp;
        keymaster_error_t e = Call(BEGIN_OPERATION, req, &resp);
        *handle = resp.op_handle;
        return e;
    }
    keymaster_error_t Update(uint64_t handle, const ByteVec& input, ByteVec* out) {
        UpdateOperationRequest req;
        req.op_handle = handle;
        req.input.Reinitialize(input.data(), input.size());
        UpdateOperationResponse resp;
        keymaster_error_t e = Call(UPDATE_OPERATION, req, &resp);
        if (e == KM_ERROR_OK) {
            if (resp.input_consumed != input.size()) return static_cast<keymaster_error_t>(-9998);
            out->insert(out->end(), resp.output.peek_read(),
                        resp.output.peek_read() + resp.output.available_read());
        }
        return e;
    }
    keymaster_error_t Finish(uint64_t handle, ByteVec* out) {
        FinishOperationRequest req;
        req.op_handle = handle;
        FinishOperationResponse resp;
        keymaster_error_t e = Call(FINISH_OPERATION, req, &resp);
        if (e == KM_ERROR_OK) {
            out->insert(out->end(), resp.output.peek_read(),
                        resp.output.peek_read() + resp.output.available_read());
        }
        return e;
    }
    keymaster_error_t Abort(uint64_t handle) {
        AbortOperationRequest req;
        req.op_handle = handle;
        AbortOperationResponse resp;
        return Call(ABORT_OPERATION, req, &resp);
    }
};

// A number field of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:").
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, field.size(), field) == 0)
            return strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

long RssKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }

// The daemon's open descriptors and threads.
std::pair<long, long> FdsAndThreads(pid_t pid) {
    long fds = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d)) fds += e->d_name[0] != '.';
        closedir(d);
    }
    return {fds, StatusField(pid, "Threads:")};
}

AuthorizationSet AesParams() {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
    p.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    return p;
}

AuthorizationSet HmacParams() {
    AuthorizationSet p;
    p.push_back_int(KM_TAG_MAC_LENGTH, 256);
    return p;
}

AuthorizationSet EcParams() {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return p;
}

ByteVec AesEcb(const ByteVec& key, const ByteVec& in) {
    ByteVec out(in.size() + 16);
    int n = 0, m = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

ByteVec HmacSha256(const ByteVec& key, const ByteVec& in) {
    ByteVec out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), in.data(), in.size(),
         out.data(), &len);
    out.resize(len);
    return out;
}

bool EcVerifies(EVP_PKEY* pub, const ByteVec& message, const ByteVec& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                               EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// What the clients did; printed as the run's figures.
struct Stats {
    std::atomic<long> cycles{0};          // begin/update/finish cycles checked
    std::atomic<long> aborts{0};          // operations aborted by the client
    std::atomic<long> busy{0};            // begins refused with a full table
    std::atomic<long> clean_closes{0};
    std::atomic<long> open_op_closes{0};  // hung up with operations running
    std::atomic<long> left_open{0};       // operations left to the daemon
    std::atomic<long> unread_begins{0};   // hung up before a begin's answer
    std::atomic<long> half_headers{0};
    std::atomic<long> half_bodies{0};
    std::atomic<long> garbage{0};         // well-framed nonsense, answered
    std::atomic<long> oversized{0};       // frames over the limit, connection closed
};

class KmctlLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        socket_ = dir_.path() + "/km.sock";
        log_ = dir_.path() + "/daemon.log";
        pid_ = testing_support::SpawnKmctl(
            // One client takes the whole operation table at the end.
            {"--state", dir_.path() + "/state", "serve", "--socket", socket_,
             "--max-ops-per-client", "16"},
            "", "/dev/null",
            log_);
        for (int i = 0; i < 200; ++i) {
            if (Conn(socket_).connected()) return;
            usleep(50 * 1000);
        }
        FAIL() << "the daemon did not start listening";
    }
    void TearDown() override {
        OPENSSL_cleanse(aes_key_.data(), aes_key_.size());
        OPENSSL_cleanse(hmac_key_.data(), hmac_key_.size());
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Whether the daemon still runs, or how it ended: faults in every
    // client at once mean it stopped (its log names who sent a stop
    // signal) or died.
    std::string DaemonFate() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return "the daemon still runs";
        pid_ = -1;
        if (WIFSIGNALED(status)) return "the daemon died of signal " + std::to_string(WTERMSIG(status));
        return "the daemon exited with status " + std::to_string(WEXITSTATUS(status));
    }

    void Fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (faults_.size() < 20) faults_.push_back(what);
        ++fault_count_;
    }

    // Keys made once, used by every client.
    void MakeKeys(Conn* c) {
        aes_key_.resize(16);
        hmac_key_.resize(32);
        RAND_bytes(aes_key_.data(), 16);
        RAND_bytes(hmac_key_.data(), 32);

        ImportKeyRequest aes;
        aes.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
        aes.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
        aes.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
        aes.key_description.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_ECB);
        aes.key_description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        aes.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        aes.key_format = KM_KEY_FORMAT_RAW;
        aes.key_data.Set(aes_key_.data(), aes_key_.size());
        ImportKeyResponse aes_resp;
        ASSERT_EQ(KM_ERROR_OK, c->Call(IMPORT_KEY, aes, &aes_resp));
        aes_blob_.assign(aes_resp.key_blob.data, aes_resp.key_blob.data + aes_resp.key_blob.size);

        ImportKeyRequest hmac;
        hmac.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
        hmac.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        hmac.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        hmac.key_description.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
        hmac.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        hmac.key_format = KM_KEY_FORMAT_RAW;
        hmac.key_data.Set(hmac_key_.data(), hmac_key_.size());
        ImportKeyResponse hmac_resp;
        ASSERT_EQ(KM_ERROR_OK, c->Call(IMPORT_KEY, hmac, &hmac_resp));
        hmac_blob_.assign(hmac_resp.key_blob.data,
                          hmac_resp.key_blob.data + hmac_resp.key_blob.size);

        GenerateKeyRequest ec;
        ec.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
        ec.key_description.push_back_int(KM_TAG_KEY_SIZE, 256);
        ec.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        ec.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        ec.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        GenerateKeyResponse ec_resp;
        ASSERT_EQ(KM_ERROR_OK, c->Call(GENERATE_KEY, ec, &ec_resp));
        ec_blob_.assign(ec_resp.key_blob.data, ec_resp.key_blob.data + ec_resp.key_blob.size);

        ExportKeyRequest exp;
        exp.key_format = KM_KEY_FORMAT_X509;
        exp.key_blob.Set(ec_blob_.data(), ec_blob_.size());
        ExportKeyResponse exp_resp;
        ASSERT_EQ(KM_ERROR_OK, c->Call(EXPORT_KEY, exp, &exp_resp));
        const unsigned char* p = exp_resp.key_data.data;
        ec_public_.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(exp_resp.key_data.size)));
        ASSERT_NE(nullptr, ec_public_);
    }

    // One AES, HMAC or EC cycle, checked against OpenSSL; sometimes aborted
    // after the first update instead of finished. False when the connection
    // can no longer be used.
    bool Cycle(Conn* c, std::mt19937* rng) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(*rng);
        const bool abort = std::uniform_int_distribution<int>(0, 7)(*rng) == 0;
        ByteVec input(16 * std::uniform_int_distribution<size_t>(1, 24)(*rng));
        for (uint8_t& b : input) b = static_cast<uint8_t>((*rng)());
        const bool aes = kind < 5, hmac = kind >= 5 && kind < 9;
        uint64_t handle = 0;
        keymaster_error_t e =
            aes    ? c->Begin(KM_PURPOSE_ENCRYPT, aes_blob_, AesParams(), &handle)
            : hmac ? c->Begin(KM_PURPOSE_SIGN, hmac_blob_, HmacParams(), &handle)
                   : c->Begin(KM_PURPOSE_SIGN, ec_blob_, EcParams(), &handle);
        if (e == KM_ERROR_TOO_MANY_OPERATIONS) {
            // Other clients hold every slot for a moment; not a fault.
            ++stats_.busy;
            return true;
        }
        if (e != KM_ERROR_OK) return Failed("begin", e);
        // Two updates split on a block boundary, then finish.
        const size_t split = 16 * (input.size() / 32);
        ByteVec out;
        e = c->Update(handle, ByteVec(input.begin(), input.begin() + split), &out);
        if (e != KM_ERROR_OK) return Failed("update", e);
        if (abort) {
            if ((e = c->Abort(handle)) != KM_ERROR_OK) return Failed("abort", e);
            ++stats_.aborts;
            ByteVec ignored;
            e = c->Finish(handle, &ignored);
            if (e != KM_ERROR_INVALID_OPERATION_HANDLE) return Failed("finish after abort", e);
            return true;
        }
        e = c->Update(handle, ByteVec(input.begin() + split, input.end()), &out);
        if (e != KM_ERROR_OK) return Failed("update", e);
        if ((e = c->Finish(handle, &out)) != KM_ERROR_OK) return Failed("finish", e);
        if (aes ? out != AesEcb(aes_key_, input)
                : hmac ? out != HmacSha256(hmac_key_, input)
                       : !EcVerifies(ec_public_.get(), input, out)) {
            Fault(aes ? "AES output differs from OpenSSL's"
                      : hmac ? "HMAC differs from OpenSSL's" : "EC signature does not verify");
        }
        ++stats_.cycles;
        return true;
    }
    bool Failed(const char* step, keymaster_error_t e) {
        Fault(std::string(step) + " gave " + std::to_string(e));
        return false;
    }

    // A frame the daemon must answer and survive: unknown commands, other
    // callers, TA commands with random bodies, random capacities.
    bool Garbage(Conn* c, std::mt19937* rng) {
        const uint32_t commands[] = {0x2008, 0x200A, 0x200E, 0x200F, 0x2010, 0x2011,
                                     0x2009, 0x1234, 0xFFFF0001, 0xFFFF0101,
                                     static_cast<uint32_t>((*rng)())};
        const uint32_t command = commands[(*rng)() % (sizeof(commands) / sizeof(commands[0]))];
        const uint32_t caller = (*rng)() % 4 == 0 ? static_cast<uint32_t>((*rng)()) % 6 : 0;
        ByteVec body((*rng)() % 200);
        for (uint8_t& b : body) b = static_cast<uint8_t>((*rng)());
        int32_t result = 0;
        ByteVec response;
        if (!c->Frame(command, caller, body, &result, &response, (*rng)() % kCapacity)) {
            Fault("a garbage frame got no answer");
            return false;
        }
        ++stats_.garbage;
        return true;
    }

    // Ends the session in one of the ways a client can go away.
    void Hangup(Conn* c, std::mt19937* rng) {
        switch ((*rng)() % 6) {
            case 0: {  // with operations running
                const int n = 1 + static_cast<int>((*rng)() % 2);
                for (int i = 0; i < n; ++i) {
                    uint64_t handle = 0;
                    if (c->Begin(KM_PURPOSE_ENCRYPT, aes_blob_, AesParams(), &handle) ==
                        KM_ERROR_OK) {
                        ByteVec out;
                        c->Update(handle, ByteVec(16, 7), &out);
                        ++stats_.left_open;
                    }
                }
                ++stats_.open_op_closes;
                break;
            }
            case 1: {  // half a header
                ByteVec f = EncodeRequest(BEGIN_OPERATION, 0, kCapacity, ByteVec{});
                c->Send(f.data(), 1 + (*rng)() % 15);
                ++stats_.half_headers;
                break;
            }
            case 2: {  // a whole header and half of a real body
                BeginOperationRequest req;
                req.purpose = KM_PURPOSE_ENCRYPT;
                req.key_blob.Set(aes_blob_.data(), aes_blob_.size());
                ByteVec f = EncodeRequest(BEGIN_OPERATION, 0, kCapacity, Serialize(req));
                c->Send(f.data(), okm::kRequestHeaderSize + (f.size() - okm::kRequestHeaderSize) / 2);
                ++stats_.half_bodies;
                break;
            }
            case 3: {  // a frame over the limit: the daemon hangs up
                // The request length or the capacity (or both) over the limit.
                const uint32_t big = kMaxFrameBytes + 1 + (*rng)() % 1000;
                const uint32_t which = 1 + (*rng)() % 3;
                const ByteVec header =
                    FrameHeaderBytes(0x2001, 0, which & 1 ? big : kCapacity, which & 2 ? big : 0);
                c->Send(header.data(), header.size());
                if (!c->ClosedByPeer(30000) || c->goodbye().find("64 MiB") == std::string::npos) {
                    Fault("an oversized frame did not close the connection with its reason");
                }
                ++stats_.oversized;
                break;
            }
            case 4: {  // a begin sent, gone before its answer
                BeginOperationRequest req;
                req.purpose = KM_PURPOSE_ENCRYPT;
                req.key_blob.Set(aes_blob_.data(), aes_blob_.size());
                req.additional_params.Reinitialize(AesParams());
                ByteVec f = EncodeRequest(BEGIN_OPERATION, 0, kCapacity, Serialize(req));
                c->Send(f.data(), f.size());
                ++stats_.unread_begins;
                break;
            }
            default:
                ++stats_.clean_closes;
        }
        c->Close();
    }

    void Client(unsigned seed, Clock::time_point end) {
        std::mt19937 rng(seed);
        while (Clock::now() < end && fault_count_ == 0) {
            Conn c(socket_);
            if (!c.connected()) {
                Fault("cannot connect");
                return;
            }
            const int actions = 1 + static_cast<int>(rng() % 40);
            bool usable = true;
            for (int i = 0; usable && i < actions && Clock::now() < end; ++i) {
                usable = rng() % 10 == 0 ? Garbage(&c, &rng) : Cycle(&c, &rng);
            }
            if (usable) Hangup(&c, &rng);
        }
    }

    TempDir dir_;
    std::string socket_, log_;
    pid_t pid_ = -1;
    ByteVec aes_key_, hmac_key_, aes_blob_, hmac_blob_, ec_blob_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec_public_{nullptr, EVP_PKEY_free};
    Stats stats_;
    std::mutex mutex_;
    std::vector<std::string> faults_;
    std::atomic<long> fault_count_{0};
};

TEST_F(KmctlLoad, ManyClientsLeaveNoLeakNoStuckSlotAndAStoppableDaemon) {
    ASSERT_GT(pid_, 0);
    const unsigned seconds = EnvOr("KM_LOAD_SECONDS", 12);
    const unsigned clients = EnvOr("KM_LOAD_CLIENTS", 8);
    Conn setup(socket_);
    ASSERT_TRUE(setup.connected());
    MakeKeys(&setup);
    setup.Close();
    usleep(1500 * 1000);  // the daemon reaps finished connections once a second
    const std::pair<long, long> idle_before = FdsAndThreads(pid_);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    const unsigned base_seed = static_cast<unsigned>(time(nullptr));
    for (unsigned i = 0; i < clients; ++i) {
        threads.emplace_back([this, i, base_seed, end] { Client(base_seed + i, end); });
    }
    // Warm-up: a quarter of the run (at least 2 s), long enough for the
    // allocator's per-thread arenas and the connection threads' stacks to
    // reach their working size.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(
                                              std::max(2000u, seconds * 250u)));
    const long rss_warm = RssKiB(pid_);
    const long cycles_warm = stats_.cycles;
    const auto warm_at = Clock::now();
    std::this_thread::sleep_until(end - std::chrono::milliseconds(300));
    const long rss_load_end = RssKiB(pid_);
    for (std::thread& t : threads) t.join();
    const double steady_s =
        std::chrono::duration<double>(Clock::now() - warm_at).count();

    for (const std::string& f : faults_) ADD_FAILURE() << f;
    ASSERT_EQ(0, fault_count_) << "faults during the load; " << DaemonFate()
                               << "; its log:\n" << testing_support::ReadText(log_);

    // No slot is stuck: the daemon aborted what the departed clients left
    // open, so one client gets exactly the table's 16 operations. The
    // daemon notices a hang-up asynchronously; allow it a moment.
    Conn c(socket_);
    ASSERT_TRUE(c.connected());
    std::vector<uint64_t> handles;
    for (int attempt = 0; attempt < 50 && handles.size() < kTableSize; ++attempt) {
        uint64_t h = 0;
        keymaster_error_t e;
        while (handles.size() < kTableSize &&
               (e = c.Begin(KM_PURPOSE_ENCRYPT, aes_blob_, AesParams(), &h)) == KM_ERROR_OK) {
            handles.push_back(h);
        }
        if (handles.size() < kTableSize) usleep(100 * 1000);
    }
    ASSERT_EQ(static_cast<size_t>(kTableSize), handles.size());
    uint64_t h = 0;
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS,
              c.Begin(KM_PURPOSE_ENCRYPT, aes_blob_, AesParams(), &h));
    // Every one of them still works, and the results are right.
    ByteVec block(16, 0x5a), out;
    for (uint64_t handle : handles) {
        out.clear();
        ASSERT_EQ(KM_ERROR_OK, c.Update(handle, block, &out));
        ASSERT_EQ(KM_ERROR_OK, c.Finish(handle, &out));
        EXPECT_TRUE(out == AesEcb(aes_key_, block));
    }
    std::mt19937 rng(1);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Cycle(&c, &rng));
    c.Close();
    // Every connection's descriptor and thread is gone again.
    std::pair<long, long> idle_after;
    for (int i = 0; i < 50 && (idle_after = FdsAndThreads(pid_)) != idle_before; ++i)
        usleep(100 * 1000);
    EXPECT_EQ(idle_before.first, idle_after.first) << "descriptors";
    EXPECT_EQ(idle_before.second, idle_after.second) << "threads";
    const long rss_idle = RssKiB(pid_);

    printf("load: %u clients for %u s: %ld cycles checked (%.0f per second after warm-up), "
           "%ld aborts, %ld begins refused with a full table, %ld garbage frames; hang-ups: "
           "%ld clean, %ld with %ld operations open, %ld before a begin's answer, "
           "%ld half headers, %ld half bodies, %ld oversized frames\n",
           clients, seconds, stats_.cycles.load(), (stats_.cycles - cycles_warm) / steady_s,
           stats_.aborts.load(), stats_.busy.load(), stats_.garbage.load(),
           stats_.clean_closes.load(), stats_.open_op_closes.load(), stats_.left_open.load(),
           stats_.unread_begins.load(), stats_.half_headers.load(), stats_.half_bodies.load(), stats_.oversized.load());
    printf("load: daemon VmRSS %ld KiB after warm-up, %ld KiB at the end of the load, "
           "%ld KiB idle afterwards; idle with %ld descriptors and %ld threads before and "
           "%ld and %ld after\n",
           rss_warm, rss_load_end, rss_idle, idle_before.first, idle_before.second,
           idle_after.first, idle_after.second);
    EXPECT_GT(stats_.open_op_closes + stats_.half_headers + stats_.half_bodies, 0);

    // Flat memory: after warm-up the daemon's RSS may move by the
    // allocator's slack, not grow with the work done. Tolerance: 4 MiB plus
    // 10% of the warm-up figure. Under AddressSanitizer the freed-memory
    // quarantine may still be filling after warm-up (it holds up to
    // 256 MiB), so there the tolerance also allows for the whole quarantine
    // and only catches runaway growth; LeakSanitizer checks the daemon's
    // exit (status 0 below) for leaked blocks.
    // Under an emulator the daemon's resident size is the emulator's (its
    // translation cache grows with the code run), so the check is skipped
    // there, and says so.
    if (const char* emulator = getenv("KM_TEST_EMULATOR")) {
        printf("load: memory check skipped: the daemon runs under %s, whose resident size "
               "is the emulator's, not kmctl's\n", emulator);
    } else {
        ASSERT_GT(rss_warm, 0);
        const long tolerance = 4096 + rss_warm / 10 + (kSanitized ? 256 * 1024 : 0);
        EXPECT_LE(rss_load_end, rss_warm + tolerance);
        EXPECT_LE(rss_idle, rss_warm + tolerance);
    }

    // A clean stop with clients still connected: one idle, one halfway
    // through a header, one with an operation running. Status 0 (under
    // LeakSanitizer also: nothing leaked), socket removed.
    Conn idle(socket_), half(socket_), open_op(socket_);
    ASSERT_TRUE(idle.connected() && half.connected() && open_op.connected());
    ByteVec f = EncodeRequest(BEGIN_OPERATION, 0, kCapacity, ByteVec{});
    ASSERT_TRUE(half.Send(f.data(), 7));
    ASSERT_EQ(KM_ERROR_OK, open_op.Begin(KM_PURPOSE_ENCRYPT, aes_blob_, AesParams(), &h));
    ASSERT_EQ(0, kill(pid_, SIGTERM));
    EXPECT_EQ(0, testing_support::WaitStatus(pid_));
    pid_ = -1;
    struct stat st;
    EXPECT_NE(0, lstat(socket_.c_str(), &st));
}

}  // namespace
