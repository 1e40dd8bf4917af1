// Named keys through the kmctl binary: --label on generate and import, -k
// by label, `kmctl keys` (and --json) with whether each key opens, `keys
// rm`, and `kmctl info` saying which state directory, daemon and key
// directory a command used, ORVIK_STATE included.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "support/kmctl_cli.h"

namespace {

using nlohmann::json;
using testing_support::CliResult;

std::string Sha1Hex(const std::string& bytes) {
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : d) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

class KmctlKeys : public testing_support::KmctlStateTest {
  protected:
    // Each command runs its own TA (as under ctest): no daemon to stop.
    void SetUp() override { setenv("ORVIK_EMBEDDED", "1", 1); }
    json Keys() {
        CliResult r = Ok({"--json", "keys"});
        return json::parse(r.out)["keys"];
    }
};

TEST_F(KmctlKeys, LabelledKeysListOpenAndServeWhereAFileWould) {
    Ok({"generate", "-a", "ec", "--label", "web"});
    Ok({"generate", "-a", "rsa", "--purpose", "encrypt,decrypt", "--label", "box", "-o", F("box.blob")});
    Ok({"generate", "-a", "aes", "--label", "disk", "--app-id", "app"});
    testing_support::WriteFileBytes(F("msg"), {'h', 'i'});

    // -k takes the label, as it takes a blob file.
    Ok({"sign", "-k", "web", "-i", F("msg"), "-o", F("sig")});
    Ok({"verify", "-k", "label=web", "-i", F("msg"), "-s", F("sig")});
    Ok({"export", "-k", "web", "--der", "-o", F("web.der")});
    EXPECT_EQ(Run({"show", "-k", "nothere"}).err,
              "kmctl show: -k nothere: no key labelled nothere in " + state_.path() +
                  "/keys (kmctl keys lists them)\n");

    const json keys = Keys();
    ASSERT_EQ(keys.size(), 3u) << keys.dump();
    EXPECT_EQ(keys[0]["label"], "box");
    EXPECT_EQ(keys[1]["label"], "disk");
    const json& web = keys[2];
    EXPECT_EQ(web["algorithm"], "ec");
    EXPECT_EQ(web["curve"], "P-256");
    EXPECT_EQ(web["purposes"], json({"sign", "verify"}));
    EXPECT_EQ(web["origin"], "generated");
    EXPECT_EQ(web["opens"], true);
    // The id is the SHA-1 of the SubjectPublicKeyInfo export gives.
    EXPECT_EQ(web["id"], Sha1Hex(testing_support::ReadText(F("web.der"))));
    EXPECT_EQ(keys[1]["opens"], nullptr);  // its application id is needed to tell
    EXPECT_EQ(keys[1]["app_bound"], true);
    EXPECT_EQ(keys[0]["paddings"], json({"oaep"}));

    CliResult text = Ok({"keys"});
    EXPECT_NE(text.out.find("web "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("[app-bound]"), std::string::npos) << text.out;

    // After a delete-all none of them opens.
    Ok({"delete-all", "--yes"});
    EXPECT_EQ(Keys()[2]["opens"], false);
}

TEST_F(KmctlKeys, LabelsAreCheckedAndNeverReplacedUnasked) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } kCases[] = {
        {{"generate", "-a", "ec"}, 2, "give -o FILE for the key blob, --label NAME"},
        {{"generate", "-a", "ec", "--label", "../up"}, 2, "--label ../up: a label begins"},
        {{"generate", "-a", "ec", "--label", ".hidden"}, 2, "a label begins"},
        {{"generate", "-a", "ec", "--label", std::string(65, 'x')}, 2, "1 to 64 characters"},
        {{"generate", "-a", "ec", "--label", "taken"}, 1,
         "refusing to replace the key labelled taken"},
    };
    Ok({"generate", "-a", "ec", "--label", "taken"});
    const std::string first = Keys()[0]["id"];
    for (const auto& c : kCases) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    ASSERT_EQ(Keys().size(), 1u);
    EXPECT_EQ(Keys()[0]["id"], first);
    Ok({"generate", "-a", "ec", "--label", "taken", "--force"});
    EXPECT_NE(Keys()[0]["id"], first);

    // One wrong -o never destroys a named key either.
    testing_support::WriteFileBytes(F("msg"), {'m'});
    const std::string record = state_.path() + "/keys/taken.key";
    CliResult clobber = Run({"sign", "-k", "taken", "-i", F("msg"), "-o", record});
    EXPECT_EQ(clobber.status, 1);
    EXPECT_NE(clobber.err.find("it holds a key blob"), std::string::npos) << clobber.err;
    Ok({"sign", "-k", "taken", "-i", F("msg"), "-o", F("sig")});

    CliResult rm = Ok({"keys", "rm", "taken"});
    EXPECT_NE(rm.err.find("still opens on this device until kmctl delete-all"), std::string::npos)
        << rm.err;
    EXPECT_EQ(Run({"keys", "rm", "taken"}).status, 1);
    EXPECT_TRUE(Keys().empty());
}

TEST_F(KmctlKeys, InfoSaysWhichDeviceAndHonoursOrvikState) {
    ScopedEnv state("ORVIK_STATE", state_.path());
    CliResult r = testing_support::RunCli({"--json", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    json info = json::parse(r.out);
    EXPECT_EQ(info["state_dir"], state_.path());
    EXPECT_EQ(info["daemon"], nullptr);
    EXPECT_EQ(info["key_dir"], state_.path() + "/keys");

    // --state wins over ORVIK_STATE, --key-dir over the default.
    r = testing_support::RunCli({"--json", "--state", F("other"), "--key-dir", F("k"), "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    info = json::parse(r.out);
    EXPECT_EQ(info["state_dir"], F("other"));
    EXPECT_EQ(info["key_dir"], F("k"));
    r = testing_support::RunCli({"info"});
    EXPECT_NE(r.out.find("state directory  " + state_.path() + "\n"), std::string::npos) << r.out;
}

}  // namespace
