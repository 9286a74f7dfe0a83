// The UI event sinks that service-side events are pushed to, by channel name. The service
// registers none, so its events reach no one; tests register their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumavane::flutter {

using UiEventSink = std::function<bool(const std::string& event)>;

// Whether the channel's sink accepted `event`; none when no sink is registered for it.
std::optional<bool> push_ui_event(const std::string& channel, const std::string& event);

void register_ui_event_sink(const std::string& channel, UiEventSink sink);
void unregister_ui_event_sink(const std::string& channel);

}  // namespace lumavane::flutter
