// Input events as the event system passes them: a type, integer fields, flags and, for
// keyboard events, the key code. Shared by event taps and event posting.
#pragma once

#include <cstdint>
#include <map>

namespace os {

// Event types.
inline constexpr std::uint32_t kEventLeftMouseDown = 1;
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint32_t kEventScrollWheel = 22;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// Integer fields.
inline constexpr std::uint32_t kFieldSourceUserData = 42;
inline constexpr std::uint32_t kFieldSourceStateId = 45;

// Source states.
inline constexpr std::int64_t kSourceStatePrivate = -1;
inline constexpr std::int64_t kSourceStateCombinedSession = 0;
inline constexpr std::int64_t kSourceStateHidSystem = 1;

// Tap locations.
inline constexpr std::uint32_t kHidEventTap = 0;

struct Event {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint16_t key_code = 0;
    std::map<std::uint32_t, std::int64_t> fields;

    std::int64_t field(std::uint32_t f) const {
        auto it = fields.find(f);
        return it == fields.end() ? 0 : it->second;
    }
};

// An event as local hardware produces it.
inline Event hardware_event(std::uint32_t type, std::uint16_t key_code = 0) {
    Event e;
    e.type = type;
    e.key_code = key_code;
    e.fields[kFieldSourceStateId] = kSourceStateHidSystem;
    return e;
}

}  // namespace os
