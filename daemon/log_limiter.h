// Rate limits for the daemon's log lines, so that no client can fill the log.
//
// A LogLimiter lets through a burst of kLogBurst lines, then one a second;
// the lines it leaves out are counted in the next line that goes out, or in
// Flush(). Lines go to standard error as "kmctl serve: client ID: TEXT".
#ifndef DAEMON_LOG_LIMITER_H_
#define DAEMON_LOG_LIMITER_H_

#include <stdint.h>

#include <string>

namespace kmctl {
namespace serve {

constexpr int kLogBurst = 20;

// CLOCK_MONOTONIC in milliseconds.
int64_t NowMs();

class LogLimiter {
  public:
    void Line(uint64_t id, const std::string& text);
    // Reports the lines still left out (when the connection ends).
    void Flush(uint64_t id);

  private:
    double tokens_ = kLogBurst;
    int64_t last_ms_ = NowMs();
    uint64_t dropped_ = 0;
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_LOG_LIMITER_H_
