// Creating the keymaster object under allocation failure: whichever
// allocation of the first command fails, that command answers, and once
// allocations succeed again every algorithm has its key factory. A context
// left without one would call that algorithm unsupported for the whole life
// of the TA instance, and one without its operation table would refuse
// every begin.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_platform.h"
#include "support/alloc_hooks.h"
#include "support/core_fixture.h"
#include "support/ta_client.h"

namespace {

using namespace keymaster;
using testing_support::Call;

const keymaster_algorithm_t kAlgorithms[] = {KM_ALGORITHM_RSA, KM_ALGORITHM_EC,
                                             KM_ALGORITHM_AES, KM_ALGORITHM_HMAC};

int32_t ImportFormats(gfhost::TaRuntime& rt, keymaster_algorithm_t algorithm,
                      keymaster_error_t* error) {
    SupportedFormatsRequest req;
    req.algorithm = algorithm;
    SupportedListResponse resp;
    const int32_t result = Call(rt, GET_SUPPORTED_IMPORT_FORMATS, req, &resp);
    *error = resp.error;
    return result;
}

TEST(CoreStartup, AFailedAllocationWhileCreatingTheKeymasterNeverLosesAFactory) {
    testing_support::TempDir state;
    gfhost::Settings settings;
    settings.state_dir = state.path();
    std::string config_error;
    ASSERT_TRUE(gfhost::Configure(settings, &config_error)) << config_error;
    testing_support::LogCapture quiet;

    uint64_t points = 0;
    {
        gfhost::TaRuntime rt;
        alloc_hooks::ResetCount();
        keymaster_error_t error;
        ASSERT_EQ(0, ImportFormats(rt, KM_ALGORITHM_AES, &error));
        points = alloc_hooks::Count();
    }
    ASSERT_GT(points, 4u);  // at least the context and its four factories

    for (uint64_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << points);
        gfhost::TaRuntime rt;
        alloc_hooks::ResetCount();
        alloc_hooks::FailAt(n);
        SupportedFormatsRequest req;
        req.algorithm = KM_ALGORITHM_AES;
        const std::vector<uint8_t> bytes = testing_support::SerializeMessage(req);
        const int32_t first =
            rt.Invoke(GET_SUPPORTED_IMPORT_FORMATS, gfhost::Caller::kNormalWorld, bytes, 1024)
                .result;
        alloc_hooks::FailAt(0);
        EXPECT_TRUE(first == 0 || first == 2 || first == 3) << first;

        keymaster_error_t error = KM_ERROR_OK;

        for (keymaster_algorithm_t algorithm : kAlgorithms) {
            ASSERT_EQ(0, ImportFormats(rt, algorithm, &error));
            EXPECT_EQ(KM_ERROR_OK, error) << "algorithm " << algorithm;
        }
        // Operations can run too: the operation table is there or is made now.
        testing_support::KmClient km(&rt);
        std::vector<uint8_t> blob;
        ASSERT_EQ(KM_ERROR_OK, km.Generate(testing_support::HmacKeyDescription(), &blob));
        keymaster_operation_handle_t handle = 0;
        EXPECT_EQ(KM_ERROR_OK,
                  km.Begin(KM_PURPOSE_SIGN, blob, testing_support::MacLength(256), &handle));
        EXPECT_EQ(KM_ERROR_OK, km.Abort(handle));
    }
}

}  // namespace
