// Appending to a wire container values that alias the container's own
// storage.
#include <string.h>

#include <gtest/gtest.h>

#include <keymaster/authorization_set.h>

using keymaster::AuthorizationSet;

namespace {

// An element read from a set keeps pointing into that set's block; pushing
// it back onto the same set must copy its bytes before the block grows.
TEST(AuthSetAliasing, PushingOwnBlobElementCopiesItsBytesBeforeGrowing) {
    AuthorizationSet set;
    const uint8_t id[] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(set.push_back_blob(KM_TAG_APPLICATION_ID, id, sizeof(id)));
    for (int round = 0; round < 6; ++round) {
        const size_t before = set.size();
        ASSERT_TRUE(set.push_back(set[0]));
        ASSERT_EQ(before + 1, set.size());
    }
    for (size_t i = 0; i < set.size(); ++i) {
        keymaster_key_param_t elem = set[static_cast<int>(i)];
        ASSERT_EQ(sizeof(id), elem.blob.data_length) << i;
        EXPECT_EQ(0, memcmp(id, elem.blob.data, sizeof(id))) << i;
    }
}

}  // namespace
