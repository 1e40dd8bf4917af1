// Capture of the TA's gf_print lines for tests.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host_platform.h"

namespace testing_support {

// Collects gf_print lines while alive; lines may arrive from any thread.
class LogCapture {
  public:
    LogCapture() {
        gfhost::SetPrintSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { gfhost::SetPrintSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some captured line contains `text`.
    bool Saw(const std::string& text) const {
        return Any([&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // True when some captured line ends with `suffix`.
    bool EndsWith(const std::string& suffix) const {
        return Any([&](const std::string& l) {
            return l.size() >= suffix.size() &&
                   l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    }
    template <typename Pred>
    bool Any(Pred pred) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), pred);
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The lines so far; read only while nothing else logs.
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
