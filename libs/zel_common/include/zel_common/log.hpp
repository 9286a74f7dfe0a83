// The logging facade. Every record names its target (the module path of the code that logs)
// and carries its source file and line. Records go through the process-wide filter to the
// installed writers: the file logger of zel_common/log_setup.hpp and any capture sink of
// zel_common/log_capture.hpp. With neither, records are dropped.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace zel_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", ...

namespace detail {
// The most verbose level any filter entry admits; statements above it are not formatted.
extern std::atomic<int> g_max_level;
}  // namespace detail

inline bool level_may_pass(Level level) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Whether a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Hands one record to the installed writers whose filter admits it. `file` may be null
// ("<unnamed>" is written), `line` 0 when unknown.
void write(Level level, std::string_view target, const char* file, unsigned line,
           std::string_view message);

}  // namespace zel_common::log

#define ZLOG(level, target, ...)                                        \
    do {                                                                \
        if (::zel_common::log::level_may_pass(level) &&                 \
            ::zel_common::log::enabled(level, target)) {                \
            ::zel_common::log::write(level, target, __FILE__, __LINE__, \
                                     ::fmt::format(__VA_ARGS__));       \
        }                                                               \
    } while (0)

#define ZLOG_ERROR(target, ...) ZLOG(::zel_common::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zel_common::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zel_common::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zel_common::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::zel_common::log::Level::Trace, target, __VA_ARGS__)
