// The client library starts a device on demand: programs that open a state
// directory nobody serves get a daemon (the kmctl of $ORVIK_KMCTL), two
// racing end with one and both are served, okm_device_open_embedded keeps
// the TA in the process, and a kmctl that cannot be found is named with
// the ways out.
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/km_client.h>

#include "support/kmctl_cli.h"

namespace {

using testing_support::TempDir;

// What the state directory's holder record says: "role serve" and the like.
std::string Holder(const std::string& state) {
    return testing_support::ReadText(state + "/instance");
}

// Opens the device, generates a key and signs with it; 0 when all worked.
int UseDevice(const std::string& state) {
    okm_device* dev = nullptr;
    if (okm_device_open(state.c_str(), &dev) != KM_ERROR_OK) return 1;
    okm_params* d = okm_params_new();
    okm_params_add_enum(d, KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    okm_params_add_uint(d, KM_TAG_KEY_SIZE, 256);
    okm_params_add_enum(d, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    okm_params_add_enum(d, KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    okm_params_add_bool(d, KM_TAG_NO_AUTH_REQUIRED);
    okm_buffer blob{nullptr, 0};
    const keymaster_error_t e = okm_generate_key(dev, d, &blob, nullptr, nullptr);
    okm_params_free(d);
    okm_buffer_free(&blob);
    okm_device_close(dev);
    return e == KM_ERROR_OK ? 0 : 2;
}

class ClientOnDemand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getenv("KM_TEST_EMULATOR") != nullptr) {
            GTEST_SKIP() << "an emulated program cannot start another target program";
        }
        unsetenv("ORVIK_EMBEDDED");
        setenv("ORVIK_KMCTL", testing_support::KmctlPath().c_str(), 1);
    }
    void TearDown() override {
        testing_support::RunCli({"--state", state_.path(), "stop"});
        setenv("ORVIK_EMBEDDED", "1", 1);
        unsetenv("ORVIK_KMCTL");
    }
    TempDir state_;
};

TEST_F(ClientOnDemand, ProgramsRacingToOpenADirectoryShareOneDaemon) {
    constexpr int kPrograms = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(UseDevice(state_.path()));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string holder = Holder(state_.path());
    EXPECT_NE(holder.find("role serve"), std::string::npos) << holder;
    // This process too goes through that daemon: a served device mints
    // tokens only with the simulated Gatekeeper, and says so.
    okm_device* dev = nullptr;
    ASSERT_EQ(okm_device_open(state_.path().c_str(), &dev), KM_ERROR_OK) << okm_failure();
    okm_buffer token{nullptr, 0};
    EXPECT_EQ(okm_mint_auth_token(dev, 0, 1, 1, &token), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(std::string(okm_failure()).find("the TA runs in this process"), std::string::npos)
        << okm_failure();
    okm_device_close(dev);
    EXPECT_EQ(Holder(state_.path()), holder);
}

TEST_F(ClientOnDemand, EmbeddedWhenAskedAndAMissingKmctlIsNamed) {
    okm_device* dev = nullptr;
    ASSERT_EQ(okm_device_open_embedded(state_.path().c_str(), &dev), KM_ERROR_OK) << okm_failure();
    EXPECT_NE(Holder(state_.path()).find("role client"), std::string::npos);
    // With this process's one embedded TA busy, another directory gets a
    // daemon of its own.
    TempDir other;
    okm_device* served = nullptr;
    ASSERT_EQ(okm_device_open(other.path().c_str(), &served), KM_ERROR_OK) << okm_failure();
    EXPECT_NE(Holder(other.path()).find("role serve"), std::string::npos);
    okm_device_close(served);
    testing_support::RunCli({"--state", other.path(), "stop"});
    okm_device_close(dev);

    setenv("ORVIK_KMCTL", "/nonexistent/kmctl", 1);
    EXPECT_EQ(okm_device_open(state_.path().c_str(), &dev), KM_ERROR_UNKNOWN_ERROR);
    const std::string why = okm_failure();
    for (const char* says : {"no daemon serves", "/nonexistent/kmctl", "set ORVIK_KMCTL",
                             "ORVIK_EMBEDDED=1"}) {
        EXPECT_NE(why.find(says), std::string::npos) << says << " in " << why;
    }
}

}  // namespace
