// What kmctl does to the files it writes, through the binary: each kind of
// output target, the refusals that keep key blobs alive, signatures binary
// or hex (checked with the openssl CLI), GCM plaintext held until its tag
// verifies, and the diagnostics for -k files that are no key blob.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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
