// kmctl's options through the binary: contradictions refused with both
// options named, warnings for weak choices, RSA's default purposes,
// secrets from files and --passin (checked against the openssl CLI), the
// causes listed for failures, and finding one's way (--version, raw, "did
// you mean", the JSON forms).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kmctl_cli.h"

namespace {

using nlohmann::json;
using testing_support::CliResult;
using testing_support::ReadFileBytes;
using testing_support::ReadText;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

// Copies the characters alone, with no terminating zero, so a file written from "data" holds
// exactly 4 bytes.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs a command through the shell and returns its exit status, or -1 if it did not exit normally,
// for example when a signal killed it. The redirection is appended at the end, so pass a single
// command: in a list or pipeline only the last one would be silenced. Paths go in unquoted.
int Sh(const std::string& command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KmctlOptions : public testing_support::KmctlStateTest {
  protected:
    // Returns the full path rather than the name, so the result can go straight into an argument
    // list. The text is written as given, with no newline added.
    std::string Write(const std::string& name, const std::string& text) {
        WriteFileBytes(F(name), ToBytes(text));
        return F(name);
    }
};

// Each contradiction is a usage error that names both sides and makes
// nothing.
TEST_F(KmctlOptions, ContradictionsAreUsageErrorsNamingBoth) {
    const std::string f = Write("f", "x");
    const std::string blob = F("k.blob");
    struct Case {
        std::vector<std::string> args;
        const char* first;
        const char* second;
    } const cases[] = {
        {{"generate", "-a", "ec", "--user-secure-id", "5", "--no-auth-required"}, "--user-secure-id", "--no-auth-required"},
        {{"generate", "-a", "ec", "--auth-type", "password"}, "--auth-type", "--user-secure-id"},
        {{"generate", "-a", "ec", "--auth-timeout", "30"}, "--auth-timeout", "--user-secure-id"},
        {{"generate", "-a", "ec", "--all-applications", "--app-id", "a"}, "--all-applications", "--app-id"},
        {{"generate", "-a", "ec", "--all-applications", "--app-id-file", f}, "--all-applications", "--app-id-file"},
        {{"generate", "-a", "ec", "--all-users", "--user-id", "3"}, "--all-users", "--user-id"},
        {{"generate", "-a", "ec", "--app-id", "a", "--app-id-file", f}, "--app-id", "--app-id-file"},
        {{"generate", "-a", "ec", "--app-data", "a", "--app-data-file", f}, "--app-data", "--app-data-file"},
        {{"generate", "-a", "ec", "--exponent", "3"}, "--exponent", "-a ec"},
        {{"generate", "-a", "rsa", "--block-mode", "gcm"}, "--block-mode", "-a rsa"},
        {{"generate", "-a", "hmac", "--caller-nonce"}, "--caller-nonce", "-a hmac"},
        {{"generate", "-a", "ec", "--min-mac-length", "128"}, "--min-mac-length", "-a ec"},
        {{"import", "-i", "-", "--passin", "stdin"}, "--passin stdin", "-i -"},
        {{"generate", "-a", "ec", "--profile", "encryption"}, "--profile encryption", "-a ec"},
        {{"generate", "-a", "aes", "--profile", "ssh"}, "--profile ssh", "-a aes"},
        {{"generate", "-a", "rsa", "--profile", "mail"}, "unknown profile 'mail'", "tls-server, tls-client"},
        {{"generate", "-a", "aes", "--pem"}, "PEM key file", "not aes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", blob});
        CliResult r = Run(args);
        EXPECT_EQ(r.status, 2) << c.first << " / " << c.second << ": " << r.err;
        EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_NE(access(blob.c_str(), F_OK), 0) << c.first;
    }
    Ok({"generate", "-a", "aes", "-o", blob});
    struct OpCase {
        std::vector<std::string> args;
        const char* first;
        const char* second;
    } const ops[] = {
        {{"encrypt", "-k", blob, "-i", f, "--aad", "a", "--aad-file", f}, "--aad", "--aad-file"},
        {{"verify", "-k", blob, "-i", f, "-s", f, "--signature-hex", "00"}, "--signature", "--signature-hex"},
        {{"add-entropy", "-i", f, "--hex", "00"}, "--in", "--hex"},
    };
    for (const OpCase& c : ops) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 2) << c.first;
        EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
    // Under --json the usage error is the JSON object on standard output.
    CliResult j = Run({"--json", "generate", "-a", "ec", "--auth-timeout", "1", "-o", F("j.blob")});
    EXPECT_EQ(j.status, 2);
    json e = json::parse(j.out);
    EXPECT_FALSE(e["ok"].get<bool>());
    EXPECT_EQ(e["error"]["name"], "usage");
    EXPECT_NE(e["error"]["meaning"].get<std::string>().find("--user-secure-id"), std::string::npos);
}

// Weak choices warn on standard error and in the JSON "warnings" list, at
// creation and at use; sound defaults do not.
TEST_F(KmctlOptions, WeakChoicesWarn) {
    struct Case {
        std::vector<std::string> args;
        const char* warning;  // nullptr: none
    } const cases[] = {
        {{"-a", "rsa", "--size", "1024"}, "below 2048 bits"},
        {{"-a", "ec", "--digest", "sha1"}, "SHA-1 signatures"},
        {{"-a", "rsa", "--digest", "md5"}, "MD5 signatures"},
        {{"-a", "aes", "--block-mode", "ecb", "--padding", "pkcs7"}, "ECB mode"},
        {{"-a", "ec", "--max-uses-per-boot", "3"}, "holds within one boot"},  // no daemon
        {{"-a", "rsa"}, nullptr},
        {{"-a", "ec"}, nullptr},
        {{"-a", "hmac", "--digest", "sha1"}, nullptr},  // HMAC-SHA1 is no signature
        {{"-a", "aes", "--block-mode", "cbc"}, nullptr},
    };
    // Numbers the keys by table position, k0 to k8. The checks after the loop rely on it: k1 is
    // the EC key with SHA-1 and k3 the AES key in ECB mode, so a new case belongs at the end of
    // the table.
    int n = 0;
    for (const Case& c : cases) {
        const std::string blob = F("k" + std::to_string(n++));
        std::vector<std::string> args = {"--json", "generate", "-o", blob};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = Ok(args);
        json j = json::parse(r.out);
        // A sound choice must leave no trace in either place: the "warnings" member is absent
        // altogether, not an empty list, and standard error does not contain the word.
        if (c.warning == nullptr) {
            EXPECT_FALSE(j.contains("warnings")) << c.args[1] << ": " << r.err;
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
            continue;
        }
        // Stops the test here if the member is absent, because the next line would index a null
        // value and throw on reading it as a string. In the JSON the expected warning must be the
        // first entry; on standard error it may stand anywhere.
        ASSERT_TRUE(j.contains("warnings")) << c.warning;
        EXPECT_NE(j["warnings"][0].get<std::string>().find(c.warning), std::string::npos);
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    // At use: the weak digest or mode chosen for the operation.
    const std::string msg = Write("msg", "data");
    // No --digest is given, so the warning has to come from the digest the key itself was made
    // with.
    CliResult sign = Ok({"sign", "-k", F("k1"), "-i", msg, "-o", F("sig")});
    EXPECT_NE(sign.err.find("SHA-1 signatures"), std::string::npos) << sign.err;
    // Mode and padding likewise come from the key. The 4 bytes of "data" fill no AES block, so
    // PKCS#7 adds 12 to reach 16.
    CliResult ecb = Ok({"encrypt", "-k", F("k3"), "-i", msg, "-o", F("ct")});  // the ECB key
    EXPECT_NE(ecb.err.find("ECB mode"), std::string::npos) << ecb.err;
}

// An RSA key made without --purpose or --profile is a TLS server's: it signs
// and verifies only, with PSS, PKCS#1 v1.5 and the raw operation TLS 1.3's
// PSS needs, and kmctl does not encrypt with it. Encryption is asked for,
// and then pads with OAEP.
TEST_F(KmctlOptions, RsaKeysSignUnlessAskedToEncrypt) {
    json j = json::parse(Ok({"--json", "generate", "-a", "rsa", "-o", F("sign.blob")}).out);
    json purposes, paddings;
    for (const json& e : j["enforced"]) {
        if (e["tag"] == "KM_TAG_PURPOSE") purposes = e["value"];
        if (e["tag"] == "KM_TAG_PADDING") paddings = e["value"];
    }
    EXPECT_EQ(purposes, json({"KM_PURPOSE_SIGN", "KM_PURPOSE_VERIFY"}));
    EXPECT_EQ(paddings, json({"KM_PAD_RSA_PSS", "KM_PAD_RSA_PKCS1_1_5_SIGN", "KM_PAD_NONE"}));
    const std::string msg = Write("msg", "short secret");
    CliResult enc = Run({"encrypt", "-k", F("sign.blob"), "-i", msg, "-o", F("ct")});
    EXPECT_EQ(enc.status, 1);
    EXPECT_NE(enc.err.find("KM_ERROR_INCOMPATIBLE_PURPOSE"), std::string::npos) << enc.err;

    Ok({"generate", "-a", "rsa", "--purpose", "encrypt,decrypt", "-o", F("enc.blob")});
    Ok({"encrypt", "-k", F("enc.blob"), "-i", msg, "-o", F("ct")});
    EXPECT_EQ(Ok({"decrypt", "-k", F("enc.blob"), "-i", F("ct")}).out, "short secret");
}

// The openssl forms of --passin open an encrypted PEM key made by the
// openssl CLI; the imported key is that key. Without a terminal kmctl never
// prompts.
TEST_F(KmctlOptions, PassinFormsOpenAnEncryptedPemKey) {
    // An assertion rather than an expectation, as every later step needs this file.
    ASSERT_EQ(Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
                 "-pass pass:sekrit -out " + F("enc.pem")),
              0);
    // The public key as openssl derives it from the encrypted file; each import below is judged
    // against it.
    ASSERT_EQ(Sh("openssl pkey -in " + F("enc.pem") + " -passin pass:sekrit -pubout -out " +
                 F("want.pem")),
              0);
    // The second line checks that only the first one is taken as the passphrase, and without its
    // newline.
    const std::string file = Write("pass.txt", "sekrit\nsecond line ignored\n");
    setenv("KMCTL_TEST_PASS", "sekrit", 1);
    // Opened without O_CLOEXEC, which would close it when kmctl is executed. Parent and child
    // share the file offset, so one case can use this descriptor; a second would start reading
    // where the first stopped.
    const int fd = open(file.c_str(), O_RDONLY);  // inherited by the child
    ASSERT_GE(fd, 0);
    struct Case {
        std::string passin;
        std::string input;
    } const cases[] = {
        {"pass:sekrit", ""},
        {"env:KMCTL_TEST_PASS", ""},
        {"file:" + file, ""},
        {"fd:" + std::to_string(fd), ""},
        {"stdin", "sekrit\n"},
    };
    for (const Case& c : cases) {
        // Every case writes the same two files, hence --force here and on the export. The input is
        // empty except for the stdin form, whose passphrase arrives there.
        Ok({"import", "-i", F("enc.pem"), "--passin", c.passin, "-o", F("k.blob"), "--force"}, c.input);
        Ok({"export", "-k", F("k.blob"), "-o", F("got.pem"), "--force"});
        // Equal text means that the private key was decrypted properly and also that kmctl writes
        // the public key in the same PEM form as openssl.
        EXPECT_EQ(ReadText(F("got.pem")), ReadText(F("want.pem"))) << c.passin;
    }
    // Only after the loop, since the fd: case needs the descriptor open.
    close(fd);
    // From here on the imports must fail, and they share one output path. A missing passphrase, a
    // bare word without a form prefix and an unset variable are usage errors with status 2; a
    // well-formed but wrong passphrase is status 1.
    CliResult none = Run({"import", "-i", F("enc.pem"), "-o", F("n.blob")});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--passin"), std::string::npos) << none.err;
    CliResult wrong = Run({"import", "-i", F("enc.pem"), "--passin", "pass:wrong", "-o", F("n.blob")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("passphrase does not open"), std::string::npos) << wrong.err;
    EXPECT_EQ(Run({"import", "-i", F("enc.pem"), "--passin", "sekrit", "-o", F("n.blob")}).status, 2);
    CliResult unset = Run({"import", "-i", F("enc.pem"), "--passin", "env:KMCTL_NO_SUCH_VAR", "-o", F("n.blob")});
    EXPECT_EQ(unset.status, 2);
    // Covers all four failed imports at once: none of them may leave a blob behind.
    EXPECT_NE(access(F("n.blob").c_str(), F_OK), 0);
}

// The application binding from files works like the option, and a blob
// that does not open lists the likely causes.
TEST_F(KmctlOptions, AppIdFromAFileAndCausesOfABlobThatDoesNotOpen) {
    const std::string id = Write("id", "com.example.app");
    Ok({"generate", "-a", "ec", "--app-id-file", id, "-o", F("k.blob")});
    // The key was bound through the file, and both the file and the plain option must open it.
    // This works because the file holds the 15 characters with no trailing newline.
    Ok({"show", "-k", F("k.blob"), "--app-id-file", id});
    Ok({"show", "-k", F("k.blob"), "--app-id", "com.example.app"});
    CliResult missing = Run({"show", "-k", F("k.blob")});
    EXPECT_EQ(missing.status, 1);
    // The error name comes first, then words from the suggested causes: another state directory, a
    // delete-all, or a binding left out.
    for (const char* cause : {"KM_ERROR_INVALID_KEY_BLOB", "--state", "delete-all", "--app-id"}) {
        EXPECT_NE(missing.err.find(cause), std::string::npos) << cause << ": " << missing.err;
    }
    // Under --json the causes are in the error's "hint" member. The id file serves here merely as
    // some input to sign.
    json j = json::parse(Run({"--json", "sign", "-k", F("k.blob"), "-i", id}).out);
    EXPECT_NE(j["error"]["hint"].get<std::string>().find("delete-all"), std::string::npos);
    // Bytes that are not text bind too.
    WriteFileBytes(F("data"), Bytes{0, 1, 2, 0xff});
    Ok({"generate", "-a", "ec", "--app-data-file", F("data"), "-o", F("d.blob")});
    Ok({"show", "-k", F("d.blob"), "--app-data-file", F("data")});
}

// OAEP decryption here uses MGF1 with SHA-1: the openssl CLI's ciphertext
// with that choice opens, one with MGF1-SHA-256 fails naming the reason.
TEST_F(KmctlOptions, OaepFailureNamesMgf1Sha1) {
    Ok({"generate", "-a", "rsa", "--purpose", "encrypt,decrypt", "-o", F("r.blob")});
    Ok({"export", "-k", F("r.blob"), "-o", F("pub.pem")});
    const std::string msg = Write("msg", "for the TA only");
    // Ends at the colon on purpose: each call appends the MGF1 digest and the output file. The
    // OAEP digest stays SHA-256 in both, so the two ciphertexts differ in their parameters by MGF1
    // alone.
    const std::string enc = "openssl pkeyutl -encrypt -pubin -inkey " + F("pub.pem") +
                            " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -in " +
                            msg + " -pkeyopt rsa_mgf1_md:";
    ASSERT_EQ(Sh(enc + "sha1 -out " + F("ct1")), 0);
    ASSERT_EQ(Sh(enc + "sha256 -out " + F("ct256")), 0);
    EXPECT_EQ(Ok({"decrypt", "-k", F("r.blob"), "-i", F("ct1")}).out, "for the TA only");
    CliResult bad = Run({"decrypt", "-k", F("r.blob"), "-i", F("ct256")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("MGF1 with SHA-1"), std::string::npos) << bad.err;
}

// --version, raw among the commands and behind the global options, and a
// suggestion for a near miss.
TEST_F(KmctlOptions, FindingOnesWay) {
    CliResult v = testing_support::RunCli({"--version"});
    EXPECT_EQ(v.status, 0);
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // output begins with "kmctl ".
    EXPECT_EQ(v.out.rfind("kmctl ", 0), 0u) << v.out;
    EXPECT_NE(testing_support::RunCli({"--help"}).out.find("raw"), std::string::npos);
    CliResult raw_help = testing_support::RunCli({"raw", "--help"});
    EXPECT_EQ(raw_help.status, 0);
    EXPECT_NE(raw_help.out.find("frames"), std::string::npos) << raw_help.out;
    // Both places for --state: a clean end of input exits 0 with no output.
    EXPECT_EQ(Run({"raw"}).status, 0);
    // The state option follows the command here and is passed explicitly through RunCli.
    CliResult old_form = testing_support::RunCli({"raw", "--state", state_.path()});
    EXPECT_EQ(old_form.status, 0) << old_form.err;
    EXPECT_TRUE(old_form.out.empty());

    // Covers misspelt commands, options of a command and a global option. The last word resembles
    // no command, so the full list is expected in place of a suggestion. The x arguments name no
    // real files, as parsing must fail before they matter.
    struct Case {
        std::vector<std::string> args;
        const char* suggestion;
    } const cases[] = {
        {{"genrate", "-a", "ec"}, "did you mean generate?"},
        {{"sing", "-k", "x"}, "did you mean sign?"},
        {{"generate", "-a", "ec", "--sizee", "256", "-o", "x"}, "did you mean --size?"},
        {{"sign", "-k", "x", "--digets", "sha256"}, "did you mean --digest?"},
        {{"--jsn", "info"}, "did you mean --json?"},
        {{"frobnicate"}, "the commands are info"},
    };
    for (const Case& c : cases) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// The source tree, from the build's cache beside the test programs.
std::string SourceDir() {
    const std::string kmctl = testing_support::KmctlPath();  // BUILD/kmctl/kmctl
    const std::string cache = kmctl.substr(0, kmctl.rfind('/')) + "/../CMakeCache.txt";
    if (access(cache.c_str(), R_OK) != 0) return "";
    const std::string text = ReadText(cache);
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

// The bash completion offers commands, a command's options and the
// algorithms, read from the installed program's own help.
TEST_F(KmctlOptions, BashCompletionFollowsTheHelp) {
    const std::string script = SourceDir() + "/contrib/bash-completion/kmctl";
    // The empty result is tested by itself, because the script path built from it would still look
    // valid, starting at the file system root.
    if (SourceDir().empty() || access(script.c_str(), R_OK) != 0) GTEST_SKIP() << "no source tree";
    const std::string kmctl = testing_support::KmctlPath();
    // The line holds the words typed after the program name, the last being the one to complete.
    // The wanted text is all the replies joined by spaces, so their order counts too.
    struct Case {
        std::string line;
        std::string want;
    } const cases[] = {
        {"genera", "generate"},
        {"--state /tmp sig", "sign"},
        {"sign --he", "--help --hex"},
        {"generate -a r", "rsa"},
        {"--js", "--json"},
        {"import --pass", "--passin"},
    };
    for (const Case& c : cases) {
        const std::string out = F("completion");
        // Sets up by hand what bash gives a completion function. For "generate -a r" there are 4
        // words with the program, so COMP_CWORD is 3. The single quotes keep the shell started by
        // system() from expanding the variables before bash sees them. Standard error goes to the
        // same file, so a complaint from the script spoils the comparison.
        const std::string cmd = "bash -c 'source " + script + "; COMP_WORDS=(" + kmctl + " " +
                                c.line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _kmctl; echo " +
                                "\"${COMPREPLY[*]}\"' > " + out + " 2>&1";
        // The status is that of the final echo, so the text compared next is what judges the
        // completion.
        ASSERT_EQ(system(cmd.c_str()), 0) << c.line;
        EXPECT_EQ(ReadText(out), c.want + "\n") << c.line;
    }
}

// The JSON forms: numbers as numbers, tags as objects, repeatable tags
// with an array of values, bytes as hex.
TEST_F(KmctlOptions, JsonSchema) {
    // The first secure id needs integer handling from end to end: a double would turn
    // 9000000000000000001 into 9000000000000000000. The date does not fit in 32 bits.
    json j = json::parse(Ok({"--json", "generate", "-a", "hmac", "--size", "256", "--digest", "sha256",
                             "--max-uses-per-boot", "7", "--user-secure-id", "9000000000000000001",
                             "--user-secure-id", "5", "--active-datetime", "1700000000000",
                             "-o", F("h.blob")})
                             .out);
    EXPECT_TRUE(j["blob_bytes"].is_number_unsigned());
    // Merges both lists, so the checks below do not depend on which side a tag is reported.
    std::map<std::string, json> by_tag;
    for (const char* list : {"enforced", "unenforced"}) {
        for (const json& e : j[list]) {
            ASSERT_TRUE(e.is_object());
            ASSERT_EQ(e.size(), 2u) << e.dump();
            // A repeated option such as --user-secure-id must be gathered into one object; a
            // second object for the tag, in either list, fails here.
            EXPECT_EQ(by_tag.count(e["tag"]), 0u) << "one object per tag: " << e["tag"];
            by_tag[e["tag"]] = e["value"];
        }
    }
    // Looking up a tag that was not reported yields null, so the comparison fails rather than the
    // program.
    EXPECT_EQ(by_tag["KM_TAG_KEY_SIZE"], 256);
    EXPECT_EQ(by_tag["KM_TAG_MAX_USES_PER_BOOT"], 7);
    EXPECT_EQ(by_tag["KM_TAG_ALGORITHM"], "KM_ALGORITHM_HMAC");
    // No --purpose was given, so these are the defaults for an HMAC key.
    EXPECT_EQ(by_tag["KM_TAG_PURPOSE"], json({"KM_PURPOSE_SIGN", "KM_PURPOSE_VERIFY"}));
    EXPECT_EQ(by_tag["KM_TAG_DIGEST"], json({"KM_DIGEST_SHA_2_256"}));
    // The values are expected in the order given on the command line, not sorted.
    EXPECT_EQ(by_tag["KM_TAG_USER_SECURE_ID"], json({9000000000000000001ull, 5}));
    EXPECT_EQ(by_tag["KM_TAG_ACTIVE_DATETIME"], 1700000000000ll);
    EXPECT_EQ(by_tag["KM_TAG_ORIGIN"], "KM_ORIGIN_GENERATED");
}

}  // namespace
