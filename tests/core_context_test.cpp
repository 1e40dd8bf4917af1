// DeviceContext on its own: the enforced / unenforced split of every tag
// it knows, the hidden list, random bytes and the auth-token key.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/parsed_key_cache.h>

#include "orvik_keymaster_context.h"
#include "support/core_fixture.h"

namespace {

using namespace keymaster;

class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
    }
    testing_support::TempDir state_;
    testing_support::LogCapture log_;
};

// Builds one parameter for a tag, known or unknown, and fills the union member its type needs. The
// top four bits of the tag hold the type: 0x30000003 & 0xF0000000 is 0x30000000, an integer, so it
// takes the default branch, while 0x700001F7 is a boolean. The value is ignored for booleans and
// byte strings.
keymaster_key_param_t Param(uint32_t tag, uint32_t value = 1) {
    keymaster_key_param_t p{};
    p.tag = static_cast<keymaster_tag_t>(tag);
    switch (tag & 0xF0000000u) {
    case KM_BOOL:
        p.boolean = true;
        break;
    case KM_ULONG:
    case KM_ULONG_REP:
    case KM_DATE:
        p.long_integer = value;
        break;
    case KM_BYTES:
    case KM_BIGNUM: {
        // Static because the parameter holds only a pointer to these bytes; a local array would be
        // gone once the function returns.
        static const uint8_t kBytes[] = {'v', 'a', 'l'};
        p.blob.data = kBytes;
        p.blob.data_length = sizeof(kBytes);
        break;
    }
    // Enum tags land here too: integer and enumerated share storage and width, so setting one sets
    // the other.
    default:
        p.integer = value;
    }
    return p;
}

// Where a tag should end up: the enforced list, the unenforced list, or neither.
enum Where { kHw, kSw, kSkipped };

// Splits one tag at a time, so the list sizes tell where it went. ORIGIN always joins hw: an
// enforced tag gives hw 2 and sw 0, an unenforced one 1 and 1, a skipped one 1 and 0. Tag
// 0x100001F8 is sorted by value: 1 is enforced, 2 and 3 are not, although 3 has the lowest bit set
// as well.
TEST_F(ContextTest, SplitSortsEveryKnownTag) {
    struct Row {
        uint32_t tag;
        uint32_t value;
        Where where;
    } rows[] = {
        {0x20000001, 2, kHw},  {0x10000002, 128, kHw}, {0x30000003, 256, kHw},
        {0x20000004, 1, kHw},  {0x20000005, 4, kHw},   {0x20000006, 1, kHw},
        {0x70000007, 1, kHw},  {0x30000008, 128, kHw}, {0x500000C8, 3, kHw},
        {0x1000012D, 0, kHw},  {0x30000193, 5, kHw},   {0x30000194, 5, kHw},
        {0xA00001F6, 9, kHw},  {0x700001F7, 1, kHw},   {0x300001F9, 30, kHw},
        {0x900003E8, 0, kHw},  {0x900003E9, 0, kHw},   {0x300003EB, 128, kHw},
        {0x100001F8, 1, kHw},  {0x100001F8, 2, kSw},   {0x100001F8, 3, kSw},
        {0x60000190, 7, kSw},  {0x60000191, 7, kSw},   {0x60000192, 7, kSw},
        {0x700001F4, 1, kSw},  {0x300001F5, 7, kSw},   {0x600002BD, 7, kSw},
        {0x90000259, 0, kSkipped}, {0x70000258, 1, kSkipped}, {0x900002BC, 0, kSkipped},
        {0x100002BE, 0, kSkipped}, {0x700002BF, 1, kSkipped}, {0x900002C0, 0, kSkipped},
        {0x30000FFF, 1, kSkipped}, {0x700001F3, 1, kSkipped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.tag << " = " << row.value);
        AuthorizationSet description;
        description.push_back(Param(row.tag, row.value));
        AuthorizationSet hw, sw;
        // One stale entry goes into each list. If the split only appended, an enforced row would
        // end with three entries in hw instead of two.
        sw.push_back_int(KM_TAG_KEY_SIZE, 1);  // both lists are emptied first
        hw.push_back_int(KM_TAG_KEY_SIZE, 1);
        ASSERT_EQ(KM_ERROR_OK,
                  DeviceContext::SplitAuthorizations(description, KM_ORIGIN_IMPORTED, &hw, &sw));
        ASSERT_GE(hw.size(), 1u);
        // The origin comes from the argument. Row 0x100002BE puts an ORIGIN with value 0 into the
        // description, and it must not replace or join this one.
        EXPECT_EQ(KM_TAG_ORIGIN, hw[static_cast<int>(hw.size()) - 1].tag);
        EXPECT_EQ(static_cast<uint32_t>(KM_ORIGIN_IMPORTED),
                  hw[static_cast<int>(hw.size()) - 1].enumerated);
        EXPECT_EQ(row.where == kHw ? 2u : 1u, hw.size());
        EXPECT_EQ(row.where == kSw ? 1u : 0u, sw.size());
        if (row.where == kHw) {
            EXPECT_EQ(row.tag, static_cast<uint32_t>(hw[0].tag));
        }
        if (row.where == kSw) {
            EXPECT_EQ(row.tag, static_cast<uint32_t>(sw[0].tag));
        }
    }
}

// One refused tag fails the whole split, even after an acceptable ALGORITHM entry. This differs
// from the skipped tags above, which are dropped while the split still succeeds.
TEST_F(ContextTest, SplitRefusesTagsNoKeyMayCarry) {
    for (uint32_t tag : {0x00000000u, 0x7000012Eu, 0x900003EAu}) {
        AuthorizationSet description;
        description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
        description.push_back(Param(tag));
        AuthorizationSet hw, sw;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
                  DeviceContext::SplitAuthorizations(description, KM_ORIGIN_GENERATED, &hw, &sw))
            << std::hex << tag;
    }
    // The log prints the tag in decimal: 1879048494 is 0x7000012E, the second tag of the loop.
    EXPECT_TRUE(log_.Saw("Invalid Tags specified(1879048494)"));
}

// Both repeated tags carry falling values (3 then 2, 5 then 4), so sorting or merging the entries
// would show. The third entry in hw is the appended ORIGIN.
TEST_F(ContextTest, SplitKeepsRepeatedTagsInOrder) {
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_PURPOSE, 3);
    description.push_back_date(KM_TAG_ACTIVE_DATETIME, 5);
    description.push_back_enum(KM_TAG_PURPOSE, 2);
    description.push_back_date(KM_TAG_ACTIVE_DATETIME, 4);
    AuthorizationSet hw, sw;
    ASSERT_EQ(KM_ERROR_OK,
              DeviceContext::SplitAuthorizations(description, KM_ORIGIN_GENERATED, &hw, &sw));
    ASSERT_EQ(3u, hw.size());
    EXPECT_EQ(3u, hw[0].enumerated);
    EXPECT_EQ(2u, hw[1].enumerated);
    ASSERT_EQ(2u, sw.size());
    EXPECT_EQ(5u, sw[0].date_time);
    EXPECT_EQ(4u, sw[1].date_time);
}

// The source lists the data before the id, yet the hidden list puts the id first: the order is
// fixed by the builder, not by the caller. KEY_SIZE is no part of the binding and is left out.
TEST_F(ContextTest, HiddenListHoldsTheBindingThenTheRootOfTrust) {
    AuthorizationSet source;
    source.push_back_blob(KM_TAG_APPLICATION_DATA, "data", 4);
    source.push_back_int(KM_TAG_KEY_SIZE, 128);
    source.push_back_blob(KM_TAG_APPLICATION_ID, "id", 2);
    AuthorizationSet hidden;
    ASSERT_EQ(KM_ERROR_OK, DeviceContext::BuildHiddenAuthorizations(source, &hidden));
    ASSERT_EQ(3u, hidden.size());
    EXPECT_EQ(KM_TAG_APPLICATION_ID, hidden[0].tag);
    EXPECT_EQ(KM_TAG_APPLICATION_DATA, hidden[1].tag);
    EXPECT_EQ(KM_TAG_ROOT_OF_TRUST, hidden[2].tag);
    EXPECT_EQ(2u, hidden[2].blob.data_length);

    // Without any binding the list still holds the root of trust, with the same two bytes as
    // before, so it does not depend on the source.
    AuthorizationSet bare;
    ASSERT_EQ(KM_ERROR_OK, DeviceContext::BuildHiddenAuthorizations({}, &bare));
    ASSERT_EQ(1u, bare.size());
    EXPECT_EQ(0, memcmp(hidden[2].blob.data, bare[0].blob.data, 2));
}

TEST_F(ContextTest, RandomBytesAndTheAuthTokenKey) {
    DeviceContext context;
    EXPECT_EQ(KM_ERROR_UNEXPECTED_NULL_POINTER, context.GenerateRandom(nullptr, 16));
    EXPECT_TRUE(log_.Saw("Invalid input parameters"));
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(KM_ERROR_OK, context.GenerateRandom(a, sizeof(a)));
    EXPECT_EQ(KM_ERROR_OK, context.GenerateRandom(b, sizeof(b)));
    // Two 32-byte draws match by chance only once in 2^256, so equality would mean a broken
    // generator.
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));

    keymaster_key_blob_t first{}, second{};
    ASSERT_EQ(KM_ERROR_OK, context.GetAuthTokenKey(&first));
    ASSERT_EQ(KM_ERROR_OK, context.GetAuthTokenKey(&second));
    ASSERT_EQ(32u, first.key_material_size);
    // Both calls return the same pointer: the key stays in the context's own storage and is not
    // made anew per call. The bytes are copied below to have a fixed value for later comparisons.
    EXPECT_EQ(first.key_material, second.key_material);
    std::vector<uint8_t> copy(first.key_material, first.key_material + 32);

    DeviceContext other;
    keymaster_key_blob_t other_key{};
    ASSERT_EQ(KM_ERROR_OK, other.GetAuthTokenKey(&other_key));
    EXPECT_NE(0, memcmp(copy.data(), other_key.key_material, 32));
    // The first key must survive the creation of a second context's key, which a buffer shared
    // between contexts would not allow.
    EXPECT_EQ(0, memcmp(copy.data(), first.key_material, 32));

    // Deleting all keys forgets the blob keys, not the auth-token key: the
    // Gatekeeper's tokens stay valid.
    ASSERT_EQ(KM_ERROR_OK, context.DeleteAllKeys());
    keymaster_key_blob_t after{};
    ASSERT_EQ(KM_ERROR_OK, context.GetAuthTokenKey(&after));
    EXPECT_EQ(0, memcmp(copy.data(), after.key_material, 32));
}

TEST_F(ContextTest, EveryAlgorithmHasItsFactoryAndNoOtherDoes) {
    DeviceContext context;
    size_t count = 0;
    const keymaster_algorithm_t* algorithms = context.GetSupportedAlgorithms(&count);
    ASSERT_EQ(4u, count);
    for (size_t i = 0; i < count; ++i) EXPECT_NE(nullptr, context.GetKeyFactory(algorithms[i]));
    // These values sit next to the supported ones (1, 3, 32 and 128), so a lookup by range instead
    // of exact match would fail here.
    for (uint32_t other : {0u, 2u, 4u, 33u, 127u, 129u})
        EXPECT_EQ(nullptr, context.GetKeyFactory(static_cast<keymaster_algorithm_t>(other)));
    EXPECT_EQ(nullptr, context.GetOperationFactory(static_cast<keymaster_algorithm_t>(2),
                                                   KM_PURPOSE_SIGN));
    EXPECT_NE(nullptr, context.GetEnforcement());
}

// A loaded RSA or EC key stays parsed for the next load of the same
// material, and delete-all forgets every parsed key with the device keys.
TEST_F(ContextTest, ParsedKeysLiveUntilDeleteAll) {
    DeviceContext context;
    ParsedKeyCache* cache = context.GetParsedKeyCache();
    ASSERT_NE(nullptr, cache);
    KeyFactory* ec = context.GetKeyFactory(KM_ALGORITHM_EC);
    ASSERT_NE(nullptr, ec);
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    description.push_back_int(KM_TAG_KEY_SIZE, 256);
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    KeyMaterialBlob blob;
    AuthorizationSet hw, sw;
    ASSERT_EQ(KM_ERROR_OK, ec->GenerateKey(description, &blob, &hw, &sw));
    EXPECT_EQ(0u, cache->size());  // generation parses nothing

    // Each pass opens the blob into a new material buffer. The first load adds an entry and the
    // second must leave the size at 1, so entries are matched by the key's content and not by the
    // buffer's address.
    for (int i = 0; i < 2; ++i) {
        KeyMaterialBlob material;
        AuthorizationSet opened_hw, opened_sw;
        ASSERT_EQ(KM_ERROR_OK, context.ParseKeyBlob(blob, AuthorizationSet(), &material,
                                                    &opened_hw, &opened_sw));
        std::unique_ptr<Key> key;
        ASSERT_EQ(KM_ERROR_OK,
                  ec->LoadKey(material, AuthorizationSet(), opened_hw, opened_sw, &key));
        EXPECT_EQ(1u, cache->size());
    }
    ASSERT_EQ(KM_ERROR_OK, context.DeleteAllKeys());
    EXPECT_EQ(0u, cache->size());
}

}  // namespace

