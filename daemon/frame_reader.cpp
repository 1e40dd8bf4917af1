// Request frames assembled from bytes in any split; the shared in-flight budget.
#include "frame_reader.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "secret_bytes.h"

namespace kmctl {

namespace {

uint64_t Left(uint64_t limit, uint64_t used) { return used < limit ? limit - used : 0; }

}  // namespace

InflightBudget::Grant InflightBudget::Reserve(uint64_t bytes, Account* account, bool first,
                                              bool first_in_line, bool holds_overdraft) {
    if (!holds_overdraft && first && bytes > Left(peer_limit_, account->held)) {
        return Grant::kWaitPeer;
    }
    const bool room = bytes <= Left(limit_, in_use_);
    Grant grant = Grant::kWait;
    if (holds_overdraft) {
        grant = Grant::kOverdraft;
    } else if (room && (first_in_line || waiters_ == 0)) {
        grant = Grant::kGranted;
    } else if (first_in_line && !overdraft_) {
        overdraft_ = true;
        grant = Grant::kOverdraft;
    }
    if (grant != Grant::kWait) Charge(bytes, account);
    return grant;
}

void InflightBudget::Charge(uint64_t bytes, Account* account) {
    in_use_ += bytes;
    account->held += bytes;
}

void InflightBudget::Release(uint64_t bytes, Account* account) {
    in_use_ -= std::min(bytes, in_use_);
    account->held -= std::min(bytes, account->held);
}

FrameReader::~FrameReader() {
    ReleaseBody();
    if (waiting_) budget_->RemoveWaiter();
    gfhost::Wipe(inline_, held_);
}

uint8_t* FrameReader::Space(size_t* room) {
    *room = 0;
    switch (state_) {
        case State::kHeader:
            *room = kInline - held_;
            return inline_ + held_;
        case State::kBody:
            if (body_) {
                *room = reserved_ - have_;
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

FrameReader::State FrameReader::Retry(bool first_in_line) {
    if (state_ != State::kWaitBudget) return state_;
    if (Grow(first_in_line) == State::kWaitBudget) return state_;
    return Advance();
}

FrameReader::State FrameReader::Done() {
    if (state_ == State::kReady) {
        if (body_) {
            ReleaseBody();
        } else {
            Consume(inline_body_);
        }
        inline_body_ = 0;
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

const uint8_t* FrameReader::body() const {
    return body_ ? body_.get() : inline_ + okm::kRequestHeaderSize;
}

FrameReader::State FrameReader::Advance() {
    for (;;) {
        switch (state_) {
            case State::kHeader:
                if (held_ < okm::kRequestHeaderSize) return state_;
                // On to the body, or to dropping it.
                TakeHeader();
                if (state_ != State::kBody && state_ != State::kDiscard) return state_;
                break;
            case State::kBody:
                if (body_) {
                    if (have_ == header_.size) {
                        state_ = State::kReady;
                    } else if (have_ == reserved_) {
                        Grow(/*first_in_line=*/false);
                    }
                    return state_;
                }
                if (held_ < okm::kRequestHeaderSize + header_.size) return state_;
                inline_body_ = okm::kRequestHeaderSize + header_.size;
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

FrameReader::State FrameReader::TakeHeader() {
    header_ = okm::DecodeRequestHeader(inline_);
    if (!okm::WithinLimits(header_)) {
        Break("a frame over the 64 MiB limit", false);
        return state_;
    }
    if (!budget_->Fits(kFrameOverhead + header_.size + header_.capacity)) {
        Consume(okm::kRequestHeaderSize);
        have_ = 0;
        state_ = State::kDiscard;
        return state_;
    }
    state_ = State::kBody;
    if (okm::kRequestHeaderSize + header_.size <= kInline) return state_;
    // What arrived beyond the header is the start of the body: the body is
    // larger than the inline area, so none of it belongs to the next frame.
    return Grow(/*first_in_line=*/false);
}

FrameReader::State FrameReader::Grow(bool first_in_line) {
    // At least the inline area: its bytes beyond the header move into the
    // first grant.
    const uint64_t want = std::min<uint64_t>(
        header_.size - reserved_, std::max<uint64_t>({reserved_, first_grant_, kInline}));
    const InflightBudget::Grant grant =
        budget_->Reserve(want, account_, reserved_ == 0, first_in_line, overdraft_);
    if (grant == InflightBudget::Grant::kWait || grant == InflightBudget::Grant::kWaitPeer) {
        if (!waiting_) budget_->AddWaiter();
        waiting_ = true;
        waits_for_peer_ = grant == InflightBudget::Grant::kWaitPeer;
        state_ = State::kWaitBudget;
        return state_;
    }
    if (waiting_) budget_->RemoveWaiter();
    waiting_ = false;
    overdraft_ = overdraft_ || grant == InflightBudget::Grant::kOverdraft;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[reserved_ + want]);
    reserved_ += want;  // released with the body, grown or not
    if (!grown) {
        Break("no memory for a request body", true);
        return state_;
    }
    if (body_) {
        memcpy(grown.get(), body_.get(), have_);
        gfhost::Wipe(body_.get(), have_);
    } else {
        have_ = held_ - okm::kRequestHeaderSize;
        memcpy(grown.get(), inline_ + okm::kRequestHeaderSize, have_);
        Consume(held_);
    }
    body_ = std::move(grown);
    state_ = State::kBody;
    return state_;
}

void FrameReader::Break(const char* why, bool out_of_memory) {
    state_ = State::kBroken;
    why_ = why;
    out_of_memory_ = out_of_memory;
    ReleaseBody();
    if (waiting_) budget_->RemoveWaiter();
    waiting_ = false;
    gfhost::Wipe(inline_, held_);
    held_ = 0;
}

void FrameReader::Consume(size_t n) {
    memmove(inline_, inline_ + n, held_ - n);
    gfhost::Wipe(inline_ + held_ - n, n);
    held_ -= n;
}

void FrameReader::ReleaseBody() {
    if (body_) gfhost::Wipe(body_.get(), have_);
    body_.reset();
    have_ = 0;
    budget_->Release(reserved_, account_);
    reserved_ = 0;
    if (overdraft_) budget_->ReleaseOverdraft();
    overdraft_ = false;
}

}  // namespace kmctl
