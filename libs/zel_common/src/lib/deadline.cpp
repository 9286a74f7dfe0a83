/*
 * Turns timeouts into steady-clock deadlines and runs a callback when one passes before the
 * watchdog is disarmed or destroyed. The timer handler shares ownership of the state, so it may
 * run after the Watchdog is gone.
 */
#include "zel_common/deadline.hpp"

namespace zel_common {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms) {
    using namespace std::chrono;
    auto now = steady_clock::now();
    auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
    // Adding a larger timeout would overflow the clock, so a fixed offset replaces it.
    if (timeout_ms >= static_cast<std::uint64_t>(room)) return now + seconds(946080000);
    return now + milliseconds(static_cast<milliseconds::rep>(timeout_ms));
}

Watchdog::Watchdog(boost::asio::any_io_executor executor,
                   std::chrono::steady_clock::time_point deadline, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor))) {
    state_->on_expiry = std::move(on_expiry);
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
        // Cancelling cannot recall a handler already queued as expired, hence the armed check.
        if (ec || !s->armed) return;
        s->expired = true;
        s->armed = false;
        if (s->on_expiry) s->on_expiry();
    });
}

Watchdog::~Watchdog() {
    disarm();
}

void Watchdog::disarm() {
    // Expiry clears armed before calling on_expiry, so disarming from inside the callback does not
    // destroy the running function.
    if (!state_->armed) return;
    state_->armed = false;
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

}  // namespace zel_common
