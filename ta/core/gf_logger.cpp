// Logging back end: formats each line into a fixed 1024-byte buffer and hands
// it to the platform's debug print. Debug lines are never emitted.
#include <stdio.h>

#include <keymaster/logger.h>

#include "gf_platform.h"

namespace keymaster {
namespace {

constexpr size_t kLineBufferSize = 1024;

class GfLogger : public Logger {
  public:
    GfLogger() { Register(this); }

    void Log(LogLevel level, const char* file, int line, const char* fmt,
             va_list args) const override {
        if (level == DEBUG_LVL) return;
        char buf[kLineBufferSize];
        int n = snprintf(buf, sizeof(buf), "%s, Line %d: ", file, line);
        if (n < 0) return;
        if (static_cast<size_t>(n) < sizeof(buf)) {
            vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), fmt, args);
        }
        gf_print("%s", buf);
    }
};

// Registered during static initialization, before any entry point runs.
const GfLogger g_gf_logger;

}  // namespace
}  // namespace keymaster
