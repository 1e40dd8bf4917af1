// Whether the tests run under AddressSanitizer: freed blocks then wait in a
// quarantine (resident memory that a release does not give back), the
// address space is not limited, and no library can be preloaded into a
// program ahead of the sanitizer's runtime.
#ifndef TESTS_SUPPORT_SANITIZER_H_
#define TESTS_SUPPORT_SANITIZER_H_

namespace testing_support {

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SANITIZER_H_
