/*
 * Simulates creating and posting keyboard events, and records each post for tests. An event needs
 * a registered source, can then have its flags and fields changed, is posted through the event
 * taps, and is finally released by the caller. Sources, live events, injected failures and the
 * posting record share one process-wide store.
 */
#include "os/event_post.hpp"

#include <map>

#include "base/process_store.hpp"
#include "event_internal.hpp"

namespace os {
namespace {

struct State {
    std::map<EventSourceRef, std::int64_t> sources;  // source -> its state
    // Starts at 1 because 0 is what a failed source creation returns.
    std::uint64_t next = 1;
    bool source_fails = false;
    bool event_fails = false;
    std::uint64_t new_flags = 0;
    std::vector<PostedEvent> posted;
    std::map<const Event*, bool> live;  // event -> key down
};

constinit base::ProcessStore<State> g_state;

}  // namespace

EventSourceRef event_source_create(std::int64_t source_state) {
    return g_state.write([&](State& s) -> EventSourceRef {
        if (s.source_fails) return 0;
        EventSourceRef ref = s.next++;
        s.sources[ref] = source_state;
        return ref;
    });
}

void release_event_source(EventSourceRef source) {
    g_state.write([&](State& s) { s.sources.erase(source); });
}

// The caller owns the result and must hand it to release_event. Null comes back for an injected
// failure or for a source that was never created or is already released.
Event* create_keyboard_event(EventSourceRef source, std::uint16_t key_code, bool key_down) {
    return g_state.write([&](State& s) -> Event* {
        auto it = s.sources.find(source);
        if (s.event_fails || it == s.sources.end()) return nullptr;
        auto* e = new Event;
        e->type = key_down ? kEventKeyDown : kEventKeyUp;
        e->key_code = key_code;
        e->flags = s.new_flags;
        e->fields[kFieldSourceStateId] = it->second;
        s.live[e] = key_down;
        return e;
    });
}

void event_set_flags(Event* event, std::uint64_t flags) {
    event->flags = flags;
}

void event_set_integer_field(Event* event, std::uint32_t field, std::int64_t value) {
    event->fields[field] = value;
}

void event_post(std::uint32_t location, Event* event) {
    // Taps work on a copy, so their changes reach the record but not the caller's event, which can
    // be posted again unchanged.
    Event copy = *event;
    // Runs before the store is entered, so a tap may itself call the functions here.
    bool reached = detail::run_through_taps(location, copy);
    g_state.write([&](State& s) {
        bool down = event->type == kEventKeyDown;
        // The key direction given at creation takes precedence over the event's current type; the
        // type decides only for events not made here.
        if (auto it = s.live.find(event); it != s.live.end()) down = it->second;
        // Dropped events are recorded too, told apart by the last member being false.
        s.posted.push_back({location, down, copy, reached});
    });
}

void release_event(Event* event) {
    // The entry goes before the memory is freed, since a new event could get the same address and
    // would share its key in the map.
    g_state.write([&](State& s) { s.live.erase(event); });
    delete event;
}

void set_event_source_creation_fails(bool fails) {
    g_state.write([&](State& s) { s.source_fails = fails; });
}

void set_keyboard_event_creation_fails(bool fails) {
    g_state.write([&](State& s) { s.event_fails = fails; });
}

void set_new_event_flags(std::uint64_t flags) {
    g_state.write([&](State& s) { s.new_flags = flags; });
}

std::vector<PostedEvent> posted_events() {
    return g_state.write([&](State& s) -> std::vector<PostedEvent> { return s.posted; });
}

std::size_t live_events() {
    return g_state.write([&](State& s) -> std::size_t { return s.live.size(); });
}

// Clears the injected failures, default flags and posting record. Sources, live events and the
// reference counter carry over, so live_events still counts whatever has not been released.
void reset_event_posting_for_test() {
    g_state.write([&](State& s) {
        s.source_fails = false;
        s.event_fails = false;
        s.new_flags = 0;
        s.posted.clear();
    });
}

}  // namespace os
