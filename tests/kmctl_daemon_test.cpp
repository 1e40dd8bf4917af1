// `kmctl serve` end to end: clients through the kmctl binary and through raw
// frames on the socket; policies for callers, garbage, disconnects, signals
// and the simulated Gatekeeper.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <memory>

#include <keymaster/android_keymaster_messages.h>

#include "io_util.h"
#include "support/sanitizer.h"
#include "support/daemon_frames.h"
#include "support/kmctl_cli.h"

namespace {

using namespace keymaster;
using testing_support::CliResult;
using testing_support::FrameClient;
using testing_support::FrameHeaderBytes;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

using okm::kCmdBatch;
using okm::kCmdMintAuthToken;
using okm::kCmdReadClock;

void PutU32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(Bytes* b, uint64_t v) {
    PutU32(b, static_cast<uint32_t>(v));
    PutU32(b, static_cast<uint32_t>(v >> 32));
}
uint64_t GetLe(const Bytes& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

Bytes Serialize(const Serializable& m) {
    Bytes b(m.SerializedSize());
    m.Serialize(b.data(), b.data() + b.size());
    return b;
}

constexpr uid_t kNobody = 65534;

using testing_support::kSanitized;

using testing_support::NoStranger;

// Runs kmctl as nobody (uid and gid 65534, no other groups).
CliResult RunAsNobody(const std::vector<std::string>& args, const std::string& dir) {
    const std::string out = dir + "/nobody.out", err = dir + "/nobody.err";
    pid_t pid = fork();
    if (pid == 0) {
        int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd_out < 0 || fd_err < 0) _exit(120);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        std::vector<std::string> argv_s = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--", testing_support::KmctlPath()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv("/usr/bin/setpriv", argv.data());
        _exit(121);
    }
    CliResult r;
    r.status = testing_support::WaitStatus(pid);
    r.out = testing_support::ReadText(out);
    r.err = testing_support::ReadText(err);
    return r;
}

class KmctlDaemon : public ::testing::Test {
  protected:
    // Starts the daemon on dir_/km.sock, or with `flags` alone when they
    // name the socket themselves (or leave it to the default).
    void Start(std::vector<std::string> flags = {}, bool json = false,
               const std::string& socket = "") {
        sock_ = socket.empty() ? dir_.path() + "/km.sock" : socket;
        std::vector<std::string> args = {"--state", state_.path(), "serve"};
        if (socket.empty()) args.insert(args.end(), {"--socket", sock_});
        if (json) args.insert(args.begin(), "--json");
        args.insert(args.end(), flags.begin(), flags.end());
        pid_ = testing_support::SpawnKmctl(args, "", dir_.path() + "/serve.out",
                                           dir_.path() + "/serve.err");
        for (int i = 0; i < 1000; ++i) {
            if (FrameClient(sock_).connected()) return;
            usleep(10000);
        }
        FAIL() << "the daemon did not start: " << testing_support::ReadText(dir_.path() + "/serve.err");
    }
    // Stops with SIGTERM; returns the exit status.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = testing_support::WaitStatus(pid_);
        pid_ = -1;
        return status;
    }
    void TearDown() override { Stop(); }

    CliResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--connect", sock_});
        return testing_support::RunCli(args);
    }
    CliResult Ok(std::vector<std::string> args) {
        CliResult r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    std::string F(const std::string& name) const { return dir_.path() + "/" + name; }

    Bytes BeginSign(const Bytes& blob) {
        BeginOperationRequest req;
        req.purpose = KM_PURPOSE_SIGN;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        return Serialize(req);
    }
    // Begins a sign operation on a raw connection; the handle, 0 on error
    // (*error says which).
    uint64_t Begin(FrameClient& c, const Bytes& blob, keymaster_error_t* error) {
        int32_t result = -1;
        Bytes resp;
        *error = KM_ERROR_UNKNOWN_ERROR;
        if (!c.Frame(BEGIN_OPERATION, 0, BeginSign(blob), &result, &resp) || result != 0) return 0;
        BeginOperationResponse r;
        const uint8_t* p = resp.data();
        if (!r.Deserialize(&p, p + resp.size())) return 0;
        *error = r.error;
        return r.error == KM_ERROR_OK ? r.op_handle : 0;
    }

    // A one-shot batch frame on a raw connection: begin, then finish on the
    // begin's handle.
    bool OneShotBatch(FrameClient& c, const Bytes& blob, int32_t* result, Bytes* answer) {
        FinishOperationRequest fin;
        const Bytes steps[] = {BeginSign(blob), Serialize(fin)};
        const uint32_t heads[][3] = {{BEGIN_OPERATION, 0, 4096}, {FINISH_OPERATION, 1, 4096}};
        Bytes body;
        PutU32(&body, 2);
        for (int i = 0; i < 2; ++i) {
            for (uint32_t v : heads[i]) PutU32(&body, v);
            PutU32(&body, static_cast<uint32_t>(steps[i].size()));
            body.insert(body.end(), steps[i].begin(), steps[i].end());
        }
        return c.Frame(kCmdBatch, 0, body, result, answer, 4 + 2 * (8 + 4096));
    }
    // The keymaster error of a batch answer's first step: after the count,
    // that step's result, length and response message.
    static int32_t FirstStepError(const Bytes& answer) {
        return answer.size() >= 16 ? static_cast<int32_t>(GetLe(answer, 12, 4)) : 1;
    }

    std::string Log() const { return testing_support::ReadText(dir_.path() + "/serve.err"); }
    // Finishes an operation on a raw connection; its keymaster error.
    keymaster_error_t Finish(FrameClient& c, uint64_t handle) {
        FinishOperationRequest fin;
        fin.op_handle = handle;
        int32_t result = -1;
        Bytes resp;
        if (!c.Frame(FINISH_OPERATION, 0, Serialize(fin), &result, &resp) || result != 0)
            return KM_ERROR_UNKNOWN_ERROR;
        FinishOperationResponse r;
        const uint8_t* p = resp.data();
        return r.Deserialize(&p, p + resp.size()) ? r.error : KM_ERROR_UNKNOWN_ERROR;
    }
    Bytes EcBlob() {
        Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
        return ReadFileBytes(F("ec.blob"));
    }

    TempDir state_, dir_;
    std::string sock_;
    pid_t pid_ = -1;
};

TEST_F(KmctlDaemon, ServesConcurrentClientsOnAPrivateSocketAndStopsOnSignal) {
    Start({}, true);
    struct stat st;
    ASSERT_EQ(stat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
    const Bytes blob = ReadFileBytes(F("ec.blob"));
    // Two raw clients with interleaved operations on the one TA.
    FrameClient a(sock_), b(sock_);
    keymaster_error_t ea, eb;
    uint64_t ha = Begin(a, blob, &ea), hb = Begin(b, blob, &eb);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    for (auto [client, handle] : {std::pair<FrameClient*, uint64_t>{&a, ha}, {&b, hb}}) {
        FinishOperationRequest fin;
        fin.op_handle = handle;
        int32_t result;
        Bytes resp;
        ASSERT_TRUE(client->Frame(FINISH_OPERATION, 0, Serialize(fin), &result, &resp));
        FinishOperationResponse r;
        const uint8_t* p = resp.data();
        ASSERT_TRUE(r.Deserialize(&p, p + resp.size()));
        EXPECT_EQ(r.error, KM_ERROR_OK);
        EXPECT_GT(r.output.available_read(), 60u);  // a DER ECDSA signature
    }
    // Two kmctl processes at once, each streaming a multi-chunk file.
    WriteFileBytes(F("data"), Bytes(300000, 0x42));
    std::vector<pid_t> pids;
    for (const char* name : {"s1", "s2"}) {
        pids.push_back(testing_support::SpawnKmctl(
            {"--connect", sock_, "sign", "-k", F("ec.blob"), "-i", F("data"), "-o", F(name)}, "",
            F(std::string(name) + ".out"), F(std::string(name) + ".err")));
    }
    for (pid_t p : pids) EXPECT_EQ(testing_support::WaitStatus(p), 0);
    for (const char* name : {"s1", "s2"}) {
        Ok({"verify", "-k", F("ec.blob"), "-i", F("data"), "-s", F(name)});
    }
    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(access(sock_.c_str(), F_OK), 0) << "socket file removed";
    EXPECT_NE(testing_support::ReadText(F("serve.out")).find("\"listening\""), std::string::npos);
    EXPECT_NE(Log().find("stopping on SIGTERM from pid " + std::to_string(getpid())),
              std::string::npos)
        << Log();
}

// CPU time (user and system) the process has used, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command name, which is in parentheses: state is the
    // first, utime and stime the 12th and 13th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The daemon and the client poll for a moment after each frame before they
// sleep; a daemon left with an open connection and operation but no frames
// must sleep, not poll on (one polling thread would take about a second of
// CPU time per second).
TEST_F(KmctlDaemon, SleepsWhenItsClientsAreQuiet) {
    Start();
    const Bytes blob = EcBlob();
    FrameClient c(sock_);
    keymaster_error_t error;
    ASSERT_NE(Begin(c, blob, &error), 0u) << error;
    usleep(100 * 1000);
    const double before = CpuSeconds(pid_);
    usleep(1000 * 1000);
    EXPECT_LT(CpuSeconds(pid_) - before, 0.25);
}

// A stop removes the socket file this daemon made, not one another daemon
// has made at the same path since.
TEST_F(KmctlDaemon, StopLeavesAnotherDaemonsSocketAtItsPath) {
    Start();
    ASSERT_EQ(0, unlink(sock_.c_str()));
    TempDir other_state;
    const pid_t other =
        testing_support::SpawnKmctl({"--state", other_state.path(), "serve", "--socket", sock_},
                                    "", F("other.out"), F("other.err"));
    for (int i = 0; i < 1000 && !FrameClient(sock_).connected(); ++i) usleep(10000);
    ASSERT_TRUE(FrameClient(sock_).connected()) << testing_support::ReadText(F("other.err"));
    EXPECT_EQ(0, Stop());
    EXPECT_TRUE(FrameClient(sock_).connected()) << "the other daemon's socket was removed";
    kill(other, SIGTERM);
    EXPECT_EQ(0, testing_support::WaitStatus(other));
    EXPECT_NE(0, access(sock_.c_str(), F_OK)) << "its own stop removes it";
}

TEST_F(KmctlDaemon, RefusesOtherCallersAndHostControlsUnlessTestControls) {
    Start();
    FrameClient c(sock_);
    int32_t result;
    Bytes resp;
    struct {
        uint32_t cmd, caller;
    } const refused[] = {{0, 1}, {0, 0x7}, {GET_SUPPORTED_ALGORITHMS, 3}, {kCmdReadClock, 0},
                         {0xFFFF0001, 0}, {kCmdMintAuthToken, 0}, {okm::kCmdScheduleFault, 0}};
    for (const auto& r : refused) {
        ASSERT_TRUE(c.Frame(r.cmd, r.caller, Bytes(20, 0), &result, &resp));
        EXPECT_EQ(result, 2) << std::hex << r.cmd << " caller " << r.caller;
        // The daemon's reason, naming what would serve the frame.
        const std::string why(resp.begin(), resp.end());
        EXPECT_TRUE(why.find("--test-controls") != std::string::npos ||
                    why.find("--simulate-gatekeeper") != std::string::npos ||
                    why.find("unknown caller 7") != std::string::npos)
            << std::hex << r.cmd << " caller " << r.caller << ": " << why;
    }
    // Command 0 from the normal world reaches the TA, which refuses it.
    ASSERT_TRUE(c.Frame(0, 0, {}, &result, &resp));
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(resp.empty());
    c.Close();
    EXPECT_EQ(Stop(), 0);

    Start({"--test-controls"});
    FrameClient t(sock_);
    ASSERT_TRUE(t.Frame(kCmdReadClock, 0, {}, &result, &resp));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(resp.size(), 8u);
    ASSERT_TRUE(t.Frame(GET_SUPPORTED_ALGORITHMS, 3, {}, &result, &resp));
    EXPECT_EQ(result, 0);
    // A failure scheduled through the daemon reaches the service: the
    // entropy source fails the keymaster object's making after a restart.
    ASSERT_TRUE(t.Frame(okm::kCmdScheduleFault, 0, Bytes{10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
                        &result, &resp));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(t.Frame(0xFFFF0001, 0, {}, &result, &resp));
    ASSERT_TRUE(t.Frame(GET_SUPPORTED_ALGORITHMS, 0, {}, &result, &resp));
    EXPECT_EQ(result, 3);
    ASSERT_TRUE(t.Frame(GET_SUPPORTED_ALGORITHMS, 0, {}, &result, &resp));
    EXPECT_EQ(result, 0);
}

TEST_F(KmctlDaemon, SurvivesGarbageAndClientsThatVanishMidFrame) {
    Start();
    {
        FrameClient c(sock_);
        Bytes junk(4096);
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 17);
        c.Send(junk);
    }
    {
        FrameClient c(sock_);  // a frame far above the limit: the daemon hangs up
        Bytes f = FrameHeaderBytes(BEGIN_OPERATION, 0, 64, 0xFFFFFFF0u);
        c.Send(f);
        EXPECT_TRUE(c.ClosedByPeer());
    }
    {
        FrameClient c(sock_);  // a header promising 100 bytes, then 10 and gone
        Bytes f = FrameHeaderBytes(GENERATE_KEY, 0, 4096, 100);
        f.resize(f.size() + 10, 0xEE);
        c.Send(f);
    }
    {
        FrameClient c(sock_);  // half a header
        c.Send(Bytes(5, 0x01));
    }
    {
        FrameClient c(sock_);  // well-framed garbage gets the TA's answer
        int32_t result;
        Bytes resp;
        ASSERT_TRUE(c.Frame(GENERATE_KEY, 0, Bytes(7, 0xFF), &result, &resp));
        EXPECT_EQ(result, 2);
        ASSERT_TRUE(c.Frame(0x2FFF, 0, {}, &result, &resp));
        EXPECT_EQ(result, 1);
    }
    Ok({"generate", "-a", "hmac", "-o", F("h.blob")});
    EXPECT_EQ(Stop(), 0);
}

// The daemon's resident set in KiB (VmRSS of /proc/<pid>/status), -1 if unread.
long RssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A body is only given memory as it arrives: clients declaring the largest
// allowed frame and sending a few bytes must not make the daemon take the
// declared length (four such clients would otherwise cost 256 MiB).
TEST_F(KmctlDaemon, DeclaredBodyLengthCostsNoMemoryUntilTheBytesArrive) {
    Start();
    Ok({"generate", "-a", "hmac", "-o", F("warm.blob")});
    const long before = RssKiB(pid_);
    ASSERT_GT(before, 0);
    long peak = before;
    {
        std::vector<std::unique_ptr<FrameClient>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<FrameClient>(sock_));
            ASSERT_TRUE(clients.back()->connected());
            Bytes f = FrameHeaderBytes(IMPORT_KEY, 0, 4096, 64u << 20);
            f.resize(f.size() + 16, 0x5A);
            ASSERT_TRUE(clients.back()->Send(f));
        }
        // The daemon is now blocked reading the bodies; sample it for a while.
        for (int i = 0; i < 50; ++i) {
            usleep(10000);
            peak = std::max(peak, RssKiB(pid_));
        }
    }  // the clients hang up
    EXPECT_LT(peak - before, 40L * 1024) << "RSS " << before << " KiB -> " << peak << " KiB";
    {
        // A body over several growth steps arrives whole: the next frame on
        // the connection is still in step.
        FrameClient c(sock_);
        int32_t result;
        Bytes resp;
        ASSERT_TRUE(c.Frame(GENERATE_KEY, 0, Bytes((3u << 20) + 5, 0xFF), &result, &resp));
        ASSERT_TRUE(c.Frame(0x2FFF, 0, {}, &result, &resp));
        EXPECT_EQ(result, 1);
    }
    Ok({"generate", "-a", "hmac", "-o", F("after.blob")});
    EXPECT_EQ(Stop(), 0);
}

// Without the abort-on-disconnect policy the 17th leaked begin would find
// every operation slot taken.
TEST_F(KmctlDaemon, AbortsTheOperationsOfClientsThatDisconnect) {
    Start();
    Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
    const Bytes blob = ReadFileBytes(F("ec.blob"));
    for (int i = 0; i < 20; ++i) {
        FrameClient c(sock_);
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        uint64_t handle = 0;
        // The previous client's operations are aborted by its own thread,
        // which may still be finishing: wait for the slot, not a time.
        for (int tries = 0; tries < 500 && handle == 0; ++tries) {
            handle = Begin(c, blob, &error);
            if (handle == 0 && error == KM_ERROR_TOO_MANY_OPERATIONS) usleep(20000);
            else break;
        }
        ASSERT_NE(handle, 0u) << "client " << i << ": error " << error;
        if (i % 2 == 1) {
            // Vanish in the middle of an update frame.
            UpdateOperationRequest up;
            up.op_handle = handle;
            up.input.Reinitialize("abc", 3);
            const Bytes body = Serialize(up);
            Bytes f = FrameHeaderBytes(UPDATE_OPERATION, 0, 4096,
                                       static_cast<uint32_t>(body.size()));
            f.insert(f.end(), body.begin(), body.begin() + 6);
            c.Send(f);
        }
    }
    WriteFileBytes(F("m"), Bytes{1, 2, 3});
    CliResult r;
    for (int tries = 0; tries < 500; ++tries) {
        r = Cli({"sign", "-k", F("ec.blob"), "-i", F("m")});
        if (r.status == 0 || r.err.find("TOO_MANY_OPERATIONS") == std::string::npos) break;
        usleep(20000);
    }
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KmctlDaemon, SimulatedGatekeeperAuthenticatesOperations) {
    Start({"--simulate-gatekeeper"});
    WriteFileBytes(F("m"), Bytes(150000, 0x33));
    // Per-operation tokens (no timeout) and a timeout key; EC and AES.
    Ok({"generate", "-a", "ec", "--user-secure-id", "4242", "--auth-type", "password", "-o", F("op.blob")});
    Ok({"generate", "-a", "ec", "--user-secure-id", "4242", "--auth-timeout", "300", "-o", F("to.blob")});
    Ok({"generate", "-a", "aes", "--user-secure-id", "4242", "-o", F("aes.blob")});
    for (const char* key : {"op.blob", "to.blob"}) {
        CliResult denied = Cli({"sign", "-k", F(key), "-i", F("m")});
        EXPECT_EQ(denied.status, 1) << key;
        EXPECT_NE(denied.err.find("KM_ERROR_KEY_USER_NOT_AUTHENTICATED (-26)"), std::string::npos);
        Ok({"sign", "-k", F(key), "-i", F("m"), "--authenticate", "-o", F("sig")});
        Ok({"verify", "-k", F(key), "-i", F("m"), "-s", F("sig"), "--authenticate"});
        EXPECT_EQ(Cli({"sign", "-k", F(key), "-i", F("m"), "--authenticate", "--auth-sid", "4243"}).status, 1);
        EXPECT_EQ(Cli({"sign", "-k", F(key), "-i", F("m"), "--authenticate", "--auth-kind",
                       "fingerprint"}).status,
                  1);
    }
    Ok({"encrypt", "-k", F("aes.blob"), "-i", F("m"), "-o", F("ct"), "--authenticate"});
    Ok({"decrypt", "-k", F("aes.blob"), "-i", F("ct"), "-o", F("pt"), "--authenticate"});
    EXPECT_EQ(ReadFileBytes(F("pt")), ReadFileBytes(F("m")));

    // The token layout, read independently of the minting code.
    FrameClient c(sock_);
    Bytes req;
    PutU64(&req, 0x1122334455667788ull);
    PutU64(&req, 4242);
    PutU32(&req, 2);
    int32_t result;
    Bytes token;
    ASSERT_TRUE(c.Frame(kCmdMintAuthToken, 0, req, &result, &token));
    ASSERT_EQ(result, 0);
    ASSERT_EQ(token.size(), 69u);
    EXPECT_EQ(token[0], 0);
    EXPECT_EQ(GetLe(token, 1, 8), 0x1122334455667788ull);
    EXPECT_EQ(GetLe(token, 9, 8), 4242u);
    EXPECT_EQ(Bytes(token.begin() + 25, token.begin() + 29), (Bytes{0, 0, 0, 2}));  // big-endian
    // The key itself stays behind the caller policy.
    Bytes key;
    ASSERT_TRUE(c.Frame(0, 1, {}, &result, &key));
    EXPECT_EQ(result, 2);
    EXPECT_NE(std::string::npos, std::string(key.begin(), key.end()).find("--test-controls"))
        << "refused with the daemon's reason, not answered";
    c.Close();
    EXPECT_EQ(Stop(), 0);

    Start();  // without the Gatekeeper
    CliResult r = Cli({"sign", "-k", F("op.blob"), "-i", F("m"), "--authenticate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--simulate-gatekeeper"), std::string::npos) << r.err;
}

// Another user reaching the socket is refused by its credentials, even
// when the socket file's mode lets it in; --allow-uid lets that user in.
TEST_F(KmctlDaemon, ServesOnlyItsOwnUidAndRootUnlessAllowed) {
    if (!NoStranger().empty()) GTEST_SKIP() << NoStranger();
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    Start();
    ASSERT_EQ(0, chmod(sock_.c_str(), 0666));  // as a careless admin might
    CliResult stranger = RunAsNobody({"--connect", sock_, "info"}, dir_.path());
    EXPECT_EQ(1, stranger.status) << stranger.out;
    // The refused client is told why, not only that the connection closed.
    EXPECT_NE(std::string::npos, stranger.err.find("--allow-uid 65534")) << stranger.err;
    EXPECT_NE(std::string::npos, Log().find("refused pid")) << Log();
    EXPECT_NE(std::string::npos, Log().find("uid 65534")) << Log();
    EXPECT_NE(std::string::npos, Log().find("--allow-uid 65534")) << Log();
    Ok({"info"});  // its own uid is still served
    EXPECT_EQ(0, Stop());

    Start({"--allow-uid", "65534"});
    struct stat st;
    ASSERT_EQ(0, stat(sock_.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    CliResult allowed = RunAsNobody({"--connect", sock_, "info"}, dir_.path());
    EXPECT_EQ(0, allowed.status) << allowed.err;
    EXPECT_NE(std::string::npos, allowed.out.find("\nec\n")) << allowed.out;
    EXPECT_EQ(0, Stop());

    Start({"--allow-gid", "65534"});  // the group's members, through the file's group
    ASSERT_EQ(0, stat(sock_.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(65534u, st.st_gid);
}

// The result of one frame sent by a child running as nobody; -1 when no
// answer came. *error (when given) gets the keymaster error that starts a
// response.
int32_t FrameAsNobody(const std::string& sock, uint32_t command, uint32_t caller,
                      const std::vector<uint8_t>& body, int32_t* error = nullptr) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        int32_t got[2] = {-1, 0};
        if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
            FrameClient c(sock);
            Bytes response;
            if (!c.Frame(command, caller, body, &got[0], &response)) got[0] = -1;
            if (response.size() >= 4) got[1] = static_cast<int32_t>(GetLe(response, 0, 4));
        }
        const ssize_t ignored = write(report[1], got, sizeof(got));
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    int32_t got[2] = {-1, 0};
    if (read(report[0], got, sizeof(got)) != static_cast<ssize_t>(sizeof(got))) got[0] = -1;
    close(report[0]);
    testing_support::WaitStatus(pid);
    if (error != nullptr) *error = got[1];
    return got[0];
}

// The TA's use-count and rate-limit tables hold 32 keys for each client: one
// uid whose use-limited keys fill its share locks out no other uid's.
TEST_F(KmctlDaemon, UseLimitedKeysOfOneUidLeaveRoomForAnothers) {
    if (!NoStranger().empty()) GTEST_SKIP() << NoStranger();
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));  // nobody reaches the socket
    Start({"--allow-uid", "65534"});
    auto limited_key = [&](int n) {
        GenerateKeyRequest gen;
        gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
        gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
        gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        gen.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        gen.key_description.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
        gen.key_description.push_back_int(KM_TAG_MAX_USES_PER_BOOT, 100);
        gen.key_description.push_back_int(KM_TAG_USER_ID, n);  // a key of its own
        gen.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        FrameClient c(sock_);
        int32_t result;
        Bytes resp;
        EXPECT_TRUE(c.Frame(GENERATE_KEY, 0, Serialize(gen), &result, &resp));
        GenerateKeyResponse r;
        const uint8_t* p = resp.data();
        EXPECT_TRUE(r.Deserialize(&p, p + resp.size()));
        return Bytes(r.key_blob.data, r.key_blob.data + r.key_blob.size);
    };
    auto begin = [&](const Bytes& blob) {
        BeginOperationRequest req;
        req.purpose = KM_PURPOSE_SIGN;
        req.key_blob.Set(blob.data(), blob.size());
        req.additional_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        req.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 256);
        return Serialize(req);
    };
    FrameClient mine(sock_);
    for (int i = 0; i < 33; ++i) {
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        int32_t result;
        Bytes resp;
        ASSERT_TRUE(mine.Frame(BEGIN_OPERATION, 0, begin(limited_key(i)), &result, &resp));
        BeginOperationResponse r;
        const uint8_t* p = resp.data();
        if (r.Deserialize(&p, p + resp.size())) error = r.error;
        // The 33rd key finds this uid's share full.
        EXPECT_EQ(i < 32 ? KM_ERROR_OK : KM_ERROR_TOO_MANY_OPERATIONS, error) << i;
        if (error == KM_ERROR_OK) {
            AbortOperationRequest abort_request;
            abort_request.op_handle = r.op_handle;
            ASSERT_TRUE(mine.Frame(ABORT_OPERATION, 0, Serialize(abort_request), &result, &resp));
        }
    }
    int32_t error = -1;
    EXPECT_EQ(0, FrameAsNobody(sock_, BEGIN_OPERATION, 0, begin(limited_key(99)), &error));
    EXPECT_EQ(KM_ERROR_OK, error) << "another uid's use-limited key";
}

// A uid let in with --allow-uid uses keys but cannot change the device for
// everyone: delete-all (which would revoke the owner's keys), the host
// controls and the other callers stay the daemon's own uid's and root's
// unless --allow-admin-uid names it.
TEST_F(KmctlDaemon, OnlyAdminsChangeTheDevice) {
    if (!NoStranger().empty()) GTEST_SKIP() << NoStranger();
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    Bytes step(8, 0);
    step[0] = 1;  // advance the clock by 1 ms
    struct Case {
        const char* what;
        uint32_t command, caller;
        Bytes body;
    } const frames[] = {
        {"advance the clock", gfhost::kCmdAdvanceClock, 0, step},
        {"restart", gfhost::kCmdRestart, 0, {}},
        {"the auth-token key as the Gatekeeper", 0, 1, {}},
        {"delete-all", keymaster::DELETE_ALL_KEYS, 0, Serialize(keymaster::DeleteAllKeysRequest())},
    };
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "--allow-admin-uid" : "--allow-uid only");
        std::vector<std::string> flags = {"--allow-uid", "65534", "--test-controls"};
        if (admin) flags.insert(flags.end(), {"--allow-admin-uid", "65534"});
        Start(flags);
        Ok({"generate", "-a", "ec", "-o", F("owner.blob"), "--force"});
        for (const Case& c : frames) {
            const int32_t result = FrameAsNobody(sock_, c.command, c.caller, c.body);
            EXPECT_EQ(result == okm::kResultRefused, !admin) << c.what << ": " << result;
        }
        CliResult wipe = RunAsNobody({"--connect", sock_, "delete-all", "--yes"}, dir_.path());
        EXPECT_EQ(wipe.status, admin ? 0 : 1) << wipe.err;
        // The owner's key outlives what nobody was refused.
        EXPECT_EQ(Cli({"sign", "-k", F("owner.blob"), "-i", "/etc/hostname"}).status,
                  admin ? 1 : 0);
        if (!admin) {
            EXPECT_NE(std::string::npos, Log().find("--allow-admin-uid 65534")) << Log();
            CliResult use = RunAsNobody({"--connect", sock_, "info"}, dir_.path());
            EXPECT_EQ(0, use.status) << use.err;
        }
        EXPECT_EQ(0, Stop());
    }
}

// A listener of another user in the daemon's place gets nothing: the client
// checks who serves the socket before it sends a byte.
TEST_F(KmctlDaemon, ClientRefusesASocketOfAnotherUser) {
    if (!NoStranger().empty()) GTEST_SKIP() << NoStranger();
    const std::string shared = dir_.path() + "/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(shared.c_str(), 0777));
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    const std::string path = shared + "/km.sock";
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t impostor = fork();
    if (impostor == 0) {
        close(report[0]);
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr;
        if (!gfhost::UnixSocketAddress(path, &addr) ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0)
            _exit(2);
        pollfd p{fd, POLLIN, 0};
        long total = -1;
        if (poll(&p, 1, 30000) == 1) {
            int c = accept(fd, nullptr, nullptr);
            total = 0;
            uint8_t buf[4096];
            pollfd q{c, POLLIN, 0};
            ssize_t n;
            while (poll(&q, 1, 10000) == 1 && (n = read(c, buf, sizeof(buf))) > 0) total += n;
        }
        ssize_t ignored = write(report[1], &total, sizeof(total));
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
    WriteFileBytes(F("aes.key"), Bytes(32, 0x6B));
    CliResult r = testing_support::RunCli(
        {"--connect", path, "import", "-a", "aes", "-i", F("aes.key"), "-o", F("aes.blob")});
    long received = -2;
    EXPECT_EQ(ssize_t{sizeof(received)}, read(report[0], &received, sizeof(received)));
    close(report[0]);
    testing_support::WaitStatus(impostor);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("served by uid 65534")) << r.err;
    EXPECT_EQ(0, received) << "bytes sent to the impostor";
}

// Without --socket the daemon listens in a private place: the state
// directory, or the runtime directory when the state directory's path is
// too long for a socket; commands on that state directory find it, and
// KMCTL_SOCKET names it for any command.
TEST_F(KmctlDaemon, DefaultSocketInAPrivatePlace) {
    const std::string runtime = dir_.path() + "/run";
    ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string deep = state_.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    ASSERT_EQ(0, mkdir(deep.substr(0, deep.rfind('/')).c_str(), 0700));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    for (const std::string& state : {state_.path(), deep}) {
        SCOPED_TRACE(state);
        std::vector<std::string> args = {"--state", state, "serve"};
        pid_ = testing_support::SpawnKmctl(args, "", F("serve.out"), F("serve.err"));
        std::string found;
        for (int i = 0; i < 1000 && found.empty(); ++i) {
            usleep(10000);
            const std::string log = Log();
            const size_t at = log.find("listening on ");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                found = log.substr(at + 13, log.find_first_of(" \n", at + 13) - at - 13);
            }
        }
        ASSERT_FALSE(found.empty()) << Log();
        if (state.size() < 90) {
            EXPECT_EQ(state + "/kmctl.sock", found);
        } else {
            EXPECT_EQ(runtime + "/orvik-keymaster/", found.substr(0, runtime.size() + 17));
            struct stat st;
            ASSERT_EQ(0, stat((runtime + "/orvik-keymaster").c_str(), &st));
            EXPECT_EQ(0700u, st.st_mode & 0777);
        }
        sock_ = found;
        for (int i = 0; i < 500 && !FrameClient(sock_).connected(); ++i) usleep(10000);
        CliResult via_state = testing_support::RunCli({"--state", state, "info"});
        EXPECT_EQ(0, via_state.status) << via_state.err;
        setenv("KMCTL_SOCKET", sock_.c_str(), 1);
        CliResult via_env = testing_support::RunCli({"--state", dir_.path() + "/none", "info"});
        unsetenv("KMCTL_SOCKET");
        EXPECT_EQ(0, via_env.status) << via_env.err;
        EXPECT_EQ(0, Stop());
    }
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(KmctlDaemon, TimeoutsCloseStalledFramesAndSilentConnectionsButNotOpenOperations) {
    Start({"--read-timeout", "1", "--idle-timeout", "2"});
    const Bytes blob = EcBlob();
    FrameClient half(sock_), silent(sock_), working(sock_);
    keymaster_error_t error;
    const uint64_t handle = Begin(working, blob, &error);
    ASSERT_NE(0u, handle) << error;
    ASSERT_TRUE(half.Send(Bytes(5, 0x01)));
    EXPECT_TRUE(half.ClosedByPeer(30000)) << "half a header past --read-timeout";
    EXPECT_TRUE(silent.ClosedByPeer(30000)) << "silent past --idle-timeout";
    EXPECT_NE(std::string::npos, half.goodbye().find("--read-timeout")) << half.goodbye();
    EXPECT_NE(std::string::npos, silent.goodbye().find("--idle-timeout")) << silent.goodbye();
    // As long silent as the one closed, but with an operation open.
    EXPECT_EQ(KM_ERROR_OK, Finish(working, handle));
    EXPECT_NE(std::string::npos, Log().find("--read-timeout")) << Log();
    EXPECT_NE(std::string::npos, Log().find("--idle-timeout")) << Log();
}

// One uid holds at most --max-connections-per-uid connections: the next is
// told why and logged, and a connection that goes makes room again.
TEST_F(KmctlDaemon, ConnectionsAreCappedPerUidWithTheReasonToldAndLogged) {
    Start({"--max-connections-per-uid", "3"});
    std::vector<std::unique_ptr<FrameClient>> held;
    int32_t result;
    Bytes resp;
    // Until the daemon has seen Start's probe go, a third may be refused.
    for (int i = 0; i < 1000 && held.size() < 3; ++i) {
        held.emplace_back(new FrameClient(sock_));
        ASSERT_TRUE(held.back()->Frame(okm::kCmdTakeHostError, 0, {}, &result, &resp));
        if (result != 0) {
            held.pop_back();
            usleep(10000);
            continue;
        }
        EXPECT_TRUE(resp.empty()) << "no host error to tell: an empty answer";
    }
    ASSERT_EQ(3u, held.size());
    const CliResult refused = Cli({"generate", "-a", "ec", "-o", F("ec.blob")});
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("--max-connections-per-uid")) << refused.err;
    EXPECT_NE(std::string::npos, Log().find("--max-connections-per-uid")) << Log();
    held.pop_back();
    for (int i = 0; i < 100 && Cli({"info"}).status != 0; ++i) usleep(10000);
    Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
}

// The budget holds what peers send and what they are sent, not what they
// announce: frames announcing megabytes and sending little, and responses
// to frames with a large capacity that are never read, leave room for a
// well-behaved client's large frame; a response left unread past
// --write-timeout closes its connection. (Before, each announced frame held
// its whole size and capacity until --read-timeout, and an unread response
// its capacity for good.)
TEST_F(KmctlDaemon, AnnouncedAndUnreadBytesLeaveTheBudgetToOthers) {
    Start({"--max-inflight-mib", "8", "--max-inflight-mib-per-uid", "6", "--read-timeout",
           "120", "--write-timeout", "1"});
    std::vector<std::unique_ptr<FrameClient>> attackers;
    for (int i = 0; i < 4; ++i) {  // 5 MiB announced, 10 bytes sent
        attackers.emplace_back(new FrameClient(sock_));
        Bytes f = FrameHeaderBytes(0x2FFF, 0, 0, 5u << 20);
        f.resize(f.size() + 10, 0x22);
        ASSERT_TRUE(attackers.back()->Send(f));
    }
    FrameClient unread(sock_);  // small frames asking for 5 MiB each, read only later
    const Bytes ask = okm::EncodeRequest(GET_SUPPORTED_ALGORITHMS, 0, 5u << 20, Bytes());
    std::thread flood([&] {
        for (int i = 0; i < 100000 && unread.Send(ask); ++i) {
        }
    });
    FrameClient good(sock_);
    int32_t result = -1;
    Bytes resp;
    // An unknown command reaches the TA, which answers result 1. The
    // client's reads give up after 30 s.
    ASSERT_TRUE(good.Frame(0x2FFF, 0, Bytes(3u << 20, 0x33), &result, &resp, 64));
    EXPECT_EQ(1, result);
    for (int i = 0; i < 3000 && Log().find("--write-timeout") == std::string::npos; ++i) {
        usleep(10000);
    }
    EXPECT_NE(std::string::npos, Log().find("--write-timeout")) << Log();
    flood.join();  // its sends fail once the daemon has closed the connection
    ASSERT_TRUE(good.Frame(0x2FFF, 0, Bytes(3u << 20, 0x34), &result, &resp, 64));
    EXPECT_EQ(1, result);
}

// A response larger than the socket holds goes out as the client reads
// it: the event loop watches for room only while a response waits for it,
// and goes on writing when the client has read some.
TEST_F(KmctlDaemon, AResponseLargerThanTheSocketHoldsGoesOutAsItIsRead) {
    Start();
    Ok({"generate", "-a", "aes", "-o", F("aes.blob")});
    const Bytes blob = ReadFileBytes(F("aes.blob"));
    FrameClient c(sock_);
    BeginOperationRequest begin;
    begin.purpose = KM_PURPOSE_ENCRYPT;
    begin.key_blob.Set(blob.data(), blob.size());
    begin.additional_params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    begin.additional_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    begin.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 128);
    int32_t result = -1;
    Bytes resp;
    ASSERT_TRUE(c.Frame(BEGIN_OPERATION, 0, Serialize(begin), &result, &resp));
    BeginOperationResponse begun;
    const uint8_t* p = resp.data();
    ASSERT_TRUE(begun.Deserialize(&p, p + resp.size()) && begun.error == KM_ERROR_OK);
    // Twice what the daemon's socket buffer may hold (2 MiB asked, doubled
    // by the kernel, at most twice net.core.wmem_max).
    constexpr size_t kInput = 16u << 20;
    UpdateOperationRequest update;
    update.op_handle = begun.op_handle;
    update.input.Reinitialize(Bytes(kInput, 0x5a).data(), kInput);
    const Bytes frame = okm::EncodeRequest(UPDATE_OPERATION, 0, kInput + 4096, Serialize(update));
    ASSERT_TRUE(c.Send(frame));
    usleep(200 * 1000);  // the daemon fills the socket and waits for room
    ASSERT_TRUE(c.Receive(&result, &resp)) << Log();
    EXPECT_EQ(0, result);
    UpdateOperationResponse updated;
    p = resp.data();
    ASSERT_TRUE(updated.Deserialize(&p, p + resp.size()));
    EXPECT_EQ(KM_ERROR_OK, updated.error);
    EXPECT_EQ(kInput, updated.output.available_read());
}

// The TA's 16 operation slots are shared: two silent connections holding 8
// operations each lose their least recently used one to a third client's
// one-shot batch, and again to a begin, and learn it at their next call;
// 24 clients that each keep one operation open in turn all succeed, their
// begins waiting for a slot instead of failing.
TEST_F(KmctlDaemon, OperationSlotsAreSharedFairlyAndWaitedFor) {
    Start();
    const Bytes blob = EcBlob();
    FrameClient a(sock_), b(sock_), c(sock_);
    std::vector<uint64_t> held_a, held_b;
    keymaster_error_t error;
    for (int i = 0; i < 8; ++i) {
        held_a.push_back(Begin(a, blob, &error));
        ASSERT_NE(0u, held_a.back()) << error;
        held_b.push_back(Begin(b, blob, &error));
        ASSERT_NE(0u, held_b.back()) << error;
    }
    int32_t result = -1;
    Bytes answer;
    ASSERT_TRUE(OneShotBatch(c, blob, &result, &answer));
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(2u, GetLe(answer, 0, 4)) << "a full table made room for the batch's begin";
    EXPECT_EQ(KM_ERROR_OK, FirstStepError(answer));
    const uint64_t filler = Begin(c, blob, &error);  // the table full again
    ASSERT_NE(0u, filler) << error;
    FrameClient d(sock_);
    const uint64_t mine = Begin(d, blob, &error);
    ASSERT_NE(0u, mine) << "a full table made room: " << error;
    EXPECT_EQ(KM_ERROR_OK, Finish(d, mine));
    EXPECT_EQ(KM_ERROR_OK, Finish(c, filler));
    // The least recently used of the largest holder went each time: a's
    // oldest (a tie), then b's oldest (b held 9).
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, Finish(b, held_b[0]));
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, Finish(a, held_a[0]));
    EXPECT_EQ(KM_ERROR_OK, Finish(a, held_a[1]));
    EXPECT_NE(std::string::npos, Log().find("least recently used operation was aborted"))
        << Log();
    a.Close();
    b.Close();

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 24; ++t) {
        clients.emplace_back([&] {
            FrameClient mine(sock_);
            for (int i = 0; i < 10; ++i) {
                keymaster_error_t e;
                const uint64_t h = Begin(mine, blob, &e);
                if (h == 0 || Finish(mine, h) != KM_ERROR_OK) ++failures;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(0, failures.load()) << "begins that found the table full waited for a slot";
}

// Commands take turns between processes: a process keeping 12 connections
// busy with RSA generations delays another process's command by about one
// of them, not by all 12 queued ahead of it (first come, first served).
TEST_F(KmctlDaemon, CommandsTakeTurnsBetweenPeers) {
    Start();
    auto generate = [](keymaster_algorithm_t algorithm, uint32_t bits) {
        GenerateKeyRequest gen;
        gen.key_description.push_back_enum(KM_TAG_ALGORITHM, algorithm);
        gen.key_description.push_back_int(KM_TAG_KEY_SIZE, bits);
        if (algorithm == KM_ALGORITHM_RSA) {
            gen.key_description.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
        }
        gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        gen.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
        gen.key_description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        return Serialize(gen);
    };
    // The other process, forked before any thread starts: connected, it
    // sends one generation when told and reports the frame's result.
    const Bytes ec = okm::EncodeRequest(GENERATE_KEY, 0, 1u << 20, generate(KM_ALGORITHM_EC, 256));
    int go[2], report[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(report));
    const pid_t other = fork();
    if (other == 0) {
        FrameClient c(sock_);
        char byte;
        int32_t result = -1;
        Bytes resp;
        if (read(go[0], &byte, 1) == 1 && c.Send(ec) && !c.Receive(&result, &resp)) result = -1;
        const ssize_t ignored = write(report[1], &result, sizeof(result));
        (void)ignored;
        _exit(0);
    }
    const Bytes rsa = generate(KM_ALGORITHM_RSA, 2048);
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 12; ++t) {
        busy.emplace_back([&] {
            FrameClient mine(sock_);
            int32_t result;
            Bytes resp;
            while (!stop && mine.Frame(GENERATE_KEY, 0, rsa, &result, &resp)) ++done;
        });
    }
    while (done < 12) usleep(1000);  // every connection has had a turn
    const long before = done;
    ASSERT_EQ(1, write(go[1], "g", 1));
    int32_t result = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(result)), read(report[0], &result, sizeof(result)));
    const long during = done - before;
    stop = true;
    for (std::thread& t : busy) t.join();
    testing_support::WaitStatus(other);
    for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);
    EXPECT_EQ(0, result);
    EXPECT_LT(during, 6) << "the other process waited behind the queued generations";
}

// Every time option takes a finite number of seconds within its bounds:
// 1e16 s would overflow the timers' milliseconds and close every frame at
// once, and NaN compares false with any bound.
TEST_F(KmctlDaemon, TimeOptionsAreBoundedAndValidated) {
    for (const char* option : {"--read-timeout", "--write-timeout", "--idle-timeout", "--op-slot-wait"}) {
        for (const char* value : {"1e16", "nan", "inf", "-1", "0", "1s", ""}) {
            const CliResult r = testing_support::RunCli(
                {"--state", state_.path(), "serve", "--socket", F("t.sock"), option, value});
            EXPECT_NE(r.status, 0) << option << " " << value;
            EXPECT_NE(std::string::npos, r.err.find(option)) << option << " " << value << r.err;
        }
    }
}

// Parallel frames larger than the budget allows at once all get served in
// turn (the unknown command reaches the TA: result 1); one larger than the
// whole budget is refused (result 2) with the stream kept in step, and the
// daemon's memory stays near the budget.
TEST_F(KmctlDaemon, InflightBudgetQueuesLargeFramesAndRefusesOnesThatNeverFit) {
    Start({"--max-inflight-mib", "8"});
    Ok({"generate", "-a", "hmac", "-o", F("warm.blob")});
    const long before = RssKiB(pid_);
    ASSERT_GT(before, 0);
    std::atomic<int> served{0}, running{6};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&] {
            FrameClient c(sock_);
            int32_t result = -1;
            Bytes resp;
            if (c.Frame(0x2FFF, 0, Bytes(3u << 20, 0x3C), &result, &resp, 4096) && result == 1)
                ++served;
            --running;
        });
    }
    long peak = before;
    while (running > 0) {
        peak = std::max(peak, RssKiB(pid_));
        usleep(2000);
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(6, served.load());
    // The budget, and slack for the allocator (and the sanitizer's quarantine).
    const long slack = 8L * 1024 + (kSanitized ? 64L * 1024 : 0);
    EXPECT_LT(peak - before, 8L * 1024 + slack) << "RSS " << before << " KiB -> " << peak << " KiB";

    FrameClient c(sock_);
    int32_t result = -1;
    Bytes resp;
    ASSERT_TRUE(c.Frame(0x2FFF, 0, Bytes(9u << 20, 0x3C), &result, &resp, 4096));
    EXPECT_EQ(2, result);
    ASSERT_TRUE(c.Frame(0x2FFF, 0, {}, &result, &resp));
    EXPECT_EQ(1, result);
    Ok({"generate", "-a", "hmac", "-o", F("after.blob")});
    EXPECT_EQ(0, Stop());
}

// A wait for room in the budget is not reading time: a frame whose header
// waited, then whose body arrives slowly but within --read-timeout, is served.
TEST_F(KmctlDaemon, AFrameThatWaitedForTheBudgetGetsItsWholeReadTimeout) {
    Start({"--max-inflight-mib", "4", "--read-timeout", "5"});
    const uint32_t size = 3u << 20;
    auto header = [&] {
        Bytes f = FrameHeaderBytes(0x2FFF, 0, 4096, size);
        return f;
    };
    FrameClient a(sock_), b(sock_);
    ASSERT_TRUE(a.Send(header()));
    ASSERT_TRUE(a.Send(Bytes(size / 2, 0x11)));
    usleep(300000);
    ASSERT_TRUE(b.Send(header()));  // waits: a holds most of the budget
    usleep(600000);
    ASSERT_TRUE(a.Send(Bytes(size - size / 2, 0x11)));
    int32_t result = -1;
    Bytes resp;
    ASSERT_TRUE(a.Receive(&result, &resp));
    EXPECT_EQ(1, result);
    // b now has room; its body trickles in across several of the daemon's
    // timeout sweeps, each well within the read timeout.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(b.Send(Bytes(size / 6, 0x22))) << Log();
        usleep(250000);
    }
    ASSERT_TRUE(b.Receive(&result, &resp)) << Log();
    EXPECT_EQ(1, result);
    EXPECT_EQ(0, Stop());
}

// A real allocation failure (the daemon's address space capped under a
// body it accepted) ends that connection alone, its operation aborted.
TEST_F(KmctlDaemon, AllocationFailureEndsOnlyThatConnection) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
    if (getenv("KM_TEST_EMULATOR") != nullptr) {
        GTEST_SKIP() << "under an emulator the address-space limit bounds the emulator, which "
                        "maps the program's memory ahead, not the program's allocations";
    }
    Start();
    const Bytes blob = EcBlob();
    FrameClient a(sock_), b(sock_);
    keymaster_error_t error;
    const uint64_t handle = Begin(a, blob, &error);
    ASSERT_NE(0u, handle) << error;
    long vm_kib = -1;
    {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.compare(0, 7, "VmSize:") == 0) vm_kib = strtol(line.c_str() + 7, nullptr, 10);
        }
    }
    ASSERT_GT(vm_kib, 0);
    const rlimit capped = {static_cast<rlim_t>(vm_kib + 32 * 1024) * 1024, RLIM_INFINITY};
    ASSERT_EQ(0, prlimit(pid_, RLIMIT_AS, &capped, nullptr));
    // Memory for a body is taken as its bytes come, so they all must come.
    Bytes f = FrameHeaderBytes(IMPORT_KEY, 0, 4096, 60u << 20);
    f.resize(f.size() + (60u << 20), 0x11);
    a.Send(f);  // the daemon may close before it took them all
    EXPECT_TRUE(a.ClosedByPeer());
    const rlimit open = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(0, prlimit(pid_, RLIMIT_AS, &open, nullptr));
    EXPECT_NE(std::string::npos, Log().find("no memory")) << Log();
    EXPECT_EQ(KM_ERROR_INVALID_OPERATION_HANDLE, Finish(b, handle)) << "aborted with its client";
    const uint64_t again = Begin(b, blob, &error);
    ASSERT_NE(0u, again) << error;
    EXPECT_EQ(KM_ERROR_OK, Finish(b, again));
    EXPECT_EQ(0, Stop());
}

TEST_F(KmctlDaemon, PerClientOperationQuotaLeavesRoomForOthers) {
    Start({"--max-ops-per-client", "2"});
    const Bytes blob = EcBlob();
    FrameClient a(sock_), b(sock_);
    keymaster_error_t error;
    const uint64_t h1 = Begin(a, blob, &error), h2 = Begin(a, blob, &error);
    ASSERT_NE(0u, h1);
    ASSERT_NE(0u, h2);
    EXPECT_EQ(0u, Begin(a, blob, &error));
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS, error) << "a well-formed refusal";
    const uint64_t other = Begin(b, blob, &error);
    EXPECT_NE(0u, other) << error;
    // A batch frame (begin, then finish on the begin's handle) counts its
    // begin: refused as one answer while the share is taken, served after.
    int32_t result = -1;
    Bytes answer;
    ASSERT_TRUE(OneShotBatch(a, blob, &result, &answer));
    EXPECT_EQ(0, result);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(1u, GetLe(answer, 0, 4)) << "one step answered";
    EXPECT_EQ(KM_ERROR_TOO_MANY_OPERATIONS, FirstStepError(answer));
    EXPECT_EQ(KM_ERROR_OK, Finish(a, h1));
    ASSERT_TRUE(OneShotBatch(a, blob, &result, &answer));
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(2u, GetLe(answer, 0, 4)) << "begin and finish ran";
    EXPECT_EQ(KM_ERROR_OK, FirstStepError(answer));
    const uint64_t h3 = Begin(a, blob, &error);
    EXPECT_NE(0u, h3) << "a finished operation gives its share back: " << error;
}

// RSA generation above --max-rsa-bits never reaches the TA; with the cap
// raised, a stop during a generation that takes minutes still comes
// within the stop wait (checked against a far longer bound).
TEST_F(KmctlDaemon, CapsRsaGenerationAndStopsWithoutWaitingForIt) {
    auto generate = [](uint32_t bits) {
        GenerateKeyRequest req;
        req.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
        req.key_description.push_back_int(KM_TAG_KEY_SIZE, bits);
        req.key_description.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
        req.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        req.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
        req.key_description.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        req.key_description.push_back(keymaster_param_bool(KM_TAG_NO_AUTH_REQUIRED));
        return Serialize(req);
    };
    Start();
    FrameClient c(sock_);
    for (const auto& [bits, want] : {std::pair<uint32_t, keymaster_error_t>{8192,
                                                                             KM_ERROR_UNSUPPORTED_KEY_SIZE},
                                     {16384, KM_ERROR_UNSUPPORTED_KEY_SIZE},
                                     {1024, KM_ERROR_OK}}) {
        int32_t result = -1;
        Bytes resp;
        ASSERT_TRUE(c.Frame(GENERATE_KEY, 0, generate(bits), &result, &resp)) << bits;
        ASSERT_EQ(0, result) << bits;
        GenerateKeyResponse r;
        const uint8_t* p = resp.data();
        ASSERT_TRUE(r.Deserialize(&p, p + resp.size())) << bits;
        EXPECT_EQ(want, r.error) << bits;
    }
    c.Close();
    EXPECT_EQ(0, Stop());

    Start({"--max-rsa-bits", "16384"});
    FrameClient slow(sock_);
    const Bytes f = okm::EncodeRequest(GENERATE_KEY, 0, 1 << 20, generate(16384));
    ASSERT_TRUE(slow.Send(f));
    usleep(500 * 1000);  // let the generation start
    kill(pid_, SIGTERM);
    int status = -1;
    for (int i = 0; i < 1200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    ASSERT_TRUE(WIFEXITED(status)) << "still running 120 s after SIGTERM";
    pid_ = -1;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(0, access(sock_.c_str(), F_OK)) << "socket file removed";
    EXPECT_NE(std::string::npos, Log().find("did not end within")) << Log();
}

// One client sending malformed frames in a loop: the TA's error line for
// each is limited per connection instead of flooding the log.
TEST_F(KmctlDaemon, RateLimitsOneConnectionsLogLines) {
    Start();
    {
        FrameClient c(sock_);
        int32_t result;
        Bytes resp;
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(c.Frame(GENERATE_KEY, 0, Bytes(7, 0xFF), &result, &resp));
            ASSERT_EQ(2, result);
        }
    }
    Ok({"generate", "-a", "hmac", "-o", F("h.blob")});
    EXPECT_EQ(0, Stop());
    const std::string log = Log();
    // The TA's lines, and the daemon's own decoding of the same requests
    // (it reads a generation's key size before the TA does), both count
    // against the connection's limit.
    for (const char* text : {"Failed to deserialize", "Malformed data"}) {
        size_t lines = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++lines;
        EXPECT_GE(lines, 1u) << text;
        EXPECT_LT(lines, 100u) << text << "\n" << log.substr(0, 2000);
    }
    EXPECT_NE(std::string::npos, log.find("left out")) << log.substr(0, 2000);
}

// Socket activation as systemd does it: systemd-socket-activate listens,
// starts the daemon on the first connection with the socket as descriptor
// 3, and the daemon serves it (recording it for commands on its state
// directory) and leaves the file to its owner when it stops.
TEST_F(KmctlDaemon, ServesASocketPassedBySystemd) {
    const char* tool = "/usr/bin/systemd-socket-activate";
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs systemd-socket-activate (package systemd)";
    sock_ = F("activated.sock");
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(F("serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<std::string> argv_s = {tool, "-l", sock_, testing_support::KmctlPath(),
                                           "--state", state_.path(), "serve"};
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(tool, argv.data());
        _exit(121);
    }
    for (int i = 0; i < 1000 && access(sock_.c_str(), F_OK) != 0; ++i) usleep(10000);
    Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
    EXPECT_NE(std::string::npos, Log().find("listening on " + sock_)) << Log();
    CliResult by_state =
        testing_support::RunCli({"--state", state_.path(), "show", "-k", F("ec.blob")});
    EXPECT_EQ(0, by_state.status) << by_state.err;
    EXPECT_EQ(0, Stop());
    EXPECT_EQ(0, access(sock_.c_str(), F_OK)) << "the passed socket's file is not the daemon's";
}

}  // namespace
