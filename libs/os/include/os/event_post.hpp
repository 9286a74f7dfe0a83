// Event sources and synthetic keyboard events: create, stamp, post and release.
//
// The stand-in records every posted event; a posted event goes through the event taps of its
// location first (see os/event_tap.hpp), as on the target system.
#pragma once

#include <cstdint>
#include <vector>

#include "os/event.hpp"

namespace os {

using EventSourceRef = std::uint64_t;  // 0: none

EventSourceRef event_source_create(std::int64_t state);
void release_event_source(EventSourceRef source);
// A key-down or key-up event of `source` for `key_code`; null on failure. Release it with
// release_event.
Event* create_keyboard_event(EventSourceRef source, std::uint16_t key_code, bool key_down);
void event_set_flags(Event* event, std::uint64_t flags);
void event_set_integer_field(Event* event, std::uint32_t field, std::int64_t value);
void event_post(std::uint32_t location, Event* event);
void release_event(Event* event);

// Stand-in controls.
void set_event_source_creation_fails(bool fails);
void set_keyboard_event_creation_fails(bool fails);
// The flags new keyboard events start with (the modifiers the system reports).
void set_new_event_flags(std::uint64_t flags);
struct PostedEvent {
    std::uint32_t location = 0;
    bool key_down = false;
    Event event;
    bool reached_system = false;  // not dropped by a tap
};
std::vector<PostedEvent> posted_events();
std::size_t live_events();  // created and not yet released
void reset_event_posting_for_test();

}  // namespace os
