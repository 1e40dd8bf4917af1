// The supported-value queries 0x2001-0x2006 through the command interface:
// every algorithm and purpose, the exact list order, and -2 / -4 where an
// algorithm or purpose has no operation.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::Call;
using U32s = std::vector<uint32_t>;


// Asks the TA which algorithms, modes, digests and formats it supports and compares each answer
// with fixed tables. Modes and Formats fill a request from plain integers and hand it to Run,
// which sends it and copies the error and the returned list into an Answer. Lists are compared as
// vectors, so a reordered answer fails just like a missing value. The last test skips this path
// and looks at the raw response bytes.
struct Answer {
    keymaster_error_t error;
    U32s values;
};

class SupportedTest : public testing_support::TaFixture {
  protected:
    Answer Modes(uint32_t command, uint32_t algorithm, uint32_t purpose) {
        SupportedModesRequest req;
        // The casts let a test send values that name no algorithm, such as 129 or 0xFFFFFFFF, to
        // see how the TA answers them.
        req.algorithm = static_cast<keymaster_algorithm_t>(algorithm);
        req.purpose = static_cast<keymaster_purpose_t>(purpose);
        return Run(command, req);
    }
    Answer Formats(uint32_t command, uint32_t algorithm) {
        SupportedFormatsRequest req;
        req.algorithm = static_cast<keymaster_algorithm_t>(algorithm);
        return Run(command, req);
    }
    // Takes the Serializable base so that each request type shares one path. The values are copied
    // out because resp lives only until the return.
    Answer Run(uint32_t command, const Serializable& req) {
        SupportedListResponse resp;
        EXPECT_EQ(0, Call(runtime(), command, req, &resp));
        return {resp.error, U32s(resp.results, resp.results + resp.results_length)};
    }
};

void ExpectList(const Answer& got, const U32s& want, const char* what) {
    EXPECT_EQ(KM_ERROR_OK, got.error) << what;
    EXPECT_EQ(want, got.values) << what;
}

TEST_F(SupportedTest, Algorithms) {
    SupportedAlgorithmsRequest req;
    // These are the public keymaster values for RSA, EC, AES and HMAC, in the order the TA must
    // list them.
    ExpectList(Run(GET_SUPPORTED_ALGORITHMS, req), {1, 3, 32, 128}, "algorithms");
}

// One row per (algorithm, purpose): the block modes, padding modes and
// digests, or the error every mode query gives.
struct ModesRow {
    uint32_t algorithm;
    uint32_t purpose;
    // When this is not KM_ERROR_OK the three lists of the row are left empty and are not compared.
    keymaster_error_t error;
    U32s block_modes, paddings, digests;
};

// These lists must stay above the tables, which copy them during static initialization in order of
// definition. RSA takes each digest from 0 to 6, EC leaves out 1 (MD5), and HMAC also leaves out 0
// (no digest).
const U32s kRsaDigests = {0, 1, 2, 3, 4, 5, 6};
const U32s kEcDigests = {0, 2, 3, 4, 5, 6};
const U32s kHmacDigests = {2, 3, 4, 5, 6};
const U32s kAesModes = {1, 2, 3, 32};
const U32s kAesPaddings = {1, 64};

// An empty list with KM_ERROR_OK differs from an error: AES encryption has no digests, yet the
// digest query succeeds, while AES with purpose 2 (sign) fails. An unknown algorithm gives the
// algorithm error whichever purpose goes with it, as the two rows for algorithm 2 show.
const ModesRow kSymmetricRows[] = {
    {32, 0, KM_ERROR_OK, kAesModes, kAesPaddings, {}},
    {32, 1, KM_ERROR_OK, kAesModes, kAesPaddings, {}},
    {32, 2, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {32, 3, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {32, 4, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {128, 0, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {128, 1, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {128, 2, KM_ERROR_OK, {}, {}, kHmacDigests},
    {128, 3, KM_ERROR_OK, {}, {}, kHmacDigests},
    {2, 0, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}, {}},
    {2, 2, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}, {}},
    {0, 0, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}, {}},
    {129, 3, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}, {}},
    {0xFFFFFFFF, 0, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}, {}},
};

// RSA padding depends on the purpose: 1, 2, 4 for encrypting and decrypting, but 1, 5, 3 for
// signing and verifying. The second list is not in numeric order and must be matched as it stands.
const ModesRow kAsymmetricRows[] = {
    {1, 0, KM_ERROR_OK, {}, {1, 2, 4}, kRsaDigests},
    {1, 1, KM_ERROR_OK, {}, {1, 2, 4}, kRsaDigests},
    {1, 2, KM_ERROR_OK, {}, {1, 5, 3}, kRsaDigests},
    {1, 3, KM_ERROR_OK, {}, {1, 5, 3}, kRsaDigests},
    {1, 4, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {3, 0, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {3, 1, KM_ERROR_UNSUPPORTED_PURPOSE, {}, {}, {}},
    {3, 2, KM_ERROR_OK, {}, {}, kEcDigests},
    {3, 3, KM_ERROR_OK, {}, {}, kEcDigests},
};

class SupportedModesTest : public SupportedTest {
  protected:
    void Check(const ModesRow& row) {
        // The checks below are shared by the rows, so a failure's own line would not tell which
        // row broke; the trace adds it.
        SCOPED_TRACE(::testing::Message() << "algorithm " << row.algorithm << " purpose "
                                          << row.purpose);
        const Answer answers[] = {
            Modes(GET_SUPPORTED_BLOCK_MODES, row.algorithm, row.purpose),
            Modes(GET_SUPPORTED_PADDING_MODES, row.algorithm, row.purpose),
            Modes(GET_SUPPORTED_DIGESTS, row.algorithm, row.purpose),
        };
        // The three arrays run in parallel: index i must mean the same query in answers, wants and
        // names.
        const U32s* wants[] = {&row.block_modes, &row.paddings, &row.digests};
        const char* names[] = {"block modes", "padding modes", "digests"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(row.error, answers[i].error) << names[i];
            if (row.error == KM_ERROR_OK) {
                EXPECT_EQ(*wants[i], answers[i].values) << names[i];
            }
        }
    }
};

TEST_F(SupportedModesTest, SymmetricAlgorithmsAndUnknownOnes) {
    for (const ModesRow& row : kSymmetricRows) Check(row);
}

TEST_F(SupportedModesTest, AsymmetricAlgorithms) {
    for (const ModesRow& row : kAsymmetricRows) Check(row);
}

TEST_F(SupportedTest, ImportAndExportFormats) {
    // Asymmetric keys go in as format 1 (PKCS#8) and come out as format 0 (X.509). Symmetric keys
    // go in as format 3 (raw) and have an empty export list, which is still a successful answer.
    struct Row {
        uint32_t algorithm;
        keymaster_error_t error;
        U32s import_formats, export_formats;
    } rows[] = {
        {1, KM_ERROR_OK, {1}, {0}},
        {3, KM_ERROR_OK, {1}, {0}},
        {32, KM_ERROR_OK, {3}, {}},
        {128, KM_ERROR_OK, {3}, {}},
        {2, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}},
        {64, KM_ERROR_UNSUPPORTED_ALGORITHM, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "algorithm " << row.algorithm);
        Answer imports = Formats(GET_SUPPORTED_IMPORT_FORMATS, row.algorithm);
        Answer exports = Formats(GET_SUPPORTED_EXPORT_FORMATS, row.algorithm);
        EXPECT_EQ(row.error, imports.error);
        EXPECT_EQ(row.error, exports.error);
        // Unlike the mode checks, the lists are compared for error rows too, so an error must
        // arrive without values.
        EXPECT_EQ(row.import_formats, imports.values);
        EXPECT_EQ(row.export_formats, exports.values);
    }
}

TEST_F(SupportedTest, AnErrorAnswerIsOnlyTheFourByteCode) {
    SupportedModesRequest req;
    // Only the algorithm is set, since an unsupported one is refused whatever the purpose.
    req.algorithm = static_cast<keymaster_algorithm_t>(2);
    gfhost::InvokeResult r = runtime().Invoke(GET_SUPPORTED_DIGESTS, gfhost::Caller::kNormalWorld,
                                              testing_support::SerializeMessage(req), 64);
    EXPECT_EQ(0, r.result);
    // The error -4 is 0xFFFFFFFC, sent low byte first. Comparing the whole response shows that not
    // even a zero list length follows it.
    EXPECT_EQ((gfhost::SecretBytes{0xFC, 0xFF, 0xFF, 0xFF}), r.response);
}

}  // namespace
