// Internal invariant checks. A violated check is a programming error that no
// input can cause, so it stops the TA (in every build type, unlike assert,
// which NDEBUG disables): the message, naming the failed condition and the
// enclosing function the way assert does, goes out through gf_print, then
// gf_panic stops the TA.
#ifndef KEYMASTER_KM_ASSERT_H_
#define KEYMASTER_KM_ASSERT_H_

namespace keymaster {

[[noreturn]] void AssertionFailed(const char* expr, const char* file, int line,
                                  const char* function);

}  // namespace keymaster

#define KM_ASSERT(expr)                                                              \
    ((expr) ? static_cast<void>(0)                                                   \
            : ::keymaster::AssertionFailed(#expr, __FILE__, __LINE__, __func__))

// A point that only a programming error can reach; `what` names it.
#define KM_UNREACHABLE(what) ::keymaster::AssertionFailed(what, __FILE__, __LINE__, __func__)

#endif  // KEYMASTER_KM_ASSERT_H_
