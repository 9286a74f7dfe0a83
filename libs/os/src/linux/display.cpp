#include "os/display.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace os::display {
namespace {

struct State {
    std::mutex mutex;
    std::vector<FakeDisplay> displays;
    std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
    std::size_t color_sync = 0;
    std::size_t writes = 0;
};

State& state() {
    static State* s = new State;
    return *s;
}

FakeDisplay* find(State& s, DisplayId id) {
    for (auto& d : s.displays)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

std::vector<DisplayId> online_displays() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<DisplayId> ids;
    for (auto& d : s.displays) ids.push_back(d.id);
    return ids;
}

std::uint32_t gamma_table_capacity(DisplayId display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* d = find(s, display);
    return d ? d->capacity : 0;
}

Error get_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green,
                            float* blue, std::uint32_t* samples) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* d = find(s, display);
    if (!d) return 1001;  // kCGErrorIllegalArgument
    if (d->get_error != 0) return d->get_error;
    auto n = std::min<std::size_t>(capacity, d->tables.red.size());
    std::copy_n(d->tables.red.begin(), n, red);
    std::copy_n(d->tables.green.begin(), n, green);
    std::copy_n(d->tables.blue.begin(), n, blue);
    *samples = static_cast<std::uint32_t>(n);
    return 0;
}

Error set_transfer_by_table(DisplayId display, std::uint32_t size, const float* red,
                            const float* green, const float* blue) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.writes;
    auto* d = find(s, display);
    if (!d) return 1001;
    if (d->set_error != 0) return d->set_error;
    d->tables.red.assign(red, red + size);
    d->tables.green.assign(green, green + size);
    d->tables.blue.assign(blue, blue + size);
    return 0;
}

void restore_color_sync_settings() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.color_sync;
    for (auto& d : s.displays) d.tables = d.color_sync;
}

Error register_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.callbacks.emplace_back(callback, user);
    return 0;
}

Error remove_reconfiguration_callback(ReconfigurationCallback callback, void* user) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = std::find(s.callbacks.begin(), s.callbacks.end(), std::make_pair(callback, user));
    if (it == s.callbacks.end()) return 1001;
    s.callbacks.erase(it);
    return 0;
}

std::optional<std::string> display_uuid_text(DisplayId display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* d = find(s, display);
    if (!d) return std::nullopt;
    return d->uuid;
}

FakeDisplay make_fake_display(DisplayId id, std::string uuid, std::uint32_t samples) {
    FakeDisplay d;
    d.id = id;
    d.uuid = std::move(uuid);
    d.capacity = samples;
    for (std::uint32_t i = 0; i < samples; ++i) {
        float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0f;
        d.tables.red.push_back(v);
        d.tables.green.push_back(v * 0.9f);
        d.tables.blue.push_back(v * 0.8f);
    }
    return d;
}

void put_fake_display(FakeDisplay display) {
    if (display.color_sync.red.empty()) display.color_sync = display.tables;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto* d = find(s, display.id))
        *d = std::move(display);
    else
        s.displays.push_back(std::move(display));
}

void set_fake_displays(std::vector<FakeDisplay> displays) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.displays.clear();
    }
    for (auto& d : displays) put_fake_display(std::move(d));
}

void remove_fake_display(DisplayId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.displays, [&](const FakeDisplay& d) { return d.id == id; });
}

std::optional<FakeDisplay> fake_display(DisplayId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* d = find(s, id);
    if (!d) return std::nullopt;
    return *d;
}

void fire_reconfiguration(DisplayId display, std::uint32_t flags) {
    std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        callbacks = s.callbacks;
    }
    for (auto& [cb, user] : callbacks) cb(display, flags, user);
}

std::size_t reconfiguration_callbacks() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.callbacks.size();
}

std::size_t color_sync_restores() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.color_sync;
}

std::size_t table_writes() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.writes;
}

void reset_displays_for_test() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.displays.clear();
    s.callbacks.clear();
    s.color_sync = 0;
    s.writes = 0;
}

}  // namespace os::display
