/*
 * Hands printf-style log calls to one shared Logger, kept as a bare pointer that must stay valid
 * while registered; with none registered, messages are dropped.
 */
#include <keymaster/logger.h>

namespace keymaster {

namespace {
const Logger* g_logger = nullptr;
}  // namespace

void Logger::Register(const Logger* logger) { g_logger = logger; }

void Logger::Emit(LogLevel level, const char* file, int line, const char* fmt, ...) {
    if (g_logger == nullptr) return;
    va_list args;
    va_start(args, fmt);
    g_logger->Log(level, file, line, fmt, args);
    va_end(args);
}

}  // namespace keymaster
