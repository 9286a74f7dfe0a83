/*
 * Blacks out the displays and drops local hardware input while the mode is on, and puts both back
 * when it goes off. Switching on creates the event tap, registers for display changes, then saves
 * and zeroes each display's gamma. After a display change a timed monitor on the main queue looks
 * for gamma that has come back and zeroes it again. A display that cannot be handled while the
 * mode is on leads to a queued shut-down, not one in place. All of this shares one locked state,
 * apart from the tap handle, which is atomic so that the tap callback needs no lock.
 */
#include "privacy_mode/macos/native_privacy.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/display.hpp"
#include "os/event_tap.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "zel_common/config/process_store.hpp"

namespace lumavane::privacy_mode::macos {
namespace {

namespace display = os::display;
using display::DisplayId;

// Mouse buttons, moves, drags, scroll wheel, key down and up; not modifier-flag changes.
constexpr std::uint64_t kBlockedEvents = 0x0E400CFE;
// At one tick every 200 ms the 5000 ms window gives about 25 checks.
constexpr std::uint64_t kMonitorWindowMs = 5000;
constexpr auto kMonitorTick = std::chrono::nanoseconds(200'000'000);
// Events that carry this number in their source user data pass the tap even while input is
// blocked.
constexpr std::int64_t kSyntheticMark = 100;

// What privacy mode holds while it is on, under the native privacy lock (taken after the
// active implementation and the registry).
struct NativeState {
    // Keyed by display UUID, since restoring looks up the current display id again. Each value
    // holds three runs of equal length, red, green and blue.
    std::map<std::string, std::vector<float>> saved_gamma_tables;
    os::RunLoopSourceRef privacy_run_loop_source = 0;
    bool privacy_active = false;
    // Set while a deferred shut-down is queued, so that further requests do not queue another.
    bool shutdown_requested = false;
    // The monitor's deadline is counted from here; moving it forward lengthens a run already under
    // way.
    std::uint64_t monitor_start_ms = 0;
    bool monitor_running = false;
};
constinit zel_common::config::ProcessStore<NativeState> NATIVE_PRIVACY;
// Read by the tap callback without the lock.
std::atomic<os::EventTapRef> privacy_event_tap{0};

template <class... Args>
void nslog(fmt::format_string<Args...> format, Args&&... args) {
    os::ns_log(fmt::format(format, std::forward<Args>(args)...));
}

std::uint64_t now_ms() {
    // Seconds become whole milliseconds with the fraction cut off: 12.3456 gives 12345.
    return static_cast<std::uint64_t>(os::absolute_time_now() * 1000.0);
}

std::string get_display_uuid_string(DisplayId id) {
    auto text = display::display_uuid_text(id);
    // An empty result means the display cannot be identified. Callers that need to save its gamma
    // must then give up, because the table could not be matched to a display later.
    if (!text || text->size() >= 128) return {};
    return *text;
}

// The display's three tables, red then green then blue, each cut to the samples read; none
// when the display does not give them.
std::optional<std::vector<float>> read_gamma(DisplayId id, std::uint32_t capacity) {
    std::vector<float> r(capacity), g(capacity), b(capacity);
    std::uint32_t samples = 0;
    if (display::get_transfer_by_table(id, capacity, r.data(), g.data(), b.data(), &samples) != 0)
        return std::nullopt;
    std::vector<float> out;
    // Packed by samples, not by capacity: with capacity 1024 and 256 samples the result has 768
    // values and green starts at 256. Restoring relies on this, as it takes a third of the size as
    // the channel length.
    out.insert(out.end(), r.begin(), r.begin() + samples);
    out.insert(out.end(), g.begin(), g.begin() + samples);
    out.insert(out.end(), b.begin(), b.begin() + samples);
    return out;
}

bool ApplyBlackoutToDisplay(DisplayId id) {
    std::uint32_t capacity = display::gamma_table_capacity(id);
    if (capacity == 0) {
        nslog(
            "ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not "
            "supported",
            id);
        return false;
    }
    // One zeroed array serves all three channels.
    std::vector<float> zeros(capacity, 0.0f);
    auto err =
        display::set_transfer_by_table(id, capacity, zeros.data(), zeros.data(), zeros.data());
    if (err != 0)
        nslog("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", id, err);
    return err == 0;
}

// Goes on after a failure so that one bad display does not keep the others dark. A display that is
// no longer online is skipped and does not count as a failure; only a failed set call makes the
// result false.
bool restore_saved_gamma(NativeState& s) {
    bool result = true;
    for (const auto& [uuid, table] : s.saved_gamma_tables) {
        std::optional<DisplayId> found;
        for (DisplayId id : display::online_displays())
            if (get_display_uuid_string(id) == uuid) {
                found = id;
                break;
            }
        if (!found) {
            nslog("Display with UUID {} no longer online, skipping gamma restore", uuid);
            continue;
        }
        // 768 saved values give n = 256, with green starting at 256 and blue at 512.
        auto n = static_cast<std::uint32_t>(table.size() / 3);
        if (n == 0) continue;
        auto err = display::set_transfer_by_table(*found, n, table.data(), table.data() + n,
                                                  table.data() + 2 * n);
        if (err != 0) {
            nslog("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", *found, uuid,
                  err);
            result = false;
        }
    }
    return result;
}

os::Event* privacy_event_tap_callback(os::EventTapRef, std::uint32_t type, os::Event* event,
                                      void*) {
    // These two types are notices about the tap itself, not input. Without enabling it again,
    // local input would get through for the rest of the session.
    if (type == os::kEventTapDisabledByUserInput || type == os::kEventTapDisabledByTimeout) {
        os::ns_log(type == os::kEventTapDisabledByUserInput
                       ? "EventTap was disabled by user input, re-enabling"
                       : "EventTap was disabled by timeout, re-enabling");
        if (auto tap = privacy_event_tap.load()) os::event_tap_enable(tap, true);
        return event;
    }
    // Returning the event lets it through and returning null drops it. Marked events and those
    // whose source state is not the hardware one pass, which leaves only local hardware input to
    // be dropped.
    if (event->field(os::kFieldSourceUserData) == kSyntheticMark) return event;
    if (event->field(os::kFieldSourceStateId) != os::kSourceStateHidSystem) return event;
    return nullptr;
}

// Main thread, under the native privacy lock.
bool create_privacy_event_tap(NativeState& s) {
    // An existing tap counts as success, so a second call does not create another one.
    if (privacy_event_tap.load()) return true;
    // The default option makes an active filter; a listen-only tap could see events but not drop
    // them.
    auto tap =
        os::event_tap_create(os::kHidEventTap, os::kHeadInsertEventTap, os::kEventTapOptionDefault,
                             kBlockedEvents, &privacy_event_tap_callback, nullptr);
    if (!tap) {
        nslog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        return false;
    }
    s.privacy_run_loop_source = os::event_tap_run_loop_source(tap, 0);
    os::main_run_loop_add_source(s.privacy_run_loop_source);
    os::event_tap_enable(tap, true);
    // Stored last, as a nonzero handle tells the other functions that the tap and its run loop
    // source are both in place.
    privacy_event_tap.store(tap);
    return true;
}

void remove_privacy_event_tap(NativeState& s) {
    // The order matters: the tap is disabled and its source taken off the run loop before either
    // is released, so the run loop does not keep a released source. Zeroing the handle at the end
    // lets a later switch-on create a new tap.
    auto body = [&s] {
        auto tap = privacy_event_tap.load();
        if (!tap) return;
        os::event_tap_enable(tap, false);
        os::main_run_loop_remove_source(s.privacy_run_loop_source);
        os::release_run_loop_source(s.privacy_run_loop_source);
        os::release_event_tap(tap);
        s.privacy_run_loop_source = 0;
        privacy_event_tap.store(0);
    };
    // Run directly when already on the main thread, since waiting there for the main queue would
    // be waiting for itself.
    if (os::ns_thread_is_main_thread())
        body();
    else
        os::main_queue_sync(body);  // given up: the main thread is stuck, the tap stays
}

// Declared early because teardown has to name it, while its body uses the monitor and shut-down
// functions defined further down.
void DisplayReconfigurationCallback(DisplayId id, std::uint32_t flags, void*);

// Teardown steps 1 to 3; the restore result.
bool teardown_restore(NativeState& s) {
    // Must name the same function and pointer as the registration in switch_on. It goes first so
    // that later display changes are not reported to a mode being taken down.
    display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
    remove_privacy_event_tap(s);
    return restore_saved_gamma(s);
}

void deferred_privacy_shutdown() {
    NATIVE_PRIVACY.write([&](NativeState& s) {
        // Checked again because time has passed since the request: a switch-off in between has
        // already cleared both flags, and this run then changes nothing.
        if (s.shutdown_requested && s.privacy_active) {
            nslog("Executing deferred privacy mode shutdown");
            teardown_restore(s);
            // Done whatever the restore returned, so displays whose saved table could not be set
            // get their ColorSync profile back.
            display::restore_color_sync_settings();
            s.saved_gamma_tables.clear();
            s.privacy_active = false;
            s.monitor_running = false;
            s.monitor_start_ms = 0;
        }
        s.shutdown_requested = false;
    });
}

// Under the native privacy lock.
void request_privacy_shutdown(NativeState& s, const char* reason) {
    if (s.shutdown_requested) return;
    s.shutdown_requested = true;
    nslog("Privacy mode shutdown requested: {}", reason);
    // Queued because the caller holds the lock, which the deferred function takes for itself.
    os::main_queue_async(&deferred_privacy_shutdown);
}

void blackout_monitor_tick() {
    NATIVE_PRIVACY.write([&](NativeState& s) {
        // Returning without queuing another tick is what ends the monitor after the mode has gone
        // off.
        if (!s.privacy_active) {
            s.monitor_running = false;
            return;
        }
        std::uint64_t now = now_ms();
        std::uint64_t deadline = s.monitor_start_ms + kMonitorWindowMs;
        bool restored = false;
        for (DisplayId id : display::online_displays()) {
            std::uint32_t capacity = display::gamma_table_capacity(id);
            if (capacity == 0) continue;
            auto tables = read_gamma(id, capacity);
            if (!tables) continue;
            // A single sample above 0.01 on one display is enough, so both loops stop there.
            // Smaller values, such as 0.005, still count as black.
            for (float v : *tables)
                if (v > 0.01f) {
                    restored = true;
                    break;
                }
            if (restored) break;
        }
        if (restored) {
            nslog("Gamma was restored by system, reapplying blackout");
            // Covers every online display, not just the one found. The results are not used; while
            // the window is open, the next tick looks again.
            for (DisplayId id : display::online_displays()) ApplyBlackoutToDisplay(id);
        }
        // Started at 10000, the deadline is 15000: a tick at 14900 queues another, and one at
        // 15100 still does its check above and then ends the monitor.
        if (now < deadline) {
            os::main_queue_after(kMonitorTick, &blackout_monitor_tick);
        } else {
            nslog("Blackout monitoring period ended");
            s.monitor_running = false;
        }
    });
}

// Under the native privacy lock.
void start_blackout_monitor(NativeState& s, const char* reason) {
    // Updated even when a monitor is running, which extends it: started at 10000 and called again
    // at 13000, it runs until 18000.
    s.monitor_start_ms = now_ms();
    nslog("Starting blackout monitor: {}", reason);
    // The running chain of ticks reads the new start time itself; queuing here too would create a
    // second chain.
    if (s.monitor_running) return;
    s.monitor_running = true;
    os::main_queue_after(kMonitorTick, &blackout_monitor_tick);
}

void DisplayReconfigurationCallback(DisplayId id, std::uint32_t flags, void*) {
    // The system reports a change both before and after it happens; only the later report is acted
    // on, when the new layout is in place.
    if (flags & display::kBeginConfiguration) return;
    NATIVE_PRIVACY.write([&](NativeState& s) {
        if (!s.privacy_active) return;
        if (flags & display::kAdd) {
            nslog("Display {} added during privacy mode, applying blackout", id);
            std::string uuid = get_display_uuid_string(id);
            if (uuid.empty()) {
                nslog("Failed to get UUID for newly added display {}, exiting privacy mode", id);
                request_privacy_shutdown(s, "Failed to get UUID for newly added display");
                return;
            }
            // A display that was unplugged and comes back keeps its first saved table; reading
            // again could save a blacked-out one as the original.
            if (!s.saved_gamma_tables.contains(uuid)) {
                std::uint32_t capacity = display::gamma_table_capacity(id);
                if (capacity == 0) {
                    nslog(
                        "DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma "
                        "table "
                        "capacity, exiting privacy mode",
                        id, uuid);
                    request_privacy_shutdown(s,
                                             "Newly added display has zero gamma table capacity");
                    return;
                }
                auto tables = read_gamma(id, capacity);
                if (!tables) {
                    nslog(
                        "DisplayReconfigurationCallback: Failed to get gamma table for display {} "
                        "(UUID: {}), exiting privacy mode",
                        id, uuid);
                    request_privacy_shutdown(s,
                                             "Failed to get gamma table for newly added display");
                    return;
                }
                // Has to be saved before the blackout below overwrites the display's table.
                s.saved_gamma_tables[uuid] = std::move(*tables);
            }
            if (ApplyBlackoutToDisplay(id)) {
                start_blackout_monitor(s, "after new display added");
            } else {
                nslog(
                    "DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), "
                    "exiting "
                    "privacy mode",
                    id, uuid);
                request_privacy_shutdown(s, "Failed to blackout newly added display");
            }
        } else if (flags & display::kRemove) {
            nslog("Display {} removed during privacy mode", id);
            start_blackout_monitor(s, "after display removal");
        } else if (flags & display::kSetMode) {
            nslog("Display {} mode changed during privacy mode, reapplying blackout", id);
            // No gamma is set at this point: the first tick, 200 ms later, reads the tables and
            // blacks out again if it finds light.
            start_blackout_monitor(s, "after display mode change");
        }
    });
}

// A failed switch-on: teardown, with ColorSync only when restoring failed.
bool abandon_switch_on(NativeState& s, bool log_fallback) {
    // Always ends in false, so switch_on can return it directly. The active flag needs no reset,
    // as it is set only once switching on has succeeded.
    if (!teardown_restore(s)) {
        if (log_fallback)
            nslog(
                "Some displays failed to restore gamma during cleanup, using "
                "CGDisplayRestoreColorSyncSettings as fallback");
        display::restore_color_sync_settings();
    }
    s.saved_gamma_tables.clear();
    return false;
}

// Main thread, under the native privacy lock.
bool switch_on(NativeState& s) {
    // Comes first because the mode is refused without input blocking, and at this point there is
    // nothing to undo yet.
    if (!create_privacy_event_tap(s)) return false;
    display::register_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
    auto displays = display::online_displays();
    std::uint32_t attempted = 0, succeeded = 0;
    for (DisplayId id : displays) {
        std::string uuid = get_display_uuid_string(id);
        if (uuid.empty()) {
            nslog(
                "MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all "
                "displays",
                id);
            return abandon_switch_on(s, false);
        }
        if (!s.saved_gamma_tables.contains(uuid)) {
            std::uint32_t capacity = display::gamma_table_capacity(id);
            std::optional<std::vector<float>> tables;
            if (capacity == 0)
                nslog(
                    "MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not "
                    "supported",
                    id, uuid);
            else if (!(tables = read_gamma(id, capacity)))
                nslog("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", id,
                      uuid);
            else
                s.saved_gamma_tables[uuid] = std::move(*tables);
        }
        // Without a saved table there would be nothing to put back, so such a display is not
        // blacked out and not counted as attempted.
        if (!s.saved_gamma_tables.contains(uuid)) continue;
        std::uint32_t capacity = display::gamma_table_capacity(id);
        if (capacity == 0) {
            nslog(
                "MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for "
                "blackout",
                id, uuid);
            continue;
        }
        std::vector<float> zeros(capacity, 0.0f);
        auto err =
            display::set_transfer_by_table(id, capacity, zeros.data(), zeros.data(), zeros.data());
        if (err != 0)
            nslog("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", id,
                  uuid, err);
        else
            ++succeeded;
        ++attempted;
    }
    // With two displays attempted, two successes switch the mode on, while one success undoes
    // everything. No online displays gives 0 of 0, which also counts as on.
    if (attempted == 0 || succeeded >= attempted) {
        s.privacy_active = true;
        return true;
    }
    nslog("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", succeeded,
          attempted);
    return abandon_switch_on(s, true);
}

// Under the native privacy lock.
bool switch_off(NativeState& s) {
    // Only the result comes from the restore: the state below is reset either way, so the mode is
    // off even when this returns false.
    bool restored = teardown_restore(s);
    display::restore_color_sync_settings();
    s.saved_gamma_tables.clear();
    s.privacy_active = false;
    // Clearing the request turns a shut-down that is still queued into a no-op.
    s.shutdown_requested = false;
    s.monitor_running = false;
    s.monitor_start_ms = 0;
    return restored;
}

}  // namespace

bool MacSetPrivacyMode(bool on) {
    // The optional separates a finished switch, with its result, from an empty value meaning that
    // the main thread has to do the work.
    auto switched = NATIVE_PRIVACY.write([&](NativeState& s) -> std::optional<bool> {
        if (on == s.privacy_active) return true;  // nothing to switch
        if (os::ns_thread_is_main_thread()) return on ? switch_on(s) : switch_off(s);
        return std::nullopt;
    });
    if (switched) return *switched;
    // Hop to the main thread before taking the lock: holding it while waiting for the main
    // thread would block the main thread's reconfiguration callback, monitor tick and
    // deferred shut-down, which take it too. A main thread that does not come to it in time
    // leaves the mode as it was, and the switch has failed.
    bool result = false;
    // The nested call finds itself on the main thread and compares the state again under the lock,
    // as another thread may have switched in between.
    if (!os::main_queue_sync([&] { result = MacSetPrivacyMode(on); })) return false;
    return result;
}

NativePrivacySnapshot native_privacy_snapshot() {
    // Read under the lock so that the fields belong to one moment; only the tap flag comes from
    // the atomic handle.
    return NATIVE_PRIVACY.read([](const NativeState& s) -> NativePrivacySnapshot {
        return {s.privacy_active,   s.shutdown_requested,        s.monitor_running,
                s.monitor_start_ms, s.saved_gamma_tables.size(), privacy_event_tap.load() != 0};
    });
}

void reset_native_privacy_for_test() {
    NATIVE_PRIVACY.write([&](NativeState& s) {
        display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
        // Unlike a normal teardown, this drops the saved tables without putting any gamma back.
        remove_privacy_event_tap(s);
        s.saved_gamma_tables.clear();
        s.privacy_active = false;
        s.shutdown_requested = false;
        s.monitor_running = false;
        s.monitor_start_ms = 0;
    });
}

}  // namespace lumavane::privacy_mode::macos
