// Placeholder writers: the full logging set-up (filter, files, rotation) replaces this.
#include "zel_common/log.hpp"

namespace zel_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

bool enabled(Level, std::string_view) { return false; }

void write(Level, std::string_view, const char*, unsigned, std::string_view) {}

}  // namespace zel_common::log
