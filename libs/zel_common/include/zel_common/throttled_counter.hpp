// Rate-limits a repeated log line: the first occurrence reports at once, later ones at most once
// per interval, with the number of occurrences since the last report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zel_common {

class ThrottledCounter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ThrottledCounter(Clock::duration interval) : interval_(interval) {}

    // (report, count): when report is true, count is the occurrences since the previous report,
    // this one included.
    std::pair<bool, std::uint64_t> tick() { return tick_at(Clock::now()); }
    std::pair<bool, std::uint64_t> tick_at(Clock::time_point now) {
        std::lock_guard guard(lock_);
        ++count_;
        if (last_) {
            auto elapsed = now < *last_ ? Clock::duration::zero() : now - *last_;
            if (elapsed < interval_) return {false, 0};
        }
        last_ = now;
        return {true, std::exchange(count_, 0)};
    }

private:
    std::mutex lock_;
    std::uint64_t count_ = 0;
    std::optional<Clock::time_point> last_;
    Clock::duration interval_;
};

// " (xN)" for a count of 2 or more, else nothing.
inline std::string throttled_suffix(std::uint64_t count) {
    return count >= 2 ? " (x" + std::to_string(count) + ")" : std::string();
}

}  // namespace zel_common
