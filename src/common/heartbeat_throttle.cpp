/*
 * Decides whether a warning about a URL is logged and with which suffix. A path other than the
 * heartbeat's skips the counter, while a heartbeat ticks the counter the caller passes in. The
 * clock is a process-wide atomic function pointer.
 */
#include "common/heartbeat_throttle.hpp"

#include <atomic>

#include "common/url_parts.hpp"

namespace lumavane::common {
namespace {

std::atomic<zel_common::ThrottledCounter::NowFn> g_clock{nullptr};

}  // namespace

zel_common::ThrottledCounter::Clock::time_point heartbeat_now() {
    // One load serves both the test and the call, so a concurrent reset to null cannot slip in
    // between.
    auto clock = g_clock.load();
    return clock ? clock() : zel_common::ThrottledCounter::Clock::now();
}

void set_fallback_clock_for_test(zel_common::ThrottledCounter::NowFn now) {
    g_clock.store(now);
}

bool is_heartbeat_path(std::string_view path) {
    return path.ends_with("/api/heartbeat");
}

std::optional<std::string> heartbeat_path_throttle(std::string_view path,
                                                   zel_common::ThrottledCounter& counter) {
    // An empty string means log without a suffix, unlike nullopt, which holds the line back.
    if (!is_heartbeat_path(path)) return std::string();
    auto t = counter.tick();
    if (!t.report) return std::nullopt;
    return zel_common::ThrottledCounter::suffix(t.count);
}

std::optional<std::string> heartbeat_throttle(std::string_view url,
                                              zel_common::ThrottledCounter& counter) {
    auto parts = parse_url_parts(url);
    // A URL that does not parse is logged and leaves the counter untouched.
    if (!parts) return std::string();
    return heartbeat_path_throttle(parts->path, counter);
}

}  // namespace lumavane::common
