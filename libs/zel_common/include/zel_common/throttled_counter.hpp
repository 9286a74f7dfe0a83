// Keeps a repeated log line from flooding the log: each occurrence is counted, the line is
// written at most once per interval, and a line that stands for several occurrences says how
// many. Each throttled line owns one process-wide counter:
//
//   constinit ThrottledCounter REJECTED{std::chrono::seconds(5)};
//   if (auto t = REJECTED.tick(); t.report)
//       ZLOG_WARN(target, "Rejected {}{}", who, ThrottledCounter::suffix(t.count));
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zel_common {

class ThrottledCounter {
  public:
    // Monotonic and, like the platform's uptime clock, stopped while the machine sleeps.
    using Clock = std::chrono::steady_clock;
    using NowFn = Clock::time_point (*)();

    struct Tick {
        bool report;
        // Occurrences since the previous report, this one included; meaningless without report.
        std::uint64_t count;
    };

    // `now` replaces the clock (tests); null reads Clock.
    constexpr explicit ThrottledCounter(Clock::duration interval, NowFn now = nullptr)
        : interval_(interval), now_(now) {}

    // Counts one occurrence and says whether to log it now.
    Tick tick();

    // " (x{count})" for a count of 2 or more, else empty: the tail of a reported line.
    static std::string suffix(std::uint64_t count);

    Clock::duration interval() const { return interval_; }

  private:
    std::mutex mutex_;
    std::uint64_t count_ = 0;
    std::optional<Clock::time_point> last_;
    const Clock::duration interval_;
    const NowFn now_;
};

}  // namespace zel_common
