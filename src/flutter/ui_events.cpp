#include "flutter/ui_events.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace lumavane::flutter {
namespace {

struct Sinks {
    std::shared_mutex lock;
    std::map<std::string, UiEventSink> by_channel;
};

// UI_EVENT_SINKS
Sinks& sinks() {
    static Sinks* s = new Sinks;
    return *s;
}

}  // namespace

std::optional<bool> push_ui_event(const std::string& channel, const std::string& event) {
    std::shared_lock guard(sinks().lock);
    auto it = sinks().by_channel.find(channel);
    if (it == sinks().by_channel.end()) return std::nullopt;
    return it->second(event);
}

void register_ui_event_sink(const std::string& channel, UiEventSink sink) {
    std::unique_lock guard(sinks().lock);
    sinks().by_channel[channel] = std::move(sink);
}

void unregister_ui_event_sink(const std::string& channel) {
    std::unique_lock guard(sinks().lock);
    sinks().by_channel.erase(channel);
}

}  // namespace lumavane::flutter
