// The device's back ends through the kmctl binary: a TPM device on a swtpm
// simulator that each test starts on a private socket, a passphrase device,
// and the move of a file device to the TPM. The TPM cases skip, saying why,
// where swtpm is not installed or kmctl was built without TPM support (the
// cross builds).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::CounterFileBytes;
using testing_support::CounterPath;
using testing_support::ReadFileBytes;
using testing_support::RunCli;
using testing_support::TempDir;
using testing_support::WriteStateFileBytes;

constexpr uint8_t kCounterId = 0x02;  // the TA's counter

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void CopyTree(const std::string& from, const std::string& to) {
    const std::string cmd = "rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// A TPM simulator on a Unix socket in a directory of its own, stopped (and
// its state removed) with the object. `pcr_banks` ("sha256"), when given,
// are the only PCR banks it allocates (made first by swtpm_setup).
class Swtpm {
  public:
    explicit Swtpm(const std::string& pcr_banks = "") {
        const std::string state = dir_.path() + "/state";
        mkdir(state.c_str(), 0700);
        socket_ = dir_.path() + "/tpm.sock";
        if (!pcr_banks.empty()) {
            const std::string setup = "swtpm_setup --tpm2 --tpmstate '" + state +
                                      "' --pcr-banks " + pcr_banks + " >/dev/null 2>&1";
            if (system(setup.c_str()) != 0) return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const std::string server = "type=unixio,path=" + socket_;
            const std::string ctrl = "type=unixio,path=" + socket_ + ".ctrl";
            const std::string tpmstate = "dir=" + state;
            execlp("swtpm", "swtpm", "socket", "--tpm2", "--tpmstate", tpmstate.c_str(),
                   "--server", server.c_str(), "--ctrl", ctrl.c_str(), "--flags",
                   "not-need-init,startup-clear", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once both sockets are there: at most 5 s.
        for (int i = 0; i < 500 && !(Exists(socket_) && Exists(socket_ + ".ctrl")); ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
    }
    ~Swtpm() { Stop(); }
    Swtpm(const Swtpm&) = delete;
    Swtpm& operator=(const Swtpm&) = delete;

    bool running() const { return pid_ > 0 && Exists(socket_); }
    // Extends PCR `pcr` of the sha256 bank, as a changed boot chain would.
    void ExtendPcr(int pcr) const {
        const std::string cmd = "TPM2TOOLS_TCTI='" + tcti() + "' tpm2_pcrextend " +
                                std::to_string(pcr) + ":sha256=" + std::string(64, 'a') +
                                " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    std::string tcti() const { return "swtpm:path=" + socket_; }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

bool Have(const std::string& program) {
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}
bool HaveSwtpm() { return Have("swtpm"); }

// Whether this kmctl has the TPM back end (asked on a directory it then
// drops).
bool KmctlHasTpm() {
    TempDir probe;
    CliResult r = RunCli({"--state", probe.path(), "init", "--backend", "tpm", "--tcti",
                          "swtpm:path=" + probe.path() + "/none"});
    return r.err.find("without TPM support") == std::string::npos;
}

// Commands on a state directory of its own, with the files they use beside
// it.
class BackendTest : public ::testing::Test {
  protected:
    CliResult On(const std::string& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"--state", dir});
        return RunCli(args);
    }
    CliResult Run(std::vector<std::string> args) { return On(dir_, std::move(args)); }
    void Ok(std::vector<std::string> args) {
        CliResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // An EC signing key made on `dir`, its blob in files_/name.
    void Generate(const std::string& dir, const std::string& name,
                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"generate", "-a", "ec", "--purpose", "sign",
                                         "--digest", "sha256", "--no-auth-required",
                                         "-o", F(name)};
        args.insert(args.begin(), extra.begin(), extra.end());
        CliResult r = On(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    CliResult Sign(const std::string& dir, const std::string& name,
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"sign", "-k", F(name), "-i", F("message"), "--hex"};
        args.insert(args.begin(), extra.begin(), extra.end());
        return On(dir, args);
    }
    void SetUp() override {
        testing_support::WriteFileBytes(F("message"), {'h', 'i'});
        dir_ = state_.path();
    }
    std::string F(const std::string& name) const { return files_.path() + "/" + name; }

    TempDir state_, files_;
    std::string dir_;
};

class TpmBackendTest : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (!HaveSwtpm()) GTEST_SKIP() << "swtpm is not installed (apt-get install swtpm)";
        if (!KmctlHasTpm()) GTEST_SKIP() << "this kmctl was built without TPM support";
        ASSERT_TRUE(tpm_.running()) << "swtpm did not start";
    }
    void InitTpm(const std::string& dir, const Swtpm& tpm) {
        CliResult r = On(dir, {"init", "--backend", "tpm", "--tcti", tpm.tcti()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Swtpm tpm_;
};

TEST_F(TpmBackendTest, BlobsOpenOnlyWithTheTpmThatSealedTheDevice) {
    InitTpm(dir_, tpm_);
    EXPECT_FALSE(Exists(dir_ + "/device_secret"));
    EXPECT_FALSE(Exists(CounterPath(dir_, kCounterId)));
    Generate(dir_, "k");
    // Every command is a TA instance of its own: each unseals again.
    CliResult first = Sign(dir_, "k");
    ASSERT_EQ(first.status, 0) << first.err;
    CliResult info = Run({"info"});
    EXPECT_NE(info.out.find("device: tpm (secret sealed by the TPM through " + tpm_.tcti()),
              std::string::npos)
        << info.out;

    // The state directory copied to a machine with another TPM.
    Swtpm other;
    ASSERT_TRUE(other.running());
    const std::string copy = files_.path() + "/copy";
    CopyTree(dir_, copy);
    CliResult moved = Sign(copy, "k", {"--tcti", other.tcti()});
    EXPECT_EQ(moved.status, 1);
    EXPECT_EQ(moved.out, "");
    EXPECT_NE(moved.err.find("does not accept the sealed device secret"), std::string::npos)
        << moved.err;
    EXPECT_NE(moved.err.find("another TPM"), std::string::npos) << moved.err;
    // The copy cannot even make keys there; the original still signs.
    CliResult made = On(copy, {"--tcti", other.tcti(), "generate", "-a", "aes", "--size", "128",
                               "--purpose", "encrypt", "--block-mode", "gcm", "--no-auth-required",
                               "-o", F("aes")});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(Sign(dir_, "k").status, 0);
}

TEST_F(TpmBackendTest, RestoringOldFilesDoesNotReopenRevokedBlobs) {
    InitTpm(dir_, tpm_);
    Generate(dir_, "old");
    const std::string backup = files_.path() + "/backup";
    CopyTree(dir_, backup);
    Ok({"delete-all", "-y"});
    Generate(dir_, "new");
    EXPECT_EQ(Sign(dir_, "old").status, 1);

    // The whole directory, and an old counter file planted beside it, put
    // back: the counter is the TPM's, so neither changes anything.
    CopyTree(backup, dir_);
    WriteStateFileBytes(CounterPath(dir_, kCounterId), CounterFileBytes(kCounterId, 0));
    CliResult old = Sign(dir_, "old");
    EXPECT_EQ(old.status, 1) << old.out;
    EXPECT_EQ(old.out, "");
    EXPECT_EQ(Sign(dir_, "new").status, 0);
}

TEST_F(TpmBackendTest, AnEditedRecordOrAMissingTpmIsRefusedNeverAWrongResult) {
    InitTpm(dir_, tpm_);
    Generate(dir_, "k");
    const std::string record = dir_ + "/device_secret.tpm";
    const std::vector<uint8_t> original = ReadFileBytes(record);

    // The base of the counter (after magic, version, id, the TCTI and the
    // index) shifted back by one: a rollback the MAC must catch.
    std::vector<uint8_t> edited = original;
    const size_t base = 7 + edited[6] + 4;
    ASSERT_LT(base, edited.size());
    edited[base] = static_cast<uint8_t>(edited[base] + 1);
    WriteStateFileBytes(record, edited);
    CliResult r = Sign(dir_, "k");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was changed after the TPM sealed it"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(record), edited);  // kept as it is

    WriteStateFileBytes(record, original);
    ASSERT_EQ(Sign(dir_, "k").status, 0);
    tpm_.Stop();
    r = Sign(dir_, "k");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot reach the TPM through " + tpm_.tcti()), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFileBytes(record), original);
}

TEST_F(TpmBackendTest, OneTpmServesTwoStateDirectoriesApart) {
    TempDir second;
    InitTpm(dir_, tpm_);
    InitTpm(second.path(), tpm_);
    Generate(dir_, "a");
    Generate(second.path(), "b");
    Ok({"delete-all", "-y"});
    EXPECT_EQ(Sign(dir_, "a").status, 1);
    EXPECT_EQ(Sign(second.path(), "b").status, 0);
    // A blob of one device never opens on the other.
    EXPECT_EQ(Sign(second.path(), "a").status, 1);
    CliResult again = Run({"init", "--backend", "tpm", "--tcti", tpm_.tcti()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds a device (tpm back end)"), std::string::npos)
        << again.err;
    // A TCTI naming a library by path would load it: refused.
    TempDir third;
    CliResult path = On(third.path(), {"init", "--backend", "tpm", "--tcti", "/tmp/x.so:conf"});
    EXPECT_EQ(path.status, 1);
    EXPECT_NE(path.err.find("is not of the form NAME"), std::string::npos) << path.err;
}

// A file device with a history (its counter near the end of its range)
// moves to the TPM: every blob it made still opens, revoked ones stay
// revoked, and the TPM counter carries on from the file's value until it
// is exhausted.
TEST_F(TpmBackendTest, MovingAFileDeviceKeepsItsBlobsAndItsCounter) {
    WriteStateFileBytes(CounterPath(dir_, kCounterId), CounterFileBytes(kCounterId, 0xFFFFFFFD));
    Generate(dir_, "revoked");
    Ok({"delete-all", "-y"});
    Generate(dir_, "live");
    const std::vector<uint8_t> secret = ReadFileBytes(dir_ + "/device_secret");
    ASSERT_EQ(secret.size(), 32u);

    CliResult moved = Run({"--tcti", tpm_.tcti(), "move-to-tpm"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_FALSE(Exists(dir_ + "/device_secret"));
    EXPECT_FALSE(Exists(CounterPath(dir_, kCounterId)));
    EXPECT_EQ(Sign(dir_, "live").status, 0);
    EXPECT_EQ(Sign(dir_, "revoked").status, 1);
    EXPECT_EQ(Run({"move-to-tpm"}).status, 1);  // on the TPM already

    // An interrupted move leaves both records: refused until finished.
    WriteStateFileBytes(dir_ + "/device_secret", secret);
    CliResult both = Sign(dir_, "live");
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("interrupted move to the TPM"), std::string::npos) << both.err;
    Ok({"move-to-tpm"});
    EXPECT_FALSE(Exists(dir_ + "/device_secret"));
    EXPECT_EQ(Sign(dir_, "live").status, 0);

    Ok({"delete-all", "-y"});  // 0xFFFFFFFF: the last value
    EXPECT_EQ(Sign(dir_, "live").status, 1);
    Generate(dir_, "last");
    CliResult exhausted = Run({"delete-all", "-y"});
    EXPECT_EQ(exhausted.status, 1);
    EXPECT_NE(exhausted.err.find("TPM counter is exhausted"), std::string::npos) << exhausted.err;
    EXPECT_EQ(Sign(dir_, "last").status, 0);  // nothing was revoked
}

// Devices bound to PCRs: a changed PCR of the selection locks the device
// (and only that device, only that selection) until its owner re-seals it
// under the recovery passphrase; its blobs then open again.
class PcrBoundTest : public TpmBackendTest {
  protected:
    void SetUp() override {
        TpmBackendTest::SetUp();
        if (IsSkipped()) return;
        if (!Have("tpm2_pcrextend")) {
            GTEST_SKIP() << "tpm2-tools is not installed (apt-get install tpm2-tools)";
        }
    }
    CliResult Reseal(const std::string& dir, std::vector<std::string> args) {
        args.insert(args.begin(), "reseal");
        return On(dir, args);
    }
};

TEST_F(PcrBoundTest, AChangedPcrLocksTheDeviceUntilItsOwnerReseals) {
    TempDir unbound;
    Ok({"--tcti", tpm_.tcti(), "init", "--backend", "tpm", "--pcrs", "sha256:0,7",
        "--recovery-passin", "pass:recovery words"});
    InitTpm(unbound.path(), tpm_);
    Generate(dir_, "k");
    Generate(unbound.path(), "u");
    CliResult info = Run({"info"});
    EXPECT_NE(info.out.find("bound to the PCRs sha256:0,7"), std::string::npos) << info.out;

    tpm_.ExtendPcr(3);  // outside the selection: nothing changes
    ASSERT_EQ(Sign(dir_, "k").status, 0);
    tpm_.ExtendPcr(7);
    const std::string record = dir_ + "/device_secret.tpm";
    const std::vector<uint8_t> sealed = ReadFileBytes(record);
    CliResult locked = Sign(dir_, "k");
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, "");
    for (const char* part : {"bound to the PCRs sha256:0,7, which no longer hold the values",
                             "re-seal it to the PCRs of now with kmctl --state "}) {
        EXPECT_NE(locked.err.find(part), std::string::npos) << locked.err;
    }
    EXPECT_NE(locked.err.find(dir_ + " reseal"), std::string::npos) << locked.err;
    EXPECT_EQ(Sign(unbound.path(), "u").status, 0);

    // The binding stripped from the record (version 1, no PCR fields): the
    // TPM still asks for the policy.
    std::vector<uint8_t> stripped = sealed;
    stripped[4] = 1;
    stripped.erase(stripped.end() - 32 - 38, stripped.end() - 32);
    WriteStateFileBytes(record, stripped);
    CliResult bare = Sign(dir_, "k");
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("unsealing the device secret failed"), std::string::npos) << bare.err;
    WriteStateFileBytes(record, sealed);

    CliResult wrong = Reseal(dir_, {"--recovery-passin", "pass:guess"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the recovery passphrase is not this device's"), std::string::npos)
        << wrong.err;
    EXPECT_EQ(ReadFileBytes(record), sealed);
    CliResult resealed = Reseal(dir_, {"--recovery-passin", "pass:recovery words"});
    ASSERT_EQ(resealed.status, 0) << resealed.err;
    EXPECT_EQ(resealed.err.find("recovery words"), std::string::npos);
    EXPECT_EQ(Sign(dir_, "k").status, 0);

    // Unbound again (--pcrs none), a boot-chain change no longer matters;
    // bound again, the unbound device gets a recovery passphrase.
    ASSERT_EQ(Reseal(dir_, {"--pcrs", "none", "--recovery-passin", "pass:recovery words"}).status,
              0);
    tpm_.ExtendPcr(7);
    EXPECT_EQ(Sign(dir_, "k").status, 0);
    EXPECT_EQ(Run({"info"}).out.find("bound to"), std::string::npos);
    ASSERT_EQ(Reseal(dir_, {"--pcrs", "sha256:7", "--recovery-passin", "pass:new"}).status, 0);
    tpm_.ExtendPcr(7);
    EXPECT_EQ(Sign(dir_, "k").status, 1);
}

TEST_F(PcrBoundTest, MoveToTpmBindsAndTheSealingOptionsAreChecked) {
    Generate(dir_, "k");
    Ok({"--tcti", tpm_.tcti(), "move-to-tpm", "--pcrs", "sha256:7", "--recovery-passin",
        "pass:r"});
    EXPECT_EQ(Sign(dir_, "k").status, 0);
    tpm_.ExtendPcr(7);
    EXPECT_NE(Sign(dir_, "k").err.find("bound to the PCRs sha256:7,"), std::string::npos);

    TempDir fresh;
    const std::string tcti = tpm_.tcti();
    struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } const kCases[] = {
        {{"init", "--backend", "tpm", "--pcrs", "sha256:24"}, 2, "PCRs 0 to 23, each once"},
        {{"init", "--backend", "tpm", "--pcrs", "sha256:1,1"}, 2, "PCRs 0 to 23, each once"},
        {{"init", "--backend", "tpm", "--pcrs", "md5:1"}, 2, "banks sha1, sha256"},
        {{"init", "--backend", "tpm", "--pcrs", "sha256:"}, 2, "banks sha1, sha256"},
        {{"init", "--backend", "tpm", "--pcrs", "sha256:1,"}, 2, "banks sha1, sha256"},
        {{"init", "--backend", "file", "--pcrs", "sha256:1"}, 2, "go with --backend tpm"},
        {{"init", "--backend", "tpm", "--recovery-passin", "pass:x"}, 2, "goes with --pcrs"},
        {{"init", "--backend", "tpm", "--pcrs", "sha256:1"}, 2, "no terminal"},
        {{"init", "--backend", "tpm", "--pcrs", "sha256:1", "--recovery-passin", "pass:"}, 2,
         "the recovery passphrase is empty"},
        {{"reseal"}, 1, "holds no device yet"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {"--tcti", tcti};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult out = On(fresh.path(), args);
        EXPECT_EQ(out.status, c.status) << c.message << ": " << out.err;
        EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    }
    EXPECT_FALSE(Exists(fresh.path() + "/device_secret.tpm"));
}

// A bank the TPM does not allocate would bind to nothing: refused, and the
// NV counter made for the device removed again.
TEST_F(PcrBoundTest, PcrsTheTpmDoesNotKeepAreRefusedAndNothingIsLeft) {
    Swtpm sha256_only("sha256");
    ASSERT_TRUE(sha256_only.running()) << "swtpm_setup or swtpm did not start";
    CliResult r = Run({"--tcti", sha256_only.tcti(), "init", "--backend", "tpm", "--pcrs",
                       "sha1:7", "--recovery-passin", "pass:r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not keep the PCRs sha1:7"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir_ + "/device_secret.tpm"));
    Ok({"--tcti", sha256_only.tcti(), "init", "--backend", "tpm", "--pcrs", "sha256:7",
        "--recovery-passin", "pass:r"});
    CliResult info = Run({"info"});
    EXPECT_NE(info.out.find("NV index 0x01385a00)"), std::string::npos) << info.out;
}

TEST_F(BackendTest, PassphraseDeviceOpensWithItsPassphraseOnly) {
    Ok({"--device-passin", "pass:first one", "init", "--backend", "passphrase"});
    const std::string record = dir_ + "/device_secret.pass";
    EXPECT_FALSE(Exists(dir_ + "/device_secret"));
    Generate(dir_, "k", {"--device-passin", "pass:first one"});
    const std::vector<uint8_t> before = ReadFileBytes(record);

    struct {
        std::vector<std::string> args;
        const char* message;
    } const kRefused[] = {
        {{"--device-passin", "pass:wrong"}, "the passphrase does not open"},
        {{}, "no terminal to ask it on: give it with --device-passin"},
        {{"--device-passin", "env:KM_TEST_UNSET_VARIABLE"}, "not set"},
    };
    for (const auto& c : kRefused) {
        CliResult r = Sign(dir_, "k", c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("first one"), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(record), before);
    EXPECT_EQ(Sign(dir_, "k", {"--device-passin", "pass:first one"}).status, 0);

    // passwd: refused under a wrong current passphrase, then atomic.
    CliResult wrong = Run({"--device-passin", "pass:wrong", "passwd", "--new-passin", "pass:x"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(ReadFileBytes(record), before);
    Ok({"--device-passin", "pass:first one", "passwd", "--new-passin", "pass:second"});
    EXPECT_FALSE(Exists(record + ".tmp"));
    EXPECT_EQ(Sign(dir_, "k", {"--device-passin", "pass:first one"}).status, 1);
    EXPECT_EQ(Sign(dir_, "k", {"--device-passin", "pass:second"}).status, 0);
    CliResult info = Run({"--device-passin", "pass:second", "info"});
    EXPECT_NE(info.out.find("device: passphrase"), std::string::npos) << info.out;
}

// The daemon asks for the passphrase once, when its first key needs the
// secret, and keeps the device open for every client after that.
TEST_F(BackendTest, ADaemonAsksForThePassphraseOnce) {
    const std::string passfile = F("passphrase");
    const std::string phrase = "sesame-4711";
    testing_support::WriteFileBytes(passfile, std::vector<uint8_t>(phrase.begin(), phrase.end()));
    Ok({"--device-passin", "file:" + passfile, "init", "--backend", "passphrase"});
    Generate(dir_, "k", {"--device-passin", "pass:" + phrase});
    const std::string sock = F("km.sock");
    const pid_t daemon = testing_support::SpawnKmctl(
        {"--state", dir_, "--device-passin", "file:" + passfile, "serve", "--socket", sock}, "",
        F("serve.out"), F("serve.err"));
    for (int i = 0; i < 1000 && !Exists(sock); ++i) usleep(10000);
    CliResult first = RunCli({"--connect", sock, "sign", "-k", F("k"), "-i", F("message")});
    // The passphrase is no longer there to read: the daemon needs it no more.
    testing_support::WriteFileBytes(passfile, {'w', 'r', 'o', 'n', 'g', '\n'});
    CliResult second = RunCli({"--connect", sock, "sign", "-k", F("k"), "-i", F("message")});
    kill(daemon, SIGTERM);
    EXPECT_EQ(testing_support::WaitStatus(daemon), 0);
    EXPECT_EQ(first.status, 0) << first.err << testing_support::ReadText(F("serve.err"));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(testing_support::ReadText(F("serve.err")).find(phrase), std::string::npos);
}

TEST_F(BackendTest, InitAndPlantedRecordsAreChecked) {
    // A passphrase record whose scrypt parameters would take 2^22 x 32 x 128
    // bytes: refused before scrypt runs, and kept as it is.
    std::vector<uint8_t> planted = {'G', 'F', 'P', 'P', 1, 22, 32, 1};
    planted.resize(84, 0);
    WriteStateFileBytes(dir_ + "/device_secret.pass", planted);
    CliResult gen = On(dir_, {"--device-passin", "pass:x", "generate", "-a", "aes", "--size",
                              "128", "--purpose", "encrypt", "--block-mode", "gcm",
                              "--no-auth-required", "-o", F("aes")});
    EXPECT_EQ(gen.status, 1);
    EXPECT_NE(gen.err.find("is not a passphrase device record"), std::string::npos) << gen.err;
    EXPECT_EQ(ReadFileBytes(dir_ + "/device_secret.pass"), planted);

    TempDir fresh;
    struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } const kCases[] = {
        {{"init", "--backend", "disk"}, 2, "give tpm, passphrase or file"},
        {{"init", "--backend", "passphrase"}, 2, "no terminal to ask for the new passphrase"},
        {{"--device-passin", "pass:", "init", "--backend", "passphrase"}, 1, "empty"},
        {{"passwd", "--new-passin", "pass:x"}, 1, "holds no device yet"},
    };
    for (const auto& c : kCases) {
        CliResult out = On(fresh.path(), c.args);
        EXPECT_EQ(out.status, c.status) << c.message << ": " << out.err;
        EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    }
    ASSERT_EQ(On(fresh.path(), {"init", "--backend", "file"}).status, 0);
    EXPECT_EQ(ReadFileBytes(fresh.path() + "/device_secret").size(), 32u);
    CliResult passwd = On(fresh.path(), {"passwd", "--new-passin", "pass:x"});
    EXPECT_NE(passwd.err.find("on the file back end, which has no passphrase"), std::string::npos)
        << passwd.err;
}

}  // namespace
