// The facade's dispatch: the process-wide maximum level, the filter check and the hand-off of
// each formatted record to the attached sinks.
#include "zel_common/log.hpp"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/log_registry.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

namespace {

std::shared_mutex g_sinks_mutex;
std::vector<detail::Sink*> g_sinks;  // guarded by g_sinks_mutex
std::atomic<NowFn> g_now{nullptr};

void recompute_max_level() {
    int max = static_cast<int>(Level::Off);
    for (const auto* s : g_sinks) max = std::max(max, static_cast<int>(s->max_level()));
    detail::g_max_level.store(max, std::memory_order_relaxed);
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

void set_clock(NowFn now) {
    g_now.store(now);
}

SystemTime now() {
    NowFn fn = g_now.load(std::memory_order_relaxed);
    return fn ? fn() : std::chrono::system_clock::now();
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(g_sinks_mutex);
    return std::any_of(g_sinks.begin(), g_sinks.end(),
                       [&](const detail::Sink* s) { return s->accepts(level, target); });
}

void write(Level level, std::string_view target, const char* file, unsigned line,
           std::string_view message) {
    thread_local std::string formatted;
    // Messages carry outside texts (peers' records, paths, servers' answers): a control
    // character in one must neither split the line nor reach the terminal that shows it.
    thread_local std::string escaped;
    if (has_control_characters(message)) {
        escaped = escape_control_characters(message);
        message = escaped;
    }
    std::shared_lock lock(g_sinks_mutex);
    bool formatted_once = false;
    detail::RecordView record{level, target, file, line, message, {}, {}};
    for (detail::Sink* sink : g_sinks) {
        if (!sink->accepts(level, target)) continue;
        if (!formatted_once) {
            record.time = now();
            formatted.clear();
            format_line(formatted, record.time, level, file, line, message);
            record.formatted = formatted;
            formatted_once = true;
        }
        sink->consume(record);
    }
}

namespace detail {

void attach(Sink* sink) {
    std::unique_lock lock(g_sinks_mutex);
    g_sinks.push_back(sink);
    recompute_max_level();
}

void detach(Sink* sink) {
    std::unique_lock lock(g_sinks_mutex);
    g_sinks.erase(std::remove(g_sinks.begin(), g_sinks.end(), sink), g_sinks.end());
    recompute_max_level();
}

}  // namespace detail

}  // namespace zel_common::log
