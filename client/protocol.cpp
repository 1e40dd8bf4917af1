// Encoding and decoding of the host frames.
#include "protocol.h"

#include <string.h>

#include <algorithm>

#include <keymaster/android_keymaster_messages.h>

#include "io_util.h"

namespace okm {

using gfhost::GetU32;
using gfhost::GetU64;
using gfhost::PutU32;
using gfhost::PutU64;

// A reason over the limit is cut rather than refused. Replacement is byte for byte, so the text
// keeps its length and a multi-byte character shows as several '?'.
std::string ReasonText(const uint8_t* bytes, size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), std::min(size, kMaxReasonBytes));
    for (char& c : text) {
        // Works whether char is signed or not: byte 0xC3 is either negative, caught by the first
        // test, or 195, caught by the second.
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
    // Negative results travel as two's complement: -2001 goes out as 0xFFFFF82F, and the decoder's
    // cast turns it back.
    PutU32(out, static_cast<uint32_t>(h.result));
    PutU32(out + 4, h.size);
}

ResponseHeader DecodeResponseHeader(const uint8_t in[kResponseHeaderSize]) {
    ResponseHeader h;
    h.result = static_cast<int32_t>(GetU32(in));
    h.size = GetU32(in + 4);
    return h;
}

// The offsets 0, 8 and 16 must match DecodeMintRequest; 8 + 8 + 4 bytes make up kMintRequestSize.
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

bool IsBatchStep(uint32_t command) {
    return command == keymaster::BEGIN_OPERATION || command == keymaster::UPDATE_OPERATION ||
           command == keymaster::FINISH_OPERATION || command == keymaster::ABORT_OPERATION;
}

bool BatchRequest::Add(uint32_t command, uint32_t flags, uint32_t capacity, const Span* parts,
                       size_t count) {
    // Checked before anything is stored, so a refused step leaves the batch as it was. The 1 is
    // the step's own header; slot 0 is already counted, since part_count_ starts at 1 to keep it
    // for the batch's count.
    if (steps_ == kMaxBatchSteps || count > 3 || part_count_ + 1 + count > kMaxParts) {
        return false;
    }
    // Summed in 64 bits and held to the frame limit before it is narrowed to the header's 32-bit
    // size.
    uint64_t size = 0;
    for (size_t i = 0; i < count; ++i) size += parts[i].size;
    if (size > gfhost::kMaxFrameBytes) return false;
    uint8_t* head = heads_[steps_];
    gfhost::PutU32(head, command);
    gfhost::PutU32(head + 4, flags);
    gfhost::PutU32(head + 8, capacity);
    gfhost::PutU32(head + 12, static_cast<uint32_t>(size));
    // This part points into the object itself, as parts_[0] does, so the batch must stay in place
    // while its parts are in use.
    parts_[part_count_++] = Span{head, kStepHeaderBytes};
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].size > 0) parts_[part_count_++] = parts[i];
    }
    ++steps_;
    // Rewritten on every Add, so the parts form a complete body after each step.
    gfhost::PutU32(count_, static_cast<uint32_t>(steps_));
    parts_[0] = Span{count_, sizeof(count_)};
    // Two steps with capacities 100 and 200 give 4 + 108 + 208 = 320.
    capacity_ += kStepAnswerHeaderBytes + uint64_t{capacity};
    return true;
}

uint32_t BatchRequest::capacity() const {
    return static_cast<uint32_t>(std::min<uint64_t>(capacity_, gfhost::kMaxFrameBytes + 1ull));
}

// The answers point into `body`, which must outlive them. On false, *count stays 0 although some
// entries may already be filled.
bool ParseBatchResponse(Span body, StepAnswer* answers, size_t max, size_t* count) {
    *count = 0;
    if (body.size < kBatchCountBytes) return false;
    const uint32_t n = gfhost::GetU32(body.data);
    if (n > max) return false;
    size_t at = kBatchCountBytes;
    for (uint32_t i = 0; i < n; ++i) {
        // `at` never passes body.size, so the subtraction cannot wrap.
        if (body.size - at < kStepAnswerHeaderBytes) return false;
        answers[i].result = static_cast<int32_t>(gfhost::GetU32(body.data + at));
        const uint32_t m = gfhost::GetU32(body.data + at + 4);
        at += kStepAnswerHeaderBytes;
        if (body.size - at < m) return false;
        answers[i].response = Span{body.data + at, m};
        at += m;
    }
    *count = n;
    // Leftover bytes make the body malformed: one step with M = 5 must be exactly 4 + 8 + 5 = 17
    // bytes.
    return at == body.size;
}

bool BatchBegins(const uint8_t* body, size_t size) {
    if (size < kBatchCountBytes) return false;
    const uint32_t n = gfhost::GetU32(body);
    size_t at = kBatchCountBytes;
    for (uint32_t i = 0; i < n && i < kMaxBatchSteps && size - at >= kStepHeaderBytes; ++i) {
        // Answers at the first begin header found, before that step's size or any later step is
        // checked.
        if (gfhost::GetU32(body + at) == keymaster::BEGIN_OPERATION) return true;
        const uint32_t step = gfhost::GetU32(body + at + 12);
        at += kStepHeaderBytes;
        if (size - at < step) return false;
        at += step;
    }
    return false;
}

bool WriteSingleAnswer(const uint8_t* message, size_t size, uint8_t* response,
                       uint32_t capacity, uint32_t* response_size) {
    // A 20-byte message needs 4 + 8 + 20 = 32 bytes; when that is over the capacity, nothing is
    // written.
    const size_t total = kBatchCountBytes + kStepAnswerHeaderBytes + size;
    if (total > capacity) return false;
    gfhost::PutU32(response, 1);
    gfhost::PutU32(response + 4, GF_INVOKE_OK);
    gfhost::PutU32(response + 8, static_cast<uint32_t>(size));
    memcpy(response + 12, message, size);
    *response_size = static_cast<uint32_t>(total);
    return true;
}

}  // namespace okm
