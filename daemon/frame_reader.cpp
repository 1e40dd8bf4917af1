// Request frames assembled from bytes in any split; the shared in-flight budget.
#include "frame_reader.h"

#include <string.h>

#include <algorithm>
#include <new>

#include <openssl/crypto.h>


namespace kmctl {

InflightBudget::Grant InflightBudget::Reserve(uint64_t bytes, bool first_in_line) {
    if (bytes > limit_) return Grant::kNever;
    if ((!first_in_line && waiters_ > 0) || bytes > limit_ - in_use_) return Grant::kWait;
    in_use_ += bytes;
    return Grant::kGranted;
}

void InflightBudget::Release(uint64_t bytes) { in_use_ -= std::min(bytes, in_use_); }

FrameReader::~FrameReader() {
    ReleaseReservation();
    if (waiting_) budget_->RemoveWaiter();
    OPENSSL_cleanse(inline_, held_);
    if (body_) OPENSSL_cleanse(body_.get(), have_);
}

uint8_t* FrameReader::Space(size_t* room) {
    *room = 0;
    switch (state_) {
        case State::kHeader:
            *room = kInline - held_;
            return inline_ + held_;
        case State::kBody:
            if (body_) {
                *room = header_.size - have_;
                return body_.get() + have_;
            }
            *room = kInline - held_;
            return inline_ + held_;
        case State::kDiscard:
            *room = std::min<size_t>(kInline - held_, header_.size - have_);
            return inline_ + held_;
        default:
            return nullptr;
    }
}

FrameReader::State FrameReader::Commit(size_t n) {
    if (state_ == State::kBody && body_) {
        have_ += n;
    } else if (state_ == State::kHeader || state_ == State::kBody ||
               state_ == State::kDiscard) {
        held_ += n;
    }
    return Advance();
}

FrameReader::State FrameReader::Retry() {
    if (state_ != State::kWaitBudget) return state_;
    const uint64_t bytes = kFrameOverhead + header_.size + header_.capacity;
    if (budget_->Reserve(bytes, /*first_in_line=*/true) != InflightBudget::Grant::kGranted) {
        return state_;
    }
    waiting_ = false;
    budget_->RemoveWaiter();
    reserved_ = bytes;
    StartBody();
    return Advance();
}

FrameReader::State FrameReader::Done() {
    if (state_ == State::kReady) {
        if (body_) {
            OPENSSL_cleanse(body_.get(), have_);
            body_.reset();
            have_ = 0;
        } else {
            Consume(inline_body_);
        }
        inline_body_ = 0;
        ReleaseReservation();
    } else if (state_ != State::kRefused) {
        return state_;
    }
    state_ = State::kHeader;
    return Advance();
}

bool FrameReader::Receiving() const {
    return (state_ == State::kHeader && held_ > 0) || state_ == State::kBody ||
           state_ == State::kDiscard;
}

const uint8_t* FrameReader::body() const { return body_ ? body_.get() : inline_ + okm::kRequestHeaderSize; }

FrameReader::State FrameReader::Advance() {
    for (;;) {
        switch (state_) {
            case State::kHeader: {
                if (held_ < okm::kRequestHeaderSize) return state_;
                header_ = okm::DecodeRequestHeader(inline_);
                if (!okm::WithinLimits(header_)) {
                    Break("a frame over the 64 MiB limit", false);
                    return state_;
                }
                const uint64_t bytes = kFrameOverhead + header_.size + header_.capacity;
                switch (budget_->Reserve(bytes, /*first_in_line=*/false)) {
                    case InflightBudget::Grant::kNever:
                        Consume(okm::kRequestHeaderSize);
                        have_ = 0;
                        state_ = State::kDiscard;
                        break;
                    case InflightBudget::Grant::kWait:
                        waiting_ = true;
                        budget_->AddWaiter();
                        state_ = State::kWaitBudget;
                        return state_;
                    case InflightBudget::Grant::kGranted:
                        reserved_ = bytes;
                        if (StartBody() == State::kBroken) return state_;
                        break;
                }
                break;
            }
            case State::kBody:
                if (body_) {
                    if (have_ < header_.size) return state_;
                } else {
                    if (held_ < okm::kRequestHeaderSize + header_.size) return state_;
                    inline_body_ = okm::kRequestHeaderSize + header_.size;
                }
                state_ = State::kReady;
                return state_;
            case State::kDiscard: {
                const size_t take = std::min<size_t>(held_, header_.size - have_);
                have_ += take;
                Consume(take);
                if (have_ < header_.size) return state_;
                have_ = 0;
                state_ = State::kRefused;
                return state_;
            }
            default:
                return state_;
        }
    }
}

FrameReader::State FrameReader::StartBody() {
    state_ = State::kBody;
    if (okm::kRequestHeaderSize + header_.size <= kInline) return state_;
    body_.reset(new (std::nothrow) uint8_t[header_.size]);
    if (!body_) {
        Break("no memory for a request body", true);
        return state_;
    }
    // What arrived beyond the header is the start of the body: the body is
    // larger than the inline area, so none of it belongs to the next frame.
    have_ = held_ - okm::kRequestHeaderSize;
    memcpy(body_.get(), inline_ + okm::kRequestHeaderSize, have_);
    Consume(held_);
    return state_;
}

void FrameReader::Break(const char* why, bool out_of_memory) {
    state_ = State::kBroken;
    why_ = why;
    out_of_memory_ = out_of_memory;
    ReleaseReservation();
    OPENSSL_cleanse(inline_, held_);
    held_ = 0;
    if (body_) {
        OPENSSL_cleanse(body_.get(), have_);
        body_.reset();
    }
    have_ = 0;
}

void FrameReader::Consume(size_t n) {
    memmove(inline_, inline_ + n, held_ - n);
    OPENSSL_cleanse(inline_ + held_ - n, n);
    held_ -= n;
}

void FrameReader::ReleaseReservation() {
    budget_->Release(reserved_);
    reserved_ = 0;
}

}  // namespace kmctl
