// Event taps: a filter installed at a tap location that sees each input event of its mask and
// passes it on or drops it, with its run-loop source on the main run loop.
//
// The stand-in keeps the taps in memory; tests deliver events through them as the hardware
// would and see whether each one reaches the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/event.hpp"

namespace os {

using EventTapRef = std::uint64_t;       // 0: none
using RunLoopSourceRef = std::uint64_t;  // 0: none

// Returns the event to pass it on (possibly changed), null to drop it.
using EventTapCallback = Event* (*)(EventTapRef tap, std::uint32_t type, Event* event, void* user);

inline constexpr std::uint32_t kHeadInsertEventTap = 0;
inline constexpr std::uint32_t kEventTapOptionDefault = 0;

EventTapRef event_tap_create(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                             std::uint64_t mask, EventTapCallback callback, void* user);
void event_tap_enable(EventTapRef tap, bool enable);
RunLoopSourceRef event_tap_run_loop_source(EventTapRef tap, std::int64_t order);
// CFRunLoopAddSource / CFRunLoopRemoveSource on the main run loop, common modes.
void main_run_loop_add_source(RunLoopSourceRef source);
void main_run_loop_remove_source(RunLoopSourceRef source);
void release_event_tap(EventTapRef tap);
void release_run_loop_source(RunLoopSourceRef source);

// Stand-in controls.
void set_event_tap_creation_fails(bool fails);
// Runs `event` through every enabled tap whose mask holds its type and whose source is on the
// run loop; true when it reaches the system.
bool deliver_event(Event event);
// The system disables every tap (kEventTapDisabledByTimeout or ...ByUserInput) and tells it.
void disable_event_taps(std::uint32_t reason);
std::size_t live_event_taps();
bool any_event_tap_enabled();
std::uint64_t last_event_tap_mask();
void reset_event_taps_for_test();

}  // namespace os
