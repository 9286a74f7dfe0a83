/*
 * Limits repeated reports: the first tick reports, later ones only count until interval_ has
 * passed, and the next report carries the ticks since the last one, itself included.
 */
#include "zel_common/throttled_counter.hpp"

#include <fmt/format.h>

namespace zel_common {

ThrottledCounter::Tick ThrottledCounter::tick() {
    std::lock_guard lock(mutex_);
    ++count_;
    const Clock::time_point now = now_ ? now_() : Clock::now();
    if (last_) {
        // A reading before the last report counts as no time passed.
        const Clock::duration elapsed = now > *last_ ? now - *last_ : Clock::duration::zero();
        if (elapsed < interval_) return {false, 0};
    }
    last_ = now;
    const std::uint64_t c = count_;
    count_ = 0;
    return {true, c};
}

// 3 gives " (x3)"; 0 and 1 give nothing.
std::string ThrottledCounter::suffix(std::uint64_t count) {
    return count >= 2 ? fmt::format(" (x{})", count) : std::string();
}

}  // namespace zel_common
