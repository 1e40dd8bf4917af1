// Encoding and decoding of the host frames.
#include "protocol.h"

#include <algorithm>

#include "io_util.h"

namespace okm {

using gfhost::GetU32;
using gfhost::GetU64;
using gfhost::PutU32;
using gfhost::PutU64;

void EncodeRequestHeader(const RequestHeader& h, uint8_t out[kRequestHeaderSize]) {
    PutU32(out, h.command);
    PutU32(out + 4, h.caller);
    PutU32(out + 8, h.capacity);
    PutU32(out + 12, h.size);
}

RequestHeader DecodeRequestHeader(const uint8_t in[kRequestHeaderSize]) {
    RequestHeader h;
    h.command = GetU32(in);
    h.caller = GetU32(in + 4);
    h.capacity = GetU32(in + 8);
    h.size = GetU32(in + 12);
    return h;
}

void EncodeResponseHeader(const ResponseHeader& h, uint8_t out[kResponseHeaderSize]) {
    PutU32(out, static_cast<uint32_t>(h.result));
    PutU32(out + 4, h.size);
}

ResponseHeader DecodeResponseHeader(const uint8_t in[kResponseHeaderSize]) {
    ResponseHeader h;
    h.result = static_cast<int32_t>(GetU32(in));
    h.size = GetU32(in + 4);
    return h;
}

gfhost::SecretBytes EncodeMintRequest(uint64_t challenge, uint64_t user_secure_id,
                                      uint32_t authenticator_type) {
    gfhost::SecretBytes body(kMintRequestSize);
    PutU64(body.data(), challenge);
    PutU64(body.data() + 8, user_secure_id);
    PutU32(body.data() + 16, authenticator_type);
    return body;
}

MintRequest DecodeMintRequest(const uint8_t* body) {
    MintRequest m;
    m.challenge = GetU64(body);
    m.user_secure_id = GetU64(body + 8);
    m.authenticator_type = GetU32(body + 16);
    return m;
}

bool WriteResponseFrame(int fd, int32_t result, const gfhost::SecretBytes& bytes) {
    gfhost::SecretBytes frame(kResponseHeaderSize + bytes.size());
    EncodeResponseHeader({result, static_cast<uint32_t>(bytes.size())}, frame.data());
    std::copy(bytes.begin(), bytes.end(), frame.begin() + kResponseHeaderSize);
    return gfhost::WriteFull(fd, frame.data(), frame.size());
}

}  // namespace okm
