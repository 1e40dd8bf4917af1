// Key descriptions shared by the tests that drive the whole TA.
#ifndef TESTS_SUPPORT_KEY_DESCRIPTIONS_H_
#define TESTS_SUPPORT_KEY_DESCRIPTIONS_H_

#include <stdint.h>

#include <keymaster/authorization_set.h>

namespace testing_support {

// An HMAC-SHA256 signing and verifying key description with a 128-bit
// minimum MAC, plus `extra`.
inline keymaster::AuthorizationSet HmacKeyDescription(
    const keymaster::AuthorizationSet& extra = {}) {
    using namespace keymaster;
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    d.push_back_int(KM_TAG_KEY_SIZE, 256);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    d.push_back(extra);
    return d;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KEY_DESCRIPTIONS_H_
