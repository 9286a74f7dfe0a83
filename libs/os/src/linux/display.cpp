/*
 * Simulates displays and their gamma tables in memory. All of it lives in one process-wide store:
 * the display calls look an entry up by ID, then read or replace its tables, and the counters and
 * fake-display functions let tests set up and inspect the same state. Reconfiguration callbacks
 * are only recorded on registration and run when a test fires them.
 */
#include "os/display.hpp"

#include <algorithm>
#include <utility>

#include "base/process_store.hpp"

namespace os::display {
namespace {

struct State {
    std::vector<FakeDisplay> displays;
    std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
    std::size_t color_sync = 0;
    std::size_t writes = 0;
};

constinit base::ProcessStore<State> g_state;

// The pointer leads into the vector, so it must not be kept past the store access that found it:
// adding or removing a display can move the entries.
FakeDisplay* find(State& s, DisplayId id) {
    for (auto& d : s.displays)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

std::vector<DisplayId> online_displays() {
    return g_state.write([&](State& s) -> std::vector<DisplayId> {
        std::vector<DisplayId> ids;
        for (auto& d : s.displays) ids.push_back(d.id);
        return ids;
    });
}

// An unknown display reports 0, the same as one set up without samples.
std::uint32_t gamma_table_capacity(DisplayId display) {
    return g_state.write([&](State& s) -> std::uint32_t {
        auto* d = find(s, display);
        return d ? d->capacity : 0;
    });
}

Error get_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green,
                            float* blue, std::uint32_t* samples) {
    return g_state.write([&](State& s) -> Error {
        auto* d = find(s, display);
        if (!d) return 1001;  // kCGErrorIllegalArgument
        if (d->get_error != 0) return d->get_error;
        // The red table's length sets the count for all three, so green and blue must be at least
        // as long. With a capacity of 256 and 3 stored samples, 3 are copied and reported; on an
        // error the output arguments stay untouched.
        auto n = std::min<std::size_t>(capacity, d->tables.red.size());
        std::copy_n(d->tables.red.begin(), n, red);
        std::copy_n(d->tables.green.begin(), n, green);
        std::copy_n(d->tables.blue.begin(), n, blue);
        *samples = static_cast<std::uint32_t>(n);
        return 0;
    });
}

Error set_transfer_by_table(DisplayId display, std::uint32_t size, const float* red,
                            const float* green, const float* blue) {
    return g_state.write([&](State& s) -> Error {
        // Counted before the lookup and the injected error, so failed attempts show up in
        // table_writes too.
        ++s.writes;
        auto* d = find(s, display);
        if (!d) return 1001;
        if (d->set_error != 0) return d->set_error;
        d->tables.red.assign(red, red + size);
        d->tables.green.assign(green, green + size);
        d->tables.blue.assign(blue, blue + size);
        return 0;
    });
}

void restore_color_sync_settings() {
    g_state.write([&](State& s) {
        // The state's color_sync is a count of restores, while each display's color_sync is the
        // saved set of tables copied back here.
        ++s.color_sync;
        for (auto& d : s.displays) d.tables = d.color_sync;
    });
}

// Duplicates are accepted: a pair registered twice is called twice, and each removal takes out
// just one of them.
Error register_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
    return g_state.write([&](State& s) -> Error {
        s.callbacks.emplace_back(callback, user);
        return 0;
    });
}

Error remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
    return g_state.write([&](State& s) -> Error {
        // Callback and user pointer must both match, so one function can be registered for several
        // users and removed for one.
        auto it = std::find(s.callbacks.begin(), s.callbacks.end(), std::make_pair(callback, user));
        if (it == s.callbacks.end()) return 1001;
        s.callbacks.erase(it);
        return 0;
    });
}

std::optional<std::string> display_uuid_text(DisplayId display) {
    return g_state.write([&](State& s) -> std::optional<std::string> {
        auto* d = find(s, display);
        if (!d) return std::nullopt;
        return d->uuid;
    });
}

FakeDisplay make_fake_display(DisplayId id, std::string uuid, std::uint32_t samples) {
    FakeDisplay d;
    d.id = id;
    d.uuid = std::move(uuid);
    d.capacity = samples;
    for (std::uint32_t i = 0; i < samples; ++i) {
        // A linear ramp from 0 to 1: 3 samples give red 0, 0.5, 1, green 0, 0.45, 0.9 and blue 0,
        // 0.4, 0.8. The differing scales make swapped channels visible. A single sample is 1,
        // which avoids dividing by zero.
        float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
        d.tables.red.push_back(v);
        d.tables.green.push_back(v * 0.9f);
        d.tables.blue.push_back(v * 0.8f);
    }
    return d;
}

void put_fake_display(FakeDisplay display) {
    // Without saved tables of its own, the display takes its initial ones as the state a restore
    // returns to. This has to come before the move into the store.
    if (display.color_sync.red.empty()) display.color_sync = display.tables;
    g_state.write([&](State& s) {
        if (auto* d = find(s, display.id))
            *d = std::move(display);
        else
            s.displays.push_back(std::move(display));
    });
}

void set_fake_displays(std::vector<FakeDisplay> displays) {
    g_state.write([](State& s) { s.displays.clear(); });
    // Going through put_fake_display fills in missing restore tables, and of two entries with the
    // same ID the later one wins.
    for (auto& d : displays) put_fake_display(std::move(d));
}

void remove_fake_display(DisplayId id) {
    g_state.write([&](State& s) {
        std::erase_if(s.displays, [&](const FakeDisplay& d) { return d.id == id; });
    });
}

std::optional<FakeDisplay> fake_display(DisplayId id) {
    return g_state.write([&](State& s) -> std::optional<FakeDisplay> {
        auto* d = find(s, id);
        if (!d) return std::nullopt;
        return *d;
    });
}

void fire_reconfiguration(DisplayId display, std::uint32_t flags) {
    // Called outside the lock: a callback may reach the displays again.
    auto callbacks = g_state.read([](const State& s) { return s.callbacks; });
    // The loop walks a copy, so callbacks may register or remove others meanwhile. One removed
    // during the round is still called, so its user pointer must stay valid until the round ends.
    for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

std::size_t reconfiguration_callbacks() {
    return g_state.write([&](State& s) -> std::size_t { return s.callbacks.size(); });
}

std::size_t color_sync_restores() {
    return g_state.write([&](State& s) -> std::size_t { return s.color_sync; });
}

std::size_t table_writes() {
    return g_state.write([&](State& s) -> std::size_t { return s.writes; });
}

void reset_displays_for_test() {
    g_state.write([&](State& s) {
        s.displays.clear();
        s.callbacks.clear();
        s.color_sync = 0;
        s.writes = 0;
    });
}

}  // namespace os::display
