// The daemon's rate-limited log lines.
#include "log_limiter.h"

#include <stdio.h>

#include <algorithm>

#include "polling.h"

namespace kmctl {
namespace serve {

// Limits log lines with token buckets that refill by the monotonic clock. Line needs a token from
// the peer's limiter and one from the shared limiter, else it counts the line as dropped. The next
// line that passes, or Flush, takes the count and resets it under the mutex, then prints after the
// lock is released.
int64_t NowMs() { return okm::MonotonicNs() / 1000000; }

LogLimiter& LogLimiter::Overall() {
    static LogLimiter* overall = new LogLimiter(kOverallLogBurst, kOverallLogPerSecond);
    return *overall;
}

bool LogLimiter::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = NowMs();
    // Refills for the time passed, capped at the burst: at 1 a second, 250 ms adds 0.25 of a
    // token, and 100 idle seconds still leave at most 20.
    tokens_ = std::min(burst_, tokens_ + (now - last_ms_) * per_second_ / 1000.0);
    last_ms_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

void LogLimiter::Line(uint64_t id, const std::string& text) {
    // The peer's own limit first, so that one peer's flood does not use up
    // the overall one.
    if (!Take() || (this != &Overall() && !Overall().Take())) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted on this limiter even when the overall one refused.
        ++dropped_;
        return;
    }
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = dropped_;
        dropped_ = 0;
    }
    if (dropped > 0) {
        fprintf(stderr, "kmctl serve: client %llu: %s (%llu lines left out before this)\n",
                static_cast<unsigned long long>(id), text.c_str(),
                static_cast<unsigned long long>(dropped));
    } else {
        fprintf(stderr, "kmctl serve: client %llu: %s\n", static_cast<unsigned long long>(id),
                text.c_str());
    }
}

void LogLimiter::Flush(uint64_t id) {
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = dropped_;
        dropped_ = 0;
    }
    if (dropped == 0) return;
    fprintf(stderr, "kmctl serve: client %llu: %llu log lines left out\n",
            static_cast<unsigned long long>(id), static_cast<unsigned long long>(dropped));
}

}  // namespace serve
}  // namespace kmctl
