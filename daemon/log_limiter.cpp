// The daemon's rate-limited log lines.
#include "log_limiter.h"

#include <stdio.h>

#include <algorithm>

#include "polling.h"

namespace kmctl {
namespace serve {

int64_t NowMs() { return okm::MonotonicNs() / 1000000; }

void LogLimiter::Line(uint64_t id, const std::string& text) {
    const int64_t now = NowMs();
    tokens_ = std::min<double>(kLogBurst, tokens_ + (now - last_ms_) / 1000.0);
    last_ms_ = now;
    if (tokens_ < 1) {
        ++dropped_;
        return;
    }
    tokens_ -= 1;
    if (dropped_ > 0) {
        fprintf(stderr, "kmctl serve: client %llu: %s (%llu lines left out before this)\n",
                static_cast<unsigned long long>(id), text.c_str(),
                static_cast<unsigned long long>(dropped_));
        dropped_ = 0;
    } else {
        fprintf(stderr, "kmctl serve: client %llu: %s\n", static_cast<unsigned long long>(id),
                text.c_str());
    }
}

void LogLimiter::Flush(uint64_t id) {
    if (dropped_ == 0) return;
    fprintf(stderr, "kmctl serve: client %llu: %llu log lines left out\n",
            static_cast<unsigned long long>(id), static_cast<unsigned long long>(dropped_));
    dropped_ = 0;
}

}  // namespace serve
}  // namespace kmctl
