// Allocator wrapper for the hygiene tests, linked only into hygiene_*
// programs. It replaces the global operator new/delete family and installs
// OpenSSL's allocation hooks (before OpenSSL allocates anything), and offers:
//
//   - Needle checks: on every release (delete, OPENSSL_free, a moving
//     realloc) while checking is on, the block is searched for every
//     registered needle; each find is recorded as a Hit with the call stack.
//     Needles live in fixed static storage, so registering one allocates
//     nothing that could itself be checked.
//   - Failure injection: counts allocations of the TA's reportable kinds
//     (nothrow operator new and OpenSSL malloc/realloc) and makes the Nth
//     one fail. Throwing operator new never fails; its calls are counted
//     and their stacks kept so a test can show the TA does not use it.
//
// Every hook is safe to call from any thread and at any time of process
// start or exit; the state is plain data with no destructors.
#ifndef TESTS_SUPPORT_ALLOC_HOOKS_H_
#define TESTS_SUPPORT_ALLOC_HOOKS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace alloc_hooks {

// True when the OpenSSL hooks were installed before its first allocation.
bool OpenSslHooksInstalled();

// Needles: at most kMaxNeedles, each at most kMaxNeedleBytes. Returns false
// when full or too long. The needle bytes are wiped by ClearNeedles.
constexpr size_t kMaxNeedles = 64;
constexpr size_t kMaxNeedleBytes = 1024;
bool AddNeedle(const char* name, const uint8_t* data, size_t size);
void ClearNeedles();

// Checking of released blocks; off at start.
void SetChecking(bool on);
uint64_t FreesChecked();

struct Hit {
    std::string needle;  // the needle's name, never its bytes
    size_t block_size;
    std::string stack;   // symbolized frames, one per line
};
// The hits recorded since the last call (at most 2048 kept, the rest counted).
std::vector<Hit> TakeHits();
uint64_t HitCount();

// Known exclusion, applied when a find is made (it is neither kept nor
// counted as a hit): OpenSSL 3.0's DER decoder, which every private-key
// parse goes through (EVP_PKCS82PKEY_ex and d2i_PrivateKey_ex both end in
// OSSL_DECODER_from_data), releases copies of the key it parses without
// cleansing them: the buffer its DER reader fills from the input (released
// with OPENSSL_free by the key decoder) and, for EC keys, the private-key
// OCTET STRING that d2i_ECPrivateKey frees with ASN1_item_free. Both blocks
// are internal to the library call and unreachable from its caller; the only
// parse paths that avoid the decoder are deprecated. A find is excluded only
// when released while OSSL_DECODER_from_bio or d2i_ECPrivateKey (the legacy
// path EVP_PKCS82PKEY_ex takes when a decoder allocation fails) is running
// on the releasing thread. Both are wrapped here: the program exports its
// own definitions (linked with ENABLE_EXPORTS), which the library's calls
// bind to, and each counts its depth and calls the library's. No call stack
// is read, so the exclusion is the same on every target, with or without
// frame pointers or unwind tables.
uint64_t ExcludedFinds();
bool ExclusionResolved();  // the library's two functions were found
// Calls of the two wrapped functions so far (shows the library binds to them).
uint64_t ExclusionEntries();

// Failure injection: the Nth reportable allocation from now fails (n >= 1);
// 0 turns it off. Counting always runs; Count gives the reportable
// allocations since the last ResetCount.
void FailAt(uint64_t n);
bool FailureInjected();  // the armed failure happened
bool FailureWasInOpenSsl();           // it was an OpenSSL malloc/realloc
// The call stack of the last armed failure, symbolized; kept until the next
// FailAt(n) with n != 0.
std::string FailedAllocationStack();
void ResetCount();
uint64_t Count();

// Throwing operator new calls since the last ResetCount whose nearest
// named caller (outside the standard library) is the TA: namespace keymaster
// or its entry points (the host's platform services are not the TA).
// Stacks are captured only while SetTraceThrowingNew(true).
void SetTraceThrowingNew(bool on);

// Call sites: while on, each reportable allocation records a hash of its
// call stack, in order (turning it on clears the record). Sites()[i] is the
// site of allocation i + 1.
void SetRecordSites(bool on);
std::vector<uint64_t> Sites();
std::vector<std::string> TaThrowingNewStacks();

}  // namespace alloc_hooks

#endif  // TESTS_SUPPORT_ALLOC_HOOKS_H_
