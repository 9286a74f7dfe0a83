// Stage deadlines for network waits: a stage gets `timeout_ms` from its start on the monotonic
// clock; when it passes, the watched transport is closed so every pending operation ends, and
// the stage reports "deadline has elapsed".
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zel_common {

// now + timeout_ms; a sum past the clock's range lies 30 years ahead.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms);

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

class Watchdog {
  public:
    // Calls `on_expiry` once when the deadline passes before `disarm`.
    Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline,
             std::function<void()> on_expiry);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool expired() const { return state_->expired; }
    void disarm();

  private:
    struct State {
        boost::asio::steady_timer timer;
        std::function<void()> on_expiry;
        bool expired = false;
        bool armed = true;
        explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    };
    std::shared_ptr<State> state_;
};

}  // namespace zel_common
