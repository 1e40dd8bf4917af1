// Constant-time checks of the comparisons that guard secrets. Run under
// valgrind memcheck: each case marks the secret bytes undefined before the
// comparison and the result defined after it, so memcheck reports
// "Conditional jump or move depends on uninitialised value(s)" when a branch
// or an index inside the comparison depends on those bytes. Outside valgrind
// the marks do nothing and the cases check only that the answers are right.
//
//   ct_compare CASE     CASE: blob_tag, token_mac, hmac_verify, rsa_raw,
//                       or memcmp (a deliberately variable-time comparison
//                       that memcheck must report)
// Exit status 0 when every answer is right, 1 otherwise, 2 on bad usage.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else  // no valgrind: the answers are still checked
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) ((void)(p), (void)(n))
#define VALGRIND_MAKE_MEM_DEFINED(p, n) ((void)(p), (void)(n))
#endif

#include <functional>
#include <string>
#include <vector>

#include "hmac_operation.h"
#include "orvik_keymaster_enforcement.h"
#include "orvik_keymaster_utils.h"
#include "rsa_operation.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The comparison under test: true when it reports equal.
typedef std::function<bool(const Bytes& a, const Bytes& b)> Compare;

bool Declassify(bool result) {
    VALGRIND_MAKE_MEM_DEFINED(&result, sizeof(result));
    return result;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
    return b;
}

// Runs compare on equal inputs and on inputs whose first one differs in its
// first, a middle or its last byte, with both inputs marked secret.
int Check(const char* name, size_t n, const Compare& compare,
          const std::function<Bytes(size_t, uint8_t)>& make = Pattern) {
    int failures = 0;
    const size_t spots[] = {0, n / 2, n - 1};
    for (int variant = -1; variant < 3; ++variant) {
        Bytes a = make(n, 7);
        Bytes b = a;
        if (variant >= 0) a[spots[variant]] ^= 0x01;
        VALGRIND_MAKE_MEM_UNDEFINED(a.data(), a.size());
        VALGRIND_MAKE_MEM_UNDEFINED(b.data(), b.size());
        const bool equal = Declassify(compare(a, b));
        if (equal != (variant < 0)) {
            fprintf(stderr, "%s: wrong answer for length %zu, variant %d\n", name, n, variant);
            ++failures;
        }
    }
    return failures;
}

int BlobTag() {
    return Check("blob_tag", keymaster::kBlobTagSize, [](const Bytes& a, const Bytes& b) {
        return keymaster::BlobTagMatches(a.data(), b.data());
    });
}

int TokenMac() {
    int failures = Check("token_mac", 32, [](const Bytes& a, const Bytes& b) {
        return keymaster::TokenMacMatches(a.data(), a.size(), b.data());
    });
    // A computed MAC of another length never matches (the length is public).
    Bytes a = Pattern(32, 1);
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), a.size());
    if (Declassify(keymaster::TokenMacMatches(a.data(), 20, a.data()))) ++failures;
    return failures;
}

int HmacVerify() {
    // Every accepted truncation, from the 8-byte minimum to SHA-512's 64.
    int failures = 0;
    for (size_t n = 8; n <= 64; ++n) {
        failures += Check("hmac_verify", n, [](const Bytes& a, const Bytes& b) {
            return keymaster::MacMatches(a.data(), b.data(), a.size());
        });
    }
    return failures;
}

int RsaRaw() {
    int failures = 0;
    // The recovered block against a message as long as the block (PKCS#1
    // and unpadded with a full-length message), and against shorter messages
    // whose leading zeros the block must carry.
    const size_t k = 64;
    for (size_t message_length : {k, k - 1, k / 2, size_t{1}}) {
        const size_t lead = k - message_length;
        // a: the block (zeros, then the message); b: the message.
        failures += Check(
            "rsa_raw", k,
            [lead](const Bytes& a, const Bytes& b) {
                return keymaster::RawBlockMatches(a.data(), a.size(), b.data() + lead,
                                                  b.size() - lead);
            },
            [lead](size_t n, uint8_t seed) {
                Bytes b = Pattern(n, seed);
                for (size_t i = 0; i < lead; ++i) b[i] = 0;
                return b;
            });
    }
    return failures;
}

// A comparison that stops at the first difference: memcheck must report it.
int VariableTime() {
    return Check("memcmp", 32, [](const Bytes& a, const Bytes& b) {
        return memcmp(a.data(), b.data(), a.size()) == 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc == 2 ? argv[1] : "";
    int failures;
    if (which == "blob_tag") {
        failures = BlobTag();
    } else if (which == "token_mac") {
        failures = TokenMac();
    } else if (which == "hmac_verify") {
        failures = HmacVerify();
    } else if (which == "rsa_raw") {
        failures = RsaRaw();
    } else if (which == "memcmp") {
        failures = VariableTime();
    } else {
        fprintf(stderr, "usage: ct_compare blob_tag|token_mac|hmac_verify|rsa_raw|memcmp\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
