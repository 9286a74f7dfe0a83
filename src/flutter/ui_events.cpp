/*
 * Keeps a process-wide map from channel name to callback: a push looks up the channel and runs its
 * sink inside the store's read, while registering and unregistering change the map through the
 * store's write.
 */
#include "flutter/ui_events.hpp"

#include <map>

#include "zel_common/config/process_store.hpp"

namespace lumavane::flutter {
namespace {

using Sinks = std::map<std::string, UiEventSink>;  // by channel
constinit zel_common::config::ProcessStore<Sinks> UI_EVENT_SINKS;

}  // namespace

std::optional<bool> push_ui_event(const std::string& channel, const std::string& event) {
    return UI_EVENT_SINKS.read([&](const Sinks& sinks) -> std::optional<bool> {
        auto it = sinks.find(channel);
        if (it == sinks.end()) return std::nullopt;
        return it->second(event);
    });
}

void register_ui_event_sink(const std::string& channel, UiEventSink sink) {
    // A second registration for a channel replaces its earlier sink.
    UI_EVENT_SINKS.write([&](Sinks& sinks) { sinks[channel] = std::move(sink); });
}

void unregister_ui_event_sink(const std::string& channel) {
    // Erasing an unregistered channel changes nothing.
    UI_EVENT_SINKS.write([&](Sinks& sinks) { sinks.erase(channel); });
}

}  // namespace lumavane::flutter
