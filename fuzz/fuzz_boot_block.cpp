// The verified-boot block parser. An input is a 2052-byte platform block
// (boot state word, then 2048 bytes of signature block); shorter inputs are
// zero-padded and longer ones rejected, as the platform always hands the
// TA exactly that many bytes. The data part is copied into a buffer of exactly
// 2048 bytes so that a read past it is caught. A successful parse writes a
// 32-byte hash and never more than the capacity it was given.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "host_platform.h"
#include "orvik_keymaster_avb.h"

namespace {

constexpr size_t kBlockSize = 2052;
constexpr size_t kDataSize = kBlockSize - 4;

}  // namespace

// Parse failures are logged through the platform; keep the fuzzer's output
// readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gfhost::SetPrintSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kBlockSize) return -1;  // the platform never hands over more
    std::unique_ptr<uint8_t[]> block(new uint8_t[kDataSize]);
    memset(block.get(), 0, kDataSize);
    if (size > 4) memcpy(block.get(), data + 4, size - 4 < kDataSize ? size - 4 : kDataSize);

    // The capacity comes from the boot state word's low byte; the hash buffer
    // is exactly that large so that an overlong write is caught too.
    const uint32_t capacity = size > 0 && data[0] < keymaster::kBootKeyHashSize
                                  ? data[0] + 1u
                                  : keymaster::kBootKeyHashSize;
    std::unique_ptr<uint8_t[]> hash(new uint8_t[capacity]);
    memset(hash.get(), 0, capacity);
    const int r = keymaster::ComputeBootKeyHash(block.get(), kDataSize, hash.get(), capacity);
    if (r == keymaster::kBootParseOk && capacity < keymaster::kBootKeyHashSize) abort();
    return 0;
}
