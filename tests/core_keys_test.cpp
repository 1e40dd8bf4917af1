// Key commands that run no operation, through the command interface:
// generation and import reach the factories, characteristics report the
// enforced and unenforced split, delete does nothing, delete-all retires
// every earlier blob by advancing the counter.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvik_keymaster_context.h"
#include "support/core_fixture.h"

namespace {

using namespace keymaster;
using testing_support::Call;
using testing_support::HmacKeyDescription;
using testing_support::MacLength;

// Runs key commands against a TA that the fixture provides, where the blob returned by one command
// is what later commands are given to find the key again. Steps go either through km(), which
// hands back a keymaster error, or through Call() with a request and response pair, where the
// invocation result is checked as 0 apart from the error inside the response. Shared helpers list
// tags in order, build an application binding, sign once to prove that a blob still loads, and
// read the stored counter from the state directory. A test that switches a fault on switches it
// off again itself.
std::vector<uint32_t> Tags(const AuthorizationSet& set) {
    std::vector<uint32_t> tags;
    for (const keymaster_key_param_t& p : set) tags.push_back(p.tag);
    return tags;
}

// An empty string leaves its tag out rather than adding a tag with an empty value, so Binding("",
// "") is an empty set and Binding("app", "") carries the id alone.
AuthorizationSet Binding(const std::string& id, const std::string& data) {
    AuthorizationSet p;
    if (!id.empty()) p.push_back_blob(KM_TAG_APPLICATION_ID, id.data(), id.size());
    if (!data.empty()) p.push_back_blob(KM_TAG_APPLICATION_DATA, data.data(), data.size());
    return p;
}

class CoreKeysTest : public testing_support::TaFixture {
  protected:
    // Reads the counter straight from its state file, bypassing the TA: a little-endian 32-bit
    // value at offset 8, so bytes 1, 0, 0, 0 give 1. A missing file or one that is not 20 bytes
    // long gives 0xFFFFFFFF, which callers must rule out before doing arithmetic on the result.
    uint32_t CounterValue() {
        std::vector<uint8_t> f = testing_support::ReadFileBytes(state_dir() + "/counter-02");
        if (f.size() != 20) return 0xFFFFFFFF;
        // The top byte is widened before its shift because a value such as 0x80 shifted by 24 does
        // not fit in a signed int.
        return f[8] | (f[9] << 8) | (f[10] << 16) | (static_cast<uint32_t>(f[11]) << 24);
    }
    // A failed invocation is recorded by the EXPECT but does not stop the helper; the value
    // returned is the keymaster error from the response.
    keymaster_error_t DeleteAll() {
        DeleteAllKeysRequest req;
        DeleteAllKeysResponse resp;
        EXPECT_EQ(0, Call(runtime(), DELETE_ALL_KEYS, req, &resp));
        return resp.error;
    }
    keymaster_error_t Delete(const std::vector<uint8_t>& blob) {
        DeleteKeyRequest req;
        req.key_blob.Set(blob.data(), blob.size());
        DeleteKeyResponse resp;
        EXPECT_EQ(0, Call(runtime(), DELETE_KEY, req, &resp));
        return resp.error;
    }
    // Signs a short message with an HMAC key blob; the error of the first
    // failing step.
    keymaster_error_t Sign(const std::vector<uint8_t>& blob) {
        keymaster_operation_handle_t h = 0;
        keymaster_error_t e = km().Begin(KM_PURPOSE_SIGN, blob, MacLength(256), &h);
        // Returning here keeps Finish from running on a handle that Begin never filled in, and
        // lets callers see the load error, such as KM_ERROR_INVALID_KEY_BLOB, unchanged.
        if (e != KM_ERROR_OK) return e;
        std::string mac;
        e = km().Finish(h, "", {}, &mac);
        // The 256 requested from MacLength is in bits, so the MAC must be 32 bytes. A wrong length
        // becomes an error, which lets callers compare with KM_ERROR_OK alone.
        if (e == KM_ERROR_OK && mac.size() != 32) return KM_ERROR_UNKNOWN_ERROR;
        return e;
    }
};

TEST_F(CoreKeysTest, GenerateAndImportNeedASupportedAlgorithm) {
    AuthorizationSet no_algorithm;
    no_algorithm.push_back_int(KM_TAG_KEY_SIZE, 128);
    AuthorizationSet algorithm_two;
    algorithm_two.push_back_enum(KM_TAG_ALGORITHM, 2);
    algorithm_two.push_back_int(KM_TAG_KEY_SIZE, 128);
    for (const AuthorizationSet* d : {&no_algorithm, &algorithm_two}) {
        GenerateKeyRequest req;
        req.key_description.Reinitialize(*d);
        // Invoked with serialized bytes instead of through km(), so that the whole response can be
        // compared and a single extra byte after the error code would fail the test.
        gfhost::InvokeResult r = runtime().Invoke(GENERATE_KEY, gfhost::Caller::kNormalWorld,
                                                  testing_support::SerializeMessage(req), 4096);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ((gfhost::SecretBytes{0xFC, 0xFF, 0xFF, 0xFF}), r.response);  // -4, no blob
        // The 16 bytes of material agree with the 128-bit key size in the description, which
        // leaves the algorithm as the reason for the refusal.
        EXPECT_EQ(KM_ERROR_UNSUPPORTED_ALGORITHM,
                  km().Import(*d, KM_KEY_FORMAT_RAW, std::vector<uint8_t>(16, 7), nullptr));
    }
}

TEST_F(CoreKeysTest, CharacteristicsSplitTheDescription) {
    // KM_TAG_USER_AUTH_TYPE is added twice on purpose: the split is decided by value as well as by
    // tag, so one entry must land in each list.
    AuthorizationSet extra;
    extra.push_back_enum(KM_TAG_USER_AUTH_TYPE, 1);  // password: enforced here
    extra.push_back_enum(KM_TAG_USER_AUTH_TYPE, 2);  // fingerprint: recorded only
    extra.push_back_date(KM_TAG_ACTIVE_DATETIME, 1000);
    extra.push_back_bool(KM_TAG_ALL_APPLICATIONS);  // skipped
    extra.push_back_int(static_cast<keymaster_tag_t>(0x30000FFF), 5);  // unknown: skipped
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(extra), &blob));

    GetKeyCharacteristicsResponse c;
    ASSERT_EQ(KM_ERROR_OK, km().Characteristics(blob, {}, &c));
    // Vector equality checks order and repeats too. Tags() drops the values, so those that matter
    // are read back separately below.
    EXPECT_EQ((std::vector<uint32_t>{KM_TAG_PURPOSE, KM_TAG_PURPOSE, KM_TAG_ALGORITHM,
                                     KM_TAG_KEY_SIZE, KM_TAG_DIGEST, KM_TAG_MIN_MAC_LENGTH,
                                     KM_TAG_USER_AUTH_TYPE, KM_TAG_ORIGIN}),
              Tags(c.enforced));
    uint32_t v = 0;
    EXPECT_TRUE(c.enforced.GetTagValueEnum(KM_TAG_USER_AUTH_TYPE, &v));
    EXPECT_EQ(1u, v);
    EXPECT_TRUE(c.enforced.GetTagValueEnum(KM_TAG_ORIGIN, &v));
    EXPECT_EQ(static_cast<uint32_t>(KM_ORIGIN_GENERATED), v);
    // The two skipped tags must be missing here as well as from the enforced list; being skipped
    // does not make the generation fail.
    EXPECT_EQ((std::vector<uint32_t>{KM_TAG_USER_AUTH_TYPE, KM_TAG_ACTIVE_DATETIME}),
              Tags(c.unenforced));
    EXPECT_TRUE(c.unenforced.GetTagValueEnum(KM_TAG_USER_AUTH_TYPE, &v));
    EXPECT_EQ(2u, v);
    // The log shows the tag in decimal: 1879048792 is 0x70000000 + 600, which is
    // KM_TAG_ALL_APPLICATIONS, not the made-up tag 0x30000FFF.
    EXPECT_TRUE(log_.Saw("Unsupported Tag(1879048792)"));
}

TEST_F(CoreKeysTest, DescriptionsWithForbiddenTagsAreRefused) {
    const uint8_t token[69] = {};
    AuthorizationSet with_token;
    with_token.push_back_blob(KM_TAG_AUTH_TOKEN, token, sizeof(token));
    AuthorizationSet bootloader_only;
    bootloader_only.push_back_bool(KM_TAG_BOOTLOADER_ONLY);
    // Each forbidden tag is tried alone on top of an otherwise usable HMAC description, so each
    // must cause the refusal by itself, and no blob may come back with the error.
    for (const AuthorizationSet* extra : {&with_token, &bootloader_only}) {
        std::vector<uint8_t> blob;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km().Generate(HmacKeyDescription(*extra), &blob));
        EXPECT_TRUE(blob.empty());
    }
    // The tag is logged as a signed number: -1879047190 is 0x900003EA as unsigned, the value of
    // KM_TAG_AUTH_TOKEN.
    EXPECT_TRUE(log_.Saw("Invalid Tags specified(-1879047190)"));
}

TEST_F(CoreKeysTest, ApplicationBindingIsHiddenButRequired) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(Binding("app", "data")), &blob));

    GetKeyCharacteristicsResponse c;
    ASSERT_EQ(KM_ERROR_OK, km().Characteristics(blob, Binding("app", "data"), &c));
    // Even a caller that presents the right binding must not get it back in either list, nor the
    // root of trust.
    for (const AuthorizationSet* set : {&c.enforced, &c.unenforced}) {
        EXPECT_FALSE(set->contains(KM_TAG_APPLICATION_ID));
        EXPECT_FALSE(set->contains(KM_TAG_APPLICATION_DATA));
        EXPECT_FALSE(set->contains(KM_TAG_ROOT_OF_TRUST));
    }
    // Covers both values missing, each one missing, and each one wrong by a single letter, so
    // neither half of the binding can be ignored by the check.
    for (const AuthorizationSet& wrong :
         {Binding("", ""), Binding("app", ""), Binding("", "data"), Binding("app", "datb"),
          Binding("apq", "data")}) {
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km().Characteristics(blob, wrong));
        keymaster_operation_handle_t h = 0;
        AuthorizationSet params = MacLength(256);
        // Begin takes the binding in the same set as the operation's parameters, so the wrong one
        // is appended to a valid MAC length, and the blob error must still be the result.
        params.push_back(wrong);
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km().Begin(KM_PURPOSE_SIGN, blob, params, &h));
    }
}

TEST_F(CoreKeysTest, DeleteKeyAcceptsAnyBytesAndTheBlobStillWorks) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &blob));
    // Runs from no bytes, through garbage and an oversized buffer, to the real blob. The real one
    // is last, and the checks after the loop show that deleting it changed nothing.
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(5000, 0xEE),
          blob}) {
        EXPECT_EQ(KM_ERROR_OK, Delete(bytes));
    }
    EXPECT_EQ(KM_ERROR_OK, km().Characteristics(blob));
    EXPECT_EQ(KM_ERROR_OK, Sign(blob));
}

TEST_F(CoreKeysTest, DeleteAllKeysRetiresEveryEarlierBlobAndAdvancesTheCounter) {
    std::vector<uint8_t> old_blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &old_blob));
    // Signing first shows that the blob was usable, so the refusals further down can be put down
    // to the delete-all.
    ASSERT_EQ(KM_ERROR_OK, Sign(old_blob));
    const uint32_t before = CounterValue();
    // Without this check an unreadable counter would wrap, as 0xFFFFFFFF + 1 is 0, and the
    // comparison below would no longer mean a single step.
    ASSERT_NE(0xFFFFFFFFu, before);

    EXPECT_EQ(KM_ERROR_OK, DeleteAll());
    EXPECT_EQ(before + 1, CounterValue());
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km().Characteristics(old_blob));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Sign(old_blob));

    // A key made after the increment must work, which shows that delete-all retires old blobs
    // without disabling the keymaster.
    std::vector<uint8_t> new_blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &new_blob));
    EXPECT_EQ(KM_ERROR_OK, km().Characteristics(new_blob));
    EXPECT_EQ(KM_ERROR_OK, Sign(new_blob));

    // The retirement outlives the TA instance: blobs depend on the counter.
    runtime().Invoke(gfhost::kCmdRestart, gfhost::Caller::kNormalWorld, {}, 0);
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, km().Characteristics(old_blob));
    EXPECT_EQ(KM_ERROR_OK, Sign(new_blob));
}

TEST_F(CoreKeysTest, DeleteAllKeysWorksBeforeAnyKeyExistedAndReportsAFailedIncrement) {
    EXPECT_EQ(KM_ERROR_OK, DeleteAll());  // fresh device: no counter yet
    const uint32_t after_first = CounterValue();
    // The first delete-all on a device without a counter must leave 1, so creating the counter
    // does not stand in for the increment.
    EXPECT_EQ(1u, after_first);

    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &blob));
    // Only EXPECT checks run while the fault is on. An ASSERT here could return from the test
    // early and skip the line that switches it off.
    gfhost::SetFault(gfhost::Fault::kCounterIncrement, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeleteAll());
    gfhost::SetFault(gfhost::Fault::kCounterIncrement, false);
    // The counter did not move, so the keys derived again are the same ones.
    EXPECT_EQ(after_first, CounterValue());
    EXPECT_EQ(KM_ERROR_OK, Sign(blob));
}

TEST_F(CoreKeysTest, AddRngEntropyAcceptsAnyAmount) {
    // The explicit size_t braces give the list a single element type, which the range-for needs to
    // deduce it.
    for (size_t n : {size_t{0}, size_t{1}, size_t{100000}}) {
        AddEntropyRequest req;
        std::string bytes(n, 'e');
        req.random_data.Reinitialize(bytes.data(), bytes.size());
        AddEntropyResponse resp;
        EXPECT_EQ(0, Call(runtime(), ADD_RNG_ENTROPY, req, &resp));
        EXPECT_EQ(KM_ERROR_OK, resp.error);
    }
}

TEST_F(CoreKeysTest, KeyWithoutAnAlgorithmParsesButCannotBeLoaded) {
    // A blob sealed under this device's keys whose lists lack
    // KM_TAG_ALGORITHM: no factory can make one, so seal it directly.
    DeviceContext context;
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    const uint8_t material_bytes[16] = {1, 2, 3};
    KeyMaterialBlob material(material_bytes, sizeof(material_bytes));
    KeyMaterialBlob sealed;
    AuthorizationSet hw, sw;
    ASSERT_EQ(KM_ERROR_OK, context.CreateKeyBlob(description, KM_ORIGIN_IMPORTED, material,
                                                 &sealed, &hw, &sw));
    std::vector<uint8_t> blob(sealed.data(), sealed.data() + sealed.size());

    // Reading characteristics succeeds because the blob opens and its lists can be reported
    // without an algorithm. Export and Begin below must both refuse the same blob with
    // KM_ERROR_UNSUPPORTED_ALGORITHM.
    EXPECT_EQ(KM_ERROR_OK, km().Characteristics(blob));
    ExportKeyRequest req;
    req.key_format = KM_KEY_FORMAT_X509;
    req.key_blob.Set(blob.data(), blob.size());
    ExportKeyResponse resp;
    EXPECT_EQ(0, Call(runtime(), EXPORT_KEY, req, &resp));
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_ALGORITHM, resp.error);
    keymaster_operation_handle_t h = 0;
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_ALGORITHM, km().Begin(KM_PURPOSE_SIGN, blob, {}, &h));
}

TEST_F(CoreKeysTest, ExportOfASymmetricKeyIsRefusedAndOfGarbageIsAnInvalidBlob) {
    std::vector<uint8_t> blob;
    ASSERT_EQ(KM_ERROR_OK, km().Generate(HmacKeyDescription(), &blob));
    // The blob is judged before the format: a valid HMAC blob gets as far as the format error,
    // while empty or garbage bytes fail as a blob although the same format is requested.
    for (const auto& c : {std::make_pair(blob, KM_ERROR_UNSUPPORTED_KEY_FORMAT),
                          std::make_pair(std::vector<uint8_t>(), KM_ERROR_INVALID_KEY_BLOB),
                          std::make_pair(std::vector<uint8_t>(80, 1), KM_ERROR_INVALID_KEY_BLOB)}) {
        ExportKeyRequest req;
        req.key_format = KM_KEY_FORMAT_RAW;
        req.key_blob.Set(c.first.data(), c.first.size());
        ExportKeyResponse resp;
        EXPECT_EQ(0, Call(runtime(), EXPORT_KEY, req, &resp));
        EXPECT_EQ(c.second, resp.error);
        EXPECT_EQ(0u, resp.key_data.size);
    }
}

}  // namespace
