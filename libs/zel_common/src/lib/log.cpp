// The facade's dispatch: the process-wide maximum level, the filter check and the hand-off of
// each formatted record to the attached sinks.
#include "zel_common/log.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/process_store.hpp"
#include "lib/log_registry.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

namespace {

// Never destroyed: a thread that logs while the process ends still finds its sinks.
constinit base::ProcessStore<std::vector<detail::Sink*>> g_sinks;
std::atomic<NowFn> g_now{nullptr};

void recompute_max_level(const std::vector<detail::Sink*>& sinks) {
    int max = static_cast<int>(Level::Off);
    for (const auto* s : sinks) max = std::max(max, static_cast<int>(s->max_level()));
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
    return g_sinks.read([&](const std::vector<detail::Sink*>& sinks) {
        return std::any_of(sinks.begin(), sinks.end(),
                           [&](const detail::Sink* s) { return s->accepts(level, target); });
    });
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
    g_sinks.read([&](const std::vector<detail::Sink*>& sinks) {
        bool formatted_once = false;
        detail::RecordView record{level, target, file, line, message, {}, {}};
        for (detail::Sink* sink : sinks) {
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
    });
}

namespace detail {

void attach(Sink* sink) {
    g_sinks.write([&](std::vector<Sink*>& sinks) {
        sinks.push_back(sink);
        recompute_max_level(sinks);
    });
}

void detach(Sink* sink) {
    g_sinks.write([&](std::vector<Sink*>& sinks) {
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        recompute_max_level(sinks);
    });
}

}  // namespace detail

}  // namespace zel_common::log
