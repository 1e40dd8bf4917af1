// What kmctl does to the files it writes, through the binary: each kind of
// output target, the refusals that keep key blobs alive, signatures binary
// or hex (checked with the openssl CLI), GCM plaintext held until its tag
// verifies, and the diagnostics for -k files that are no key blob.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <string>
#include <thread>
#include <vector>

#include "support/sanitizer.h"
#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::ReadFileBytes;
using testing_support::ReadText;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex digits and a newline to bytes; garbage decodes to garbage.
Bytes FromHexLine(const std::string& line) {
    Bytes out;
    for (size_t i = 0; i + 1 < line.size() && line[i] != '\n'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    return out;
}

using testing_support::kSanitized;

int Sh(const std::string& command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KmctlOutput : public testing_support::KmctlStateTest {
  protected:
    void SetUp() override {
        Ok({"generate", "-a", "ec", "-o", F("ec.blob")});
        Ok({"generate", "-a", "aes", "--size", "256", "-o", F("aes.blob")});
        Ok({"export", "-k", F("ec.blob"), "-o", F("pub.pem")});
        WriteFileBytes(F("msg"), ToBytes("a message to sign"));
    }
    // The openssl CLI's verdict on an ECDSA SHA-256 signature of msg.
    bool OpenSslVerifies(const std::string& sig_file) {
        return Sh("openssl dgst -sha256 -verify " + F("pub.pem") + " -signature " + sig_file +
                  " " + F("msg")) == 0;
    }
};

mode_t Kind(const std::string& path, bool follow) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// Every kind of -o target: files are replaced through a rename (a symlink
// keeps pointing at its file), devices and FIFOs are written straight
// through and survive, "-" is standard output.
TEST_F(KmctlOutput, EachKindOfTargetGetsTheSignature) {
    WriteFileBytes(F("old"), ToBytes("old contents, not a key"));
    WriteFileBytes(F("linked"), ToBytes("old contents"));
    ASSERT_EQ(symlink(F("linked").c_str(), F("to-file").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", F("to-null").c_str()), 0);
    ASSERT_EQ(mkfifo(F("fifo").c_str(), 0600), 0);

    const std::vector<std::string> sign = {"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o"};
    auto with = [&](const std::string& out) {
        std::vector<std::string> a = sign;
        a.push_back(out);
        return a;
    };
    Ok(with(F("new")));
    EXPECT_TRUE(OpenSslVerifies(F("new")));
    Ok(with(F("old")));
    EXPECT_TRUE(OpenSslVerifies(F("old")));
    Ok(with(F("to-file")));
    EXPECT_EQ(Kind(F("to-file"), false), S_IFLNK);
    EXPECT_TRUE(OpenSslVerifies(F("linked")));
    Ok(with(F("to-null")));
    EXPECT_EQ(Kind(F("to-null"), false), S_IFLNK);
    EXPECT_EQ(Kind("/dev/null", false), S_IFCHR);
    Ok(with("/dev/null"));
    EXPECT_EQ(Kind("/dev/null", false), S_IFCHR);

    Bytes from_fifo;
    std::thread reader([&] {
        int fd = open(F("fifo").c_str(), O_RDONLY);
        uint8_t buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) from_fifo.insert(from_fifo.end(), buf, buf + n);
        if (fd >= 0) close(fd);
    });
    Ok(with(F("fifo")));
    reader.join();
    EXPECT_EQ(Kind(F("fifo"), false), S_IFIFO);
    WriteFileBytes(F("fifo.sig"), from_fifo);
    EXPECT_TRUE(OpenSslVerifies(F("fifo.sig")));

    CliResult out = Ok(with("-"));
    WriteFileBytes(F("stdout.sig"), ToBytes(out.out));
    EXPECT_TRUE(OpenSslVerifies(F("stdout.sig")));
    EXPECT_EQ(out.out.size(), ReadFileBytes(F("stdout.sig")).size());

    // Nothing else: a directory, a socket-free dangling link.
    ASSERT_EQ(symlink(F("nowhere").c_str(), F("dangling").c_str()), 0);
    for (const std::string& bad : {files_.path(), F("dangling")}) {
        CliResult r = Run(with(bad));
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
    EXPECT_EQ(Kind(F("dangling"), false), S_IFLNK);
}

// Another user's link in a shared directory (/tmp) aims -o at whatever it
// names: a file or a device of this user. It is refused; its target keeps
// its bytes.
TEST_F(KmctlOutput, AnotherUsersSymlinkIsNotFollowed) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to plant a link as nobody";
    }
    ASSERT_EQ(chmod(files_.path().c_str(), 0711), 0);
    const std::string shared = F("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    WriteFileBytes(F("victim"), ToBytes("keep"));
    for (const std::string& target : {F("victim"), std::string("/dev/null")}) {
        const std::string link = shared + "/out";
        unlink(link.c_str());
        ASSERT_EQ(Sh("setpriv --reuid=65534 --regid=65534 --clear-groups -- ln -s " + target +
                     " " + link),
                  0);
        CliResult r = Run({"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", link});
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_NE(r.err.find(link + " is a symbolic link of uid 65534"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ReadFileBytes(F("victim")), ToBytes("keep"));
}

// Another user's FIFO or device at -o (planted in a shared directory)
// would hand its planter the output: plaintext, a signature, a new key
// blob. It is refused before it is opened; root's devices and this user's
// own FIFOs still take output, except that a new key never goes into an
// existing FIFO or device without --force.
TEST_F(KmctlOutput, FifosAndDevicesOfOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a FIFO and a device to nobody";
    WriteFileBytes(F("plain"), ToBytes("secret plaintext"));
    Ok({"encrypt", "-k", F("aes.blob"), "-i", F("plain"), "-o", F("ct")});
    ASSERT_EQ(mkfifo(F("their.fifo").c_str(), 0666), 0);
    ASSERT_EQ(mknod(F("their.dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // a null device
    ASSERT_EQ(mkfifo(F("own.fifo").c_str(), 0600), 0);
    for (const char* planted : {"their.fifo", "their.dev"}) {
        ASSERT_EQ(chown(F(planted).c_str(), 65534, 65534), 0);
    }
    // A reader that never blocks sees whatever reaches the FIFO.
    const int reader = open(F("their.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } const cases[] = {
        {{"decrypt", "-k", F("aes.blob"), "-i", F("ct"), "-o", F("their.fifo")},
         F("their.fifo") + " is a FIFO of uid 65534, not yours"},
        {{"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("their.dev")},
         F("their.dev") + " is a device of uid 65534, not yours"},
        {{"generate", "-a", "ec", "-o", F("their.fifo"), "--force"}, "FIFO of uid 65534"},
        {{"generate", "-a", "ec", "-o", F("own.fifo")},
         "refusing to write into " + F("own.fifo") + ": it exists (a FIFO)"},
        {{"generate", "-a", "ec", "-o", "/dev/null"}, "it exists (a device); name a new file or give --force"},
        {{"import", "-a", "aes", "-i", F("plain"), "-o", F("own.fifo")}, "it exists (a FIFO)"},
    };
    for (const Case& c : cases) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    uint8_t byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "bytes reached the planted FIFO";
    close(reader);
    Ok({"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", "/dev/null"});
    Ok({"generate", "-a", "ec", "-o", "/dev/null", "--force"});
}

// The names in the directory of `dir`, "." and ".." left out.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return names;
}

bool HasPartial(const std::string& dir) {
    for (const std::string& name : Names(dir)) {
        if (name.find(".partial-") != std::string::npos) return true;
    }
    return false;
}

// Whether `pid` has an unnamed file open in `dir` (its /proc link reads
// "DIR/#INODE (deleted)").
bool HasUnnamedFileIn(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : Names(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/#", 0) == 0) {
            return true;
        }
    }
    return false;
}

// A decrypt stopped half-way, by a signal or a kill, leaves no plaintext
// whose tag never verified: its output is an unnamed file where the file
// system has them, and a named partial file is removed on the stop signals
// otherwise; one left by a kill is removed by the next output to the same
// name, which spares partial files that are not this user's or not of its
// naming.
TEST_F(KmctlOutput, AStoppedDecryptLeavesNoPlaintext) {
    Bytes plain(8u << 20);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    WriteFileBytes(F("plain"), plain);
    Ok({"encrypt", "-k", F("aes.blob"), "-i", F("plain"), "-o", F("ct")});
    const Bytes ct = ReadFileBytes(F("ct"));
    const std::string out_dir = F("out");
    ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
    const bool preload_works = getenv("KM_TEST_EMULATOR") == nullptr && !kSanitized;
    struct Case {
        bool named;  // without unnamed files
        int signal_number;
        bool left_behind;
    } const cases[] = {
        {false, SIGKILL, false},
        {true, SIGINT, false},
        {true, SIGTERM, false},
        {true, SIGKILL, true},
    };
    for (const Case& c : cases) {
        if (c.named && !preload_works) continue;  // reported below
        SCOPED_TRACE(std::string(c.named ? "named" : "unnamed") + " partial, signal " +
                     std::to_string(c.signal_number));
        // Half the ciphertext through a FIFO, so that the command waits for
        // the rest with its output under way.
        const std::string in = F("in.fifo");
        unlink(in.c_str());
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        if (c.named) setenv("LD_PRELOAD", NO_TMPFILE_PRELOAD, 1);
        const pid_t pid = testing_support::SpawnKmctl(
            {"--state", state_.path(), "decrypt", "-k", F("aes.blob"), "-i", "-", "-o",
             out_dir + "/pt"},
            in, F("decrypt.out"), F("decrypt.err"));
        unsetenv("LD_PRELOAD");
        const int feed = open(in.c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, ct.data(), ct.size() / 2), static_cast<ssize_t>(ct.size() / 2));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < deadline) {
            writing = c.named ? HasPartial(out_dir) : HasUnnamedFileIn(pid, out_dir);
            usleep(2000);
        }
        EXPECT_TRUE(writing) << testing_support::ReadText(F("decrypt.err"));
        kill(pid, c.signal_number);
        close(feed);
        EXPECT_EQ(testing_support::WaitStatus(pid), -1);
        EXPECT_EQ(HasPartial(out_dir), c.left_behind);
        EXPECT_EQ(Names(out_dir).count("pt"), 0u);
        if (!c.left_behind) continue;
        // Partial files the sweep must spare: another user's, and names that
        // are not of kmctl's making.
        const std::string theirs = out_dir + "/pt.partial-THEIRS", other = out_dir + "/pt.partial-x";
        WriteFileBytes(theirs, ToBytes("theirs"));
        WriteFileBytes(other, ToBytes("other"));
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        Ok({"decrypt", "-k", F("aes.blob"), "-i", F("ct"), "-o", out_dir + "/pt"});
        EXPECT_EQ(ReadFileBytes(out_dir + "/pt"), plain);
        EXPECT_EQ(Names(out_dir),
                  (std::set<std::string>{"pt", "pt.partial-THEIRS", "pt.partial-x"}));
    }
    if (!preload_works) {
        GTEST_SKIP() << "the named partial files are checked only natively and without "
                        "sanitizers (a preloaded library takes the unnamed files away)";
    }
}

// A signature on standard output is binary, as openssl writes it; --hex
// gives one line of hex instead, which decodes to a valid signature.
TEST_F(KmctlOutput, SignaturesAreBinaryUnlessHex) {
    CliResult bin = Ok({"sign", "-k", F("ec.blob"), "-i", F("msg")});
    ASSERT_FALSE(bin.out.empty());
    EXPECT_EQ(static_cast<uint8_t>(bin.out[0]), 0x30) << "a DER ECDSA signature";
    EXPECT_TRUE(bin.err.empty()) << bin.err;
    CliResult hex = Ok({"sign", "-k", F("ec.blob"), "-i", F("msg"), "--hex"});
    ASSERT_EQ(hex.out.back(), '\n');
    WriteFileBytes(F("sig.bin"), FromHexLine(hex.out));
    EXPECT_TRUE(OpenSslVerifies(F("sig.bin")));
    Ok({"sign", "-k", F("ec.blob"), "-i", F("msg"), "--hex", "-o", F("sig.txt")});
    WriteFileBytes(F("sig2.bin"), FromHexLine(ReadText(F("sig.txt"))));
    EXPECT_TRUE(OpenSslVerifies(F("sig2.bin")));
    // Status lines go to standard error, never into the data.
    CliResult to_file = Ok({"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("s")});
    EXPECT_TRUE(to_file.out.empty());
    EXPECT_NE(to_file.err.find("Signature written to"), std::string::npos);
}

// A key blob is never replaced without --force: not by a new key, not by
// an operation's output over its own -k file or another blob (through a
// symlink too); --force does what it says.
TEST_F(KmctlOutput, KeyBlobsAreNotOverwrittenWithoutForce) {
    const Bytes ec = ReadFileBytes(F("ec.blob"));
    const Bytes aes = ReadFileBytes(F("aes.blob"));
    ASSERT_EQ(symlink(F("ec.blob").c_str(), F("ec.link").c_str()), 0);
    WriteFileBytes(F("plain"), ToBytes("some plaintext"));
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } const cases[] = {
        {{"generate", "-a", "ec", "-o", F("msg")}, "it exists"},
        {{"generate", "-a", "ec", "-o", F("ec.blob")}, "it exists"},
        {{"import", "-a", "aes", "-i", F("plain"), "-o", F("msg")}, "it exists"},
        {{"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("ec.blob")}, "given with -k"},
        {{"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("ec.link")}, "given with -k"},
        {{"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("aes.blob")}, "holds a key blob"},
        {{"encrypt", "-k", F("aes.blob"), "-i", F("plain"), "-o", F("aes.blob")}, "given with -k"},
        {{"encrypt", "-k", F("aes.blob"), "-i", F("plain"), "-o", F("ec.blob")}, "holds a key blob"},
        {{"export", "-k", F("ec.blob"), "-o", F("ec.blob")}, "given with -k"},
    };
    for (const Case& c : cases) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(F("ec.blob")), ec);
    EXPECT_EQ(ReadFileBytes(F("aes.blob")), aes);
    EXPECT_EQ(ReadText(F("msg")), "a message to sign");

    Ok({"generate", "-a", "ec", "-o", F("ec.blob"), "--force"});
    EXPECT_NE(ReadFileBytes(F("ec.blob")), ec);
    Ok({"sign", "-k", F("ec.blob"), "-i", F("msg"), "-o", F("aes.blob"), "--force"});
    EXPECT_EQ(ReadFileBytes(F("aes.blob"))[0], 0x30);
}

// Tampered GCM ciphertext releases no byte to standard output or a FIFO;
// an input whose plaintext exceeds what may be held is refused up front.
TEST_F(KmctlOutput, GcmPlaintextWaitsForTheTag) {
    Bytes plain(300000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    WriteFileBytes(F("plain"), plain);
    Ok({"encrypt", "-k", F("aes.blob"), "-i", F("plain"), "-o", F("ct")});
    Bytes ct = ReadFileBytes(F("ct"));
    ct[ct.size() - 1] ^= 1;  // the tag
    WriteFileBytes(F("bad"), ct);

    CliResult good = Ok({"decrypt", "-k", F("aes.blob"), "-i", F("ct")});
    EXPECT_EQ(ToBytes(good.out), plain);
    CliResult bad = Run({"decrypt", "-k", F("aes.blob"), "-i", F("bad")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out.size(), 0u);
    EXPECT_NE(bad.err.find("KM_ERROR_VERIFICATION_FAILED"), std::string::npos) << bad.err;

    ASSERT_EQ(mkfifo(F("fifo").c_str(), 0600), 0);
    size_t got = 0;
    std::thread reader([&] {
        int fd = open(F("fifo").c_str(), O_RDONLY);
        uint8_t buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) got += static_cast<size_t>(n);
        if (fd >= 0) close(fd);
    });
    EXPECT_EQ(Run({"decrypt", "-k", F("aes.blob"), "-i", F("bad"), "-o", F("fifo")}).status, 1);
    reader.join();
    EXPECT_EQ(got, 0u);

    // 64 MiB of plaintext and a byte more: sparse, so nothing is decrypted.
    int fd = open(F("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 12 + (64 << 20) + 1 + 16), 0);
    close(fd);
    CliResult huge = Run({"decrypt", "-k", F("aes.blob"), "-i", F("huge")});
    EXPECT_EQ(huge.status, 1);
    EXPECT_EQ(huge.out.size(), 0u);
    EXPECT_NE(huge.err.find("64 MiB"), std::string::npos) << huge.err;
    EXPECT_NE(huge.err.find("-o FILE"), std::string::npos) << huge.err;
}

// Inputs of several update chunks, from a file and from a pipe of unknown
// size, decrypt with the openssl CLI under the imported key (CTR) and round
// trip through GCM with the tag checked at the end.
TEST_F(KmctlOutput, LargeInputsStreamThroughManyUpdates) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
    WriteFileBytes(F("raw"), key);
    Ok({"import", "-a", "aes", "-i", F("raw"), "--block-mode", "ctr,gcm", "--padding", "none",
        "-o", F("k.blob")});
    Bytes plain((3u << 20) + 5);
    uint32_t x = 1;
    for (uint8_t& b : plain) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    WriteFileBytes(F("plain"), plain);
    std::string key_hex;
    for (uint8_t b : key) key_hex += "0123456789abcdef"[b >> 4], key_hex += "0123456789abcdef"[b & 15];

    for (bool piped : {false, true}) {
        std::vector<std::string> enc = {"encrypt", "-k", F("k.blob"), "--block-mode", "ctr", "-o",
                                        F("ctr"), "--force"};
        const std::string input(plain.begin(), plain.end());
        if (!piped) enc.insert(enc.end(), {"-i", F("plain")});
        Ok(enc, piped ? input : "");
        Bytes ct = ReadFileBytes(F("ctr"));
        ASSERT_EQ(ct.size(), 16 + plain.size());
        std::string iv_hex;
        for (size_t i = 0; i < 16; ++i) {
            iv_hex += "0123456789abcdef"[ct[i] >> 4], iv_hex += "0123456789abcdef"[ct[i] & 15];
        }
        WriteFileBytes(F("body"), Bytes(ct.begin() + 16, ct.end()));
        ASSERT_EQ(Sh("openssl enc -d -aes-256-ctr -K " + key_hex + " -iv " + iv_hex + " -in " +
                     F("body") + " -out " + F("openssl.out")),
                  0);
        EXPECT_EQ(ReadFileBytes(F("openssl.out")), plain) << (piped ? "piped" : "file");
    }
    Ok({"encrypt", "-k", F("k.blob"), "--block-mode", "gcm", "-i", F("plain"), "-o", F("gcm")});
    CliResult back = Ok({"decrypt", "-k", F("k.blob"), "--block-mode", "gcm", "-i", F("gcm")});
    EXPECT_TRUE(back.out == std::string(plain.begin(), plain.end()));
}

// A -k file that cannot be a key blob is named for what it is before the
// TA is asked.
TEST_F(KmctlOutput, NonBlobKeyFilesAreNamed) {
    ASSERT_EQ(Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                 F("key.pem")),
              0);
    ASSERT_EQ(Sh("openssl pkey -in " + F("key.pem") + " -outform DER -out " + F("key.der")), 0);
    Bytes junk(400);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 1);
    WriteFileBytes(F("empty"), {});
    WriteFileBytes(F("tiny"), {0, 16, 0, 0});
    WriteFileBytes(F("junk"), junk);
    // Nobody ever writes to it: reading it as a key would wait forever.
    ASSERT_EQ(mkfifo(F("fifo").c_str(), 0600), 0);
    struct Case {
        const char* file;
        const char* says;
    } const cases[] = {
        {"empty", "it is empty"},
        {"tiny", "too short to be a key blob"},
        {"key.pem", "PEM private key"},
        {"pub.pem", "PEM data (PUBLIC KEY)"},
        {"key.der", "DER data"},
        {"junk", "not a key blob"},
        {"fifo", "fifo is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
    };
    for (const Case& c : cases) {
        CliResult r = Run({"sign", "-k", c.file[0] == '/' ? c.file : F(c.file), "-i", F("msg")});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.file << ": " << r.err;
        EXPECT_EQ(r.err.find("KM_ERROR"), std::string::npos) << c.file << ": " << r.err;
    }
    // Input read whole still stops at what one request carries.
    CliResult r = Run({"import", "-i", "/dev/zero", "-o", F("never.blob")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/zero holds more than the 64 MiB one request carries"),
              std::string::npos)
        << r.err;
}

}  // namespace
