// Shared between the event-tap and event-posting stand-ins.
#pragma once

#include "os/event.hpp"

namespace os::detail {

// Runs the event through the enabled taps at `location`; false when one dropped it.
bool run_through_taps(std::uint32_t location, Event& event);

}  // namespace os::detail
