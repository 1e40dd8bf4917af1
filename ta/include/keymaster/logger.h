// Logging front end. One call per line, with a level and a printf-style
// format. A single process-wide Logger is registered at static
// initialization; until one is registered, lines are dropped.
//
// Levels: 0 debug (never emitted), 1 info, 2 warning, 3 error, 4 severe.
// Every emitted line reads "<source path>, Line <n>: <message>".
#ifndef KEYMASTER_LOGGER_H_
#define KEYMASTER_LOGGER_H_

#include <stdarg.h>

namespace keymaster {

enum LogLevel { DEBUG_LVL = 0, INFO_LVL = 1, WARNING_LVL = 2, ERROR_LVL = 3, SEVERE_LVL = 4 };

class Logger {
  public:
    virtual ~Logger() = default;
    // Emits one line; `file` and `line` are the call site.
    virtual void Log(LogLevel level, const char* file, int line, const char* fmt,
                     va_list args) const = 0;

    // Registers the process-wide logger (not owned; must outlive every call).
    static void Register(const Logger* logger);
    static void Emit(LogLevel level, const char* file, int line, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
};

}  // namespace keymaster

#define KM_LOG(level, ...) ::keymaster::Logger::Emit(level, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_D(...) KM_LOG(::keymaster::DEBUG_LVL, __VA_ARGS__)
#define LOG_I(...) KM_LOG(::keymaster::INFO_LVL, __VA_ARGS__)
#define LOG_W(...) KM_LOG(::keymaster::WARNING_LVL, __VA_ARGS__)
#define LOG_E(...) KM_LOG(::keymaster::ERROR_LVL, __VA_ARGS__)
#define LOG_S(...) KM_LOG(::keymaster::SEVERE_LVL, __VA_ARGS__)

#endif  // KEYMASTER_LOGGER_H_
