// Rate limits for the daemon's log lines, so that no client can fill the log:
// each peer (uid) has its own limit, and all lines about clients together
// pass an overall one.
//
// A LogLimiter lets through a burst of lines, then a steady rate; the lines
// it leaves out are counted in the next line that goes out, or in Flush().
// A line must pass both its own limiter and the overall one. Lines go to
// standard error as "kmctl serve: client ID: TEXT". Thread-safe: the TA
// thread logs for the connection whose command it runs.
#ifndef DAEMON_LOG_LIMITER_H_
#define DAEMON_LOG_LIMITER_H_

#include <stdint.h>

#include <mutex>
#include <string>

namespace kmctl {
namespace serve {

// Per peer: a burst of kLogBurst, then one a second.
constexpr int kLogBurst = 20;
constexpr double kLogPerSecond = 1;
// Over all peers: a burst of kOverallLogBurst, then kOverallLogPerSecond.
constexpr int kOverallLogBurst = 100;
constexpr double kOverallLogPerSecond = 10;

// CLOCK_MONOTONIC in milliseconds.
int64_t NowMs();

class LogLimiter {
  public:
    LogLimiter(double burst = kLogBurst, double per_second = kLogPerSecond)
        : burst_(burst), per_second_(per_second), tokens_(burst) {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    void Line(uint64_t id, const std::string& text);
    // Reports the lines still left out (when the peer goes).
    void Flush(uint64_t id);

    // The limiter every line passes too.
    static LogLimiter& Overall();

  private:
    bool Take();

    const double burst_;
    const double per_second_;
    std::mutex mutex_;
    double tokens_;
    int64_t last_ms_ = NowMs();
    uint64_t dropped_ = 0;
};

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_LOG_LIMITER_H_
