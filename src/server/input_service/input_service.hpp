// Keys pressed through the service's input path, remembered with their key-down time until
// their key-up, and the release of keys left down: those held 6 minutes or more, or all of
// them when forced. Key-ups are sent on the main queue through the input library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "inpral/input_key.hpp"

namespace lumavane::server::input_service {

inline constexpr std::chrono::milliseconds kKeyDownTimeout{360000};

// A hardware key, released through the raw-event simulator.
struct RawKey {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
    bool operator==(const RawKey&) const = default;
};
// Below 9999 a key number of the control-key table; from 9999 on the character code - 9999.
struct KeyCode {
    std::uint64_t code = 0;
    bool operator==(const KeyCode&) const = default;
};
using PressedKey = std::variant<RawKey, KeyCode>;

void record_key_state(const PressedKey& key, bool down);
void release_stuck_keys(bool force);

// The close request's release of every key still held: once per process.
void fix_key_down_timeout_at_exit();

// The key a key number stands for; none for 0 and 76 and above.
std::optional<inpral::InputKey> control_key(std::uint64_t number);

// A raw key release as the raw-event simulator takes it.
struct RawKeyRelease {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
};
void post_raw_key_release(const RawKeyRelease& release);

// Tests.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
void set_key_clock_for_test(MonotonicClock clock);  // empty: the real clock
std::size_t pressed_key_count();
bool is_key_pressed(const PressedKey& key);
// Gives the raw-event simulator a tap location (none: posts nothing, as in the service).
void set_raw_event_tap_for_test(std::optional<std::uint32_t> location);
// Table emptied, the once-per-process flag cleared, the input context made afresh on next use.
void reset_input_service_for_test();

}  // namespace lumavane::server::input_service
