// Warnings about requests to the API server's heartbeat repeat every few seconds while a server
// is unreachable: each such line goes through a counter of its own and is logged at most once
// per interval, with " (x{count})" when it stands for several. Lines about other URLs are
// always logged.
//
//   constinit zel_common::ThrottledCounter FAILED{std::chrono::seconds(600), &heartbeat_now};
//   if (auto suffix = heartbeat_throttle(url, FAILED)) ZLOG_WARN(target, "failed{}", *suffix);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel_common/throttled_counter.hpp"

namespace lumavane::common {

// The path ends with "/api/heartbeat".
bool is_heartbeat_path(std::string_view path);

// The suffix to log the line with, or none when the line is held back.
std::optional<std::string> heartbeat_throttle(std::string_view url,
                                              zel_common::ThrottledCounter& counter);
// The same for a line whose URL path is already known.
std::optional<std::string> heartbeat_path_throttle(std::string_view path,
                                                   zel_common::ThrottledCounter& counter);

// The clock of the heartbeat counters.
zel_common::ThrottledCounter::Clock::time_point heartbeat_now();
// Replaces it (tests); null restores it.
void set_fallback_clock_for_test(zel_common::ThrottledCounter::NowFn now);

}  // namespace lumavane::common
