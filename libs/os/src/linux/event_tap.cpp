/*
 * Keeps a table of event taps within the process and passes events through their callbacks. A tap
 * receives events after event_tap_create has made it, event_tap_run_loop_source has given it a
 * source and main_run_loop_add_source has put that source on the run loop. deliver_event then
 * offers the event to the matching taps in turn, and a callback can change or drop it. The table
 * in g_state is locked for each access, while callbacks are called from lists copied out of it.
 */
#include "os/event_tap.hpp"

#include <map>
#include <vector>

#include "base/process_store.hpp"
#include "event_internal.hpp"

namespace os {
namespace {

struct Tap {
    std::uint32_t location = 0;
    std::uint64_t mask = 0;
    EventTapCallback callback = nullptr;
    void* user = nullptr;
    // True from creation, but events arrive only while on_run_loop is true as well.
    bool enabled = false;
    RunLoopSourceRef source = 0;
    bool on_run_loop = false;
};

struct State {
    std::map<EventTapRef, Tap> taps;
    std::map<RunLoopSourceRef, EventTapRef> sources;
    // Numbers both taps and sources, so the two never share a reference; 0 stays free to mean
    // failure.
    std::uint64_t next = 1;
    bool creation_fails = false;
    std::uint64_t last_mask = 0;
};

constinit base::ProcessStore<State> g_state;

struct Target {
    EventTapRef ref;
    EventTapCallback callback;
    void* user;
};

std::vector<Target> taps_for(std::uint32_t location, std::uint32_t type) {
    return g_state.write([&](State& s) -> std::vector<Target> {
        std::vector<Target> out;
        for (auto& [ref, t] : s.taps) {
            if (t.location != location || !t.enabled || !t.on_run_loop) continue;
            // Bit n of the mask admits type n, so type 10 needs 0x400. Types from 64 up have no
            // bit and pass whatever the mask is, which also keeps the shift in range.
            if (type < 64 && !(t.mask & (std::uint64_t{1} << type))) continue;
            out.push_back({ref, t.callback, t.user});
        }
        return out;
    });
}

}  // namespace

EventTapRef event_tap_create(std::uint32_t location, std::uint32_t, std::uint32_t,
                             std::uint64_t mask, EventTapCallback callback, void* user) {
    return g_state.write([&](State& s) -> EventTapRef {
        if (s.creation_fails) return 0;
        EventTapRef ref = s.next++;
        s.taps[ref] = Tap{location, mask, callback, user, true, 0, false};
        s.last_mask = mask;
        return ref;
    });
}

void event_tap_enable(EventTapRef tap, bool enable) {
    g_state.write([&](State& s) {
        if (auto it = s.taps.find(tap); it != s.taps.end()) it->second.enabled = enable;
    });
}

RunLoopSourceRef event_tap_run_loop_source(EventTapRef tap, std::int64_t) {
    return g_state.write([&](State& s) -> RunLoopSourceRef {
        auto it = s.taps.find(tap);
        if (it == s.taps.end()) return 0;
        RunLoopSourceRef ref = s.next++;
        it->second.source = ref;
        s.sources[ref] = tap;
        return ref;
    });
}

void main_run_loop_add_source(RunLoopSourceRef source) {
    g_state.write([&](State& s) {
        // Two lookups, because a source can outlive its tap: release_event_tap leaves the entry in
        // sources, and adding that source then does nothing.
        if (auto it = s.sources.find(source); it != s.sources.end())
            if (auto t = s.taps.find(it->second); t != s.taps.end()) t->second.on_run_loop = true;
    });
}

void main_run_loop_remove_source(RunLoopSourceRef source) {
    g_state.write([&](State& s) {
        if (auto it = s.sources.find(source); it != s.sources.end())
            if (auto t = s.taps.find(it->second); t != s.taps.end()) t->second.on_run_loop = false;
    });
}

void release_event_tap(EventTapRef tap) {
    g_state.write([&](State& s) { s.taps.erase(tap); });
}

void release_run_loop_source(RunLoopSourceRef source) {
    g_state.write([&](State& s) { s.sources.erase(source); });
}

void set_event_tap_creation_fails(bool fails) {
    g_state.write([&](State& s) { s.creation_fails = fails; });
}

bool detail::run_through_taps(std::uint32_t location, Event& event) {
    // Taps run in creation order, since the map sorts by rising reference. The list is fixed
    // before the first callback, so a tap added by a callback waits for the next event.
    for (auto& t : taps_for(location, event.type)) {
        Event* out = t.callback(t.ref, event.type, &event, t.user);
        if (!out) return false;
        // The replacement is copied into the caller's event, so the next tap and the caller both
        // see it.
        if (out != &event) event = *out;
    }
    return true;
}

bool deliver_event(Event event) {
    return detail::run_through_taps(kHidEventTap, event);
}

void disable_event_taps(std::uint32_t reason) {
    // The callbacks run outside the lock: they may reach the taps again.
    auto targets = g_state.write([](State& s) {
        std::vector<Target> disabled;
        for (auto& [ref, t] : s.taps) {
            // Cleared before the callbacks run, so that a callback can turn its tap on again with
            // event_tap_enable.
            t.enabled = false;
            disabled.push_back({ref, t.callback, t.user});
        }
        return disabled;
    });
    for (auto& t : targets) {
        Event e;
        e.type = reason;
        t.callback(t.ref, reason, &e, t.user);
    }
}

std::size_t live_event_taps() {
    return g_state.write([&](State& s) -> std::size_t { return s.taps.size(); });
}

bool any_event_tap_enabled() {
    return g_state.write([&](State& s) -> bool {
        for (auto& [ref, t] : s.taps)
            if (t.enabled) return true;
        return false;
    });
}

std::uint64_t last_event_tap_mask() {
    return g_state.write([&](State& s) -> std::uint64_t { return s.last_mask; });
}

void reset_event_taps_for_test() {
    g_state.write([&](State& s) {
        // The counter in next is kept, so a reference from before the reset cannot match a later
        // tap.
        s.taps.clear();
        s.sources.clear();
        s.creation_fails = false;
        s.last_mask = 0;
    });
}

}  // namespace os
