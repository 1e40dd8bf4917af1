// AuthorizationSet deserialization. Whatever parses must serialize back to
// the bytes it was parsed from, except where the wire form allows two
// spellings of one value: the elements-size field may exceed what the
// elements use (it only bounds decoding), and a boolean byte may be any
// non-zero value (it is written back as 1).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <keymaster/authorization_set.h>

#include "host_platform.h"

using keymaster::AuthorizationSet;

namespace {

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

size_t ValueSize(uint32_t tag) {
    switch (keymaster_tag_get_type(tag)) {
    case KM_ENUM:
    case KM_ENUM_REP:
    case KM_UINT:
    case KM_UINT_REP:
        return 4;
    case KM_ULONG:
    case KM_DATE:
    case KM_ULONG_REP:
    case KM_BIGNUM:
    case KM_BYTES:
        return 8;
    case KM_BOOL:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// Parse failures are logged through the platform; keep the fuzzer's output
// readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gfhost::SetPrintSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AuthorizationSet set;
    const uint8_t* pos = data;
    if (!set.Deserialize(&pos, data + size)) {
        if (set.size() != 0) abort();  // a failed parse leaves the set empty
        return 0;
    }
    const size_t consumed = static_cast<size_t>(pos - data);

    std::vector<uint8_t> out(set.SerializedSize());
    if (set.Serialize(out.data(), out.data() + out.size()) != out.data() + out.size()) abort();
    if (out.size() != consumed) abort();

    // Walk the canonical form and compare it with the input field by field.
    const size_t indirect = ReadU32(out.data());
    const size_t elems_size_at = 4 + indirect + 4;
    if (memcmp(out.data(), data, elems_size_at) != 0) abort();
    if (ReadU32(data + elems_size_at) < ReadU32(out.data() + elems_size_at)) abort();
    size_t at = elems_size_at + 4;
    for (size_t i = 0; i < set.size(); ++i) {
        const uint32_t tag = ReadU32(out.data() + at);
        if (memcmp(out.data() + at, data + at, 4) != 0) abort();
        at += 4;
        const size_t n = ValueSize(tag);
        if (keymaster_tag_get_type(tag) == KM_BOOL) {
            if (out[at] != (data[at] != 0 ? 1 : 0)) abort();
        } else if (memcmp(out.data() + at, data + at, n) != 0) {
            abort();
        }
        at += n;
    }
    if (at != out.size()) abort();

    // The canonical form parses again to the same bytes.
    AuthorizationSet again;
    const uint8_t* p2 = out.data();
    if (!again.Deserialize(&p2, out.data() + out.size())) abort();
    std::vector<uint8_t> out2(again.SerializedSize());
    again.Serialize(out2.data(), out2.data() + out2.size());
    if (out2 != out) abort();
    return 0;
}
