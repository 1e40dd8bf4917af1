// Test helpers for tests that run the whole TA: a private state directory
// for the host platform, a capture of the TA's log lines, and a fixture that
// owns the one TaRuntime of the process.
#ifndef TESTS_SUPPORT_CORE_FIXTURE_H_
#define TESTS_SUPPORT_CORE_FIXTURE_H_

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_platform.h"
#include "ta_runtime.h"

namespace testing_support {

// A fresh directory under $TMPDIR, removed with its files at destruction.
class TempStateDir {
  public:
    TempStateDir() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/km-core-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempStateDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Collects gf_print lines while alive.
class LogCapture {
  public:
    LogCapture() {
        gfhost::SetPrintSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { gfhost::SetPrintSink(nullptr); }
    // True when some captured line contains `text`.
    bool Saw(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// A TA instance over a private state directory; faults cleared around it.
class TaFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(state_.path().empty());
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        gfhost::ClearFaults();
        runtime_.reset(new gfhost::TaRuntime());
    }
    void TearDown() override {
        runtime_.reset();
        gfhost::ClearFaults();
    }

    gfhost::TaRuntime& runtime() { return *runtime_; }
    const std::string& state_dir() const { return state_.path(); }

    TempStateDir state_;
    LogCapture log_;
    std::unique_ptr<gfhost::TaRuntime> runtime_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CORE_FIXTURE_H_
