/*
 * Exercises the macOS privacy mode against simulated displays, event taps, clock and main queue.
 * Switching on creates an event tap that drops local input, saves the gamma tables of the displays
 * and blacks them out; switching off or failing halfway undoes all of it. Display changes arrive
 * through fire_reconfiguration() and may start a monitor or request a shutdown, both of which go
 * through the main queue, so nothing deferred happens until a test runs that queue.
 * native_privacy_snapshot() exposes the internal state for the checks, while dark(), tables() and
 * original() compare what the displays show.
 */
#include "privacy_mode/macos/native_privacy.hpp"

#include <atomic>
#include <thread>

#include "support/privacy_fixture.hpp"

namespace lumavane::privacy_mode::macos {
namespace {

using testing::PrivacyTest;
using Native = PrivacyTest;
namespace display = os::display;

TEST_F(Native, SwitchingOnSavesAndZeroesEveryDisplayAndOffRestoresThem) {
    displays(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(dark(1));
    EXPECT_TRUE(dark(2));
    // The snapshot is a copy taken at this moment, which is why it is fetched again after
    // switching off.
    auto s = native_privacy_snapshot();
    EXPECT_TRUE(s.active && s.tap);
    EXPECT_EQ(s.saved_tables, 2u);
    EXPECT_EQ(display::reconfiguration_callbacks(), 1u);
    // The mask is compared as an exact value, so adding or losing an event type in the tap fails
    // here.
    EXPECT_EQ(os::last_event_tap_mask(), 0x0E400CFEu);

    ASSERT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(tables(1), original(1));
    EXPECT_EQ(tables(2), original(2));
    // A successful switch-off also asks ColorSync to restore once, on top of writing the saved
    // tables back.
    EXPECT_EQ(display::color_sync_restores(), 1u);
    s = native_privacy_snapshot();
    EXPECT_FALSE(s.active || s.tap);
    EXPECT_EQ(s.saved_tables, 0u);
    EXPECT_EQ(display::reconfiguration_callbacks(), 0u);
    EXPECT_EQ(os::live_event_taps(), 0u);
    // With the tap gone a keyboard event gets through again, which shows that input is really
    // released and not merely reported as such.
    EXPECT_TRUE(hardware_key_passes());
}

TEST_F(Native, TapDropsLocalInputAndLetsMarkedAndOtherSourcesThrough) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Takes the event by value and returns a changed copy, so a case differs from plain hardware
    // input in a single field.
    auto with = [](os::Event e, std::uint32_t field, std::int64_t v) {
        e.fields[field] = v;
        return e;
    };
    // Hardware events are dropped unless their user data is exactly 100 or their source state is
    // another one, here 0 or -1. User data of 99 shows that a non-zero mark is not enough.
    struct Case {
        const char* what;
        os::Event event;
        bool passes;
    } cases[] = {
        {"key from the keyboard", os::hardware_event(os::kEventKeyDown, 0), false},
        {"key up from the keyboard", os::hardware_event(os::kEventKeyUp, 0), false},
        {"mouse button", os::hardware_event(os::kEventLeftMouseDown), false},
        {"scroll wheel", os::hardware_event(os::kEventScrollWheel), false},
        {"modifier change (not in the mask)", os::hardware_event(os::kEventFlagsChanged), true},
        {"marked synthetic key",
         with(os::hardware_event(os::kEventKeyDown), os::kFieldSourceUserData, 100), true},
        {"other user data",
         with(os::hardware_event(os::kEventKeyDown), os::kFieldSourceUserData, 99), false},
        {"combined-session source",
         with(os::hardware_event(os::kEventKeyDown), os::kFieldSourceStateId, 0), true},
        {"private source", with(os::hardware_event(os::kEventKeyDown), os::kFieldSourceStateId, -1),
         true},
    };
    for (auto& c : cases) EXPECT_EQ(os::deliver_event(c.event), c.passes) << c.what;

    // The system can switch a tap off by itself, after a timeout or on user input. The tap must
    // come back each time, or local input would leak through while privacy mode is still on.
    os::disable_event_taps(os::kEventTapDisabledByTimeout);
    EXPECT_TRUE(logged("EventTap was disabled by timeout, re-enabling"));
    os::disable_event_taps(os::kEventTapDisabledByUserInput);
    EXPECT_TRUE(logged("EventTap was disabled by user input, re-enabling"));
    EXPECT_TRUE(os::any_event_tap_enabled());
    EXPECT_FALSE(hardware_key_passes());
}

// The second call to switch on succeeds without doing any work, and so does the second call to
// switch off.
TEST_F(Native, SwitchingTwiceDoesNothingTheSecondTime) {
    displays(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto writes = display::table_writes();
    // The display appears without a reconfiguration event, so a second pass over the displays
    // would be the one thing to black it out. It stays lit and the write count stands still, which
    // proves there was no such pass.
    display::put_fake_display(display::make_fake_display(2, "UUID-2"));
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(display::table_writes(), writes);
    EXPECT_FALSE(dark(2));
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(display::color_sync_restores(), 1u);
}

// When switching on, a display that cannot be saved is logged and left alone, and the switch still
// succeeds. The same conditions on a display added later end privacy mode instead.
TEST_F(Native, DisplaysWithoutGammaTablesAreTolerated) {
    // No display at all.
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(native_privacy_snapshot().saved_tables, 0u);
    // Even with nothing to black out the callback is registered, so a display plugged in later
    // would be noticed.
    EXPECT_EQ(display::reconfiguration_callbacks(), 1u);
    ASSERT_TRUE(MacSetPrivacyMode(false));

    // Every display with zero capacity; then one whose tables cannot be read.
    displays(2);
    for (display::DisplayId id : {1u, 2u}) {
        // Works on a copy of the fake display; the change takes effect when put_fake_display
        // stores it again.
        auto d = *display::fake_display(id);
        d.capacity = 0;
        display::put_fake_display(d);
    }
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(
        logged("MacSetPrivacyMode: Display 1 (UUID: UUID-1) has zero gamma table capacity, not "
               "supported"));
    EXPECT_TRUE(
        logged("MacSetPrivacyMode: Display 2 (UUID: UUID-2) has zero gamma table capacity, not "
               "supported"));
    ASSERT_TRUE(MacSetPrivacyMode(false));

    displays(2);
    auto d = *display::fake_display(2);
    d.get_error = 1004;
    display::put_fake_display(d);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(
        logged("MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-2)"));
    EXPECT_TRUE(dark(1));
    // With its tables unreadable there is nothing to restore display 2 from, so it is not blacked
    // out.
    EXPECT_FALSE(dark(2));
}

// A refused blackout does not stop the loop: displays 1 and 3 still go dark, hence 2/3 in the log.
// The switch then fails as a whole and everything done so far is rolled back.
TEST_F(Native, OneFailedBlackoutFailsTheSwitchAndRestoresAll) {
    displays(3);
    auto d = *display::fake_display(2);
    // The error stays set on the display, so it hits the blackout and later the restore as well.
    d.set_error = 1001;
    display::put_fake_display(d);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(
        logged("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-2, error: 1001)"));
    EXPECT_TRUE(logged("MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)"));
    // Display 2 refuses its restore too, so ColorSync is the fallback.
    EXPECT_TRUE(logged("Failed to restore gamma for display (ID: 2, UUID: UUID-2, error: 1001)"));
    EXPECT_TRUE(
        logged("Some displays failed to restore gamma during cleanup, using "
               "CGDisplayRestoreColorSyncSettings as fallback"));
    EXPECT_EQ(display::color_sync_restores(), 1u);
    for (display::DisplayId id : {1u, 2u, 3u}) EXPECT_EQ(tables(id), original(id)) << id;
    auto s = native_privacy_snapshot();
    EXPECT_FALSE(s.active || s.tap);
    EXPECT_EQ(s.saved_tables, 0u);
    EXPECT_EQ(display::reconfiguration_callbacks(), 0u);
}

// Here the loop stops at the failing display, unlike after a refused blackout, where the remaining
// displays are still tried.
TEST_F(Native, ADisplayWithoutUuidFailsAtOnceAndRestoresTheOthers) {
    displays(3);
    auto d = *display::fake_display(2);
    d.uuid.reset();
    display::put_fake_display(d);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(logged(
        "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"));
    EXPECT_EQ(tables(1), original(1));
    EXPECT_EQ(display::table_writes(), 2u);  // display 1 blacked out and restored; 3 untouched
    // Display 1 took its saved tables back, so the ColorSync fallback is not needed.
    EXPECT_EQ(display::color_sync_restores(), 0u);
    EXPECT_FALSE(native_privacy_snapshot().active);
    EXPECT_EQ(os::live_event_taps(), 0u);
}

// The tap comes before any change to the displays, so its failure leaves nothing to undo.
TEST_F(Native, FailedTapCreationChangesNothing) {
    displays(1);
    os::set_event_tap_creation_fails(true);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(
        logged("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
    EXPECT_EQ(display::reconfiguration_callbacks(), 0u);
    // Counting writes is stricter than comparing tables, which would miss a blackout that was
    // quickly restored.
    EXPECT_EQ(display::table_writes(), 0u);
}

TEST_F(Native, SwitchingOffSkipsADisplayNoLongerOnline) {
    displays(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // The display vanishes without a reconfiguration event, so its saved tables are still held
    // when privacy mode is switched off. The missing display is logged and does not turn the
    // result into a failure.
    display::remove_fake_display(2);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_TRUE(logged("Display with UUID UUID-2 no longer online, skipping gamma restore"));
    EXPECT_EQ(tables(1), original(1));
}

// A new display is saved and blacked out on arrival; if that cannot be done, privacy mode ends for
// all displays rather than leave one showing its content.
TEST_F(Native, AddedDisplayIsBlackedOutAndItsFailuresShutDownOnce) {
    displays(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    display::fire_reconfiguration(2, display::kBeginConfiguration | display::kAdd);
    EXPECT_TRUE(os::ns_log_lines().empty());  // begin-configuration is ignored

    display::put_fake_display(display::make_fake_display(2, "UUID-2"));
    display::fire_reconfiguration(2, display::kAdd);
    EXPECT_TRUE(logged("Display 2 added during privacy mode, applying blackout"));
    EXPECT_TRUE(logged("Starting blackout monitor: after new display added"));
    EXPECT_TRUE(dark(2));
    // The count rises from one to two because the new display's tables are saved as well, which is
    // what lets display 2 return to its original further down.
    EXPECT_EQ(native_privacy_snapshot().saved_tables, 2u);

    // Two faulty displays arrive before the main queue runs: 3 has no UUID and 4 has no gamma
    // capacity. Both failures are logged, but the first one has already requested the shutdown, so
    // the second adds no request of its own.
    auto bad = display::make_fake_display(3, "UUID-3");
    bad.uuid.reset();
    display::put_fake_display(bad);
    auto flat = display::make_fake_display(4, "UUID-4");
    flat.capacity = 0;
    display::put_fake_display(flat);
    display::fire_reconfiguration(3, display::kAdd);
    display::fire_reconfiguration(4, display::kAdd);
    EXPECT_TRUE(logged("Failed to get UUID for newly added display 3, exiting privacy mode"));
    EXPECT_TRUE(
        logged("DisplayReconfigurationCallback: Display 4 (UUID: UUID-4) has zero gamma table "
               "capacity, exiting privacy mode"));
    EXPECT_EQ(count("Privacy mode shutdown requested: Failed to get UUID for newly added display"),
              1u);
    EXPECT_FALSE(logged(
        "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"));
    EXPECT_TRUE(native_privacy_snapshot().active);  // deferred to the main queue

    os::run_main_queue();
    EXPECT_EQ(count("Executing deferred privacy mode shutdown"), 1u);
    auto s = native_privacy_snapshot();
    // The request flag is cleared along with the rest, and the monitor started for display 2 has
    // stopped too.
    EXPECT_FALSE(s.active || s.tap || s.shutdown_requested || s.monitor_running);
    EXPECT_EQ(tables(1), original(1));
    EXPECT_EQ(tables(2), original(2));
    EXPECT_TRUE(hardware_key_passes());
    EXPECT_TRUE(MacSetPrivacyMode(false));  // already off: success
}

TEST_F(Native, AddedDisplayWhoseTablesOrBlackoutFailShutsDown) {
    // Each case sets one error and leaves the other at 0: 1004 makes reading the tables fail
    // before a blackout is tried, while 1001 lets the read succeed and refuses the write.
    struct Case {
        display::Error get, set;
        const char* line;
        const char* reason;
    } cases[] = {
        {1004, 0,
         "DisplayReconfigurationCallback: Failed to get gamma table for display 2 (UUID: UUID-2), "
         "exiting privacy mode",
         "Failed to get gamma table for newly added display"},
        {0, 1001,
         "DisplayReconfigurationCallback: Failed to blackout display 2 (UUID: UUID-2), exiting "
         "privacy mode",
         "Failed to blackout newly added display"},
    };
    for (auto& c : cases) {
        // Both cases run inside one fixture instance, so the state is reset by hand before each.
        reset();
        displays(1);
        ASSERT_TRUE(MacSetPrivacyMode(true));
        auto d = display::make_fake_display(2, "UUID-2");
        d.get_error = c.get;
        d.set_error = c.set;
        display::put_fake_display(d);
        display::fire_reconfiguration(2, display::kAdd);
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(logged(std::string("Privacy mode shutdown requested: ") + c.reason));
        os::run_main_queue();
        EXPECT_FALSE(native_privacy_snapshot().active);
    }
}

// Follows one monitor through its life: start on a mode change, a repair, an extension by a second
// change, and the end of the window.
TEST_F(Native, MonitorReappliesBlackoutUntilFiveSecondsAfterTheLastChange) {
    displays(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    display::fire_reconfiguration(1, display::kSetMode);
    EXPECT_TRUE(logged("Display 1 mode changed during privacy mode, reapplying blackout"));
    EXPECT_TRUE(logged("Starting blackout monitor: after display mode change"));
    auto start = native_privacy_snapshot().monitor_start_ms;
    // A single block is queued, the next tick; the monitor keeps itself going by queueing one
    // after another.
    EXPECT_EQ(os::main_queue_pending(), 1u);

    // Moves the simulated clock on by 200 ms, one monitor interval, and then runs what the main
    // queue holds.
    auto tick = [] {
        os::advance_absolute_time(std::chrono::milliseconds(200));
        os::run_main_queue();
    };
    tick();
    // Display gamma is still black at this tick, so the monitor has nothing to repair and stays
    // silent.
    EXPECT_FALSE(logged("Gamma was restored by system, reapplying blackout"));
    // The system puts display 2's gamma back by itself.
    auto d = *display::fake_display(2);
    // Copies the display's ColorSync tables over the black ones, behind the back of the privacy
    // code.
    d.tables = d.color_sync;
    display::put_fake_display(d);
    tick();
    EXPECT_EQ(count("Gamma was restored by system, reapplying blackout"), 1u);
    EXPECT_TRUE(dark(2));

    // A removal 2.6 s in extends the window; still one chain of ticks.
    for (int i = 0; i < 11; ++i) tick();
    display::fire_reconfiguration(2, display::kRemove);
    EXPECT_TRUE(logged("Display 2 removed during privacy mode"));
    // Two ticks before the loop and eleven in it make 13 times 200 ms, so the window now starts at
    // start + 2600.
    EXPECT_EQ(native_privacy_snapshot().monitor_start_ms, start + 2600);
    EXPECT_EQ(os::main_queue_pending(), 1u);
    int ticks = 0;
    // The limit of 100 keeps the test from hanging if the monitor never stops.
    while (native_privacy_snapshot().monitor_running && ticks < 100) {
        tick();
        ++ticks;
    }
    EXPECT_EQ(ticks, 25);  // 5000 ms after the removal, at 200 ms a tick
    EXPECT_EQ(count("Blackout monitoring period ended"), 1u);
    // The final tick queues no successor. The monitor's end leaves privacy mode itself switched
    // on.
    EXPECT_EQ(os::main_queue_pending(), 0u);
    EXPECT_TRUE(native_privacy_snapshot().active);
}

// The mode change leaves a tick queued when privacy mode is switched off. That tick must find the
// mode off and end without queueing another or logging a regular end of the period.
TEST_F(Native, MonitorStopsWhenPrivacyModeEnds) {
    displays(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    display::fire_reconfiguration(1, display::kSetMode);
    ASSERT_TRUE(MacSetPrivacyMode(false));
    display::fire_reconfiguration(1, display::kSetMode);  // inactive: ignored
    EXPECT_EQ(count("Starting blackout monitor: after display mode change"), 1u);
    os::advance_absolute_time(std::chrono::milliseconds(200));
    os::run_main_queue();
    EXPECT_EQ(os::main_queue_pending(), 0u);
    EXPECT_FALSE(logged("Blackout monitoring period ended"));
}

TEST_F(Native, ACallFromAnotherThreadIsCarriedOutOnTheMainThread) {
    displays(1);
    // -1 means the call has not returned yet, which keeps it apart from 0 for failure. It is
    // atomic because the caller thread writes it while this thread polls it.
    std::atomic<int> result{-1};
    std::thread caller([&] { result = MacSetPrivacyMode(true) ? 1 : 0; });
    // The calling thread waits for work that needs this thread, so the queue has to be run before
    // the join; joining first would block both.
    EXPECT_TRUE(os::run_main_queue_until([&] { return result != -1; }, std::chrono::seconds(10)));
    caller.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(dark(1));
    // A display change handled on the main thread meanwhile does not block the next switch.
    display::fire_reconfiguration(1, display::kSetMode);
    // Must be reset before the second thread starts, or the 1 from the first call would end the
    // wait at once.
    result = -1;
    std::thread off([&] { result = MacSetPrivacyMode(false) ? 1 : 0; });
    EXPECT_TRUE(os::run_main_queue_until([&] { return result != -1; }, std::chrono::seconds(10)));
    off.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(tables(1), original(1));
}

}  // namespace
}  // namespace lumavane::privacy_mode::macos
