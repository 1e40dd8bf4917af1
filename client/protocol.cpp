// Encoding and decoding of the host frames.
#include "protocol.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "io_util.h"

namespace okm {

using gfhost::GetU32;
using gfhost::GetU64;
using gfhost::PutU32;
using gfhost::PutU64;

std::string ReasonText(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.begin() + std::min(bytes.size(), kMaxReasonBytes));
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return text;
}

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

std::vector<uint8_t> EncodeRequest(uint32_t command, uint32_t caller, uint32_t capacity,
                                   const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame(kRequestHeaderSize + body.size());
    EncodeRequestHeader({command, caller, capacity, static_cast<uint32_t>(body.size())},
                        frame.data());
    std::copy(body.begin(), body.end(), frame.begin() + kRequestHeaderSize);
    return frame;
}

std::vector<uint8_t> EncodeMintRequest(uint64_t challenge, uint64_t user_secure_id,
                                       uint32_t authenticator_type) {
    std::vector<uint8_t> body(kMintRequestSize);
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

bool WriteResponseFrame(int fd, int32_t result, std::vector<uint8_t>* bytes) {
    std::vector<uint8_t> frame(kResponseHeaderSize + bytes->size());
    EncodeResponseHeader({result, static_cast<uint32_t>(bytes->size())}, frame.data());
    std::copy(bytes->begin(), bytes->end(), frame.begin() + kResponseHeaderSize);
    const bool ok = gfhost::WriteFull(fd, frame.data(), frame.size());
    OPENSSL_cleanse(frame.data(), frame.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return ok;
}

}  // namespace okm
